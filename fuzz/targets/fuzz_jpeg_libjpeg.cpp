// The JPEG decoder against libjpeg-turbo on arbitrary bytes. Whenever ours
// decodes a stream to the end of its scan and libjpeg-turbo (float IDCT, no
// fancy up-sampling) reads it without a warning, both must see the same
// frame (width, height, components) and give the same pixels within 2 per
// channel, 4 for YCbCr and YCCK data (a sample of Cb or Cr one level off
// after the IDCT moves R or B by up to 1.772): grey and RGB samples directly, CMYK (libjpeg's own CMYK output,
// YCCK converted by libjpeg) through our formula for Adobe-inverted samples
// (R = C K / 255) or plain ones (R = (255 - C)(255 - K) / 255).
//
// Where ours refuses, nothing is compared: refusing is always allowed.
// Pixels are compared only when every block's dequantised coefficients add
// up (in magnitude) to at most 3000: an inverse DCT sample is at most an
// eighth of that sum away from 0, so every sample stays within libjpeg's
// range-limit table. Beyond it libjpeg wraps samples around (modulo 1024)
// where ours clamps them, a difference only corrupt data can show. The pixel
// check has the id "jpeg_libjpeg_pixels".
#include "fuzz_common.h"
#include "image_guard.h"

#include "codecs/jpeg_internal.h"
#include "ko_codecs.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>

#include <vector>

namespace {

struct err_mgr {
    jpeg_error_mgr pub;
    jmp_buf jb;
    int warnings;
};

void on_error(j_common_ptr c) { longjmp(((err_mgr *)c->err)->jb, 1); }

void on_message(j_common_ptr c, int level)
{
    if (level < 0) ((err_mgr *)c->err)->warnings++;
}

struct lj_image {
    bool ok = false;
    int w = 0, h = 0, comps = 0;
    bool adobe = false;
    bool ycc = false;  // YCbCr or YCCK samples
    std::vector<uint8_t> px;
};

// libjpeg's decode, kept only when no warning was raised on the way.
void lj_decode(const uint8_t *data, size_t size, lj_image *out)
{
    jpeg_decompress_struct d;
    err_mgr e;
    d.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = on_error;
    e.pub.emit_message = on_message;
    e.warnings = 0;
    if (setjmp(e.jb)) {
        jpeg_destroy_decompress(&d);
        out->ok = false;
        return;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, (unsigned long)size);
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return;
    }
    const int nc = d.num_components;
    d.out_color_space = nc == 1 ? JCS_GRAYSCALE : nc == 3 ? JCS_RGB : JCS_CMYK;
    d.dct_method = JDCT_FLOAT;
    d.do_fancy_upsampling = FALSE;
    out->adobe = d.saw_Adobe_marker;
    out->ycc = d.jpeg_color_space == JCS_YCbCr || d.jpeg_color_space == JCS_YCCK;
    jpeg_start_decompress(&d);
    out->w = (int)d.output_width;
    out->h = (int)d.output_height;
    out->comps = d.output_components;
    size_t stride = (size_t)out->w * (size_t)out->comps;
    out->px.resize(stride * (size_t)out->h);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out->px.data() + d.output_scanline * stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    out->ok = e.warnings == 0;
    jpeg_destroy_decompress(&d);
}

// True when every block of the stream, as libjpeg reads its coefficients,
// has a sum of |coefficient x quantiser| of at most 3000.
bool moderate_coefficients(const uint8_t *data, size_t size)
{
    jpeg_decompress_struct d;
    err_mgr e;
    d.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = on_error;
    e.pub.emit_message = on_message;
    e.warnings = 0;
    if (setjmp(e.jb)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, (unsigned long)size);
    jpeg_read_header(&d, TRUE);
    jvirt_barray_ptr *coefs = jpeg_read_coefficients(&d);
    bool ok = true;
    for (int ci = 0; ci < d.num_components && ok; ci++) {
        jpeg_component_info *c = &d.comp_info[ci];
        const JQUANT_TBL *q = c->quant_table;
        if (!q) {
            ok = false;
            break;
        }
        for (JDIMENSION row = 0; row < c->height_in_blocks && ok; row++) {
            JBLOCKARRAY ba = (*d.mem->access_virt_barray)((j_common_ptr)&d, coefs[ci], row, 1, FALSE);
            for (JDIMENSION col = 0; col < c->width_in_blocks && ok; col++) {
                long sum = 0;
                for (int k = 0; k < DCTSIZE2; k++) sum += labs((long)ba[0][col][k] * (long)q->quantval[k]);
                ok = sum <= 3000;
            }
        }
    }
    jpeg_destroy_decompress(&d);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz::jpeg_too_big(data, size)) return 0;
    int w = 0, h = 0;
    const char *msg = nullptr;
    jpeg_decode_info info;
    info.color_transform = -1;
    uint8_t *px = jpeg_decode_ex(data, size, &w, &h, &msg, &info);
    if (!px) return 0;
    if (!info.complete) {
        std::free(px);
        return 0;
    }
    lj_image ref;
    lj_decode(data, size, &ref);
    if (!ref.ok) {
        std::free(px);
        return 0;
    }
    FUZZ_CHECK(ref.w == w && ref.h == h && ref.comps == info.components, "frame %dx%d x%d, libjpeg %dx%d x%d", w, h,
               info.components, ref.w, ref.h, ref.comps);
    if (!moderate_coefficients(data, size)) {
        std::free(px);
        return 0;
    }
    const size_t n = size_t(w) * size_t(h);
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *r = &ref.px[i * (size_t)ref.comps];
        int want[3];
        for (int c = 0; c < 3; c++) {
            if (ref.comps == 1) {
                want[c] = r[0];
            } else if (ref.comps == 3) {
                want[c] = r[c];
            } else {
                int v = ref.adobe ? r[c] * r[3] : (255 - r[c]) * (255 - r[3]);
                want[c] = (v + 127) / 255;
            }
            int d = want[c] - px[i * 4 + c];
            if (d < 0) d = -d;
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
    }
    FUZZ_CHECK_ID("jpeg_libjpeg_pixels", worst <= (ref.ycc ? 4 : 2), "pixel %zu differs by %d from libjpeg", at, worst);
    std::free(px);
    return 0;
}
