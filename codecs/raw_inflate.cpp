// Raw Deflate decoder (RFC 1951 data without a zlib wrapper) into a caller
// buffer of fixed capacity. Every fault is a failure; incomplete Huffman
// codes are accepted as long as only assigned codes are met; bytes after
// the final block are ignored.
//
// Decoding is table driven: a 64-bit bit buffer refilled 8 bytes at a time
// and a 10-bit first-level table per code, with a canonical bit-by-bit walk
// for longer or unassigned codes. Past the end of the input the buffer is
// padded with zero bits that are counted; reading into the padding is the
// same fault as running out of input.
#include "ko_codecs.h"

#include "codecs/flate_tables.h"

#include <climits>
#include <cstring>

using namespace flate;

namespace {

// 9, 10 and 11 bits measured alike on the corpus streams (within noise,
// about zlib's speed); 10 covers every fixed-code symbol and keeps a
// table at 2 KiB.
const int k_fast_bits = 10;
const uint32_t k_fast_mask = (1u << k_fast_bits) - 1;

struct bit_reader {
    const uint8_t *data;
    size_t pos;   // next byte to load
    size_t size;
    uint64_t buf; // next bit in bit 0
    int cnt;      // bits in buf, padding included
    int pad;      // zero bits appended past the end of the input
};

// A canonical code: first-level entries hold symbol | length << 9 for codes
// of up to k_fast_bits bits and 0 otherwise; counts/first/offsets/symbols
// give the bit-by-bit walk for the rest.
struct huff_table {
    uint16_t fast[1u << k_fast_bits];
    int32_t counts[16];
    int32_t first[16];
    int32_t offsets[16];
    uint16_t symbols[288];
};

inline uint64_t load64le(const uint8_t *p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
#else
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
#endif
}

// Bring the buffer to at least 56 bits. False once bits past the end of the
// input have been consumed.
inline bool refill(bit_reader *r)
{
    if (r->size - r->pos >= 8) {
        // Bits loaded beyond the counted bytes belong to the next byte and are
        // loaded again at the same place, so or-ing them in twice is harmless.
        r->buf |= load64le(r->data + r->pos) << r->cnt;
        r->pos += static_cast<size_t>((63 - r->cnt) >> 3);
        r->cnt |= 56;
        return true;
    }
    while (r->cnt <= 56) {
        if (r->pos < r->size) {
            r->buf |= static_cast<uint64_t>(r->data[r->pos++]) << r->cnt;
        } else {
            r->pad += 8;
        }
        r->cnt += 8;
    }
    return r->cnt >= r->pad;
}

inline bool overrun(const bit_reader *r) { return r->cnt < r->pad; }

// The next n bits (n <= 16); the buffer must hold them (after refill).
inline uint32_t take(bit_reader *r, int n)
{
    uint32_t v = static_cast<uint32_t>(r->buf & ((1u << n) - 1));
    r->buf >>= n;
    r->cnt -= n;
    return v;
}

// Build the decoding table from code lengths; false when over-subscribed.
// Incomplete codes and codes without any length are accepted.
bool huff_build(huff_table *t, const uint8_t *lengths, int n)
{
    memset(t->counts, 0, sizeof t->counts);
    for (int i = 0; i < n; i++) t->counts[lengths[i]]++;
    t->counts[0] = 0;
    int left = 1;
    for (int l = 1; l < 16; l++) {
        left = 2 * left - t->counts[l];
        if (left < 0) return false;
    }
    t->first[0] = t->offsets[0] = 0;
    t->first[1] = 0;
    t->offsets[1] = 0;
    for (int l = 1; l < 15; l++) {
        t->first[l + 1] = (t->first[l] + t->counts[l]) * 2;
        t->offsets[l + 1] = t->offsets[l] + t->counts[l];
    }
    memset(t->fast, 0, sizeof t->fast);
    int32_t next_index[16], next_code[16];
    memcpy(next_index, t->offsets, sizeof next_index);
    memcpy(next_code, t->first, sizeof next_code);
    for (int s = 0; s < n; s++) {
        int l = lengths[s];
        if (l == 0) continue;
        t->symbols[next_index[l]++] = static_cast<uint16_t>(s);
        uint32_t code = static_cast<uint32_t>(next_code[l]++);
        if (l > k_fast_bits) continue;
        // Codes are sent most significant bit first; the table is indexed by
        // the bits in arrival order.
        uint32_t rev = 0;
        for (int i = 0; i < l; i++) rev |= ((code >> i) & 1u) << (l - 1 - i);
        uint16_t e = static_cast<uint16_t>(s | (l << 9));
        for (uint32_t i = rev; i <= k_fast_mask; i += 1u << l) t->fast[i] = e;
    }
    return true;
}

// Walk the code bit by bit over the buffered bits (at least 15 present).
// -1 for a bit string that is no code.
int decode_slow(const huff_table *t, uint64_t bits, int *length)
{
    int32_t code = 0;
    for (int l = 1; l < 16; l++) {
        code = code * 2 + static_cast<int32_t>((bits >> (l - 1)) & 1);
        if (static_cast<uint32_t>(code - t->first[l]) < static_cast<uint32_t>(t->counts[l])) {
            *length = l;
            return t->symbols[t->offsets[l] + code - t->first[l]];
        }
    }
    return -1;
}

// The next symbol, or -1; the buffer must hold at least 15 bits.
inline int decode(bit_reader *r, const huff_table *t)
{
    uint32_t e = t->fast[r->buf & k_fast_mask];
    int s, l;
    if (e >> 9) {
        s = static_cast<int>(e & 511);
        l = static_cast<int>(e >> 9);
    } else {
        s = decode_slow(t, r->buf, &l);
        if (s < 0) return -1;
    }
    r->buf >>= l;
    r->cnt -= l;
    return s;
}

// Decode one block's symbols; true when its end-of-block code was reached.
bool inflate_codes(bit_reader *r, const huff_table *lt, const huff_table *dt, uint8_t *out,
                   size_t *out_pos, size_t cap)
{
    size_t pos = *out_pos;
    for (;;) {
        // One refill covers a whole match: 15 + 5 + 15 + 13 bits.
        if (!refill(r)) break;
        int s = decode(r, lt);
        if (s < 256) {
            if (s < 0 || pos >= cap) break;
            out[pos++] = static_cast<uint8_t>(s);
            // A second literal without a refill when enough bits remain.
            if (r->cnt >= 15) {
                uint32_t e = lt->fast[r->buf & k_fast_mask];
                if ((e >> 9) && (e & 511) < 256) {
                    if (pos >= cap) break;
                    out[pos++] = static_cast<uint8_t>(e & 511);
                    r->buf >>= e >> 9;
                    r->cnt -= static_cast<int>(e >> 9);
                }
            }
            continue;
        }
        if (s == 256) {
            *out_pos = pos;
            return !overrun(r);
        }
        if (s > 285) break;
        int i = s - 257;
        size_t length = static_cast<size_t>(d_len_base[i]) + take(r, d_len_extra[i]);
        int d = decode(r, dt);
        if (d < 0 || d > 29) break;
        size_t dist = static_cast<size_t>(d_dist_base[d]) + take(r, d_dist_extra[d]);
        if (dist > pos || length > cap - pos) break;
        uint8_t *dst = out + pos;
        const uint8_t *src = dst - dist;
        pos += length;
        if (dist >= 8) {
            while (length >= 8) {
                memcpy(dst, src, 8);
                dst += 8;
                src += 8;
                length -= 8;
            }
            while (length--) *dst++ = *src++;
        } else if (dist == 1) {
            memset(dst, *src, length);
        } else {
            while (length--) *dst++ = *src++;
        }
    }
    *out_pos = pos;
    return false;
}

struct fixed_tables {
    huff_table lit, dist;
    fixed_tables()
    {
        uint8_t lens[288];
        memset(lens, 8, 144);
        memset(lens + 144, 9, 112);
        memset(lens + 256, 7, 24);
        memset(lens + 280, 8, 8);
        huff_build(&lit, lens, 288);
        memset(lens, 5, 30);
        huff_build(&dist, lens, 30);
    }
};

bool inflate_block_dynamic(bit_reader *r, uint8_t *out, size_t *pos, size_t cap)
{
    if (!refill(r)) return false;
    int hlit = static_cast<int>(take(r, 5)) + 257;
    int hdist = static_cast<int>(take(r, 5)) + 1;
    int hclen = static_cast<int>(take(r, 4)) + 4;
    if (hlit > 286 || hdist > 30) return false;
    uint8_t cl_lens[19] = {0};
    for (int i = 0; i < hclen; i++) {
        if (!refill(r)) return false;
        cl_lens[d_bl_order[i]] = static_cast<uint8_t>(take(r, 3));
    }
    huff_table ct;
    if (!huff_build(&ct, cl_lens, 19)) return false;
    uint8_t all_lens[320];
    int n = 0, total = hlit + hdist;
    while (n < total) {
        if (!refill(r)) return false;
        int s = decode(r, &ct);
        if (s < 0) return false;
        if (s < 16) {
            all_lens[n++] = static_cast<uint8_t>(s);
            continue;
        }
        int rep;
        uint8_t val = 0;
        if (s == 16) {
            if (n == 0) return false;
            val = all_lens[n - 1];
            rep = 3 + static_cast<int>(take(r, 2));
        } else if (s == 17) {
            rep = 3 + static_cast<int>(take(r, 3));
        } else {
            rep = 11 + static_cast<int>(take(r, 7));
        }
        if (n + rep > total) return false;
        memset(all_lens + n, val, static_cast<size_t>(rep));
        n += rep;
    }
    if (overrun(r)) return false;
    huff_table lt, dt;
    if (!huff_build(&lt, all_lens, hlit) || !huff_build(&dt, all_lens + hlit, hdist)) return false;
    return inflate_codes(r, &lt, &dt, out, pos, cap);
}

}  // namespace

extern "C" int32_t ko_inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap)
{
    // The result is a signed 32-bit count: output that would pass INT32_MAX
    // bytes is refused like output beyond the buffer.
    size_t cap = out_cap > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : out_cap;
    bit_reader r = {in, 0, in_len, 0, 0, 0};
    size_t pos = 0;
    for (;;) {
        if (!refill(&r)) return -1;
        uint32_t final = take(&r, 1);
        uint32_t type = take(&r, 2);
        if (overrun(&r)) return -1;
        if (type == 0) {
            // Skip to the next byte boundary: give back the whole bytes
            // still buffered and drop the bits of the current one.
            r.pos -= static_cast<size_t>((r.cnt - r.pad) >> 3);
            r.buf = 0;
            r.cnt = 0;
            r.pad = 0;
            if (r.size - r.pos < 4) return -1;
            size_t len = r.data[r.pos] | (r.data[r.pos + 1] << 8);
            size_t nlen = r.data[r.pos + 2] | (r.data[r.pos + 3] << 8);
            r.pos += 4;
            if (nlen != (~len & 0xFFFFu)) return -1;
            if (len > r.size - r.pos || len > cap - pos) return -1;
            if (len) memcpy(out + pos, r.data + r.pos, len);
            r.pos += len;
            pos += len;
        } else if (type == 1) {
            static const fixed_tables fixed;
            if (!inflate_codes(&r, &fixed.lit, &fixed.dist, out, &pos, cap)) return -1;
        } else if (type == 2) {
            if (!inflate_block_dynamic(&r, out, &pos, cap)) return -1;
        } else {
            return -1;
        }
        if (final) return static_cast<int32_t>(pos);
    }
}
