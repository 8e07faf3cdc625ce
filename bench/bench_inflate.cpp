// Stream inflater beside zlib's uncompress on the corpus's Flate streams
// (decoded, then recompressed by zlib at its default level so both decoders
// see the same zlib streams), and the LZW decoder on a real LZWDecode image.
// Throughput is MB/s of decoded output.
#include "codecs/lzw_internal.h"
#include "ko_codecs.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string corpus_dir() { return std::string(RK_SOURCE_DIR) + "/../shared/corpus"; }

bytes read_file(const std::string &path)
{
    bytes v;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return v;
    uint8_t tmp[65536];
    size_t n;
    while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0) v.insert(v.end(), tmp, tmp + n);
    std::fclose(f);
    return v;
}

std::vector<std::string> corpus_pdfs()
{
    std::vector<std::string> out;
    for (const std::string &dir : {corpus_dir(), corpus_dir() + "/generated"}) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The whole zlib stream at data, or empty when zlib does not finish it.
bytes zlib_inflate_all(const uint8_t *data, size_t len)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    bytes out;
    uint8_t tmp[65536];
    z.next_in = const_cast<uint8_t *>(data);
    z.avail_in = uInt(len);
    int ret;
    do {
        z.next_out = tmp;
        z.avail_out = sizeof tmp;
        ret = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), tmp, tmp + (sizeof tmp - z.avail_out));
    } while (ret == Z_OK);
    inflateEnd(&z);
    return ret == Z_STREAM_END ? out : bytes();
}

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
    static const flate_set set = [] {
        flate_set s;
        for (const std::string &path : corpus_pdfs()) {
            const bytes file = read_file(path);
            const std::string text(file.begin(), file.end());
            size_t at = 0;
            while ((at = text.find("stream", at)) != std::string::npos) {
                size_t start = at + 6;
                at = start;
                if (start >= 9 && text.compare(start - 9, 3, "end") == 0) continue;
                if (start < text.size() && text[start] == '\r') start++;
                if (start < text.size() && text[start] == '\n') start++;
                const size_t end = text.find("endstream", start);
                if (end == std::string::npos) break;
                const bytes plain = zlib_inflate_all(file.data() + start, end - start);
                if (plain.empty()) continue;
                uLongf n = compressBound(uLong(plain.size()));
                bytes z(n);
                if (compress2(z.data(), &n, plain.data(), uLong(plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK) continue;
                z.resize(n);
                s.streams.push_back(z);
                s.sizes.push_back(plain.size());
                s.total += plain.size();
                s.largest = std::max(s.largest, plain.size());
                at = end + 9;
            }
        }
        return s;
    }();
    return set;
}

void BM_inflate_decompress(benchmark::State &state)
{
    const flate_set &s = corpus_streams();
    if (s.streams.empty()) {
        state.SkipWithError("corpus absent: no Flate streams found under ../shared/corpus");
        return;
    }
    bytes out(s.largest);
    for (auto _ : state) {
        for (size_t i = 0; i < s.streams.size(); i++) {
            size_t len = 0;
            const int32_t r = inflate_decompress(s.streams[i].data(), s.streams[i].size(), out.data(), s.sizes[i], &len);
            if (r != 0 || len != s.sizes[i]) {
                state.SkipWithError("inflate_decompress failed");
                return;
            }
        }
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
        state.SkipWithError("corpus absent: no Flate streams found under ../shared/corpus");
        return;
    }
    bytes out(s.largest);
    for (auto _ : state) {
        for (size_t i = 0; i < s.streams.size(); i++) {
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
        state.SkipWithError("corpus absent: no Flate streams found under ../shared/corpus");
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < s.streams.size(); i++) {
            size_t len = 0;
            inflate_decompress(s.streams[i].data(), s.streams[i].size(), reinterpret_cast<uint8_t *>(UINTPTR_MAX), 0,
                               &len);
            benchmark::DoNotOptimize(len);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.total));
}
BENCHMARK(BM_inflate_measure)->Unit(benchmark::kMillisecond);

// The LZWDecode image of the corpus (written with early change).
void BM_lzw_decompress(benchmark::State &state)
{
    const bytes file = read_file(corpus_dir() + "/generated/image-lzw-rgb.pdf");
    const std::string text(file.begin(), file.end());
    const size_t f = text.find("/LZWDecode");
    if (f == std::string::npos) {
        state.SkipWithError("corpus absent: generated/image-lzw-rgb.pdf not found");
        return;
    }
    size_t start = text.find("stream", f) + 6;
    if (text[start] == '\r') start++;
    if (text[start] == '\n') start++;
    const bytes data(file.begin() + long(start), file.begin() + long(text.find("endstream", start)));
    bytes out(4 * data.size() + 4096);
    size_t len = 0;
    for (auto _ : state) {
        if (lzw_decompress_ec(data.data(), data.size(), out.data(), out.size(), &len, 1) != 0) {
            state.SkipWithError("lzw_decompress_ec failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_lzw_decompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
