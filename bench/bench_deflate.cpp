// The Deflate encoders side by side on the decoded Flate streams of the
// corpus PDFs: ko_deflate (fixed output), flate::deflate_zlib at every
// effort, zlib compress2 at levels 6 and 9, libdeflate at levels 6 and 12
// (when built with libdeflate). Throughput counts input bytes; the counters
// give the total compressed size and its ratio to zlib level 9's.
#include "codecs/deflate_effort.h"
#include "ko_codecs.h"

#include "bench_corpus.h"

#include <benchmark/benchmark.h>
#include <zlib.h>
#if defined(RK_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include <cstdlib>
#include <vector>

namespace {

using rkbench::bytes;

const std::vector<bytes> &streams()
{
    static const std::vector<bytes> s = rkbench::corpus_flate_streams();
    return s;
}

size_t input_total()
{
    size_t n = 0;
    for (const bytes &b : streams()) n += b.size();
    return n;
}

size_t zlib9_total()
{
    static const size_t total = [] {
        size_t t = 0;
        bytes z;
        for (const bytes &b : streams()) {
            uLongf n = compressBound(uLong(b.size()));
            z.resize(n);
            compress2(z.data(), &n, b.data(), uLong(b.size()), 9);
            t += n;
        }
        return t;
    }();
    return total;
}

// Runs `encode` (returning the compressed size of one stream, 0 on failure)
// over every stream per iteration.
template <typename F>
void run(benchmark::State &state, F encode)
{
    if (streams().empty()) {
        state.SkipWithError("corpus absent: no Flate streams found under tests/data/corpus");
        return;
    }
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (const bytes &b : streams()) {
            const size_t n = encode(b);
            if (n == 0) {
                state.SkipWithError("encoder failed");
                return;
            }
            out += n;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input_total()));
    state.counters["compressed_bytes"] = double(out);
    state.counters["vs_zlib9"] = double(out) / double(zlib9_total());
}

void BM_ko_deflate(benchmark::State &state)
{
    run(state, [](const bytes &b) {
        uint8_t *z = nullptr;
        size_t n = 0;
        if (ko_deflate(b.data(), b.size(), &z, &n) != 0) return size_t(0);
        free(z);
        return n;
    });
}
BENCHMARK(BM_ko_deflate)->Unit(benchmark::kMillisecond);

void BM_deflate_effort(benchmark::State &state)
{
    const int effort = int(state.range(0));
    run(state, [effort](const bytes &b) {
        uint8_t *z = nullptr;
        size_t n = 0;
        if (flate::deflate_zlib(b.data(), b.size(), effort, &z, &n) != 0) return size_t(0);
        free(z);
        return n;
    });
}
BENCHMARK(BM_deflate_effort)->DenseRange(flate::k_effort_min, flate::k_effort_max)->Unit(benchmark::kMillisecond);

void BM_zlib(benchmark::State &state)
{
    const int level = int(state.range(0));
    bytes z;
    run(state, [level, &z](const bytes &b) {
        uLongf n = compressBound(uLong(b.size()));
        z.resize(n);
        if (compress2(z.data(), &n, b.data(), uLong(b.size()), level) != Z_OK) return size_t(0);
        return size_t(n);
    });
}
BENCHMARK(BM_zlib)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

#if defined(RK_HAVE_LIBDEFLATE)
void BM_libdeflate(benchmark::State &state)
{
    libdeflate_compressor *c = libdeflate_alloc_compressor(int(state.range(0)));
    bytes z;
    run(state, [c, &z](const bytes &b) {
        z.resize(libdeflate_zlib_compress_bound(c, b.size()));
        return libdeflate_zlib_compress(c, b.data(), b.size(), z.data(), z.size());
    });
    libdeflate_free_compressor(c);
}
BENCHMARK(BM_libdeflate)->Arg(6)->Arg(12)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
