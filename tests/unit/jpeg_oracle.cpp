/*
 * Reference libjpeg helpers for the tests: lj_encode and lj_decode drive libjpeg's compressor and
 * decompressor on memory buffers, with an error handler that longjmps back so any libjpeg error
 * yields an empty vector instead of ending the process. test_image builds deterministic synthetic
 * samples, to_rgba widens them to four-byte pixels with opaque alpha, and psnr scores how close
 * two pixel buffers are.
 */
#include "jpeg_oracle.h"

#include <math.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

namespace jpegtest {

namespace {

// pub must stay first, so the jpeg_error_mgr pointer libjpeg hands back in cinfo->err can be cast
// to the whole struct to reach jb.
struct err_mgr {
    jpeg_error_mgr pub;
    jmp_buf jb;
};

void on_error(j_common_ptr cinfo)
{
    err_mgr *e = (err_mgr *)cinfo->err;
    longjmp(e->jb, 1);
}

void on_message(j_common_ptr, int) {}

}  // namespace

bytes lj_encode(const uint8_t *px, int w, int h, const enc_opts &o)
{
    jpeg_compress_struct c;
    err_mgr e;
    c.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = on_error;
    e.pub.emit_message = on_message;
    unsigned char *mem = nullptr;
    unsigned long len = 0;
    // A nonzero return means on_error jumped here; the compressor and any partly written buffer
    // are released and an empty vector signals failure.
    if (setjmp(e.jb)) {
        jpeg_destroy_compress(&c);
        free(mem);
        return {};
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &len);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = o.components;
    c.in_color_space = o.in_cs;
    // jpeg_set_defaults reads in_color_space, so it must come after it, and every option set later
    // overrides its defaults, the sampling factors included.
    jpeg_set_defaults(&c);
    if (o.jpeg_cs != JCS_UNKNOWN) jpeg_set_colorspace(&c, o.jpeg_cs);
    jpeg_set_quality(&c, o.quality, TRUE);
    // Custom tables at scale 100 replace those from jpeg_set_quality; TRUE keeps the values in the
    // baseline range.
    if (o.luma_q) jpeg_add_quant_table(&c, 0, o.luma_q, 100, TRUE);
    if (o.chroma_q) jpeg_add_quant_table(&c, 1, o.chroma_q, 100, TRUE);
    c.comp_info[0].h_samp_factor = o.h0;
    c.comp_info[0].v_samp_factor = o.v0;
    for (int i = 1; i < c.num_components; i++) {
        c.comp_info[i].h_samp_factor = o.h1;
        c.comp_info[i].v_samp_factor = o.v1;
    }
    c.restart_interval = (unsigned)o.restart_interval;
    if (o.float_dct) c.dct_method = JDCT_FLOAT;
    if (o.progressive) jpeg_simple_progression(&c);
    if (o.arithmetic) c.arith_code = TRUE;
    jpeg_start_compress(&c, TRUE);
    size_t stride = (size_t)w * o.components;
    // Rows are fed one at a time from px, which must hold h rows of w x components bytes.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)(px + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(mem, mem + len);
    free(mem);
    return out;
}

bytes lj_decode(const bytes &jpg, J_COLOR_SPACE out_cs, int *w, int *h, int *ncomp,
                J_DCT_METHOD dct, J_COLOR_SPACE stored_cs)
{
    jpeg_decompress_struct d;
    err_mgr e;
    d.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = on_error;
    e.pub.emit_message = on_message;
    bytes out;
    if (setjmp(e.jb)) {
        jpeg_destroy_decompress(&d);
        return {};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), (unsigned long)jpg.size());
    jpeg_read_header(&d, TRUE);
    if (stored_cs != JCS_UNKNOWN) d.jpeg_color_space = stored_cs;
    d.out_color_space = out_cs;
    d.dct_method = dct;
    // Without fancy upsampling, subsampled chroma is replicated rather than interpolated.
    d.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&d);
    *w = (int)d.output_width;
    *h = (int)d.output_height;
    *ncomp = d.output_components;
    size_t stride = (size_t)d.output_width * d.output_components;
    out.resize(stride * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + d.output_scanline * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

bytes test_image(int w, int h, int comps, unsigned seed, int noise)
{
    bytes px((size_t)w * h * comps);
    // seed sets both the LCG start and the phase of the waves, so equal arguments give equal
    // images.
    uint32_t s = seed * 2654435761u + 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                s = s * 1664525u + 1013904223u;
                double v = 128 + 70 * sin(x * 0.05 * (c + 1) + seed) +
                           50 * cos(y * 0.037 * (3 - c % 3) + 0.5 * seed);
                // Cells of 23 x 17 pixels whose sum is a multiple of 5 are inverted; with seed 6
                // the cell at x = y = 0 gives 6 % 5 = 1 and stays as is.
                if (((x / 23) + (y / 17) + (int)seed) % 5 == 0) v = 255 - v;  // hard edges
                // (s >> 24) - 128 spans -128 to 127, so noise 255 shifts a sample by up to 127.5
                // before the clamp to 0..255.
                v += (double)((int)(s >> 24) - 128) * noise / 256.0;
                px[((size_t)y * w + x) * comps + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return px;
}

bytes to_rgba(const bytes &px, int comps)
{
    size_t n = px.size() / comps;
    bytes out(n * 4);
    for (size_t i = 0; i < n; i++) {
        // A grey sample is copied to all three channels; with three or more channels only the
        // first three are kept.
        for (int c = 0; c < 3; c++) out[i * 4 + c] = px[i * comps + (comps == 1 ? 0 : c)];
        out[i * 4 + 3] = 255;
    }
    return out;
}

double psnr(const uint8_t *a, const uint8_t *b, size_t n, size_t sa, size_t sb, int channels)
{
    double se = 0;
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++) {
            double d = (double)a[i * sa + c] - b[i * sb + c];
            se += d * d;
        }
    double mse = se / ((double)n * channels);
    // sa and sb are per-pixel strides; identical buffers give 99 instead of infinity, and an MSE
    // of 1 gives 10 log10(65025), about 48.1 dB.
    return mse == 0 ? 99.0 : 10 * log10(255.0 * 255.0 / mse);
}

}  // namespace jpegtest
