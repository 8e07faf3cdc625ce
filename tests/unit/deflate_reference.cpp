// Test-only reference Deflate encoder: a plain, unoptimised implementation
// of the encoder's algorithm (hash chains of at most 128 candidates, greedy
// parse, one dynamic block per 64 KiB, the Huffman construction with its
// tie rules and length limiting). The optimised ko_deflate must produce the
// same bytes for every input; the tests compare the two.

#include "codecs/flate_tables.h"

#include <cstdlib>
#include <cstring>

using namespace flate;

namespace flate_ref {
namespace {

// Writes a zlib stream: a two-byte header, then one dynamic Huffman block per 64 KiB slice of the
// input, then the Adler-32 of the whole input. d_emit_block does the work for each slice. It
// clears the shared global match tables, parses the slice greedily into sym_rec entries while
// counting symbol frequencies, and builds the literal and distance trees with d_build. It then
// runs d_tree_runs once without writing to count code-length symbols, builds that third tree, and
// writes everything through ds_put. ds_put collects bits LSB-first into a buffer that grows as
// needed.
const size_t k_first_capacity = 1048576;
// Each slice is parsed on its own: the match tables are cleared per block, so no match reaches
// into an earlier block.
const int32_t k_block_size = 65536;
const int32_t k_max_chain = 128;
const int32_t k_max_match = 258;

// bit_buf holds bit_cnt pending bits, LSB first; failed stays set once a realloc fails, and later
// bytes are dropped.
struct deflate_writer {
    uint32_t bit_buf;
    int32_t bit_cnt;
    uint8_t *data;
    size_t count;
    size_t capacity;
    bool failed;
};

// len is the code length, and -1 marks the entry after the last used symbol. code is stored
// bit-reversed, and parent indexes the same array.
struct tree_node {
    uint32_t freq;
    int16_t len;
    uint16_t code;
    int16_t parent;
};

// One array serves two uses: the 1-based heap in heap[1..heap_count], and the nodes in merge
// order, growing down from index 575 to sorted_from.
struct huffman_workspace {
    int32_t heap[575];
    int16_t depth[575];
    int32_t heap_count;
    int32_t sorted_from;
    int32_t last_used;
};

// match_len 0 marks a literal, whose byte is in dist_or_byte; otherwise dist_or_byte is the
// distance.
struct sym_rec {
    uint16_t match_len;
    uint16_t dist_or_byte;
};

// head is indexed by hash3 and prev by position mod 32768; 0 also means empty, so position 0 of a
// block is never a match source.
struct match_tables {
    int32_t head[32768];
    int32_t prev[32768];
};

match_tables g_tables;

// value must fit in n bits. Whole bytes are flushed at once, so bit_cnt stays below 8 between
// calls.
void ds_put(deflate_writer *w, uint32_t value, int n)
{
    w->bit_buf |= value << w->bit_cnt;
    w->bit_cnt += n;
    while (w->bit_cnt > 7) {
        if (w->count + 1 > w->capacity) {
            if (w->failed) return;
            // The capacity doubles, starting from 1 MiB.
            size_t cap = w->capacity == 0 ? k_first_capacity : w->capacity * 2;
            uint8_t *p = static_cast<uint8_t *>(realloc(w->data, cap));
            if (!p) {
                w->failed = true;
                return;
            }
            w->data = p;
            w->capacity = cap;
        }
        w->data[w->count++] = static_cast<uint8_t>(w->bit_buf);
        w->bit_buf >>= 8;
        w->bit_cnt -= 8;
    }
}

// Lower frequency ranks first; on equal frequency the shallower subtree does, and equal depth
// counts as ranking first, which ends a sift early.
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

// Returns the last used symbol index. Lengths are limited to max_length, and codes are canonical.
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
    // A code needs two leaves. With no used symbols, 0 and 1 are added; with one used symbol s, 0
    // is added (or 1 if s is 0), each with frequency 1.
    while (ws->heap_count < 2) {
        int node = ws->last_used < 2 ? ++ws->last_used : 0;
        ws->heap[++ws->heap_count] = node;
        nodes[node].freq = 1;
        ws->depth[node] = 0;
    }
    for (int k = ws->heap_count / 2; k >= 1; k--) d_pqdown(ws, nodes, k);

    // Internal nodes take indices from elems upward; the node arrays are sized so that every
    // internal node fits.
    int node = elems;
    do {
        int n = ws->heap[1];
        ws->heap[1] = ws->heap[ws->heap_count--];
        d_pqdown(ws, nodes, 1);
        int m = ws->heap[1];
        // Popped nodes are stored downward, so reading the list upward from sorted_from gives each
        // parent before its children, which the length pass below needs.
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
        // Leaves deeper than max_length are clamped and counted. Internal nodes have index at
        // least elems, so only leaves enter bl_count.
        if (bits > max_length) {
            bits = max_length;
            overflow++;
        }
        nodes[n].len = static_cast<int16_t>(bits);
        if (n <= ws->last_used) bl_count[bits]++;
    }
    if (overflow > 0) {
        // Each step moves a leaf from the deepest non-full level down one level, which frees room
        // for two clamped leaves; overflow drops by 2.
        do {
            int bits = max_length - 1;
            while (bits > 0 && bl_count[bits] == 0) bits--;
            if (bits == 0) break;
            bl_count[bits]--;
            bl_count[bits + 1] += 2;
            bl_count[max_length]--;
            overflow -= 2;
        } while (overflow > 0);
        // Lengths are handed out again from the end of the sorted list, the least frequent leaves
        // first, so they get the longest lengths; internal nodes are skipped.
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
    // These are canonical first codes per length. They are bit-reversed below, because Deflate
    // sends Huffman codes MSB-first while ds_put writes LSB-first: for example, 3-bit code 110 is
    // stored as 011.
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
    // nodes[last + 1].len must be the -1 sentinel so the final run ends. Example: 20 zero lengths
    // at the end become symbol 18 with 7-bit extra 9.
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
            // After a run of the same value, a 16 can repeat it without first sending the value
            // again.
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

// 258 has its own symbol, 285, even though it also falls in the range of the symbol before it.
int len_symbol(int length)
{
    if (length == 258) return 285;
    int i = 0;
    while (i < 27 && length >= d_len_base[i + 1]) i++;
    return 257 + i;
}

int dist_symbol(int dist)
{
    int j = 0;
    while (j < 29 && dist >= d_dist_base[j + 1]) j++;
    return j;
}

// Its 15 bits index the 32768-entry head table.
inline int hash3(const uint8_t *p)
{
    return ((p[0] * 31 + p[1]) * 31 + p[2]) & 0x7FFF;
}

bool d_emit_block(deflate_writer *w, match_tables *mt, const uint8_t *b, int32_t len, bool final)
{
    // Clearing the tables per block keeps every match inside the block.
    memset(mt->head, 0, sizeof mt->head);
    memset(mt->prev, 0, sizeof mt->prev);
    // There is at most one symbol per input byte.
    sym_rec *syms = static_cast<sym_rec *>(malloc(sizeof(sym_rec) * static_cast<size_t>(len > 0 ? len : 1)));
    if (!syms) return false;
    size_t nsyms = 0;
    tree_node lit[572], dist[61], cl[39];
    memset(lit, 0, sizeof lit);
    memset(dist, 0, sizeof dist);
    memset(cl, 0, sizeof cl);
    // The end-of-block symbol is always sent, so it must get a code.
    lit[256].freq = 1;

    int32_t k = 0;
    while (k < len) {
        int best = 0, best_g = 0;
        if (k + 3 <= len) {
            int h = hash3(b + k);
            // Candidates must satisfy g > limit, so distances stay at most 32767 and position 0 is
            // never used. Example: k = 40000 gives limit 7232.
            int32_t limit = k > 32767 ? k - 32768 : 0;
            int32_t g = mt->head[h];
            int maxt = len - k < k_max_match ? len - k : k_max_match;
            // The walk checks at most 128 candidates, nearest first.
            for (int c = 0; c < k_max_chain && g > limit; c++) {
                // The three bytes are compared because different triples can share a hash.
                if (b[g] == b[k] && b[g + 1] == b[k + 1] && b[g + 2] == b[k + 2]) {
                    int t = 3;
                    while (t < maxt && b[g + t] == b[k + t]) t++;
                    // Strict > keeps the nearest candidate among matches of equal length.
                    if (t > best && t > 2) {
                        best = t;
                        best_g = g;
                        if (t == k_max_match) break;
                    }
                }
                g = mt->prev[g & 0x7FFF];
            }
        }
        if (best >= 3) {
            int d = k - best_g;
            syms[nsyms].match_len = static_cast<uint16_t>(best);
            syms[nsyms].dist_or_byte = static_cast<uint16_t>(d);
            nsyms++;
            lit[len_symbol(best)].freq++;
            dist[dist_symbol(d)].freq++;
            // Every covered position goes into the chains, except those within two bytes of the
            // block end, which lack three bytes to hash.
            for (int32_t p = k; p < k + best; p++) {
                if (p + 3 <= len) {
                    int h = hash3(b + p);
                    mt->prev[p & 0x7FFF] = mt->head[h];
                    mt->head[h] = p;
                }
            }
            k += best;
        } else {
            syms[nsyms].match_len = 0;
            syms[nsyms].dist_or_byte = b[k];
            nsyms++;
            lit[b[k]].freq++;
            if (k + 3 <= len) {
                int h = hash3(b + k);
                mt->prev[k & 0x7FFF] = mt->head[h];
                mt->head[h] = k;
            }
            k++;
        }
    }

    huffman_workspace ws;
    int L = d_build(&ws, lit, 286, 15);
    int D = d_build(&ws, dist, 30, 15);
    // The node arrays have room past L and D for the sentinel that d_tree_runs reads.
    lit[L + 1].len = -1;
    dist[D + 1].len = -1;
    // This dry pass only counts, giving the code-length tree its frequencies.
    d_tree_runs(nullptr, lit, L, cl);
    d_tree_runs(nullptr, dist, D, cl);
    d_build(&ws, cl, 19, 7);
    // Trailing zero lengths in d_bl_order are trimmed, but at least 4 entries are kept.
    int N = 3;
    for (int i = 18; i >= 4; i--) {
        if (cl[d_bl_order[i]].len != 0) {
            N = i;
            break;
        }
    }
    // BFINAL, then BTYPE 2 for dynamic Huffman.
    ds_put(w, final ? 1 : 0, 1);
    ds_put(w, 2, 2);
    // HLIT and HDIST store the counts L + 1 and D + 1 minus 257 and minus 1.
    ds_put(w, static_cast<uint32_t>(L - 256), 5);
    ds_put(w, static_cast<uint32_t>(D), 5);
    ds_put(w, static_cast<uint32_t>(N - 3), 4);
    for (int i = 0; i <= N; i++) ds_put(w, static_cast<uint32_t>(cl[d_bl_order[i]].len), 3);
    d_tree_runs(w, lit, L, cl);
    d_tree_runs(w, dist, D, cl);

    for (size_t i = 0; i < nsyms; i++) {
        if (syms[i].match_len == 0) {
            int s = syms[i].dist_or_byte;
            ds_put(w, lit[s].code, lit[s].len);
        } else {
            int ml = syms[i].match_len, d = syms[i].dist_or_byte;
            int ls = len_symbol(ml), dsym = dist_symbol(d);
            ds_put(w, lit[ls].code, lit[ls].len);
            if (d_len_extra[ls - 257]) ds_put(w, static_cast<uint32_t>(ml - d_len_base[ls - 257]), d_len_extra[ls - 257]);
            ds_put(w, dist[dsym].code, dist[dsym].len);
            if (d_dist_extra[dsym]) ds_put(w, static_cast<uint32_t>(d - d_dist_base[dsym]), d_dist_extra[dsym]);
        }
    }
    ds_put(w, lit[256].code, lit[256].len);
    free(syms);
    return !w->failed;
}

uint32_t adler32(const uint8_t *p, size_t n)
{
    uint32_t a = 1, b = 0;
    while (n > 0) {
        // 5552 bytes is the most that can be summed before b could overflow 32 bits, so both sums
        // are reduced after each chunk.
        size_t chunk = n < 5552 ? n : 5552;
        n -= chunk;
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

// Returns 0 and a malloc'd buffer in *out, which the caller frees; returns -1 when allocation
// fails.
int32_t deflate_reference(const uint8_t *data, size_t in_len, uint8_t **out, size_t *out_len)
{
    deflate_writer w = {0, 0, nullptr, 0, 0, false};
    w.data = static_cast<uint8_t *>(malloc(k_first_capacity));
    if (!w.data) return -1;
    w.capacity = k_first_capacity;
    match_tables *mt = &g_tables;
    // 0x7801 is divisible by 31, as the zlib header check requires.
    ds_put(&w, 0x78, 8);
    ds_put(&w, 0x01, 8);
    size_t pos = 0;
    bool ok = true;
    // The do-while emits one block even for empty input: a final block holding only end-of-block.
    do {
        size_t n = in_len - pos < static_cast<size_t>(k_block_size) ? in_len - pos : k_block_size;
        ok = d_emit_block(&w, mt, data + pos, static_cast<int32_t>(n), pos + n == in_len);
        pos += n;
    } while (ok && pos < in_len);
    // The stream is padded to a byte boundary before the Adler-32 trailer, which zlib stores
    // big-endian.
    if (ok && w.bit_cnt > 0) ds_put(&w, 0, 8 - w.bit_cnt);
    w.bit_buf = 0;
    w.bit_cnt = 0;
    uint32_t ad = adler32(data, in_len);
    for (int s = 24; ok && s >= 0; s -= 8) ds_put(&w, (ad >> s) & 0xFF, 8);
    if (!ok || w.failed) {
        free(w.data);
        return -1;
    }
    *out = w.data;
    *out_len = w.count;
    return 0;
}

}  // namespace flate_ref
