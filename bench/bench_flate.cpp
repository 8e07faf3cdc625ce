// ko_deflate beside zlib compress2 (levels 1 and 6), and ko_inflate beside
// zlib's raw inflate, on the decoded Flate streams of the corpus PDFs.
// Throughput counts input bytes for the encoders and output bytes for the
// decoders; counters give the total compressed sizes.
#include "ko_codecs.h"

#include "bench_corpus.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using rkbench::bytes;

// Decoded once on first call and shared by every benchmark here. The order is fixed, and
// raw_streams() relies on it: entry i there is the recompressed form of entry i here.
const std::vector<bytes> &streams()
{
    static std::vector<bytes> s = rkbench::corpus_flate_streams();
    return s;
}

// Sum of the vector sizes. For streams() this is the decoded total; for raw_streams() it is the
// compressed total.
size_t total_size(const std::vector<bytes> &v)
{
    size_t n = 0;
    for (const bytes &b : v) n += b.size();
    return n;
}

// Size of the longest stream (the output buffer every decode can share).
size_t largest_size(const std::vector<bytes> &v)
{
    size_t m = 0;
    for (const bytes &b : v) m = std::max(m, b.size());
    return m;
}

// Throughput is the iteration count times in_bytes. For example, 3 iterations over 2 MB of decoded
// data report 6 MB processed. The encoders pass their compressed output as out_bytes. The decoders
// pass the raw-stream total, so for them compressed_bytes is the size they read.
void finish(benchmark::State &state, size_t in_bytes, size_t out_bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in_bytes));
    state.counters["input_bytes"] = static_cast<double>(in_bytes);
    state.counters["compressed_bytes"] = static_cast<double>(out_bytes);
}

void BM_ko_deflate(benchmark::State &state)
{
    const auto &s = streams();
    if (s.empty()) {
        state.SkipWithError("no corpus streams");
        return;
    }
    // Reset at the start of each iteration, so the counter reports the compressed size of one pass
    // over the corpus, not a sum across iterations.
    size_t out_total = 0;
    for (auto _ : state) {
        out_total = 0;
        for (const bytes &b : s) {
            uint8_t *z = nullptr;
            size_t z_len = 0;
            if (ko_deflate(b.data(), b.size(), &z, &z_len) != 0) state.SkipWithError("ko_deflate failed");
            out_total += z_len;
            free(z);
        }
    }
    finish(state, total_size(s), out_total);
}

void BM_zlib_compress2(benchmark::State &state)
{
    const auto &s = streams();
    if (s.empty()) {
        state.SkipWithError("no corpus streams");
        return;
    }
    // The benchmark is registered below with Arg 1 and Arg 6, so this is zlib level 1 or 6.
    int level = static_cast<int>(state.range(0));
    size_t out_total = 0;
    bytes z;
    for (auto _ : state) {
        out_total = 0;
        for (const bytes &b : s) {
            // compressBound is zlib's worst case, so compress2 cannot run out of room. z_len goes
            // in as the capacity and comes back as the bytes actually written.
            uLongf z_len = compressBound(b.size());
            z.resize(z_len);
            if (compress2(z.data(), &z_len, b.data(), b.size(), level) != Z_OK)
                state.SkipWithError("compress2 failed");
            out_total += z_len;
        }
    }
    finish(state, total_size(s), out_total);
}

// Raw Deflate versions of the streams (zlib level 6), for the decoders.
const std::vector<bytes> &raw_streams()
{
    // windowBits -15 asks zlib for raw Deflate, with no zlib header or Adler-32 trailer. This is
    // the form both decoders below are given. The output is sized by deflateBound, so a single
    // Z_FINISH call finishes each stream, and total_out trims the buffer to the real length.
    static std::vector<bytes> r = [] {
        std::vector<bytes> v;
        for (const bytes &b : streams()) {
            z_stream zs{};
            deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            bytes out(deflateBound(&zs, b.size()));
            zs.next_in = const_cast<uint8_t *>(b.data());
            zs.avail_in = static_cast<uInt>(b.size());
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, Z_FINISH);
            out.resize(zs.total_out);
            deflateEnd(&zs);
            v.push_back(std::move(out));
        }
        return v;
    }();
    return r;
}

void BM_ko_inflate(benchmark::State &state)
{
    const auto &s = streams();
    const auto &r = raw_streams();
    if (s.empty()) {
        state.SkipWithError("no corpus streams");
        return;
    }
    // One buffer, sized for the longest decoded stream, is reused by every decode.
    bytes out(largest_size(s));
    for (auto _ : state) {
        for (size_t i = 0; i < r.size(); i++) {
            // The capacity given is exactly the decoded size of stream i. The call counts as
            // successful only when it returns that same size.
            int32_t n = ko_inflate(r[i].data(), r[i].size(), out.data(), s[i].size());
            if (n != static_cast<int32_t>(s[i].size())) state.SkipWithError("ko_inflate failed");
        }
    }
    finish(state, total_size(s), total_size(r));
}

void BM_zlib_raw_inflate(benchmark::State &state)
{
    const auto &s = streams();
    const auto &r = raw_streams();
    if (s.empty()) {
        state.SkipWithError("no corpus streams");
        return;
    }
    bytes out(largest_size(s));
    for (auto _ : state) {
        for (size_t i = 0; i < r.size(); i++) {
            z_stream zs{};
            // Negative windowBits makes inflate expect the raw Deflate produced by raw_streams().
            inflateInit2(&zs, -15);
            zs.next_in = const_cast<uint8_t *>(r[i].data());
            zs.avail_in = static_cast<uInt>(r[i].size());
            zs.next_out = out.data();
            // Output space is limited to the known decoded size, and a complete decode must report
            // Z_STREAM_END.
            zs.avail_out = static_cast<uInt>(s[i].size());
            if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
            inflateEnd(&zs);
        }
    }
    finish(state, total_size(s), total_size(r));
}

BENCHMARK(BM_ko_deflate)->Unit(benchmark::kMillisecond);
// zlib is measured at levels 1 and 6, beside ko_deflate's single setting.
BENCHMARK(BM_zlib_compress2)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ko_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_raw_inflate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
