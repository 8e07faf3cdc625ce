// Private interface of the Deflate encoder with an effort setting, for
// output whose bytes are not fixed (ko_deflate's are): it spends more time
// for smaller streams. Not exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flate {

constexpr int k_effort_min = 1;
constexpr int k_effort_max = 7;

// Compress in[0..n) into one complete zlib stream (header, Deflate data,
// Adler-32) in a new malloc block (*out, *out_len; the caller frees it).
// effort, clamped to k_effort_min..k_effort_max:
//   1-3  lazy matching, deeper with each step: 1 over rows of the 16
//        newest positions of each four-byte hash (matches of four bytes or
//        more; about the size of zlib level 6 and several times faster),
//        2 and 3 over chains of four-byte hashes (3 smaller than level 9);
//   4-7  near-optimal parsing: all matches of every position, then repeated
//        shortest-path passes over a bit-cost model taken from the previous
//        pass's Huffman codes, with deeper match search and more passes at
//        each step.
// Every level splits the data into blocks where separate codes pay off and
// codes each block as stored, fixed or dynamic, whichever is smallest. The
// output depends only on the input and the effort (integer arithmetic, no
// shared state), so any machine and any thread gives the same bytes.
// Returns 0, or -1 when memory runs out or n is 2^31 or more (*out and
// *out_len untouched). Reentrant.
// hook, when given, is asked before each chunk of input (128 or 256 KiB)
// whether to go on; when it says no, the call returns -2 and hands out
// nothing.
struct poll_hook {
    bool (*fn)(void *user);
    void *user;
};
//
// threads > 1 parses chunks of a long input side by side on up to that
// many threads (at most k_max_chunk_threads, one chunk each at a time);
// the bytes are those of one thread, whatever the count.
constexpr int32_t k_max_chunk_threads = 16;
int32_t deflate_zlib(const uint8_t *in, size_t n, int effort, uint8_t **out, size_t *out_len,
                     const poll_hook *hook = nullptr, int32_t threads = 1);

}  // namespace flate
