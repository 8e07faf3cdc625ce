// Raw Deflate decoder (RFC 1951 data without a zlib wrapper) into a caller
// buffer of fixed capacity. Every fault is a failure; incomplete Huffman
// codes are accepted as long as only assigned codes are met.
#include "ko_codecs.h"

#include "codecs/flate_tables.h"

#include <climits>
#include <cstring>

using namespace flate;

namespace {

struct inflate_reader {
    const uint8_t *data;
    size_t pos;
    size_t size;
    int error;
    uint64_t bitbuf;
    int bitcnt;
};

struct huff_table {
    int32_t counts[16];
    int32_t first[16];
    int32_t offsets[16];
    uint16_t symbols[288];
};

int in_bits(inflate_reader *r, int n)
{
    while (r->bitcnt < n) {
        if (r->pos == r->size) {
            r->error = 1;
            return 0;
        }
        r->bitbuf |= static_cast<uint64_t>(r->data[r->pos++]) << r->bitcnt;
        r->bitcnt += 8;
    }
    int v = static_cast<int>(r->bitbuf & ((1u << n) - 1));
    r->bitbuf >>= n;
    r->bitcnt -= n;
    return v;
}

int huff_build(inflate_reader *r, huff_table *t, const int32_t *lengths, int n)
{
    memset(t, 0, sizeof *t);
    for (int i = 0; i < n; i++)
        if (lengths[i] > 0) t->counts[lengths[i]]++;
    int left = 1;
    for (int l = 1; l < 16; l++) {
        left = 2 * left - t->counts[l];
        if (left < 0) {
            r->error = 1;
            return 0;
        }
    }
    t->first[1] = 0;
    t->offsets[1] = 0;
    for (int l = 1; l < 15; l++) {
        t->first[l + 1] = (t->first[l] + t->counts[l]) * 2;
        t->offsets[l + 1] = t->offsets[l] + t->counts[l];
    }
    int32_t next[16];
    memcpy(next, t->offsets, sizeof next);
    for (int i = 0; i < n; i++)
        if (lengths[i] > 0) t->symbols[next[lengths[i]]++] = static_cast<uint16_t>(i);
    return 1;
}

int huff_decode(inflate_reader *r, const huff_table *t)
{
    int code = 0;
    for (int l = 1; l < 16; l++) {
        code = code * 2 + in_bits(r, 1);
        if (r->error) return -1;
        if (t->first[l] <= code && code < t->first[l] + t->counts[l])
            return t->symbols[t->offsets[l] + code - t->first[l]];
    }
    r->error = 1;
    return -1;
}

int inflate_codes(inflate_reader *r, const huff_table *lt, const huff_table *dt, uint8_t *out,
                  size_t *pos, size_t cap)
{
    for (;;) {
        int s = huff_decode(r, lt);
        if (r->error || s < 0) return 0;
        if (s < 256) {
            if (*pos >= cap) return 0;
            out[(*pos)++] = static_cast<uint8_t>(s);
        } else if (s == 256) {
            return 1;
        } else {
            if (s > 285) return 0;
            int length = d_len_base[s - 257] + in_bits(r, d_len_extra[s - 257]);
            int d = huff_decode(r, dt);
            if (d < 0 || d > 29) return 0;
            size_t dist = static_cast<size_t>(d_dist_base[d] + in_bits(r, d_dist_extra[d]));
            if (r->error || dist > *pos || *pos + static_cast<size_t>(length) > cap) return 0;
            for (int i = 0; i < length; i++, (*pos)++) out[*pos] = out[*pos - dist];
        }
    }
}

int inflate_block_fixed(inflate_reader *r, uint8_t *out, size_t *pos, size_t cap)
{
    int32_t lit_lens[288], dist_lens[30];
    for (int i = 0; i < 144; i++) lit_lens[i] = 8;
    for (int i = 144; i < 256; i++) lit_lens[i] = 9;
    for (int i = 256; i < 280; i++) lit_lens[i] = 7;
    for (int i = 280; i < 288; i++) lit_lens[i] = 8;
    for (int i = 0; i < 30; i++) dist_lens[i] = 5;
    huff_table lt, dt;
    huff_build(r, &lt, lit_lens, 288);
    huff_build(r, &dt, dist_lens, 30);
    return inflate_codes(r, &lt, &dt, out, pos, cap);
}

int inflate_block_dynamic(inflate_reader *r, uint8_t *out, size_t *pos, size_t cap)
{
    int hlit = in_bits(r, 5) + 257;
    int hdist = in_bits(r, 5) + 1;
    int hclen = in_bits(r, 4) + 4;
    if (r->error || hlit > 286 || hdist > 30) return 0;
    int32_t cl_lens[19] = {0};
    for (int i = 0; i < hclen; i++) cl_lens[d_bl_order[i]] = in_bits(r, 3);
    if (r->error) return 0;
    huff_table ct;
    if (!huff_build(r, &ct, cl_lens, 19)) return 0;
    int32_t all_lens[320];
    int n = 0, total = hlit + hdist;
    while (n < total) {
        int s = huff_decode(r, &ct);
        if (s < 0) return 0;
        if (s < 16) {
            all_lens[n++] = s;
            continue;
        }
        int rep, val = 0;
        if (s == 16) {
            if (n == 0) return 0;
            val = all_lens[n - 1];
            rep = 3 + in_bits(r, 2);
        } else if (s == 17) {
            rep = 3 + in_bits(r, 3);
        } else {
            rep = 11 + in_bits(r, 7);
        }
        if (n + rep > total) return 0;
        while (rep--) all_lens[n++] = val;
    }
    if (r->error) return 0;
    huff_table lt, dt;
    if (!huff_build(r, &lt, all_lens, hlit)) return 0;
    if (!huff_build(r, &dt, all_lens + hlit, hdist)) return 0;
    return inflate_codes(r, &lt, &dt, out, pos, cap);
}

}  // namespace

extern "C" int32_t ko_inflate(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap)
{
    // The result is a signed 32-bit count: output that would pass INT32_MAX
    // bytes is refused like output beyond the buffer.
    size_t cap = out_cap > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : out_cap;
    inflate_reader r = {in, 0, in_len, 0, 0, 0};
    size_t pos = 0;
    for (;;) {
        int final = in_bits(&r, 1);
        int type = in_bits(&r, 2);
        if (r.error) return -1;
        if (type == 0) {
            r.bitbuf = 0;
            r.bitcnt = 0;
            if (r.pos + 4 > r.size) return -1;
            unsigned len = r.data[r.pos] | (r.data[r.pos + 1] << 8);
            unsigned nlen = r.data[r.pos + 2] | (r.data[r.pos + 3] << 8);
            r.pos += 4;
            if (nlen != (~len & 0xFFFFu)) return -1;
            if (len > r.size - r.pos) return -1;
            if (len > cap - pos) return -1;
            if (len) memcpy(out + pos, r.data + r.pos, len);
            r.pos += len;
            pos += len;
        } else if (type == 1) {
            if (!inflate_block_fixed(&r, out, &pos, cap)) return -1;
        } else if (type == 2) {
            if (!inflate_block_dynamic(&r, out, &pos, cap)) return -1;
        } else {
            return -1;
        }
        if (final) return static_cast<int32_t>(pos);
    }
}
