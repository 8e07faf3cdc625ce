// The JPEG encoder and decoder together. Input: width - 1 and height - 1
// (one byte each), the quality, then pixel bytes (repeated to fill the
// image). The encoded stream must decode, with the library's decoder and
// with libjpeg, to an image of the same size, and the two decoders must
// agree on every sample within a small rounding tolerance.
#include "fuzz_common.h"

#include "ko_codecs.h"

#include <csetjmp>
#include <vector>

#include <jpeglib.h>

namespace {

struct jerr_jump {
    jpeg_error_mgr mgr;
    std::jmp_buf env;
};

void on_jpeg_error(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<jerr_jump *>(cinfo->err)->env, 1);
}

// Decode with libjpeg into RGB; false when libjpeg refuses the stream.
bool libjpeg_decode(const uint8_t *z, size_t n, int *w, int *h, std::vector<uint8_t> *rgb)
{
    jpeg_decompress_struct cinfo;
    jerr_jump err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    if (setjmp(err.env)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char *>(z), static_cast<unsigned long>(n));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    *w = static_cast<int>(cinfo.output_width);
    *h = static_cast<int>(cinfo.output_height);
    rgb->assign(size_t(*w) * size_t(*h) * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb->data() + size_t(cinfo.output_scanline) * size_t(*w) * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    int w = static_cast<int>(fuzz::take_u8(data, size)) + 1;
    int h = static_cast<int>(fuzz::take_u8(data, size)) + 1;
    int quality = static_cast<int>(fuzz::take_u8(data, size));
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = data[i % size];

    size_t z_len = 0;
    uint8_t *z = ko_jpeg_write_mem(w, h, px.data(), quality, &z_len);
    FUZZ_CHECK(z != nullptr && z_len > 0, "encoding %dx%d failed", w, h);

    int dw = 0, dh = 0;
    const char *msg = nullptr;
    uint8_t *dec = ko_jpeg_decode_impl(z, z_len, &dw, &dh, &msg);
    FUZZ_CHECK(dec != nullptr, "own decoder refuses the stream: %s", msg ? msg : "");
    FUZZ_CHECK(dw == w && dh == h, "%dx%d decoded as %dx%d", w, h, dw, dh);

    int lw = 0, lh = 0;
    std::vector<uint8_t> ref;
    FUZZ_CHECK(libjpeg_decode(z, z_len, &lw, &lh, &ref), "libjpeg refuses the stream");
    FUZZ_CHECK(lw == w && lh == h, "libjpeg reads %dx%d for %dx%d", lw, lh, w, h);
    // Same coefficients, different inverse transforms and colour rounding.
    int worst = 0;
    for (size_t p = 0; p < size_t(w) * size_t(h); ++p) {
        for (int c = 0; c < 3; ++c) {
            int d = int(dec[p * 4 + c]) - int(ref[p * 3 + c]);
            if (d < 0) d = -d;
            if (d > worst) worst = d;
        }
        FUZZ_CHECK(dec[p * 4 + 3] == 255, "alpha %d", dec[p * 4 + 3]);
    }
    FUZZ_CHECK(worst <= 8, "decoders differ by %d", worst);
    std::free(dec);
    std::free(z);
    return 0;
}
