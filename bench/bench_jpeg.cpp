// JPEG codec speed beside libjpeg-turbo on a 3000 x 2000 photo: encoding at
// quality 85 (4:4:4, the same quantisation tables) and decoding that stream,
// libjpeg with its float DCT and with its default integer DCT.
//
//   build/rel/bench/bench_jpeg --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Megapixels per second are reported as the MP/s counter (per CPU second;
// on a shared machine compare the rows of one run, not runs).

#include <benchmark/benchmark.h>

#include "ko_codecs.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench_corpus.h"

namespace {

using rkbench::bytes;

// Decodes with libjpeg into a tightly packed RGBA buffer of width times 4 bytes per row, one
// scanline per call. out_color_space must be set after jpeg_read_header and before
// jpeg_start_decompress. Turning fancy upsampling off makes libjpeg replicate chroma samples
// instead of interpolating them.
bytes lj_decode(const bytes &jpg, J_DCT_METHOD dct, int *w, int *h)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), (unsigned long)jpg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_EXT_RGBA;
    d.dct_method = dct;
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    *w = (int)d.output_width;
    *h = (int)d.output_height;
    size_t stride = (size_t)*w * 4;
    // Allocated only after jpeg_start_decompress, because output_width and output_height are known
    // only from then on.
    bytes out(stride * *h);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + d.output_scanline * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Encodes packed RGBA with libjpeg. jpeg_mem_dest has libjpeg allocate the output, which is copied
// into a vector and then freed.
bytes lj_encode(const bytes &rgba, int w, int h, J_DCT_METHOD dct)
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &mem, &len);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBA;
    // jpeg_set_defaults depends on in_color_space, so that field must be set first.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);  // the same tables as our quality 85
    // Sampling factor 1 for every component gives 4:4:4 with no chroma subsampling, matching the
    // stream of ko_jpeg_write_mem.
    for (int i = 0; i < c.num_components; i++) {
        c.comp_info[i].h_samp_factor = 1;
        c.comp_info[i].v_samp_factor = 1;
    }
    c.dct_method = dct;
    jpeg_start_compress(&c, TRUE);
    size_t stride = (size_t)w * 4;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)(rgba.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(mem, mem + len);
    free(mem);
    return out;
}

// Shared input for every JPEG benchmark. rgba holds the source pixels, and jpg is
// ko_jpeg_write_mem's quality-85 encoding of them. Both libjpeg and ko decode that same jpg
// stream.
struct photo {
    int w = 3000, h = 2000;
    bytes rgba;  // the source pixels
    bytes jpg;   // our quality-85 stream of them
    photo()
    {
        bytes pdf = rkbench::read_file(rkbench::corpus_dir() + "/generated/photo-dct-3000x2000.pdf");
        // The JPEG start-of-image marker followed by the first byte of the next marker, used to
        // find where the embedded image begins in the PDF.
        static const uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
        static const char es[] = "endstream";
        auto b = std::search(pdf.begin(), pdf.end(), soi, soi + 3);
        auto e = std::search(b, pdf.end(), es, es + 9);
        if (b != pdf.end() && e != pdf.end()) {
            // The reference pixels come from libjpeg's integer DCT. w and h are overwritten with
            // the image's real dimensions.
            rgba = lj_decode(bytes(b, e), JDCT_ISLOW, &w, &h);
        } else {
            // No corpus: a smooth synthetic image of the same size.
            fprintf(stderr, "photo-dct-3000x2000.pdf not found: using a synthetic image\n");
            // The fallback keeps the default 3000 x 2000 size, so the megapixel rate stays
            // comparable.
            rgba.resize((size_t)w * h * 4);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    uint8_t *p = &rgba[((size_t)y * w + x) * 4];
                    p[0] = (uint8_t)(128 + 100 * sin(x * 0.004 + y * 0.001));
                    p[1] = (uint8_t)(128 + 90 * cos(y * 0.003 - x * 0.002));
                    p[2] = (uint8_t)(128 + 80 * sin((x + y) * 0.0025));
                    p[3] = 255;
                }
        }
        size_t n = 0;
        // Encoded once here, so the decoding benchmarks time only the decode.
        uint8_t *j = ko_jpeg_write_mem(w, h, rgba.data(), 85, &n);
        jpg.assign(j, j + n);
        free(j);
    }
};

const photo &the_photo()
{
    // Constructed on first call, before the first timed loop begins, so reading and encoding the
    // photo are never timed.
    static photo p;
    return p;
}

void set_rate(benchmark::State &st, const photo &p)
{
    // The counter value is megapixels times iterations, and kIsRate divides it by the elapsed
    // time. For example, 6 MP per frame over 10 iterations is 60 MP; in 2 s that reports 30 MP/s.
    st.counters["MP/s"] = benchmark::Counter((double)p.w * p.h * 1e-6 * (double)st.iterations(),
                                             benchmark::Counter::kIsRate);
}

void BM_encode_ours(benchmark::State &st)
{
    const photo &p = the_photo();
    for (auto _ : st) {
        size_t n = 0;
        uint8_t *j = ko_jpeg_write_mem(p.w, p.h, p.rgba.data(), 85, &n);
        benchmark::DoNotOptimize(j);
        free(j);
    }
    set_rate(st, p);
}

void BM_encode_libjpeg(benchmark::State &st)
{
    const photo &p = the_photo();
    // Arg 1 selects libjpeg's float DCT and Arg 0 its integer DCT. The ArgName labels these rows
    // "float".
    J_DCT_METHOD dct = st.range(0) ? JDCT_FLOAT : JDCT_ISLOW;
    for (auto _ : st) {
        bytes j = lj_encode(p.rgba, p.w, p.h, dct);
        benchmark::DoNotOptimize(j.data());
    }
    set_rate(st, p);
}

void BM_decode_ours(benchmark::State &st)
{
    const photo &p = the_photo();
    for (auto _ : st) {
        int w, h;
        const char *m;
        // The decoded pixels are returned as a malloc'd buffer, which is freed after every
        // iteration. The width, height and message outputs are ignored.
        uint8_t *px = ko_jpeg_decode_impl(p.jpg.data(), p.jpg.size(), &w, &h, &m);
        benchmark::DoNotOptimize(px);
        free(px);
    }
    set_rate(st, p);
}

void BM_decode_libjpeg(benchmark::State &st)
{
    const photo &p = the_photo();
    J_DCT_METHOD dct = st.range(0) ? JDCT_FLOAT : JDCT_ISLOW;
    for (auto _ : st) {
        int w, h;
        bytes px = lj_decode(p.jpg, dct, &w, &h);
        benchmark::DoNotOptimize(px.data());
    }
    set_rate(st, p);
}

}  // namespace

BENCHMARK(BM_encode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_libjpeg)->ArgName("float")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_libjpeg)->ArgName("float")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
