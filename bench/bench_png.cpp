// ko_png_decode beside libpng on two large images written by libpng at its
// default compression level (6) into a temporary folder: a photo-like RGBA
// image (adaptive filters) and an 8-bit palette image. Both decoders read the
// file and produce 8-bit RGBA. Rate: megapixels per second.
#include "ko_codecs.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// 2048 x 2048 is about 4.19 megapixels per decode, and that figure is the basis of the rate.
const int k_width = 2048;
const int k_height = 2048;

// Creates the two PNG files in a fresh temporary directory on construction. The destructor deletes
// them and the directory when the static instance is destroyed at program exit.
struct bench_files {
    std::string dir;
    std::string rgba_path;
    std::string palette_path;
    bench_files();
    ~bench_files()
    {
        std::remove(rgba_path.c_str());
        std::remove(palette_path.c_str());
        rmdir(dir.c_str());
    }
};

// Writes 8-bit, non-interlaced PNG at zlib level 6 from a packed pixel buffer, row_bytes apart per
// row. libpng reports errors by longjmp back to the setjmp point, which frees the structs, closes
// the file and returns false.
bool write_png(const std::string &path, int color_type, const std::vector<uint8_t> &rows, int row_bytes,
               const std::vector<png_color> &palette)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, k_width, k_height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Only the palette image passes a palette. For the RGBA image the vector is empty and no PLTE
    // chunk is written.
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), (int)palette.size());
    png_write_info(png, info);
    for (int y = 0; y < k_height; y++) png_write_row(png, rows.data() + (size_t)y * row_bytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // The write counts as successful only if closing the file also succeeds.
    return std::fclose(f) == 0;
}

bench_files::bench_files()
{
    char tmpl[] = "/tmp/bench_png_XXXXXX";
    const char *d = mkdtemp(tmpl);
    // If mkdtemp fails, the files are written straight into /tmp.
    dir = d ? d : "/tmp";
    rgba_path = dir + "/photo_rgba.png";
    palette_path = dir + "/palette.png";

    // Smooth colour fields with mild noise and a few hard edges, like a
    // scanned or rendered picture.
    std::mt19937 rng(42);
    std::vector<uint8_t> rgba((size_t)k_width * k_height * 4);
    for (int y = 0; y < k_height; y++) {
        for (int x = 0; x < k_width; x++) {
            uint8_t *p = &rgba[((size_t)y * k_width + x) * 4];
            double fx = x / 97.0, fy = y / 131.0;
            // Noise ranges from -3 to +3. Edge adds 40 to red, and subtracts 20 from blue, on
            // alternating 256-pixel squares in a checkerboard. Every channel is clamped to 0..255.
            int n = (int)(rng() % 7) - 3;
            int edge = ((x / 256 + y / 256) & 1) ? 40 : 0;
            p[0] = (uint8_t)std::min(255.0, std::max(0.0, 128 + 90 * std::sin(fx) * std::cos(fy) + n + edge));
            p[1] = (uint8_t)std::min(255.0, std::max(0.0, 128 + 80 * std::sin(fx + fy) + n));
            p[2] = (uint8_t)std::min(255.0, std::max(0.0, 100 + 60 * std::cos(fx * 0.7) + n - edge / 2));
            // Alpha varies only in the leftmost eighth, x below 256, where it cycles from 128 to
            // 255 every 128 rows. Elsewhere it is opaque.
            p[3] = (uint8_t)(x < k_width / 8 ? 128 + (y & 127) : 255);
        }
    }
    write_png(rgba_path, PNG_COLOR_TYPE_RGB_ALPHA, rgba, k_width * 4, {});

    // Palette image: flat regions and dithered gradients over 256 colours.
    std::vector<png_color> pal(256);
    // The blue component i*7 is cast to png_byte, so it wraps modulo 256. For example, i = 40
    // gives 280, stored as 24.
    for (int i = 0; i < 256; i++) pal[i] = {(png_byte)i, (png_byte)(255 - i), (png_byte)(i * 7)};
    std::vector<uint8_t> idx((size_t)k_width * k_height);
    for (int y = 0; y < k_height; y++)
        for (int x = 0; x < k_width; x++) {
            // The index is constant over 64 x 48 blocks. On one pixel in four, where (x ^ y) & 3
            // is 0, it is nudged by 0 to 4, which adds dither noise for the compressor.
            int v = ((x / 64) * 13 + (y / 48) * 7) & 255;
            if (((x ^ y) & 3) == 0) v = (v + (int)(rng() % 5)) & 255;
            idx[(size_t)y * k_width + x] = (uint8_t)v;
        }
    write_png(palette_path, PNG_COLOR_TYPE_PALETTE, idx, k_width, pal);
}

const bench_files &files()
{
    // Both files are written on first use, before any timed loop.
    static bench_files f;
    return f;
}

// libpng reading the file to 8-bit RGBA.
bool libpng_decode(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    out->resize((size_t)w * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) rows[y] = out->data() + (size_t)y * w * 4;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

void set_rate(benchmark::State &state)
{
    // kIsIterationInvariantRate multiplies the per-decode 4.19 MP by the iteration count and
    // divides by the time. For example, 100 iterations in 5 s report about 84 MP/s.
    state.counters["MP/s"] = benchmark::Counter((double)k_width * k_height / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void run_ours(benchmark::State &state, const std::string &path)
{
    for (auto _ : state) {
        int w = 0, h = 0;
        const char *err = nullptr;
        // A null result stops the benchmark, with the decoder's error message as the reason.
        // Otherwise the malloc'd pixels are freed every iteration, so allocation is part of the
        // time measured.
        uint8_t *px = ko_png_decode(path.c_str(), &w, &h, &err);
        if (!px) {
            state.SkipWithError(err);
            return;
        }
        benchmark::DoNotOptimize(px);
        std::free(px);
    }
    set_rate(state);
}

void run_libpng(benchmark::State &state, const std::string &path)
{
    // Reused across iterations, so after the first decode resize finds the capacity already there.
    // libpng's timing therefore excludes repeated allocation of the pixel buffer.
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (!libpng_decode(path, &out)) {
            state.SkipWithError("libpng failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
}

// Each pair decodes the same file, so rows that share an image name compare directly.
void BM_rgba_ko_png_decode(benchmark::State &s) { run_ours(s, files().rgba_path); }
void BM_rgba_libpng(benchmark::State &s) { run_libpng(s, files().rgba_path); }
void BM_palette_ko_png_decode(benchmark::State &s) { run_ours(s, files().palette_path); }
void BM_palette_libpng(benchmark::State &s) { run_libpng(s, files().palette_path); }

BENCHMARK(BM_rgba_ko_png_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rgba_libpng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_palette_ko_png_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_palette_libpng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
