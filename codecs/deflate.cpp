// Deflate encoder: one zlib stream per call, greedy LZ77 over hash chains
// (at most 128 candidates per position), one dynamic-Huffman block per
// 64 KiB of input. The output bytes are fully determined by the input.
#include "ko_codecs.h"

#include "codecs/flate_tables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace flate;

namespace {

const size_t k_first_capacity = 1048576;
const int32_t k_block_size = 65536;
const int32_t k_max_chain = 128;
const int32_t k_max_match = 258;

// One node of a Huffman tree under construction: symbols first, internal
// nodes numbered from the alphabet size upward.
struct tree_node {
    uint32_t freq;
    int16_t len;
    uint16_t code;
    int16_t parent;
};

// Scratch of d_build: heap[1..heap_count] is the priority queue, and
// heap[sorted_from..574] collects nodes in the order they leave it.
struct huffman_workspace {
    int32_t heap[575];
    int16_t depth[575];
    int32_t heap_count;
    int32_t sorted_from;
    int32_t last_used;
};

// One coded symbol of a block: a literal (match_len 0) or a match.
struct sym_rec {
    uint16_t match_len;
    uint16_t dist_or_byte;
};

// Per-call match state. Chain positions are block offsets (0..65535) and
// fit 16 bits; 0 means "none", so a block's first byte is never a source.
//
// head/prev are the hash chains of the format: every position with three
// bytes left, keyed by the 15-bit hash of those bytes; a search takes the
// best of the first 128 candidates of its chain. rank[p] numbers the
// positions of one chain (each one more than the position before it in the
// chain, modulo 2^16), so the k-th candidate of a search is the position
// whose number is k - 1 below that of the chain's head.
//
// head4/link4 chain the positions by their first four bytes (a hash of
// them; collisions are filtered by comparing the bytes). Candidates that
// share only three bytes with the search position cannot beat a four-byte
// match, so the search walks this chain instead and stops at the first
// four-byte match ranked beyond 128 in the three-byte chain (every later
// one ranks lower still). Only when no four-byte match qualifies does it
// look for the nearest three-byte match, at the start of the three-byte
// chain. The match found is the one the plain walk of the three-byte chain
// finds: the longest among its first 128 candidates, the newest of equals.
//
// Slots indexed by position & 0x7FFF need no clearing: a search reads only
// the slots of positions inserted in the current block within the window,
// and a slot is reused only by a position 32,768 bytes later, which is out
// of reach by then.
const int k_hash4_bits = 15;

struct pos_slot {
    uint16_t link4;  // previous position in the four-byte chain
    uint16_t rank;   // number within the three-byte chain
};

struct match_state {
    uint16_t head[32768];
    uint16_t head4[1 << k_hash4_bits];
    uint16_t prev[32768];
    pos_slot slot[32768];
    sym_rec syms[65536];
};

// Symbol of every match length 3..258 and of every distance 1..32768,
// derived from the RFC tables once.
struct symbol_maps {
    uint8_t len_sym[259];     // length symbol - 257
    uint8_t dist_sym[512];    // by distance - 1 below 256, else 256 + ((distance - 1) >> 7)
    symbol_maps()
    {
        for (int length = 0; length < 259; length++) {
            int i = 0;
            if (length == 258)
                i = 28;
            else
                while (i < 27 && length >= d_len_base[i + 1]) i++;
            len_sym[length] = static_cast<uint8_t>(i);
        }
        // Above 256 every distance base is 1 + a multiple of 128, so one
        // entry per 128 distances is exact there.
        for (int i = 0; i < 512; i++) {
            int d = i < 256 ? i + 1 : ((i - 256) << 7) + 1;
            int j = 0;
            while (j < 29 && d >= d_dist_base[j + 1]) j++;
            dist_sym[i] = static_cast<uint8_t>(j);
        }
    }
};

const symbol_maps &maps()
{
    static const symbol_maps m;
    return m;
}

inline int dist_symbol(const symbol_maps &sm, int d)
{
    return d <= 256 ? sm.dist_sym[d - 1] : sm.dist_sym[256 + ((d - 1) >> 7)];
}

// Output bit writer. Bits go out least significant first. The buffer holds
// at least 8 spare bytes beyond `count` whenever bits are flushed (each
// block reserves its worst case first), so a flush is one 8-byte store.
struct deflate_writer {
    uint64_t bit_buf;
    int32_t bit_cnt;
    uint8_t *data;
    size_t count;
    size_t capacity;
};

inline void store64le(uint8_t *p, uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, 8);
#else
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
#endif
}

inline uint64_t load64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Append bits without flushing: bit_cnt + n must stay below 64.
inline void put_bits(deflate_writer *w, uint64_t value, int n)
{
    w->bit_buf |= value << w->bit_cnt;
    w->bit_cnt += n;
}

inline void flush_bytes(deflate_writer *w)
{
    store64le(w->data + w->count, w->bit_buf);
    int nb = w->bit_cnt >> 3;
    w->count += static_cast<size_t>(nb);
    w->bit_buf = nb ? w->bit_buf >> (8 * nb) : w->bit_buf;
    w->bit_cnt &= 7;
}

// Append the low n bits of value (n <= 16).
inline void ds_put(deflate_writer *w, uint32_t value, int n)
{
    put_bits(w, value, n);
    flush_bytes(w);
}

// Make room for `more` bytes beyond count plus the flush slack, doubling
// the buffer as needed.
bool reserve(deflate_writer *w, size_t more)
{
    if (w->count > SIZE_MAX / 4 || more > SIZE_MAX / 4 - w->count) return false;
    size_t need = w->count + more + 16;
    if (need <= w->capacity) return true;
    size_t cap = w->capacity;
    while (cap < need) cap *= 2;
    uint8_t *p = static_cast<uint8_t *>(realloc(w->data, cap));
    if (!p) return false;
    w->data = p;
    w->capacity = cap;
    return true;
}

// Queue order: lower frequency first, then the shallower subtree; a full
// tie keeps the node being sifted in place.
bool ranks_before(const tree_node *nodes, const huffman_workspace *ws, int a, int b)
{
    return nodes[a].freq < nodes[b].freq ||
           (nodes[a].freq == nodes[b].freq && ws->depth[a] <= ws->depth[b]);
}

void d_pqdown(huffman_workspace *ws, tree_node *nodes, int k)
{
    int v = ws->heap[k];
    while (2 * k <= ws->heap_count) {
        int j = 2 * k;
        if (j < ws->heap_count) {
            int r = ws->heap[j + 1], l = ws->heap[j];
            if (nodes[r].freq < nodes[l].freq ||
                (nodes[r].freq == nodes[l].freq && ws->depth[r] < ws->depth[l]))
                j++;
        }
        if (ranks_before(nodes, ws, v, ws->heap[j])) break;
        ws->heap[k] = ws->heap[j];
        k = j;
    }
    ws->heap[k] = v;
}

// Build code lengths (at most max_length bits) and bit-reversed canonical
// codes for `elems` symbols from their frequencies; returns the largest
// symbol that got a code. A tree always gets at least two codes. Lengths
// beyond the limit are cut and the counts rebalanced by moving leaves down
// from the deepest level that still has room, and the lengths are then
// handed out again in sorted order.
int d_build(huffman_workspace *ws, tree_node *nodes, int elems, int max_length)
{
    ws->heap_count = 0;
    ws->sorted_from = 575;
    ws->last_used = -1;
    for (int n = 0; n < elems; n++) {
        if (nodes[n].freq != 0) {
            ws->heap[++ws->heap_count] = n;
            ws->last_used = n;
            ws->depth[n] = 0;
        } else {
            nodes[n].len = 0;
        }
    }
    while (ws->heap_count < 2) {
        int node = ws->last_used < 2 ? ++ws->last_used : 0;
        ws->heap[++ws->heap_count] = node;
        nodes[node].freq = 1;
        ws->depth[node] = 0;
    }
    for (int k = ws->heap_count / 2; k >= 1; k--) d_pqdown(ws, nodes, k);

    int node = elems;
    do {
        int n = ws->heap[1];
        ws->heap[1] = ws->heap[ws->heap_count--];
        d_pqdown(ws, nodes, 1);
        int m = ws->heap[1];
        ws->heap[--ws->sorted_from] = n;
        ws->heap[--ws->sorted_from] = m;
        nodes[node].freq = nodes[n].freq + nodes[m].freq;
        int dn = ws->depth[n], dm = ws->depth[m];
        ws->depth[node] = static_cast<int16_t>((dn > dm ? dn : dm) + 1);
        nodes[n].parent = nodes[m].parent = static_cast<int16_t>(node);
        ws->heap[1] = node++;
        d_pqdown(ws, nodes, 1);
    } while (ws->heap_count >= 2);
    ws->heap[--ws->sorted_from] = ws->heap[1];

    int bl_count[16] = {0};
    int overflow = 0;
    nodes[ws->heap[ws->sorted_from]].len = 0;
    for (int h = ws->sorted_from + 1; h < 575; h++) {
        int n = ws->heap[h];
        int bits = nodes[nodes[n].parent].len + 1;
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        nodes[n].len = static_cast<int16_t>(bits);
        if (n <= ws->last_used) bl_count[bits]++;
    }
    if (overflow > 0) {
        do {
            int bits = max_length - 1;
            while (bits > 0 && bl_count[bits] == 0) bits--;
            if (bits == 0) break;
            bl_count[bits]--;
            bl_count[bits + 1] += 2;
            bl_count[max_length]--;
            overflow -= 2;
        } while (overflow > 0);
        int h = 575;
        for (int bits = max_length; bits != 0; bits--) {
            int n = bl_count[bits];
            while (n != 0) {
                int m = ws->heap[--h];
                if (m > ws->last_used) continue;
                nodes[m].len = static_cast<int16_t>(bits);
                n--;
            }
        }
    }

    for (int b = 0; b < 16; b++) bl_count[b] = 0;
    for (int n = 0; n <= ws->last_used; n++) bl_count[nodes[n].len]++;
    int next_code[16] = {0};
    next_code[1] = 0;
    for (int b = 2; b <= 15; b++) next_code[b] = (next_code[b - 1] + bl_count[b - 1]) * 2;
    for (int n = 0; n <= ws->last_used; n++) {
        int len = nodes[n].len;
        if (len == 0) {
            nodes[n].code = 0;
            continue;
        }
        unsigned c = static_cast<unsigned>(next_code[len]++), r = 0;
        for (int i = 0; i < len; i++) {
            r = (r << 1) | (c & 1);
            c >>= 1;
        }
        nodes[n].code = static_cast<uint16_t>(r);
    }
    return ws->last_used;
}

// The run-length coding of a code-length list; with w == nullptr it only
// counts the symbols into cl_nodes' frequencies.
void d_tree_runs(deflate_writer *w, const tree_node *nodes, int last, tree_node *cl_nodes)
{
    int prev = -1, next = nodes[0].len, run = 0;
    int max_run = 7, min_run = 4;
    if (next == 0) max_run = 138, min_run = 3;
    auto sym = [&](int s) {
        if (w)
            ds_put(w, cl_nodes[s].code, cl_nodes[s].len);
        else
            cl_nodes[s].freq++;
    };
    for (int n = 0; n <= last; n++) {
        int cur = next;
        next = nodes[n + 1].len;
        if (++run < max_run && cur == next) continue;
        if (run < min_run) {
            while (run--) sym(cur);
        } else if (cur != 0) {
            if (cur != prev) {
                sym(cur);
                run--;
            }
            sym(16);
            if (w) ds_put(w, static_cast<uint32_t>(run - 3), 2);
        } else if (run <= 10) {
            sym(17);
            if (w) ds_put(w, static_cast<uint32_t>(run - 3), 3);
        } else {
            sym(18);
            if (w) ds_put(w, static_cast<uint32_t>(run - 11), 7);
        }
        run = 0;
        prev = cur;
        if (next == 0)
            max_run = 138, min_run = 3;
        else if (cur == next)
            max_run = 6, min_run = 3;
        else
            max_run = 7, min_run = 4;
    }
}


inline uint32_t hash3(const uint8_t *p)
{
    return ((p[0] * 31u + p[1]) * 31u + p[2]) & 0x7FFFu;
}

// Number of equal leading bytes of a and b, at most maxt; the first `from`
// bytes are known to be equal. a lies before b in the same block and b + maxt
// does not pass the block end, so 8-byte loads stay inside the input.
inline int common_length(const uint8_t *a, const uint8_t *b, int from, int maxt)
{
    int t = from;
    while (t + 8 <= maxt) {
        uint64_t x = load64(a + t) ^ load64(b + t);
        if (x) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            return t + (__builtin_ctzll(x) >> 3);
#else
            break;
#endif
        }
        t += 8;
    }
    while (t < maxt && a[t] == b[t]) t++;
    return t;
}

inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint32_t hash4(uint32_t four) { return (four * 2654435761u) >> (32 - k_hash4_bits); }

// The plain walk of the three-byte chain: the newest of the longest among
// at most 128 candidates (none at or before `limit`); a match that reaches
// maxt ends the walk (258, or the bytes left in the block, which no later
// candidate can beat). Only a candidate that also matches at index `best`
// can be strictly longer, so that byte is compared first.
inline int walk_chain3(const uint16_t *prev, const uint8_t *b, int32_t k, int32_t g, int32_t limit, int maxt,
                       int32_t *best_g)
{
    const uint8_t *cur = b + k;
    const uint16_t cur01 = load16(cur);
    int best = 2;
    for (int chain = k_max_chain; g > limit && chain > 0; chain--) {
        const uint8_t *m = b + g;
        if (load16(m + best - 1) == load16(cur + best - 1) && load16(m) == cur01 && m[2] == cur[2]) {
            int t = common_length(m, cur, 3, maxt);
            if (t > best) {
                best = t;
                *best_g = g;
                if (t >= maxt) break;
            }
        }
        g = prev[g & 0x7FFF];
    }
    return best;
}

// Steps over four-byte hash collisions after which a search falls back to
// the plain walk (a bound for hostile data; the result is the same).
const int k_max_collisions = 256;

// Greedy parse of one block into ms->syms with symbol frequencies counted.
// Each search finds what the plain walk of the three-byte chain finds
// (see match_state); on the decoded corpus streams it visits about a third
// as many candidates.
size_t parse_block(match_state *ms, const uint8_t *b, int32_t len, tree_node *lit, tree_node *dist)
{
    const symbol_maps &sm = maps();
    uint16_t *head = ms->head, *head4 = ms->head4, *prev = ms->prev;
    pos_slot *slot = ms->slot;
    sym_rec *syms = ms->syms;
    size_t nsyms = 0;
    int32_t k = 0;
    const int32_t last_hashed = len - 3;  // last position with three bytes left
    // Insert position p (p <= last_hashed) into both chains.
    auto insert = [&](int32_t p) {
        const uint32_t h = hash3(b + p);
        const int32_t q = head[h];
        uint16_t r = 0;
        // The chain's previous position numbers this one; one out of the
        // window can never be ranked against it, so the count restarts.
        if (q != 0 && q + 32768 > p) r = static_cast<uint16_t>(slot[q & 0x7FFF].rank + 1);
        slot[p & 0x7FFF].rank = r;
        prev[p & 0x7FFF] = static_cast<uint16_t>(q);
        head[h] = static_cast<uint16_t>(p);
        if (p < last_hashed) {
            const uint32_t h4 = hash4(load32(b + p));
            slot[p & 0x7FFF].link4 = head4[h4];
            head4[h4] = static_cast<uint16_t>(p);
        }
    };
    while (k < len) {
        int best = 2;
        int32_t best_g = 0;
        if (k <= last_hashed) {
            const uint32_t h = hash3(b + k);
            const int32_t limit = k > 32767 ? k - 32768 : 0;
            const int maxt = len - k < k_max_match ? len - k : k_max_match;
            const int32_t first = head[h];
            if (first > limit) {
                if (maxt < 4) {
                    best = walk_chain3(prev, b, k, first, limit, maxt, &best_g);
                } else {
                    const uint8_t *cur = b + k;
                    const uint32_t cur4 = load32(cur);
                    const uint16_t top = slot[first & 0x7FFF].rank;
                    int32_t g = head4[hash4(cur4)];
                    int collisions = 0;
                    best = 3;
                    while (g > limit) {
                        const uint8_t *m = b + g;
                        const pos_slot sg = slot[g & 0x7FFF];
                        if (load32(m) == cur4) {
                            if (static_cast<uint16_t>(top - sg.rank) >= k_max_chain) break;
                            if (m[best] == cur[best]) {
                                int t = common_length(m, cur, 4, maxt);
                                if (t > best) {
                                    best = t;
                                    best_g = g;
                                    if (t >= maxt) break;
                                }
                            }
                        } else if (++collisions > k_max_collisions) {
                            best_g = 0;
                            best = walk_chain3(prev, b, k, first, limit, maxt, &best_g);
                            break;
                        }
                        g = sg.link4;
                    }
                    if (best == 3) {
                        // No four-byte match: the nearest three-byte match
                        // among the first 128 candidates, if any.
                        best = 2;
                        int32_t c = first;
                        for (int chain = k_max_chain; c > limit && chain > 0; chain--) {
                            const uint8_t *m = b + c;
                            if (load16(m) == load16(cur) && m[2] == cur[2]) {
                                best = 3;
                                best_g = c;
                                break;
                            }
                            c = prev[c & 0x7FFF];
                        }
                    }
                }
            }
            insert(k);
        }
        if (best >= 3) {
            int d = k - best_g;
            syms[nsyms].match_len = static_cast<uint16_t>(best);
            syms[nsyms].dist_or_byte = static_cast<uint16_t>(d);
            nsyms++;
            lit[257 + sm.len_sym[best]].freq++;
            dist[dist_symbol(sm, d)].freq++;
            int32_t end = k + best;
            int32_t ins_end = end - 1 < last_hashed ? end - 1 : last_hashed;
            for (int32_t p = k + 1; p <= ins_end; p++) insert(p);
            k = end;
        } else {
            syms[nsyms].match_len = 0;
            syms[nsyms].dist_or_byte = b[k];
            nsyms++;
            lit[b[k]].freq++;
            k++;
        }
    }
    return nsyms;
}

bool d_emit_block(deflate_writer *w, match_state *ms, const uint8_t *b, int32_t len, bool final)
{
    tree_node lit[572], dist[61], cl[39];
    memset(lit, 0, sizeof lit);
    memset(dist, 0, sizeof dist);
    memset(cl, 0, sizeof cl);
    lit[256].freq = 1;
    size_t nsyms = parse_block(ms, b, len, lit, dist);

    huffman_workspace ws;
    int L = d_build(&ws, lit, 286, 15);
    int D = d_build(&ws, dist, 30, 15);
    lit[L + 1].len = -1;
    dist[D + 1].len = -1;
    d_tree_runs(nullptr, lit, L, cl);
    d_tree_runs(nullptr, dist, D, cl);
    d_build(&ws, cl, 19, 7);
    int N = 3;
    for (int i = 18; i >= 4; i--) {
        if (cl[d_bl_order[i]].len != 0) {
            N = i;
            break;
        }
    }
    // Header: at most 17 + 19 * 3 + 316 * 7 bits; symbols: at most 48 bits.
    if (!reserve(w, 400 + nsyms * 6)) return false;
    ds_put(w, final ? 1 : 0, 1);
    ds_put(w, 2, 2);
    ds_put(w, static_cast<uint32_t>(L - 256), 5);
    ds_put(w, static_cast<uint32_t>(D), 5);
    ds_put(w, static_cast<uint32_t>(N - 3), 4);
    for (int i = 0; i <= N; i++) ds_put(w, static_cast<uint32_t>(cl[d_bl_order[i]].len), 3);
    d_tree_runs(w, lit, L, cl);
    d_tree_runs(w, dist, D, cl);
    lit[L + 1].len = 0;  // drop the run guards: unused symbols have no code
    dist[D + 1].len = 0;

    // Codes with their extra bits appended, per match length and per
    // distance symbol, so a match goes out as one or two bit strings.
    const symbol_maps &sm = maps();
    uint32_t len_code[259];
    uint8_t len_bits[259];
    for (int l = 3; l <= 258; l++) {
        int i = sm.len_sym[l];
        const tree_node &n = lit[257 + i];
        len_code[l] = n.code | (static_cast<uint32_t>(l - d_len_base[i]) << n.len);
        len_bits[l] = static_cast<uint8_t>(n.len + d_len_extra[i]);
    }
    uint16_t lit_code[256];
    uint8_t lit_bits[256];
    for (int i = 0; i < 256; i++) {
        lit_code[i] = lit[i].code;
        lit_bits[i] = static_cast<uint8_t>(lit[i].len);
    }
    const sym_rec *syms = ms->syms;
    for (size_t i = 0; i < nsyms; i++) {
        sym_rec s = syms[i];
        if (s.match_len == 0) {
            put_bits(w, lit_code[s.dist_or_byte], lit_bits[s.dist_or_byte]);
        } else {
            int d = s.dist_or_byte;
            int ds = dist_symbol(sm, d);
            const tree_node &dn = dist[ds];
            uint64_t dcode = dn.code | (static_cast<uint64_t>(d - d_dist_base[ds]) << dn.len);
            int lb = len_bits[s.match_len];
            put_bits(w, len_code[s.match_len] | (dcode << lb), lb + dn.len + d_dist_extra[ds]);
        }
        flush_bytes(w);
    }
    ds_put(w, lit[256].code, lit[256].len);
    return true;
}

// Adler-32 (RFC 1950), sums reduced modulo 65521 at least every 5552 bytes.
uint32_t adler32(const uint8_t *p, size_t n)
{
    uint32_t a = 1, b = 0;
    while (n > 0) {
        size_t chunk = n < 5552 ? n : 5552;
        n -= chunk;
        while (chunk >= 8) {
            a += p[0]; b += a;
            a += p[1]; b += a;
            a += p[2]; b += a;
            a += p[3]; b += a;
            a += p[4]; b += a;
            a += p[5]; b += a;
            a += p[6]; b += a;
            a += p[7]; b += a;
            p += 8;
            chunk -= 8;
        }
        while (chunk--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

}  // namespace

extern "C" int32_t ko_deflate(const uint8_t *data, size_t in_len, uint8_t **out, size_t *out_len)
{
    deflate_writer w = {0, 0, nullptr, 0, k_first_capacity};
    w.data = static_cast<uint8_t *>(malloc(k_first_capacity));
    if (!w.data) return -1;
    // Zeroed on allocation; later blocks clear `head` again themselves.
    size_t syms_cap = in_len < static_cast<size_t>(k_block_size) ? (in_len ? in_len : 1) : k_block_size;
    size_t state_size = offsetof(match_state, syms) + syms_cap * sizeof(sym_rec);
    match_state *ms = static_cast<match_state *>(calloc(1, state_size));
    if (!ms) {
        free(w.data);
        return -1;
    }
    ds_put(&w, 0x78, 8);
    ds_put(&w, 0x01, 8);
    size_t pos = 0;
    bool ok = true;
    do {
        size_t n = in_len - pos < static_cast<size_t>(k_block_size) ? in_len - pos : k_block_size;
        if (pos > 0) {
            memset(ms->head, 0, sizeof ms->head);
            memset(ms->head4, 0, sizeof ms->head4);
        }
        ok = d_emit_block(&w, ms, data + pos, static_cast<int32_t>(n), pos + n == in_len);
        pos += n;
    } while (ok && pos < in_len);
    free(ms);
    if (ok) ok = reserve(&w, 8);
    if (!ok) {
        free(w.data);
        return -1;
    }
    if (w.bit_cnt > 0) ds_put(&w, 0, 8 - w.bit_cnt);
    w.bit_buf = 0;
    w.bit_cnt = 0;
    uint32_t ad = adler32(data, in_len);
    for (int s = 24; s >= 0; s -= 8) ds_put(&w, (ad >> s) & 0xFF, 8);
    *out = w.data;
    *out_len = w.count;
    return 0;
}
