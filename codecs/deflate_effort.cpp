// Deflate encoder with an effort setting (codecs/deflate_effort.h): lazy
// matching for the fast levels, near-optimal parsing with an iterated
// bit-cost model for the strong ones, block splitting and the cheapest of
// stored, fixed and dynamic coding per block at every level.
//
// Everything is integer arithmetic over per-call state; the constant
// symbol tables are built once (thread-safe static initialisation).
#include "codecs/deflate_effort.h"

#include "codecs/flate_tables.h"
#include "codecs/png_internal.h"
#include "parallel/pool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace flate {
namespace {

using std::vector;

const int k_window = 32768;
const int k_min_match = 3;
const int k_max_match = 258;
const uint32_t k_infinite = 0xFFFFFFFFu;

// One coded symbol: a literal (len 0, val = the byte) or a match (len
// 3..258, val = distance 1..32768).
struct sym {
    uint16_t len;
    uint16_t val;
};

// Symbol numbers of every match length and distance.
struct symbol_tables {
    uint8_t len_sym[k_max_match + 1];  // length symbol - 257
    uint8_t dist_lo[256];              // distance 1..256
    uint8_t dist_hi[256];              // distance 257..32768 by (d - 1) >> 7
    symbol_tables()
    {
        for (int l = 0; l <= k_max_match; l++) {
            int i = 0;
            if (l == 258)
                i = 28;
            else
                while (i < 27 && l >= d_len_base[i + 1]) i++;
            len_sym[l] = uint8_t(i);
        }
        for (int i = 0; i < 256; i++) {
            dist_lo[i] = uint8_t(slow_dist(i + 1));
            dist_hi[i] = uint8_t(slow_dist((i << 7) + 1));
        }
    }
    static int slow_dist(int d)
    {
        int j = 0;
        while (j < 29 && d >= d_dist_base[j + 1]) j++;
        return j;
    }
};

const symbol_tables &tables()
{
    static const symbol_tables t;
    return t;
}

inline int dist_symbol(const symbol_tables &t, int d) { return d <= 256 ? t.dist_lo[d - 1] : t.dist_hi[(d - 1) >> 7]; }

// ------------------------------------------------------------------ bits out

// Output bytes in a malloc block that grows by doubling, handed to the
// caller as it is at the end.
struct byte_buf {
    uint8_t *p = nullptr;
    size_t len = 0, cap = 0;
    byte_buf() = default;
    byte_buf(const byte_buf &) = delete;
    byte_buf &operator=(const byte_buf &) = delete;
    ~byte_buf() { free(p); }
    void reserve(size_t want)
    {
        if (want <= cap) return;
        size_t c = cap ? cap : 64;
        while (c < want) c = c > SIZE_MAX / 2 ? want : c * 2;
        uint8_t *q = static_cast<uint8_t *>(realloc(p, c));
        if (!q) throw std::bad_alloc();
        p = q;
        cap = c;
    }
    void push_back(uint8_t b)
    {
        if (len == cap) reserve(len + 1);
        p[len++] = b;
    }
    void append(const uint8_t *src, size_t n)
    {
        if (n > SIZE_MAX - len) throw std::bad_alloc();
        reserve(len + n);
        memcpy(p + len, src, n);
        len += n;
    }
    // The block, trimmed to its bytes (kept as it is if trimming fails).
    uint8_t *release()
    {
        if (len && len < cap)
            if (uint8_t *t = static_cast<uint8_t *>(realloc(p, len))) p = t;
        uint8_t *q = p;
        p = nullptr;
        len = cap = 0;
        return q;
    }
};

// Bits least significant first, 32 at a time into the bytes.
struct bit_out {
    byte_buf buf;
    uint64_t acc = 0;
    int n = 0;
    void put(uint32_t v, int bits)
    {
        acc |= uint64_t(v) << n;
        n += bits;
        if (n >= 32) {
            if (buf.cap - buf.len < 4) buf.reserve(buf.len + 4);
            uint8_t *q = buf.p + buf.len;
            for (int i = 0; i < 4; i++) q[i] = uint8_t(acc >> (8 * i));
            buf.len += 4;
            acc >>= 32;
            n -= 32;
        }
    }
    void align()
    {
        while (n > 0) {
            buf.push_back(uint8_t(acc));
            acc >>= 8;
            n = n > 8 ? n - 8 : 0;
        }
        acc = 0;
    }
};

// ------------------------------------------------------------------ Huffman

// Code lengths of at most `limit` bits for n symbols from their frequencies:
// a Huffman tree (two-queue construction over the leaves sorted by
// frequency, then symbol), depths beyond the limit cut and the Kraft sum
// restored by moving leaves one level down from the deepest level with
// room, lengths handed out again longest to least frequent. A single used
// symbol gets one bit.
void build_lengths(const uint32_t *freq, int n, int limit, uint8_t *len)
{
    // n is at most 288 here (literal/length codes); the leaves are sorted
    // as packed keys, frequency above symbol, which orders them exactly
    // as (frequency, symbol) pairs.
    memset(len, 0, size_t(n));
    uint64_t leaves[288];
    int m = 0;
    for (int s = 0; s < n; s++)
        if (freq[s]) leaves[m++] = uint64_t(freq[s]) << 16 | uint64_t(s);
    if (m == 0) return;
    if (m == 1) {
        len[leaves[0] & 0xFFFF] = 1;
        return;
    }
    std::sort(leaves, leaves + m);
    uint64_t w[2 * 288];
    int parent[2 * 288], depth[2 * 288];
    for (int i = 0; i < m; i++) w[i] = leaves[i] >> 16;
    int li = 0, ii = m, next = m;
    auto pick = [&]() {
        if (li < m && (ii >= next || w[li] <= w[ii])) return li++;
        return ii++;
    };
    while (next < 2 * m - 1) {
        const int a = pick(), b = pick();
        w[next] = w[a] + w[b];
        parent[a] = parent[b] = next;
        next++;
    }
    int bl_count[16] = {0};
    depth[2 * m - 2] = 0;
    for (int i = 2 * m - 3; i >= 0; i--) depth[i] = depth[parent[i]] + 1;
    for (int i = 0; i < m; i++) bl_count[std::min(depth[i], limit)]++;
    uint32_t kraft = 0;
    for (int l = 1; l <= limit; l++) kraft += uint32_t(bl_count[l]) << (limit - l);
    while (kraft > (1u << limit)) {
        int l = limit - 1;
        while (bl_count[l] == 0) l--;
        bl_count[l]--;
        bl_count[l + 1]++;
        kraft -= 1u << (limit - l - 1);
    }
    // That may overshoot: lift leaves from the deepest level until the code
    // is complete again (decoders refuse incomplete codes). The gap is a
    // multiple of the deepest level's unit, so this ends exactly.
    while (kraft < (1u << limit)) {
        int l = limit;
        while (bl_count[l] == 0 || (1u << (limit - l)) > (1u << limit) - kraft) l--;
        bl_count[l]--;
        bl_count[l - 1]++;
        kraft += 1u << (limit - l);
    }
    int i = 0;
    for (int l = limit; l >= 1; l--)
        for (int c = bl_count[l]; c > 0; c--) len[leaves[i++] & 0xFFFF] = uint8_t(l);
}

// Canonical codes, bit-reversed for least-significant-first output.
void build_codes(const uint8_t *len, int n, uint16_t *code)
{
    int bl_count[16] = {0}, next[16] = {0};
    for (int s = 0; s < n; s++) bl_count[len[s]]++;
    bl_count[0] = 0;
    int c = 0;
    for (int l = 1; l < 16; l++) {
        c = (c + bl_count[l - 1]) << 1;
        next[l] = c;
    }
    for (int s = 0; s < n; s++) {
        const int l = len[s];
        if (!l) {
            code[s] = 0;
            continue;
        }
        unsigned v = unsigned(next[l]++), r = 0;
        for (int b = 0; b < l; b++, v >>= 1) r = (r << 1) | (v & 1);
        code[s] = uint16_t(r);
    }
}

// ------------------------------------------------------------------ blocks

struct freqs {
    uint32_t lit[286];
    uint32_t dist[30];
    uint64_t extra_bits;
    size_t bytes;
};

void count(const sym *s, size_t n, freqs *f)
{
    const symbol_tables &t = tables();
    memset(f, 0, sizeof *f);
    f->lit[256] = 1;
    for (size_t i = 0; i < n; i++) {
        if (s[i].len == 0) {
            f->lit[s[i].val]++;
            f->bytes++;
        } else {
            const int ls = t.len_sym[s[i].len], ds = dist_symbol(t, s[i].val);
            f->lit[257 + ls]++;
            f->dist[ds]++;
            f->extra_bits += uint64_t(d_len_extra[ls] + d_dist_extra[ds]);
            f->bytes += s[i].len;
        }
    }
}

// The codes of a dynamic block and its header's run-length coded lengths.
struct dynamic_code {
    uint8_t lit_len[288], dist_len[30], cl_len[19];  // lit_len[286..287] stay 0
    int hlit, hdist, hclen;
    uint8_t rle[316];        // code-length symbols (at most one per length)
    uint8_t rle_extra[316];  // their extra-bit values
    int n_rle;
    uint64_t header_bits;
};

void rle_lengths(const uint8_t *lens, int n, dynamic_code *d)
{
    d->n_rle = 0;
    auto push = [d](uint8_t sym, uint8_t extra) {
        d->rle[d->n_rle] = sym;
        d->rle_extra[d->n_rle++] = extra;
    };
    int i = 0;
    while (i < n) {
        const uint8_t cur = lens[i];
        int run = 1;
        while (i + run < n && lens[i + run] == cur) run++;
        i += run;
        if (cur == 0) {
            while (run >= 11) {
                const int r = std::min(run, 138);
                push(18, uint8_t(r - 11));
                run -= r;
            }
            if (run >= 3) {
                push(17, uint8_t(run - 3));
                run = 0;
            }
        } else {
            push(cur, 0);
            run--;
            while (run >= 3) {
                const int r = std::min(run, 6);
                push(16, uint8_t(r - 3));
                run -= r;
            }
        }
        for (; run > 0; run--) {
            push(cur, 0);
        }
    }
}

void make_dynamic(const freqs &f, dynamic_code *d)
{
    build_lengths(f.lit, 286, 15, d->lit_len);
    d->lit_len[286] = d->lit_len[287] = 0;
    uint32_t dfreq[30];
    memcpy(dfreq, f.dist, sizeof dfreq);
    bool any = false;
    for (uint32_t x : dfreq) any = any || x;
    if (!any) dfreq[0] = 1;  // one distance code, as decoders expect
    build_lengths(dfreq, 30, 15, d->dist_len);
    d->hlit = 286;
    while (d->hlit > 257 && d->lit_len[d->hlit - 1] == 0) d->hlit--;
    d->hdist = 30;
    while (d->hdist > 1 && d->dist_len[d->hdist - 1] == 0) d->hdist--;
    uint8_t all[316];
    memcpy(all, d->lit_len, size_t(d->hlit));
    memcpy(all + d->hlit, d->dist_len, size_t(d->hdist));
    rle_lengths(all, d->hlit + d->hdist, d);
    uint32_t cl_freq[19] = {0};
    for (int i = 0; i < d->n_rle; i++) cl_freq[d->rle[i]]++;
    // The code-length code must be complete: give it a second symbol when
    // the lengths use only one.
    int used = 0;
    for (uint32_t x : cl_freq) used += x != 0;
    if (used < 2) cl_freq[cl_freq[0] ? 1 : 0] = 1;
    build_lengths(cl_freq, 19, 7, d->cl_len);
    d->hclen = 19;
    while (d->hclen > 4 && d->cl_len[d_bl_order[d->hclen - 1]] == 0) d->hclen--;
    uint64_t bits = 5 + 5 + 4 + 3 * uint64_t(d->hclen);
    for (int i = 0; i < d->n_rle; i++) {
        const uint8_t s = d->rle[i];
        bits += d->cl_len[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
    }
    d->header_bits = bits;
}

uint8_t fixed_lit_len(int s) { return s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8; }

uint64_t symbol_bits(const freqs &f, const uint8_t *lit_len, const uint8_t *dist_len)
{
    uint64_t bits = f.extra_bits;
    for (int s = 0; s < 286; s++) bits += uint64_t(f.lit[s]) * lit_len[s];
    for (int s = 0; s < 30; s++) bits += uint64_t(f.dist[s]) * dist_len[s];
    return bits;
}

uint64_t stored_bits(size_t bytes)
{
    const size_t blocks = bytes == 0 ? 1 : (bytes + 65534) / 65535;
    return uint64_t(blocks) * (3 + 7 + 32) + 8 * uint64_t(bytes);
}

// The fixed code counts symbols 286 and 287 too: they take part in its
// canonical code assignment although no block uses them.
struct fixed_lens {
    uint8_t lit[288], dist[30];
    fixed_lens()
    {
        for (int s = 0; s < 288; s++) lit[s] = fixed_lit_len(s);
        memset(dist, 5, sizeof dist);
    }
};

const fixed_lens &fixed() 
{
    static const fixed_lens f;
    return f;
}

enum block_kind { bk_stored, bk_fixed, bk_dynamic };

// Bits of the cheapest coding of counted symbols (header included) and its
// kind.
uint64_t block_bits(const freqs &f, block_kind *kind, dynamic_code *d)
{
    make_dynamic(f, d);
    const uint64_t dyn = 3 + d->header_bits + symbol_bits(f, d->lit_len, d->dist_len);
    const uint64_t fix = 3 + symbol_bits(f, fixed().lit, fixed().dist);
    const uint64_t sto = stored_bits(f.bytes);
    if (sto < dyn && sto < fix) {
        *kind = bk_stored;
        return sto;
    }
    *kind = fix <= dyn ? bk_fixed : bk_dynamic;
    return std::min(dyn, fix);
}

void write_symbols(bit_out &o, const sym *s, size_t n, const uint8_t *lit_len, const uint8_t *dist_len)
{
    const symbol_tables &t = tables();
    uint16_t lit_code[288], dist_code[30];
    build_codes(lit_len, 288, lit_code);
    build_codes(dist_len, 30, dist_code);
    for (size_t i = 0; i < n; i++) {
        if (s[i].len == 0) {
            o.put(lit_code[s[i].val], lit_len[s[i].val]);
            continue;
        }
        // A length code with its extra bits (at most 15 + 5) and a distance
        // code with its extra bits (at most 15 + 13), each in one put.
        const int ls = t.len_sym[s[i].len], ds = dist_symbol(t, s[i].val);
        const int ll = lit_len[257 + ls], dl = dist_len[ds];
        o.put(lit_code[257 + ls] | uint32_t(s[i].len - d_len_base[ls]) << ll, ll + d_len_extra[ls]);
        o.put(dist_code[ds] | uint32_t(s[i].val - d_dist_base[ds]) << dl, dl + d_dist_extra[ds]);
    }
    o.put(lit_code[256], lit_len[256]);
}

// A block's cheapest coding and its size, as block_bits finds them.
struct block_coding {
    uint64_t bits = 0;
    block_kind kind = bk_stored;
    dynamic_code d;  // used when kind is bk_dynamic
};

void code_block(const freqs &f, block_coding *c) { c->bits = block_bits(f, &c->kind, &c->d); }

// Write the symbols s[0..n), which code the input bytes at `raw`, as one
// block coded as c says (stored blocks hold at most 65,535 bytes each).
void write_block(bit_out &o, const sym *s, size_t n, const freqs &f, const block_coding &c, const uint8_t *raw,
                 bool final)
{
    const block_kind kind = c.kind;
    const dynamic_code &d = c.d;
    if (kind == bk_stored) {
        size_t bytes = f.bytes;
        do {
            const size_t part = std::min<size_t>(bytes, 65535);
            o.put(final && part == bytes ? 1 : 0, 1);
            o.put(0, 2);
            o.align();
            o.buf.push_back(uint8_t(part));
            o.buf.push_back(uint8_t(part >> 8));
            o.buf.push_back(uint8_t(~part));
            o.buf.push_back(uint8_t(~part >> 8));
            o.buf.append(raw, part);
            raw += part;
            bytes -= part;
        } while (bytes > 0);
        return;
    }
    o.put(final ? 1 : 0, 1);
    if (kind == bk_fixed) {
        o.put(1, 2);
        write_symbols(o, s, n, fixed().lit, fixed().dist);
        return;
    }
    o.put(2, 2);
    o.put(uint32_t(d.hlit - 257), 5);
    o.put(uint32_t(d.hdist - 1), 5);
    o.put(uint32_t(d.hclen - 4), 4);
    for (int i = 0; i < d.hclen; i++) o.put(d.cl_len[d_bl_order[i]], 3);
    uint16_t cl_code[19];
    build_codes(d.cl_len, 19, cl_code);
    for (int i = 0; i < d.n_rle; i++) {
        const uint8_t c = d.rle[i];
        o.put(cl_code[c], d.cl_len[c]);
        if (c >= 16) o.put(d.rle_extra[i], c == 16 ? 2 : c == 17 ? 3 : 7);
    }
    write_symbols(o, s, n, d.lit_len, d.dist_len);
}

// Counts of the symbols s[a..b) added to f (which already counts s[..a)).
void count_more(const sym *s, size_t a, size_t b, freqs *f)
{
    freqs more;
    count(s + a, b - a, &more);
    for (int i = 0; i < 286; i++) f->lit[i] += more.lit[i];
    for (int i = 0; i < 30; i++) f->dist[i] += more.dist[i];
    f->lit[256] -= 1;  // one end-of-block symbol per block
    f->extra_bits += more.extra_bits;
    f->bytes += more.bytes;
}

// The counts of `whole` less those of `left`: the rest of the range.
void count_rest(const freqs &whole, const freqs &left, freqs *rest)
{
    for (int i = 0; i < 286; i++) rest->lit[i] = whole.lit[i] - left.lit[i];
    for (int i = 0; i < 30; i++) rest->dist[i] = whole.dist[i] - left.dist[i];
    rest->lit[256] = 1;
    rest->extra_bits = whole.extra_bits - left.extra_bits;
    rest->bytes = whole.bytes - left.bytes;
}

// One block of a chunk: where its symbols end, their counts and coding.
struct block_cut {
    size_t end;
    freqs f;
    block_coding c;
};

// Block splitting: a range of symbols is cut where two blocks with their
// own codes cost fewer bits than one, trying `tries` evenly spaced cut
// points and recursing into both halves. The blocks are recorded in order,
// each with its coding. `whole` counts s[a..b); the cut points are visited
// left to right, so one sweep over the range counts every left part, and
// each right part is the whole less its left part. `known`: the coding of
// the whole range when the caller found it (choosing this cut), else null.
void split(const sym *s, size_t a, size_t b, const freqs &whole, const block_coding *known, int tries,
           size_t min_syms, int depth, vector<block_cut> *blocks)
{
    block_coding whole_c;
    if (known)
        whole_c = *known;
    else
        code_block(whole, &whole_c);
    size_t best_cut = 0;
    freqs left, right, best_left, best_right;
    block_coding left_c, right_c, best_left_c, best_right_c;
    if (b - a >= 2 * min_syms && depth > 0) {
        uint64_t best = whole_c.bits;
        count(s + a, 0, &left);
        size_t counted = a;
        for (int j = 1; j <= tries; j++) {
            const size_t c = a + (b - a) * size_t(j) / size_t(tries + 1);
            if (c - a < min_syms || b - c < min_syms) continue;
            count_more(s, counted, c, &left);
            counted = c;
            count_rest(whole, left, &right);
            code_block(left, &left_c);
            code_block(right, &right_c);
            if (left_c.bits + right_c.bits < best) {
                best = left_c.bits + right_c.bits;
                best_cut = c;
                best_left = left;
                best_right = right;
                best_left_c = left_c;
                best_right_c = right_c;
            }
        }
    }
    if (!best_cut) {
        blocks->push_back({b, whole, whole_c});
        return;
    }
    split(s, a, best_cut, best_left, &best_left_c, tries, min_syms, depth - 1, blocks);
    split(s, best_cut, b, best_right, &best_right_c, tries, min_syms, depth - 1, blocks);
}

// ------------------------------------------------------------------ matches

inline uint32_t hash3(const uint8_t *p) { return ((uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) * 2654435761u) >> 16; }

inline size_t common(const uint8_t *a, const uint8_t *b, size_t from, size_t max)
{
    size_t t = from;
    while (t + 8 <= max) {
        uint64_t x, y;
        memcpy(&x, a + t, 8);
        memcpy(&y, b + t, 8);
        if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return t + size_t(__builtin_ctzll(x ^ y) >> 3);
#else
            break;
#endif
        }
        t += 8;
    }
    while (t < max && a[t] == b[t]) t++;
    return t;
}

// Hash chains over the whole input: head by a 16-bit hash of three bytes,
// prev by position within the window.
struct chains {
    const uint8_t *in;
    size_t n;
    vector<int32_t> head, prev;
    chains(const uint8_t *data, size_t size) : in(data), n(size), head(size_t(1) << 16, -1), prev(k_window, -1) {}
    void insert(size_t p)
    {
        if (p + 3 > n) return;
        const uint32_t h = hash3(in + p);
        prev[p & (k_window - 1)] = head[h];
        head[h] = int32_t(p);
    }
    // Matches at p of up to max bytes, nearest first, at most `depth`
    // candidates; each recorded match is longer than the one before (the
    // nearest source of each length). Stops at `nice` bytes. Returns the
    // longest length (0 if none).
    template <typename F>
    size_t find(size_t p, size_t max, int depth, size_t nice, F record) const
    {
        if (max < size_t(k_min_match) || p + 3 > n) return 0;
        const uint8_t *cur = in + p;
        size_t best = k_min_match - 1;
        int32_t g = head[hash3(cur)];
        while (g >= 0 && p - size_t(g) <= size_t(k_window) && depth-- > 0) {
            const uint8_t *m = in + g;
            if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1] && m[2] == cur[2]) {
                const size_t t = common(m, cur, 3, max);
                if (t > best) {
                    best = t;
                    record(t, p - size_t(g));
                    if (t >= nice || t >= max) break;
                }
            }
            g = prev[size_t(g) & (k_window - 1)];
        }
        return best >= size_t(k_min_match) ? best : 0;
    }
};

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Hash tables of the lazy parse: 2^bits heads, fewer for short inputs
// (whose few distinct prefixes need no more), so that a small stream does
// not pay for clearing a table sized for a long one.
inline int hash_bits_for(size_t n)
{
    int bits = 9;
    while (bits < 15 && (size_t(1) << bits) < 2 * n) bits++;
    return bits;
}

// One candidate source g of a match at p (whose first four bytes are
// first4), for the lazy finders: a match longer than *have, up to max
// bytes, becomes the best so far (*have, *best, *dist). True when the
// search may stop there (nice or max bytes reached). The four bytes that
// end at *have + 1 are compared first: they reject most candidates.
inline bool take_candidate(const uint8_t *in, size_t p, size_t g, uint32_t first4, size_t max, size_t nice,
                           size_t *have, size_t *best, size_t *dist)
{
    const uint8_t *m = in + g, *cur = in + p;
    if (load32(m + *have - 3) != load32(cur + *have - 3) || load32(m) != first4) return false;
    const size_t t = common(m, cur, 4, max);
    if (t <= *have) return false;
    *have = t;
    *best = t;
    *dist = p - g;
    return t >= nice || t >= max;
}

struct lazy_chains {
    const uint8_t *in;
    size_t n;
    int bits;
    vector<int32_t> head, prev, head3;
    lazy_chains(const uint8_t *data, size_t size)
        : in(data), n(size), bits(hash_bits_for(size)), head(size_t(1) << bits, -1),
          prev(std::min(size, size_t(k_window))), head3(size_t(1) << bits, -1)
    {
    }
    uint32_t hash4(const uint8_t *p) const { return (load32(p) * 2654435761u) >> (32 - bits); }
    uint32_t hash3s(const uint8_t *p) const { return hash3(p) >> (16 - bits); }
    void insert(size_t p)
    {
        if (p + 4 <= n) {
            const uint32_t h = hash4(in + p);
            prev[p & (k_window - 1)] = head[h];
            head[h] = int32_t(p);
        }
        if (p + 3 <= n) head3[hash3s(in + p)] = int32_t(p);
    }
    // The longest match at p of up to max bytes within `depth` candidates
    // (the nearest source of that length), stopping at `nice` bytes; 0 if
    // none.
    size_t find(size_t p, size_t max, int depth, size_t nice, size_t *dist) const
    {
        if (max < size_t(k_min_match) || p + 3 > n) return 0;
        const uint8_t *cur = in + p;
        size_t best = 0;
        if (max >= 4) {
            const uint32_t first4 = load32(cur);
            size_t have = 3;  // a candidate must beat this length
            int32_t g = head[hash4(cur)];
            while (g >= 0 && p - size_t(g) <= size_t(k_window) && depth-- > 0) {
                if (take_candidate(in, p, size_t(g), first4, max, nice, &have, &best, dist)) break;
                g = prev[size_t(g) & (k_window - 1)];
            }
        }
        if (best) return best;
        const int32_t g = head3[hash3s(cur)];
        if (g >= 0 && p - size_t(g) <= size_t(k_window)) {
            const uint8_t *m = in + g;
            if (m[0] == cur[0] && m[1] == cur[1] && m[2] == cur[2]) {
                *dist = p - size_t(g);
                return common(m, cur, 3, max);
            }
        }
        return 0;
    }
};

// The finder of the lazy parse at the lowest effort, for matches of four
// bytes or more: each row of a hash table of four bytes holds the last 16
// positions that hashed to it, newest first from the row's head, each with
// an 8-bit tag from further bits of the hash. A search compares the 16 tags
// at once and tries only the positions whose tag is that of the bytes
// searched for, newest first: one row of memory in place of a walk along a
// chain, one dependent load per candidate. (Leaving out the three-byte
// matches, and the table kept for them at every position, costs about 0.5%
// of size on the corpus's streams for a sixth of the time.) Positions
// older than the window end the search; they are always older than those
// within it, so the finder holds nothing a search can reach beyond the
// window, as the chains do.
struct lazy_rows {
    static constexpr int k_row = 16;
    const uint8_t *in;
    size_t n;
    int row_bits;
    vector<int32_t> pos;   // k_row positions a row (0 where none was stored)
    vector<uint8_t> tags;  // their tags
    vector<uint8_t> first; // the slot of each row's newest position
    lazy_rows(const uint8_t *data, size_t size)
        : in(data), n(size), row_bits(std::max(6, hash_bits_for(size) - 3)),
          pos(size_t(k_row) << row_bits, 0), tags(size_t(k_row) << row_bits, 0),
          first(size_t(1) << row_bits, 0)
    {
    }
    uint32_t hash4(const uint8_t *p) const { return load32(p) * 2654435761u; }
    void insert(size_t p)
    {
        if (p + 4 <= n) {
            const uint32_t h = hash4(in + p);
            const size_t row = h >> (32 - row_bits);
            const uint8_t slot = uint8_t((first[row] - 1) & (k_row - 1));
            first[row] = slot;
            pos[row * k_row + slot] = int32_t(p);
            tags[row * k_row + slot] = uint8_t(h >> (24 - row_bits));
        }
    }
    // The positions of a row whose tag is tag, as bits by slot.
    static uint32_t tag_mask(const uint8_t *t, uint8_t tag)
    {
#if defined(__SSE2__)
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t));
        return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(tag)))));
#else
        uint32_t m = 0;
        for (int k = 0; k < k_row; k++) m |= uint32_t(t[k] == tag) << k;
        return m;
#endif
    }
    // The longest match at p of up to max bytes among the `depth` newest
    // positions of its row with its tag (the nearest source of that
    // length), stopping at `nice` bytes; 0 if none.
    size_t find(size_t p, size_t max, int depth, size_t nice, size_t *dist) const
    {
        if (max < size_t(k_min_match) || p + 3 > n) return 0;
        const uint8_t *cur = in + p;
        size_t best = 0;
        if (max >= 4) {
            const uint32_t first4 = load32(cur);
            const uint32_t h = hash4(cur);
            const size_t row = h >> (32 - row_bits);
            const unsigned f = first[row];
            uint32_t m = tag_mask(&tags[row * k_row], uint8_t(h >> (24 - row_bits)));
            // Bit k: the k-th newest slot.
            m = ((m >> f) | (m << (k_row - f))) & 0xFFFFu;
            const int32_t *slots = &pos[row * k_row];
            size_t have = 3;  // a candidate must beat this length
            while (m && depth-- > 0) {
                const unsigned k = unsigned(__builtin_ctz(m));
                m &= m - 1;
                const size_t g = size_t(slots[(f + k) & (k_row - 1)]);
                // Beyond the window (or no position at all): so is every
                // older slot.
                if (p - g - 1 >= size_t(k_window)) break;
                if (take_candidate(in, p, g, first4, max, nice, &have, &best, dist)) break;
            }
        }
        return best;
    }
};

struct level {
    bool optimal;
    int depth;
    size_t nice;
    int passes;
    int split_tries;
    size_t lazy;  // lazy parse: a match this long is taken without looking one byte on
    size_t good;  // lazy parse: after a match this long, the look one byte on searches a quarter as deep
};

const level k_levels[k_effort_max + 1] = {
    {false, 0, 0, 0, 0, 0, 0},
    {false, 12, 32, 0, 1, 8, 4},
    {false, 32, 64, 0, 3, 32, 16},
    {false, 512, 258, 0, 7, 258, 259},
    {true, 24, 64, 2, 7, 0, 0},
    {true, 64, 128, 3, 7, 0, 0},
    {true, 160, 258, 5, 11, 0, 0},
    {true, 600, 258, 10, 15, 0, 0},
};

// Lazy parse of in[a..b): a match is taken unless the next position has a
// longer one. Three-byte matches from far away cost more than literals
// (the row finder gives none).
template <class Finder>
void parse_lazy(Finder &ch, size_t a, size_t b, const level &lv, vector<sym> *out, freqs *f)
{
    const uint8_t *in = ch.in;
    const symbol_tables &t = tables();
    memset(f, 0, sizeof *f);
    f->lit[256] = 1;
    f->bytes = b - a;
    size_t i = a;
    size_t next_len = 0, next_dist = 0;
    bool have_next = false;
    auto search = [&](size_t p, size_t *dist, int depth) {
        size_t d = 0;
        const size_t len = ch.find(p, std::min<size_t>(k_max_match, b - p), depth, lv.nice, &d);
        *dist = d;
        return (len == 3 && d > 4096) ? 0 : len;
    };
    while (i < b) {
        size_t len, dist;
        if (have_next) {
            len = next_len;
            dist = next_dist;
            have_next = false;
        } else {
            len = search(i, &dist, lv.depth);
        }
        ch.insert(i);
        if (len >= 3 && len < lv.lazy && i + 1 < b) {
            next_len = search(i + 1, &next_dist, len >= lv.good ? std::max(1, lv.depth / 4) : lv.depth);
            have_next = true;
            if (next_len > len) {
                out->push_back({0, in[i]});
                f->lit[in[i]]++;
                i++;
                continue;
            }
            have_next = false;
        }
        if (len >= 3) {
            out->push_back({uint16_t(len), uint16_t(dist)});
            const int ls = t.len_sym[len], ds = dist_symbol(t, int(dist));
            f->lit[257 + ls]++;
            f->dist[ds]++;
            f->extra_bits += uint64_t(d_len_extra[ls] + d_dist_extra[ds]);
            for (size_t p = i + 1; p < i + len; p++) ch.insert(p);
            i += len;
        } else {
            out->push_back({0, in[i]});
            f->lit[in[i]]++;
            i++;
        }
    }
}

// Bit costs of a code, for the shortest-path parse. Symbols without a code
// get the cost of a rare one.
struct cost_model {
    uint32_t lit[256];
    uint32_t len[k_max_match + 1];  // length code plus extra bits
    uint32_t dist_sym[30];          // distance code plus extra bits
};

void model_from_lengths(const uint8_t *lit_len, const uint8_t *dist_len, cost_model *c)
{
    const symbol_tables &t = tables();
    auto or_rare = [](uint8_t l) { return l ? uint32_t(l) : 13u; };
    for (int s = 0; s < 256; s++) c->lit[s] = or_rare(lit_len[s]);
    for (int l = k_min_match; l <= k_max_match; l++) {
        const int ls = t.len_sym[l];
        c->len[l] = or_rare(lit_len[257 + ls]) + uint32_t(d_len_extra[ls]);
    }
    for (int s = 0; s < 30; s++) c->dist_sym[s] = or_rare(dist_len[s]) + uint32_t(d_dist_extra[s]);
}

// Matches kept per position by the near-optimal parse: bounds its memory
// to 64 bytes per input byte of a chunk.
constexpr size_t k_matches_kept = 16;

// Near-optimal parse of in[a..b): every position's matches are collected
// once; each pass finds the cheapest path through them under the current
// cost model, and the next model comes from the Huffman codes of that
// path. The cheapest parse met (as one dynamic block) is kept.
void parse_optimal(chains &ch, size_t a, size_t b, const level &lv, vector<sym> *out)
{
    const symbol_tables &t = tables();
    const size_t n = b - a;
    vector<uint32_t> first(n + 1);
    vector<sym> matches;  // per position: increasing lengths, nearest source each
    size_t skip_to = a;
    for (size_t p = a; p < b; p++) {
        const size_t at = matches.size();
        first[p - a] = uint32_t(at);
        if (p >= skip_to) {
            const size_t len = ch.find(p, std::min<size_t>(k_max_match, b - p), lv.depth, lv.nice,
                                       [&](size_t l, size_t d) { matches.push_back({uint16_t(l), uint16_t(d)}); });
            // At most k_matches_kept per position, the longest: a shorter
            // length is still reachable through a longer match (any prefix
            // of a match matches), so the parse stays valid, and the lists
            // of hostile data cannot grow to hundreds per position.
            if (matches.size() - at > k_matches_kept)
                matches.erase(matches.begin() + long(at), matches.end() - long(k_matches_kept));
            // Inside a long match the search is skipped (its positions are
            // still inserted): the long match itself is what pays.
            if (len >= lv.nice) skip_to = p + len;
        }
        ch.insert(p);
    }
    first[n] = uint32_t(matches.size());

    // Initial model: the fixed code's lengths.
    cost_model cm;
    model_from_lengths(fixed().lit, fixed().dist, &cm);
    vector<uint32_t> cost(n + 1);
    vector<sym> choice(n + 1);
    vector<sym> parse;
    uint64_t best_bits = UINT64_MAX;
    for (int pass = 0; pass < lv.passes; pass++) {
        std::fill(cost.begin(), cost.end(), k_infinite);
        cost[0] = 0;
        for (size_t i = 0; i < n; i++) {
            const uint32_t base = cost[i];
            const uint32_t lc = base + cm.lit[ch.in[a + i]];
            if (lc < cost[i + 1]) {
                cost[i + 1] = lc;
                choice[i + 1] = {0, ch.in[a + i]};
            }
            size_t from = k_min_match;
            for (uint32_t j = first[i]; j < first[i + 1]; j++) {
                const sym m = matches[j];
                const uint32_t dc = base + cm.dist_sym[dist_symbol(t, m.val)];
                for (size_t l = from; l <= m.len; l++) {
                    const uint32_t c = dc + cm.len[l];
                    if (c < cost[i + l]) {
                        cost[i + l] = c;
                        choice[i + l] = {uint16_t(l), m.val};
                    }
                }
                from = size_t(m.len) + 1;
            }
        }
        parse.clear();
        for (size_t i = n; i > 0;) {
            const sym c = choice[i];
            parse.push_back(c);
            i -= c.len ? c.len : 1;
        }
        std::reverse(parse.begin(), parse.end());
        freqs f;
        count(parse.data(), parse.size(), &f);
        dynamic_code d;
        make_dynamic(f, &d);
        const uint64_t bits = d.header_bits + symbol_bits(f, d.lit_len, d.dist_len);
        if (bits < best_bits) {
            best_bits = bits;
            *out = parse;
        }
        model_from_lengths(d.lit_len, d.dist_len, &cm);
    }
}

// The lazy parse searches a row finder when it looks at no more
// candidates than a row holds.
inline bool uses_rows(const level &lv) { return !lv.optimal && lv.depth <= lazy_rows::k_row; }

// The symbols and blocks of one chunk of the input.
struct chunk_work {
    size_t a = 0, b = 0;
    vector<sym> syms;
    vector<block_cut> blocks;
    bool failed = false;
};

template <class Finder>
void parse_chunk(Finder &mf, const level &lv, chunk_work *w)
{
    w->syms.clear();
    w->blocks.clear();
    // The near-optimal parse runs on hash-of-three chains, the lazy one on
    // the four-byte finder.
    freqs all;
    if constexpr (std::is_same<Finder, chains>::value) {
        parse_optimal(mf, w->a, w->b, lv, &w->syms);
        count(w->syms.data(), w->syms.size(), &all);
    } else {
        parse_lazy(mf, w->a, w->b, lv, &w->syms, &all);
    }
    split(w->syms.data(), 0, w->syms.size(), all, nullptr, lv.split_tries, 256, 6, &w->blocks);
}

// A chunk parsed on its own: its match finder is first given the window
// before it (every position of the last 32 KiB, as the whole-input parse
// would have inserted them). The finders hold nothing a search can reach
// beyond the window, so the chunk's symbols are exactly those of the
// whole-input parse.
template <class Finder>
void parse_alone(const uint8_t *in, size_t n, const level &lv, chunk_work *w)
{
    Finder mf(in, n);
    for (size_t p = w->a > size_t(k_window) ? w->a - size_t(k_window) : 0; p < w->a; p++) mf.insert(p);
    parse_chunk(mf, lv, w);
}

void write_chunk(bit_out &o, const uint8_t *in, size_t n, const chunk_work &w)
{
    size_t from = 0;
    const uint8_t *raw = in + w.a;
    for (const block_cut &bc : w.blocks) {
        write_block(o, w.syms.data() + from, bc.end - from, bc.f, bc.c, raw, w.b == n && bc.end == w.syms.size());
        raw += bc.f.bytes;
        from = bc.end;
    }
}

int32_t compress(const uint8_t *in, size_t n, int effort, uint8_t **out, size_t *out_len, const poll_hook *hook,
                 int32_t threads)
{
    // Chain positions are 32-bit.
    if (n > size_t(INT32_MAX)) return -1;
    const level &lv = k_levels[std::min(std::max(effort, k_effort_min), k_effort_max)];
    bit_out o;
    o.buf.reserve(n / 2 + 64);
    o.buf.push_back(0x78);
    o.buf.push_back(0xDA);
    // Chunks bound the parse state; blocks are cut inside each chunk.
    const size_t chunk = lv.optimal ? (size_t(1) << 17) : (size_t(1) << 18);
    const size_t n_chunks = n == 0 ? 1 : (n - 1) / chunk + 1;
    if (threads > k_max_chunk_threads) threads = k_max_chunk_threads;
    if (size_t(threads) > n_chunks) threads = int32_t(n_chunks);
    if (threads <= 1) {
        // One match finder over the whole input: hash-of-three chains for
        // the near-optimal parse (it wants every length), the four-byte
        // finder for the lazy one.
        std::unique_ptr<chains> full;
        std::unique_ptr<lazy_chains> fast;
        std::unique_ptr<lazy_rows> fastest;
        if (lv.optimal)
            full.reset(new chains(in, n));
        else if (uses_rows(lv))
            fastest.reset(new lazy_rows(in, n));
        else
            fast.reset(new lazy_chains(in, n));
        chunk_work w;
        do {
            if (hook && hook->fn && !hook->fn(hook->user)) return -2;
            w.b = std::min(n, w.a + chunk);
            if (lv.optimal)
                parse_chunk(*full, lv, &w);
            else if (fastest)
                parse_chunk(*fastest, lv, &w);
            else
                parse_chunk(*fast, lv, &w);
            write_chunk(o, in, n, w);
            w.a = w.b;
        } while (w.a < n);
    } else {
        // Chunks parsed side by side, a wave of one per thread at a time
        // (which bounds the memory), then written in order: the same
        // bytes as one thread writes.
        vector<chunk_work> wave;
        wave.resize(size_t(threads));
        for (size_t c0 = 0; c0 < n_chunks; c0 += size_t(threads)) {
            if (hook && hook->fn && !hook->fn(hook->user)) return -2;
            const int32_t m = int32_t(std::min(size_t(threads), n_chunks - c0));
            for (int32_t k = 0; k < m; k++) {
                chunk_work &w = wave[size_t(k)];
                w.a = (c0 + size_t(k)) * chunk;
                w.b = std::min(n, w.a + chunk);
                w.failed = false;
            }
            rkpar::run_tasks(m, m, [&](int32_t k) {
                chunk_work &w = wave[size_t(k)];
                try {
                    if (lv.optimal)
                        parse_alone<chains>(in, n, lv, &w);
                    else if (uses_rows(lv))
                        parse_alone<lazy_rows>(in, n, lv, &w);
                    else
                        parse_alone<lazy_chains>(in, n, lv, &w);
                } catch (...) {
                    w.failed = true;
                }
            });
            for (int32_t k = 0; k < m; k++)
                if (wave[size_t(k)].failed) return -1;
            for (int32_t k = 0; k < m; k++) write_chunk(o, in, n, wave[size_t(k)]);
        }
    }
    o.align();
    const uint32_t ad = ko_png::png_adler32(in, n);
    for (int s = 24; s >= 0; s -= 8) o.buf.push_back(uint8_t(ad >> s));
    *out_len = o.buf.len;
    *out = o.buf.release();
    return 0;
}

}  // namespace

int32_t deflate_zlib(const uint8_t *in, size_t n, int effort, uint8_t **out, size_t *out_len,
                     const poll_hook *hook, int32_t threads)
{
    try {
        return compress(in, n, effort, out, out_len, hook, threads);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

}  // namespace flate
