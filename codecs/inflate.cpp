// zlib stream inflater for FlateDecode data, and PNG row unfiltering.
//
// The inflater decodes into a caller buffer of fixed size and allocates
// nothing: every table lives on the call's stack, and the fixed-code tables
// are compile-time constants, so there is no process-wide mutable state.
//
// Results: -1 when the buffer holds no usable result (header refused, input
// ran out, output would not fit), 0 when the stream was decoded, either to
// its final block or up to a data fault; in both 0 cases *out_len holds the
// bytes produced. Which of the two a damaged stream gives depends on whether
// the fault or the end of the input comes first, bit by bit: a Huffman code
// whose bits reach past the end of the input is "input ran out" (-1), a bit
// pattern that is no code at all is a fault (0) only once 15 bits of it were
// available. The table-driven decoder below reproduces that exactly.
//
// Decoding is table driven: a root table indexed by the next 10 (literal /
// length) or 8 (distance) input bits gives the symbol and its code length in
// one load; codes longer than the root width are resolved by walking the
// canonical code (they are rare by construction: each such symbol occurs
// with a probability below 2^-10). Most of a block runs in a fast loop that
// tests the input and output bounds once per step (one refill, then up to
// three literals or one match) and copies matches in whole words; a careful
// loop with per-symbol tests takes over near either end. The previous
// version without the fast loop is kept under tests/unit as the reference
// that every result must still equal.
//
// inflate_zlib_checked (codecs/inflate_internal.h) runs the same decoder and
// also reports how decoding ended, with the Adler-32 trailer checked.
#include "ko_codecs.h"

#include "codecs/inflate_internal.h"
#include "codecs/png_internal.h"

#include <cstdint>
#include <cstring>

namespace {

// ------------------------------------------------------------ static data

// Base lengths and extra bits of length symbols 257..285, base distances and
// extra bits of distance symbols 0..29, and the order of the code-length
// code lengths in a dynamic block header (RFC 1951, 3.2.5 and 3.2.7).
constexpr uint16_t k_len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t k_len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t k_dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t k_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t k_clen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr int k_max_bits = 15;   // longest Huffman code
constexpr int k_lit_root = 10;   // root table width, literal/length code
constexpr int k_dist_root = 8;   // root table width, distance code
constexpr int k_clen_root = 7;   // code-length codes are at most 7 bits

// ------------------------------------------------------------ table entries
//
// A table entry is one uint32:
//   bits 0..3   code length in bits (0 for a slow entry, 15 for an invalid one
//               so that the "enough bits?" test runs before the fault)
//   bits 4..7   extra bits that follow the code
//   bits 8..10  kind
//   bits 16..31 value: literal byte, base length, base distance or
//               code-length symbol
enum : uint32_t {
    kind_lit = 0u << 8,    // literal byte; also a distance, a code-length symbol
    kind_len = 1u << 8,    // length symbol 257..285
    kind_eob = 2u << 8,    // end of block (256)
    kind_bad = 3u << 8,    // literal/length symbols 286 and 287
    kind_invalid = 4u << 8, // no code of up to 15 bits starts with these bits
    kind_slow = 5u << 8,   // the code is longer than the root width
};
constexpr uint32_t k_kind_mask = 7u << 8;
constexpr uint32_t k_entry_invalid = kind_invalid | 15u;
constexpr uint32_t k_entry_slow = kind_slow;

constexpr uint32_t lit_template(int sym)
{
    if (sym < 256) return uint32_t(sym) << 16 | kind_lit;
    if (sym == 256) return kind_eob;
    if (sym <= 285)
        return uint32_t(k_len_base[sym - 257]) << 16 | uint32_t(k_len_extra[sym - 257]) << 4 | kind_len;
    return kind_bad;
}

constexpr uint32_t dist_template(int sym)
{
    return uint32_t(k_dist_base[sym]) << 16 | uint32_t(k_dist_extra[sym]) << 4 | kind_lit;
}

constexpr uint32_t clen_template(int sym) { return uint32_t(sym) << 16 | kind_lit; }

enum class code_kind { lit, dist, clen };

constexpr uint32_t template_of(code_kind k, int sym)
{
    return k == code_kind::lit ? lit_template(sym) : k == code_kind::dist ? dist_template(sym) : clen_template(sym);
}

// ------------------------------------------------------------ canonical codes

// A canonical Huffman code: count[L] symbols of length L (count[0] = symbols
// without a code) and the coded symbols ordered by length, then by value.
struct huff_code {
    int16_t count[k_max_bits + 1];
    int16_t symbol[288];
};

// Fills h from n code lengths. Returns 0 for a complete code (or when every
// length is 0), a positive number for an incomplete code and a negative one
// for an over-subscribed code (then h is only partly filled).
constexpr int construct(huff_code &h, const uint8_t *lengths, int n)
{
    for (int len = 0; len <= k_max_bits; len++) h.count[len] = 0;
    for (int s = 0; s < n; s++) h.count[lengths[s]]++;
    if (h.count[0] == n) return 0;
    int left = 1;
    for (int len = 1; len <= k_max_bits; len++) {
        left = 2 * left - h.count[len];
        if (left < 0) return left;
    }
    int16_t offs[k_max_bits + 1] = {};
    for (int len = 1; len < k_max_bits; len++) offs[len + 1] = int16_t(offs[len] + h.count[len]);
    for (int s = 0; s < n; s++)
        if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = int16_t(s);
    return left;
}

// Bits of each byte in reverse order.
struct byte_reversal {
    uint8_t r[256];
};
constexpr byte_reversal make_byte_reversal()
{
    byte_reversal t{};
    for (int i = 0; i < 256; i++) {
        int v = 0;
        for (int b = 0; b < 8; b++) v |= ((i >> b) & 1) << (7 - b);
        t.r[i] = uint8_t(v);
    }
    return t;
}
constexpr byte_reversal k_reverse = make_byte_reversal();

// The low len bits of c (len <= 16) in reverse order.
constexpr int reverse_bits(int c, int len)
{
    return (int(k_reverse.r[c & 0xff]) << 8 | k_reverse.r[(c >> 8) & 0xff]) >> (16 - len);
}

// Fills a root table of 2^root entries for a code that construct accepted
// (complete, all zero, or incomplete but not over-subscribed). Table indexes
// are the next input bits, first bit in bit 0, so a code (sent most
// significant bit first) is stored bit-reversed. A complete code covers
// every entry, so only an incomplete one needs the invalid entries first.
constexpr void build_table(uint32_t *table, int root, const uint8_t *lengths, int n, const huff_code &h,
                           code_kind kind)
{
    const int size = 1 << root;
    int next[k_max_bits + 2] = {};
    int code = 0;
    for (int len = 1; len <= k_max_bits; len++) {
        next[len] = code;
        code = (code + h.count[len]) << 1;
    }
    // code is now 2^16 exactly for a complete code.
    if (code != (1 << (k_max_bits + 1)))
        for (int i = 0; i < size; i++) table[i] = k_entry_invalid;
    for (int s = 0; s < n; s++) {
        const int len = lengths[s];
        if (len == 0) continue;
        const int c = next[len]++;
        if (len <= root) {
            const uint32_t e = template_of(kind, s) | uint32_t(len);
            for (int i = reverse_bits(c, len); i < size; i += 1 << len) table[i] = e;
        } else {
            table[reverse_bits(c >> (len - root), root)] = k_entry_slow;
        }
    }
}

// ------------------------------------------------------------ fixed code

struct fixed_code {
    huff_code lit_code;
    huff_code dist_code;
    uint32_t lit[1 << k_lit_root];
    uint32_t dist[1 << k_dist_root];
};

constexpr fixed_code make_fixed_code()
{
    fixed_code f{};
    uint8_t lengths[288] = {};
    for (int s = 0; s < 144; s++) lengths[s] = 8;
    for (int s = 144; s < 256; s++) lengths[s] = 9;
    for (int s = 256; s < 280; s++) lengths[s] = 7;
    for (int s = 280; s < 288; s++) lengths[s] = 8;
    construct(f.lit_code, lengths, 288);
    build_table(f.lit, k_lit_root, lengths, 288, f.lit_code, code_kind::lit);
    // 30 codes of 5 bits: an incomplete code, the 5-bit patterns 30 and 31
    // are no distance.
    uint8_t dlengths[30] = {};
    for (int s = 0; s < 30; s++) dlengths[s] = 5;
    construct(f.dist_code, dlengths, 30);
    build_table(f.dist, k_dist_root, dlengths, 30, f.dist_code, code_kind::dist);
    return f;
}

constexpr fixed_code k_fixed = make_fixed_code();

// ------------------------------------------------------------ bit input

// How a block (and so the stream) ended; only r_ok lets decoding go on.
enum result { r_ok = 0, r_input_ended, r_output_full, r_fault };

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Bits are taken least significant first. After refill() the buffer holds at
// least 56 bits unless the whole input is already in it; a request for more
// bits than it then holds means the input ran out. Bits above `count` are
// either 0 or the true following input bits, so OR-ing a byte back in at
// `count` is always consistent.
struct bit_input {
    const uint8_t *p;
    const uint8_t *end;
    uint64_t buf;
    unsigned count;
};

inline void refill(bit_input &in)
{
    if (in.end - in.p >= 8) {
        in.buf |= load_le64(in.p) << in.count;
        in.p += (63 - in.count) >> 3;
        in.count |= 56;
    } else {
        while (in.count <= 55 && in.p < in.end) {
            in.buf |= uint64_t(*in.p++) << in.count;
            in.count += 8;
        }
    }
}

inline void drop(bit_input &in, unsigned n)
{
    in.buf >>= n;
    in.count -= n;
}

// The next n (<= 16) bits; false when the input runs out first.
inline bool take(bit_input &in, unsigned n, unsigned *v)
{
    refill(in);
    if (in.count < n) return false;
    *v = unsigned(in.buf & ((1u << n) - 1));
    drop(in, n);
    return true;
}

// Resolves a code longer than the root width by walking the canonical code
// one bit at a time over the `avail` bits present. Returns the entry for the
// symbol found with its full length, or r_input_ended / r_fault through *res.
inline uint32_t walk(const huff_code &h, uint64_t bits, unsigned avail, code_kind kind, result *res)
{
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= unsigned(k_max_bits); len++) {
        if (len > avail) {
            *res = r_input_ended;
            return 0;
        }
        code |= int((bits >> (len - 1)) & 1);
        const int c = h.count[len];
        if (code - c < first) {
            *res = r_ok;
            return template_of(kind, h.symbol[index + (code - first)]) | len;
        }
        index += c;
        first = (first + c) << 1;
        code <<= 1;
    }
    *res = r_fault;
    return 0;
}

// ------------------------------------------------------------ block data

// Copies a match of `length` (3..258) bytes from `distance` bytes back, with
// the result of a byte-by-byte copy: overlapping matches repeat the pattern.
// Only [dst, dst + length) is written; no chunk reads a byte it writes.
inline void copy_match(uint8_t *dst, size_t distance, size_t length)
{
    uint8_t *const end = dst + length;
    if (distance == 1) {
        std::memset(dst, dst[-1], length);
        return;
    }
    if (distance < 8) {
        // The output is periodic with period `distance`, so also with the
        // first multiple of it of at least 8: copy the bytes that need the
        // short period one by one, the rest in chunks with the long one.
        size_t period = distance;
        while (period < 8) period += distance;
        const size_t head = length < period - distance ? length : period - distance;
        for (size_t i = 0; i < head; i++) dst[i] = *(dst + i - distance);
        dst += head;
        distance = period;
        if (dst == end) return;
    }
    // distance >= 8 from here.
    if (end - dst < 8) {
        if (end - dst >= 4) {
            std::memcpy(dst, dst - distance, 4);
            std::memcpy(end - 4, end - 4 - distance, 4);
        } else {
            for (; dst < end; dst++) *dst = *(dst - distance);
        }
        return;
    }
    if (distance >= 16) {
        for (; end - dst >= 16; dst += 16) std::memcpy(dst, dst - distance, 16);
    }
    for (; end - dst >= 8; dst += 8) std::memcpy(dst, dst - distance, 8);
    // The last bytes as one 8-byte copy ending at `end`; its first bytes
    // rewrite values already in place.
    if (dst < end) std::memcpy(end - 8, end - 8 - distance, 8);
}

// Room the fast loop needs in the output: one step writes at most three
// literals or one match of at most 258 bytes, which copy_match_fast may
// overrun by up to 7 bytes.
constexpr size_t k_fast_room = 258 + 16;

// copy_match for the fast loop, where at least 7 bytes beyond the match
// are free: whole 8-byte words, the last one possibly running past the
// match. Those extra bytes lie beyond the output produced so far; later
// symbols overwrite them, and after the last one they lie beyond the
// reported length.
inline void copy_match_fast(uint8_t *dst, size_t distance, size_t length)
{
    uint8_t *const end = dst + length;
    const uint8_t *src = dst - distance;
    if (distance >= 8) {
        do {
            std::memcpy(dst, src, 8);
            dst += 8;
            src += 8;
        } while (dst < end);
        return;
    }
    if (distance == 1) {
        uint64_t v = 0x0101010101010101ull * *src;
        do {
            std::memcpy(dst, &v, 8);
            dst += 8;
        } while (dst < end);
        return;
    }
    copy_match(dst, distance, length);
}

// The fast part of one block's decoding: runs while at least 8 input bytes
// are left to load and, when writing, k_fast_room bytes of output are free.
// After its refill the buffer holds at least 56 bits, more than any step
// consumes (a length/distance pair takes at most 15 + 5 + 15 + 13 = 48), so
// no step here can run out of input and none needs the bit-count and
// capacity tests of the careful loop below; every decision it makes is the
// one the careful loop would make. Returns r_ok when it stopped only for
// lack of input or room (the careful loop goes on from there), else how the
// block ended (*done set).
template <bool measure>
result decode_fast(bit_input &in, uint8_t *out, size_t cap, size_t &pos_ref, const uint32_t *lit,
                   const huff_code &lit_code, const uint32_t *dist, const huff_code &dist_code, bool *done)
{
    constexpr uint64_t lit_mask = (1u << k_lit_root) - 1;
    constexpr uint64_t dist_mask = (1u << k_dist_root) - 1;
    const uint8_t *p = in.p;
    const uint8_t *const p_end = in.end;
    uint64_t buf = in.buf;
    unsigned count = in.count;
    size_t pos = pos_ref;
    result res = r_ok;
    *done = false;
    while (p_end - p >= 8 && (measure || cap - pos >= k_fast_room)) {
        buf |= load_le64(p) << count;
        p += (63 - count) >> 3;
        count |= 56;

        // Up to three literals from one refill: each root-table code takes
        // at most k_lit_root bits.
        uint32_t e = lit[buf & lit_mask];
        for (int i = 0; i < 3; i++) {
            const uint32_t kind = e & k_kind_mask;
            if (kind == kind_lit) {
                if (!measure) out[pos] = uint8_t(e >> 16);
                pos++;
            } else {
                goto not_literal;
            }
            buf >>= (e & 15);
            count -= (e & 15);
            e = lit[buf & lit_mask];
        }
        continue;
    not_literal:
        {
            // After literals fewer than 48 bits may be left: a length code
            // is taken only from a freshly refilled buffer.
            if (count < 48) continue;
            uint32_t kind = e & k_kind_mask;
            if (kind == kind_slow) {
                e = walk(lit_code, buf, count, code_kind::lit, &res);
                if (res != r_ok) break;
                kind = e & k_kind_mask;
                if (kind == kind_lit) {
                    buf >>= (e & 15);
                    count -= (e & 15);
                    if (!measure) out[pos] = uint8_t(e >> 16);
                    pos++;
                    continue;
                }
            }
            if (kind != kind_len) {
                if (kind == kind_eob) {
                    buf >>= (e & 15);
                    count -= (e & 15);
                    *done = true;
                } else {
                    res = r_fault;  // symbols 286, 287, or no code at all
                }
                break;
            }
            buf >>= (e & 15);
            count -= (e & 15);
            unsigned extra = (e >> 4) & 15;
            const size_t length = (e >> 16) + unsigned(buf & ((1u << extra) - 1));
            buf >>= extra;
            count -= extra;

            uint32_t d = dist[buf & dist_mask];
            if ((d & k_kind_mask) == kind_slow) {
                d = walk(dist_code, buf, count, code_kind::dist, &res);
                if (res != r_ok) break;
            }
            if ((d & k_kind_mask) != kind_lit) {
                res = r_fault;
                break;
            }
            buf >>= (d & 15);
            count -= (d & 15);
            extra = (d >> 4) & 15;
            const size_t distance = (d >> 16) + unsigned(buf & ((1u << extra) - 1));
            buf >>= extra;
            count -= extra;
            if (distance > pos) {
                res = r_fault;
                break;
            }
            if (!measure) copy_match_fast(out + pos, distance, length);
            pos += length;
        }
    }
    in.p = p;
    in.buf = buf;
    in.count = count;
    pos_ref = pos;
    if (res != r_ok) *done = true;
    return res;
}

// One block's symbols, up to and including the end-of-block symbol.
// Distances may reach back into earlier blocks, up to the first output byte.
template <bool measure>
result decode_symbols(bit_input &in, uint8_t *out, size_t cap, size_t &pos_ref, const uint32_t *lit,
                      const huff_code &lit_code, const uint32_t *dist, const huff_code &dist_code)
{
    bool done;
    result fast = decode_fast<measure>(in, out, cap, pos_ref, lit, lit_code, dist, dist_code, &done);
    if (done) return fast;

    // The careful loop: near the end of the input or of the output.
    constexpr uint64_t lit_mask = (1u << k_lit_root) - 1;
    constexpr uint64_t dist_mask = (1u << k_dist_root) - 1;
    uint64_t buf = in.buf;
    unsigned count = in.count;
    size_t pos = pos_ref;
    result res = r_ok;
    // A whole length/distance pair takes at most 15 + 5 + 15 + 13 = 48 bits;
    // below that the buffer is refilled, so any later shortfall means the
    // input is exhausted.
    for (;;) {
        if (count < 48) {
            in.buf = buf;
            in.count = count;
            refill(in);
            buf = in.buf;
            count = in.count;
        }
        uint32_t e = lit[buf & lit_mask];
        if ((e & 15) > count) {
            res = r_input_ended;
            break;
        }
        uint32_t kind = e & k_kind_mask;
        if (kind == kind_slow) {
            e = walk(lit_code, buf, count, code_kind::lit, &res);
            if (res != r_ok) break;
            kind = e & k_kind_mask;
        }
        if (kind == kind_lit) {
            buf >>= (e & 15);
            count -= (e & 15);
            if (!measure) {
                if (pos == cap) {
                    res = r_output_full;
                    break;
                }
                out[pos] = uint8_t(e >> 16);
            }
            pos++;
            continue;
        }
        if (kind != kind_len) {
            if (kind == kind_eob) {
                buf >>= (e & 15);
                count -= (e & 15);
                res = r_ok;
            } else {
                res = r_fault;  // symbols 286, 287, or no code at all
            }
            break;
        }
        buf >>= (e & 15);
        count -= (e & 15);
        unsigned extra = (e >> 4) & 15;
        if (extra > count) {
            res = r_input_ended;
            break;
        }
        const size_t length = (e >> 16) + unsigned(buf & ((1u << extra) - 1));
        buf >>= extra;
        count -= extra;

        uint32_t d = dist[buf & dist_mask];
        if ((d & 15) > count) {
            res = r_input_ended;
            break;
        }
        uint32_t dkind = d & k_kind_mask;
        if (dkind == kind_slow) {
            d = walk(dist_code, buf, count, code_kind::dist, &res);
            if (res != r_ok) break;
            dkind = d & k_kind_mask;
        }
        if (dkind != kind_lit) {
            res = r_fault;
            break;
        }
        buf >>= (d & 15);
        count -= (d & 15);
        extra = (d >> 4) & 15;
        if (extra > count) {
            res = r_input_ended;
            break;
        }
        const size_t distance = (d >> 16) + unsigned(buf & ((1u << extra) - 1));
        buf >>= extra;
        count -= extra;
        if (distance > pos) {
            res = r_fault;
            break;
        }
        if (!measure) {
            if (length > cap - pos) {
                res = r_output_full;
                break;
            }
            copy_match(out + pos, distance, length);
        }
        pos += length;
    }
    in.buf = buf;
    in.count = count;
    pos_ref = pos;
    return res;
}

// ------------------------------------------------------------ blocks

struct dynamic_tables {
    huff_code lit_code;
    huff_code dist_code;
    uint32_t lit[1 << k_lit_root];
    uint32_t dist[1 << k_dist_root];
};

// Reads a dynamic block header and builds its two codes.
result read_dynamic_header(bit_input &in, dynamic_tables &t)
{
    unsigned v;
    if (!take(in, 14, &v)) return r_input_ended;
    const int nlen = int(v & 31) + 257;
    const int ndist = int((v >> 5) & 31) + 1;
    const int ncode = int((v >> 10) & 15) + 4;
    if (nlen > 286 || ndist > 30) return r_fault;

    uint8_t lengths[286 + 30];
    for (int i = 0; i < 19; i++) lengths[i] = 0;
    for (int i = 0; i < ncode; i++) {
        if (!take(in, 3, &v)) return r_input_ended;
        lengths[k_clen_order[i]] = uint8_t(v);
    }
    huff_code clen_code;
    if (construct(clen_code, lengths, 19) != 0) return r_fault;
    uint32_t clen[1 << k_clen_root];
    build_table(clen, k_clen_root, lengths, 19, clen_code, code_kind::clen);

    const int total = nlen + ndist;
    int index = 0;
    while (index < total) {
        refill(in);
        const uint32_t e = clen[in.buf & ((1u << k_clen_root) - 1)];
        if ((e & 15) > in.count) return r_input_ended;
        if ((e & k_kind_mask) != kind_lit) return r_fault;  // all-zero code-length code
        drop(in, e & 15);
        const unsigned sym = e >> 16;
        if (sym < 16) {
            lengths[index++] = uint8_t(sym);
            continue;
        }
        uint8_t len = 0;
        unsigned rep;
        if (sym == 16) {
            if (index == 0) return r_fault;
            len = lengths[index - 1];
            if (!take(in, 2, &v)) return r_input_ended;
            rep = 3 + v;
        } else if (sym == 17) {
            if (!take(in, 3, &v)) return r_input_ended;
            rep = 3 + v;
        } else {
            if (!take(in, 7, &v)) return r_input_ended;
            rep = 11 + v;
        }
        if (index + int(rep) > total) return r_fault;
        while (rep--) lengths[index++] = len;
    }
    if (lengths[256] == 0) return r_fault;

    // An incomplete code is refused, except a code with a single code of
    // length 1 (encoders write one for a block with one distance, or only
    // the end-of-block symbol).
    int err = construct(t.lit_code, lengths, nlen);
    if (err < 0 || (err > 0 && nlen != t.lit_code.count[0] + t.lit_code.count[1])) return r_fault;
    err = construct(t.dist_code, lengths + nlen, ndist);
    if (err < 0 || (err > 0 && ndist != t.dist_code.count[0] + t.dist_code.count[1])) return r_fault;
    build_table(t.lit, k_lit_root, lengths, nlen, t.lit_code, code_kind::lit);
    build_table(t.dist, k_dist_root, lengths + nlen, ndist, t.dist_code, code_kind::dist);
    return r_ok;
}

template <bool measure>
result inflate_blocks(bit_input &in, uint8_t *out, size_t cap, size_t &pos)
{
    for (;;) {
        unsigned header;
        if (!take(in, 3, &header)) return r_input_ended;
        const unsigned type = header >> 1;
        result res;
        if (type == 0) {
            // Stored: skip to the byte boundary and give the whole bytes
            // still in the bit buffer back to the input.
            const unsigned partial = in.count & 7;
            in.p -= (in.count - partial) >> 3;
            in.buf = 0;
            in.count = 0;
            if (in.end - in.p < 4) return r_input_ended;
            const unsigned len = unsigned(in.p[0]) | unsigned(in.p[1]) << 8;
            const unsigned nlen = unsigned(in.p[2]) | unsigned(in.p[3]) << 8;
            in.p += 4;
            if (len != (~nlen & 0xffffu)) return r_fault;
            if (size_t(in.end - in.p) < len) {
                // Cut short: the bytes that are there are given out, as a
                // compressed block gives out every symbol before the cut
                // (readers of a damaged object stream take the objects in
                // them). What does not fit is "output full", so that a
                // caller that retries with more room sees them all.
                const size_t have = size_t(in.end - in.p);
                if (!measure) {
                    if (have > cap - pos) return r_output_full;
                    if (have != 0) std::memcpy(out + pos, in.p, have);
                }
                pos += have;
                in.p = in.end;
                return r_input_ended;
            }
            if (!measure) {
                if (len > cap - pos) return r_output_full;
                if (len != 0) std::memcpy(out + pos, in.p, len);
            }
            in.p += len;
            pos += len;
            res = r_ok;
        } else if (type == 1) {
            res = decode_symbols<measure>(in, out, cap, pos, k_fixed.lit, k_fixed.lit_code, k_fixed.dist,
                                          k_fixed.dist_code);
        } else if (type == 2) {
            dynamic_tables t;
            res = read_dynamic_header(in, t);
            if (res == r_ok) res = decode_symbols<measure>(in, out, cap, pos, t.lit, t.lit_code, t.dist, t.dist_code);
        } else {
            res = r_fault;
        }
        if (res != r_ok) return res;
        if (header & 1) return r_ok;
    }
}

// Decodes the Deflate data after the two header bytes; *trailer receives
// the first byte after the final block (meaningful on r_ok).
result inflate_body(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap, bool measure, size_t *pos,
                    const uint8_t **trailer)
{
    bit_input bits{in + 2, in + in_len, 0, 0};
    const result res = measure ? inflate_blocks<true>(bits, nullptr, 0, *pos)
                               : inflate_blocks<false>(bits, out, out_cap, *pos);
    // The whole bytes still in the bit buffer were not consumed; the bits
    // left of the last partly read byte are its padding.
    *trailer = bits.p - (bits.count >> 3);
    return res;
}

// The header rules shared by both entry points.
bool header_accepted(const uint8_t *in, size_t in_len, size_t out_cap)
{
    // The capacity limit keeps every output count within 32 bits for
    // callers that store it so.
    if (in_len < 2 || out_cap > (size_t(1) << 30)) return false;
    // Compression method 8 only; a preset dictionary cannot be supplied. The
    // window size and the header check are not examined: some PDF writers
    // get them wrong.
    return (in[0] & 0x0f) == 8 && (in[1] & 0x20) == 0;
}

}  // namespace

extern "C" int32_t inflate_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                                      size_t *out_len)
{
    if (out_len) *out_len = 0;
    if (!header_accepted(in, in_len, out_cap)) return -1;
    // A size_t count: in measuring mode no capacity bounds it, and a stream
    // of a few megabytes can describe more than 4 GiB.
    size_t pos = 0;
    const uint8_t *trailer;
    const bool measure = reinterpret_cast<uintptr_t>(out) == UINTPTR_MAX;
    const result res = inflate_body(in, in_len, out, out_cap, measure, &pos, &trailer);
    if (res == r_input_ended || res == r_output_full) return -1;
    // The Adler-32 trailer and anything behind the final block are ignored.
    if (out_len) *out_len = pos;
    return 0;
}

namespace flate {

inflate_end inflate_zlib_checked(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len)
{
    *out_len = 0;
    if (reinterpret_cast<uintptr_t>(out) == UINTPTR_MAX || !header_accepted(in, in_len, out_cap))
        return inflate_end::refused;
    size_t pos = 0;
    const uint8_t *trailer;
    const result res = inflate_body(in, in_len, out, out_cap, false, &pos, &trailer);
    *out_len = pos;
    switch (res) {
    case r_input_ended: return inflate_end::input_ended;
    case r_output_full: return inflate_end::output_full;
    case r_fault: return inflate_end::data_fault;
    case r_ok: break;
    }
    if (in + in_len - trailer < 4) return inflate_end::checksum_missing;
    const uint32_t stored = uint32_t(trailer[0]) << 24 | uint32_t(trailer[1]) << 16 | uint32_t(trailer[2]) << 8 |
                            uint32_t(trailer[3]);
    return ko_png::png_adler32(out, pos) == stored ? inflate_end::clean : inflate_end::checksum_mismatch;
}

}  // namespace flate

namespace {

inline uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return uint8_t(a);
    if (pb <= pc) return uint8_t(b);
    return uint8_t(c);
}

}  // namespace

extern "C" int32_t inflate_png_unfilter(uint8_t *data, size_t len, int32_t row_bytes)
{
    if (row_bytes <= 0) return -1;
    const size_t rb = size_t(row_bytes);
    const size_t rows = len / (rb + 1);
    for (size_t r = 0; r < rows; r++) {
        const uint8_t type = data[r * (rb + 1)];
        if (type > 4) return -1;
        uint8_t *row = data + r * rb;
        std::memmove(row, data + r * (rb + 1) + 1, rb);
        const uint8_t *prev = r > 0 ? row - rb : nullptr;
        switch (type) {
        case 1:
            for (size_t x = 1; x < rb; x++) row[x] = uint8_t(row[x] + row[x - 1]);
            break;
        case 2:
            if (prev)
                for (size_t x = 0; x < rb; x++) row[x] = uint8_t(row[x] + prev[x]);
            break;
        case 3:
            for (size_t x = 0; x < rb; x++) {
                const int a = x > 0 ? row[x - 1] : 0;
                const int b = prev ? prev[x] : 0;
                row[x] = uint8_t(row[x] + ((a + b) >> 1));
            }
            break;
        case 4:
            for (size_t x = 0; x < rb; x++) {
                const int a = x > 0 ? row[x - 1] : 0;
                const int b = prev ? prev[x] : 0;
                const int c = (prev && x > 0) ? prev[x - 1] : 0;
                row[x] = uint8_t(row[x] + paeth(a, b, c));
            }
            break;
        default:
            break;
        }
    }
    return 0;
}
