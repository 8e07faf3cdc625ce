// Writes small JPEG files with libjpeg in the layouts the decoder must
// handle: grey, YCbCr at 4:4:4, 4:2:2 and 4:2:0, restart intervals, a
// progressive stream and an Adobe CMYK stream. Used by make_seeds.py.
//
// Usage: jpeg_seeds OUTDIR
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// One seed image: size, component count, libjpeg input colour space, the first component's
// sampling factors (applied only when comps is 3), restart interval in MCU rows (0 for none),
// progressive mode and quality.
struct spec {
    const char *name;
    int w, h, comps;
    J_COLOR_SPACE in_space;
    int h0, v0;  // sampling of the first component
    int restart_rows;
    bool progressive;
    int quality;
};

void write_one(const std::string &dir, const spec &s)
{
    // Samples are interleaved row by row, comps bytes per pixel; 128 + 100 sin(0.3x + 0.2y + c)
    // plus (x XOR y) & 15 stays within 28..243, so the cast never wraps; at x = y = c = 0 the
    // sample is 128.
    std::vector<unsigned char> px(size_t(s.w) * s.h * s.comps);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            for (int c = 0; c < s.comps; ++c)
                px[(size_t(y) * s.w + x) * s.comps + c] =
                    static_cast<unsigned char>(128 + 100 * std::sin(0.3 * x + 0.2 * y + c) + ((x ^ y) & 15));
    std::string path = dir + "/" + s.name + ".jpg";
    FILE *f = std::fopen(path.c_str(), "wb");
    // A file that cannot be created is skipped silently and main still returns 0.
    if (!f) return;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = s.w;
    cinfo.image_height = s.h;
    cinfo.input_components = s.comps;
    cinfo.in_color_space = s.in_space;
    // jpeg_set_defaults rebuilds comp_info from in_color_space, so the sampling, restart and
    // progression settings below must come after it; TRUE in jpeg_set_quality keeps quantisers
    // within baseline limits.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, s.quality, TRUE);
    // Chroma stays at the default 1x1, so h0,v0 of 1,1 gives 4:4:4, 2,1 gives 4:2:2 and 2,2 gives
    // 4:2:0.
    if (s.comps == 3) {
        cinfo.comp_info[0].h_samp_factor = s.h0;
        cinfo.comp_info[0].v_samp_factor = s.v0;
    }
    cinfo.restart_in_rows = s.restart_rows;
    if (s.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &px[size_t(cinfo.next_scanline) * s.w * s.comps];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

}  // namespace

int main(int argc, char **argv)
{
    // Without OUTDIR nothing is written and the exit status is 2.
    if (argc < 2) return 2;
    const spec specs[] = {
        {"gray_13x7", 13, 7, 1, JCS_GRAYSCALE, 1, 1, 0, false, 75},
        {"rgb444_17x9", 17, 9, 3, JCS_RGB, 1, 1, 0, false, 90},
        {"rgb422_24x16", 24, 16, 3, JCS_RGB, 2, 1, 0, false, 60},
        {"rgb420_33x21", 33, 21, 3, JCS_RGB, 2, 2, 0, false, 50},
        {"rgb420_restart_40x40", 40, 40, 3, JCS_RGB, 2, 2, 1, false, 80},
        {"gray_restart_30x20", 30, 20, 1, JCS_GRAYSCALE, 1, 1, 1, false, 95},
        {"rgb_progressive_16x16", 16, 16, 3, JCS_RGB, 2, 2, 0, true, 75},
        {"cmyk_16x8", 16, 8, 4, JCS_CMYK, 1, 1, 0, false, 75},
        {"rgb420_1x1", 1, 1, 3, JCS_RGB, 2, 2, 0, false, 75},
    };
    for (const spec &s : specs) write_one(argv[1], s);
    return 0;
}
