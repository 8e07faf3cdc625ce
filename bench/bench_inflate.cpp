// Stream inflater beside zlib's uncompress on the corpus's Flate streams
// (decoded, then recompressed by zlib at its default level so both decoders
// see the same zlib streams), and the LZW decoder on a real LZWDecode image.
// Throughput is MB/s of decoded output.
#include "codecs/lzw_internal.h"
#include "ko_codecs.h"

#include "bench_corpus.h"

#include <benchmark/benchmark.h>
#include <zlib.h>


#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using rkbench::bytes;

using rkbench::corpus_dir;
using rkbench::read_file;

// Parallel vectors: streams[i] decodes to exactly sizes[i] bytes. total is the sum of the decoded
// sizes, used for throughput. largest sizes the one output buffer each decoder shares.
struct flate_set {
    std::vector<bytes> streams;  // zlib streams
    std::vector<size_t> sizes;   // their decoded sizes
    size_t total = 0;
    size_t largest = 0;
};

// Every "stream" ... "endstream" span of the corpus that zlib inflates,
// recompressed by zlib.
const flate_set &corpus_streams()
{
    // Built once on first use. A stream that compress2 fails on is dropped entirely, with no size
    // entry either, so the parallel vectors stay aligned. z.resize(n) trims the
    // compressBound-sized buffer to the bytes actually written.
    static const flate_set set = [] {
        flate_set s;
        for (const bytes &plain : rkbench::corpus_flate_streams()) {
            uLongf n = compressBound(uLong(plain.size()));
            bytes z(n);
            if (compress2(z.data(), &n, plain.data(), uLong(plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK) continue;
            z.resize(n);
            s.streams.push_back(z);
            s.sizes.push_back(plain.size());
            s.total += plain.size();
            s.largest = std::max(s.largest, plain.size());
        }
        return s;
    }();
    return set;
}

void BM_inflate_decompress(benchmark::State &state)
{
    const flate_set &s = corpus_streams();
    if (s.streams.empty()) {
        state.SkipWithError("corpus absent: no Flate streams found under tests/data/corpus");
        return;
    }
    bytes out(s.largest);
    for (auto _ : state) {
        for (size_t i = 0; i < s.streams.size(); i++) {
            size_t len = 0;
            // The capacity is exactly the expected size. Success needs both a zero result and a
            // reported length equal to that size, so a stream that decodes short also stops the
            // run.
            const int32_t r = inflate_decompress(s.streams[i].data(), s.streams[i].size(), out.data(), s.sizes[i], &len);
            if (r != 0 || len != s.sizes[i]) {
                state.SkipWithError("inflate_decompress failed");
                return;
            }
        }
        // Keeps the compiler from treating the decoded output as dead and removing the work.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.total));
    state.counters["streams"] = double(s.streams.size());
}
BENCHMARK(BM_inflate_decompress)->Unit(benchmark::kMillisecond);

void BM_zlib_uncompress(benchmark::State &state)
{
    const flate_set &s = corpus_streams();
    if (s.streams.empty()) {
        state.SkipWithError("corpus absent: no Flate streams found under tests/data/corpus");
        return;
    }
    bytes out(s.largest);
    for (auto _ : state) {
        for (size_t i = 0; i < s.streams.size(); i++) {
            // uncompress reads len as the output capacity and writes back the decoded length. It
            // is set to the known exact size.
            uLongf len = uLongf(s.sizes[i]);
            if (uncompress(out.data(), &len, s.streams[i].data(), uLong(s.streams[i].size())) != Z_OK) {
                state.SkipWithError("uncompress failed");
                return;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.total));
}
BENCHMARK(BM_zlib_uncompress)->Unit(benchmark::kMillisecond);

// Measuring mode: only counts the output.
void BM_inflate_measure(benchmark::State &state)
{
    const flate_set &s = corpus_streams();
    if (s.streams.empty()) {
        state.SkipWithError("corpus absent: no Flate streams found under tests/data/corpus");
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < s.streams.size(); i++) {
            size_t len = 0;
            // No output buffer is allocated and the capacity is 0. Only len, the measured decoded
            // size, is kept live by DoNotOptimize.
            inflate_decompress(s.streams[i].data(), s.streams[i].size(), reinterpret_cast<uint8_t *>(UINTPTR_MAX), 0,
                               &len);
            benchmark::DoNotOptimize(len);
        }
    }
    // Throughput still counts the full decoded total, so this rate compares directly with the two
    // decoding benchmarks above.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.total));
}
BENCHMARK(BM_inflate_measure)->Unit(benchmark::kMillisecond);

// The LZWDecode image of the corpus (written with early change).
void BM_lzw_decompress(benchmark::State &state)
{
    // A missing file reads as empty. The search for the filter name then fails, and the benchmark
    // is skipped.
    const bytes file = read_file(corpus_dir() + "/generated/image-lzw-rgb.pdf");
    const std::string text(file.begin(), file.end());
    const size_t f = text.find("/LZWDecode");
    if (f == std::string::npos) {
        state.SkipWithError("corpus absent: generated/image-lzw-rgb.pdf not found");
        return;
    }
    // The data starts after the first "stream" keyword following the filter name, once an optional
    // CR and LF have been skipped. It ends where "endstream" begins.
    size_t start = text.find("stream", f) + 6;
    if (text[start] == '\r') start++;
    if (text[start] == '\n') start++;
    const bytes data(file.begin() + long(start), file.begin() + long(text.find("endstream", start)));
    // The output size is a fixed guess: four times the compressed size plus 4096. For example, a
    // 10000-byte stream gets 44096 bytes of room.
    bytes out(4 * data.size() + 4096);
    size_t len = 0;
    for (auto _ : state) {
        // The final argument 1 selects the early-change variant that the image was written with.
        if (lzw_decompress_ec(data.data(), data.size(), out.data(), out.size(), &len, 1) != 0) {
            state.SkipWithError("lzw_decompress_ec failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput uses the decoded length reported by the last iteration. Every iteration decodes
    // the same input.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_lzw_decompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
