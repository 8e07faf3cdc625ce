// Reader benchmarks: the object scanner's first pass over the largest corpus
// file (beside a plain keyword test at every offset, the method the memchr
// search replaces), and whole-document loading of a long optimised document
// and of its uncompressed 117-page twin. qpdf --check on the same files is
// timed outside this program (see the report).

#include "pdfcore.h"

#include "bench_corpus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string k_corpus = rkbench::corpus_dir();

using rkbench::read_file;

const std::string k_largest = k_corpus + "/generated/text-uncompressed-117p.pdf";

void BM_scan_pass1(benchmark::State &state)
{
    std::vector<uint8_t> file = read_file(k_largest);
    if (file.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    for (auto _ : state) {
        objvec objs{};
        scan_pass1(file.data(), int32_t(file.size()), &objs);
        benchmark::DoNotOptimize(objs.count);
        free(objs.items);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_scan_pass1)->Unit(benchmark::kMillisecond);

// The baseline: the keyword and header test at every byte offset (entries
// are only counted, so this is a lower bound of a plain first pass).
void BM_scan_every_offset(benchmark::State &state)
{
    std::vector<uint8_t> file = read_file(k_largest);
    if (file.empty()) {
        state.SkipWithError("corpus file missing");
        return;
    }
    const uint8_t *d = file.data();
    int32_t size = int32_t(file.size());
    for (auto _ : state) {
        int32_t found = 0;
        for (int32_t p = 0; p <= size - 4; p++)
            if (kw_at(d, p, size, "obj") && parse_obj_head(d, p, nullptr, nullptr) >= 0) found++;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_scan_every_offset)->Unit(benchmark::kMillisecond);

void load(benchmark::State &state, const std::string &path)
{
    long size = long(read_file(path).size());
    if (size == 0) {
        state.SkipWithError("corpus file missing");
        return;
    }
    for (auto _ : state) {
        pdf_doc d;
        if (!pdfcore_load(path.c_str(), &d)) state.SkipWithError(pdfcore_last_error());
        benchmark::DoNotOptimize(d.pages.count);
        pdfcore_doc_free(&d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_load_GeoTopo(benchmark::State &state) { load(state, k_corpus + "/GeoTopo-komprimiert.pdf"); }
BENCHMARK(BM_load_GeoTopo)->Unit(benchmark::kMillisecond);

void BM_load_text_uncompressed_117p(benchmark::State &state) { load(state, k_largest); }
BENCHMARK(BM_load_text_uncompressed_117p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
