// The image path: level settings, declines, raw and JPEG sources, scaling,
// and the dictionary of the re-encoded image; checked with libjpeg.

#include "compress/internal.h"
#include "ko_codecs.h"
#include "policy_fixture.inc"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace {

using policy_fixture::craft;
using policy_fixture::zlib_pack;

// A photo-like picture: smooth waves with a little grain, which JPEG
// stores in fewer bytes than Deflate does.
std::string samples(int w, int h, int comps)
{
    // Samples are stored one byte each, row by row, with the components of a pixel next to each
    // other. The waves keep v between about 38 and 225, and the grain adds 0 to 7 more, so the
    // mask with 0xff never wraps a value here.
    std::string s(size_t(w) * size_t(h) * size_t(comps), '\0');
    size_t k = 0;
    uint32_t r = 7;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                // A linear congruential step with a fixed seed, so every run gives the same
                // picture. The grain is r >> 29, the top three bits.
                r = r * 1664525u + 1013904223u;
                double v = 128 + 60 * sin(x * 0.11 + c) * cos(y * 0.07) + 30 * sin((x + 2 * y) * 0.031) +
                           double(r >> 29);
                s[k++] = char(int(v) & 0xff);
            }
    return s;
}

// mgr comes first so that the error_exit handler can cast c->err, which points at mgr, back to the
// whole struct and reach jump.
struct jpeg_err {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg encoding of RGB samples.
std::string libjpeg_encode(const std::string &rgb, int w, int h, int quality)
{
    // No setjmp guards this encoder: any libjpeg error goes to the standard error manager's exit
    // handler instead of returning.
    jpeg_compress_struct ci;
    jpeg_error_mgr err;
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    // jpeg_mem_dest allocates and grows buf as output is written; the bytes are copied into out
    // and the buffer is freed afterwards.
    jpeg_mem_dest(&ci, &buf, &len);
    ci.image_width = JDIMENSION(w);
    ci.image_height = JDIMENSION(h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    // jpeg_set_defaults picks its settings from in_color_space, so the input fields must be set
    // before this call.
    jpeg_set_defaults(&ci);
    // TRUE keeps the quantisation tables within baseline 8-bit values.
    jpeg_set_quality(&ci, quality, TRUE);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        // Points at the row libjpeg expects next. The const_cast only satisfies the non-const
        // JSAMPROW type; the samples are read, not written.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char *>(&rgb[size_t(ci.next_scanline) * size_t(w) * 3]));
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    std::string out(reinterpret_cast<char *>(buf), len);
    free(buf);
    return out;
}

struct jpeg_header {
    int width = 0, height = 0, comps = 0;
};

// Frame size and component count as libjpeg reads them; zeros when it
// cannot read the data.
jpeg_header libjpeg_header(const uint8_t *data, size_t len)
{
    jpeg_header h;
    jpeg_decompress_struct ci;
    jpeg_err err;
    ci.err = jpeg_std_error(&err.mgr);
    // A capture-free lambda converts to the function pointer libjpeg wants. It jumps back to the
    // setjmp below, so a bad stream gives zeros instead of ending the process.
    err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<jpeg_err *>(c->err)->jump, 1); };
    jpeg_create_decompress(&ci);
    // setjmp returns 0 on the first pass and 1 after a jump. After a jump the reads are skipped
    // and h keeps its zeros. Both paths reach the destroy call.
    if (setjmp(err.jump) == 0) {
        jpeg_mem_src(&ci, data, static_cast<unsigned long>(len));
        // With TRUE, a stream holding only tables and no image is an error and goes through the
        // jump, so it gives zeros as well.
        if (jpeg_read_header(&ci, TRUE) == JPEG_HEADER_OK) {
            h.width = int(ci.image_width);
            h.height = int(ci.image_height);
            h.comps = ci.num_components;
        }
    }
    jpeg_destroy_decompress(&ci);
    return h;
}

// keep means the object is left as it was. image means it was re-encoded as JPEG and counted in
// images. generic means it went to the ordinary stream path and was counted in streams.
enum outcome { keep, image, generic };

struct image_case {
    const char *name;
    std::string dict;
    std::string data;
    int32_t level;
    outcome result;
    int width, height;  // of the JPEG when re-encoded
};

// extra goes between /BitsPerComponent and /Length. No /Filter is written, so the data are raw
// samples.
std::string image_dict(int w, int h, const std::string &cs, const std::string &extra = "")
{
    return "<</Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " + std::to_string(h) +
           "/ColorSpace " + cs + "/BitsPerComponent 8" + extra + "/Length 1>>";
}

TEST(ImagePath, LevelsAndDeclines)
{
    const std::string rgb64 = samples(64, 48, 3);
    const std::string gray64 = samples(64, 48, 1);
    // Quality 100 makes the source long, so re-encoding it at a level's lower quality comes out
    // shorter.
    const std::string jpeg_src = libjpeg_encode(samples(64, 64, 3), 64, 64, 100);
    // At level 2 this is expected at 1536 x 76, since 100 * 1536 / 2000 = 76.8 and the fraction is
    // dropped.
    const std::string jpeg_wide = libjpeg_encode(samples(2000, 100, 3), 2000, 100, 95);
    // A noisy picture at low quality: re-encoding it at a higher one is longer.
    std::string noise(size_t(64) * 64 * 3, '\0');
    uint32_t x = 1;
    // Each byte is the top eight bits of the generator's state, close to white noise.
    for (char &c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
    const std::string jpeg_small = libjpeg_encode(noise, 64, 64, 5);
    // A small JPEG whose frame claims w x h pixels: decoding it would cost
    // time and memory out of all proportion to its size.
    auto claims = [&](int w, int h) {
        std::string j = jpeg_src;
        // Looks for the first baseline SOF0 marker. After the two marker bytes come two length
        // bytes and one precision byte, then height at +5/+6 and width at +7/+8, each big-endian.
        const size_t sof = j.find("\xff\xc0");
        j[sof + 5] = char(h >> 8), j[sof + 6] = char(h & 255), j[sof + 7] = char(w >> 8), j[sof + 8] = char(w & 255);
        return j;
    };

    // The scaled cases show the rule: the longer side becomes 1536 and the other side shrinks in
    // proportion with the fraction dropped, for example 3000 x 20 to 1536 x 10 since 20 * 1536 /
    // 3000 = 10.24. A result under 8 is raised to 8, as 50 * 1536 / 10000 = 7.68 gives 8.
    const image_case cases[] = {
        {"raw rgb", image_dict(64, 48, "/DeviceRGB"), rgb64, 0, image, 64, 48},
        {"raw gray", image_dict(64, 48, "/DeviceGray"), gray64, 1, image, 64, 48},
        {"flate rgb", "<</Subtype/Image/Width 64/Height 48/ColorSpace/DeviceRGB/BitsPerComponent 8"
                      "/Filter/FlateDecode/Length 1>>",
         zlib_pack(rgb64), 0, image, 64, 48},
        {"flate predictor gray",
         "<</Subtype/Image/Width 64/Height 48/ColorSpace/DeviceGray/BitsPerComponent 8"
         "/Filter/FlateDecode/DecodeParms<</Predictor 15/Columns 64>>/Length 1>>",
         [&] {
             std::string rows;
             // Predictor 15 expects each row to start with a PNG filter-type byte. A 0 (no filter)
             // before each 64-byte row gives 48 rows of 65 bytes.
             for (int y = 0; y < 48; y++) rows += '\0' + gray64.substr(size_t(y) * 64, 64);
             return zlib_pack(rows);
         }(),
         0, image, 64, 48},
        {"wide scaled", image_dict(3000, 20, "/DeviceGray"), samples(3000, 20, 1), 2, image, 1536, 10},
        {"tall scaled", image_dict(20, 3000, "/DeviceGray"), samples(20, 3000, 1), 2, image, 10, 1536},
        {"thin side raised to 8", image_dict(10000, 50, "/DeviceGray"), samples(10000, 50, 1), 2, image,
         1536, 8},
        {"at the limit", image_dict(1536, 64, "/DeviceGray"), samples(1536, 64, 1), 2, image, 1536, 64},
        {"level 7 as level 2", image_dict(3000, 20, "/DeviceGray"), samples(3000, 20, 1), 7, image, 1536,
         10},
        {"level 1 keeps size", image_dict(3000, 20, "/DeviceGray"), samples(3000, 20, 1), 1, image, 3000,
         20},
        {"name before >>", "<</Subtype/Image/Width 64/Height 48/BitsPerComponent 8/ColorSpace/DeviceRGB>>",
         rgb64, 0, image, 64, 48},
        {"cmyk", image_dict(64, 48, "/DeviceCMYK"), samples(64, 48, 4), 0, generic, 0, 0},
        {"indexed", image_dict(64, 48, "[/Indexed/DeviceRGB 255 7 0 R]"), gray64, 0, generic, 0, 0},
        {"icc", image_dict(64, 48, "[/ICCBased 7 0 R]"), rgb64, 0, generic, 0, 0},
        {"indirect space", image_dict(64, 48, "7 0 R"), rgb64, 0, generic, 0, 0},
        {"longer name", image_dict(64, 48, "/DeviceRGBA"), rgb64, 0, generic, 0, 0},
        {"no colour space", "<</Subtype/Image/Width 64/Height 48/BitsPerComponent 8/Length 1>>", rgb64, 0,
         generic, 0, 0},
        {"bpc 1", "<</Subtype/Image/Width 64/Height 48/ColorSpace/DeviceGray/BitsPerComponent 1>>", gray64,
         0, generic, 0, 0},
        {"bpc 16", "<</Subtype/Image/Width 64/Height 24/ColorSpace/DeviceGray/BitsPerComponent 16>>",
         gray64, 0, generic, 0, 0},
        {"raw without bpc", "<</Subtype/Image/Width 64/Height 48/ColorSpace/DeviceGray>>", gray64, 0,
         generic, 0, 0},
        {"image mask false", image_dict(64, 48, "/DeviceGray", "/ImageMask false"), gray64, 0, generic, 0,
         0},
        {"decode array", image_dict(64, 48, "/DeviceGray", "/Decode[1 0]"), gray64, 0, generic, 0, 0},
        {"smask in data", image_dict(64, 48, "/DeviceGray", "/SMaskInData 1"), gray64, 0, generic, 0, 0},
        {"width 70000", image_dict(70000, 1, "/DeviceGray"), gray64, 0, generic, 0, 0},
        {"height 0", image_dict(64, 0, "/DeviceGray"), gray64, 0, generic, 0, 0},
        // Lossy coding would break the exact match of a colour key.
        {"colour key mask", image_dict(64, 48, "/DeviceRGB", "/Mask [0 10 0 10 0 10]"), rgb64, 0, generic,
         0, 0},
        {"stencil mask reference", image_dict(64, 48, "/DeviceRGB", "/Mask 9 0 R"), rgb64, 0, image, 64,
         48},
        // The dictionary's number would be the object number 12.
        {"indirect width", "<</Subtype/Image/Width 12 0 R/Height 48/ColorSpace/DeviceGray/BitsPerComponent 8>>",
         gray64, 0, generic, 0, 0},
        {"data too short", image_dict(100, 100, "/DeviceRGB"), samples(100, 100, 3).substr(0, 29999), 0,
         keep, 0, 0},
        {"huge sides little data", image_dict(65535, 65535, "/DeviceGray"), gray64, 2, keep, 0, 0},
        {"jpeg not shorter than raw", image_dict(8, 8, "/DeviceRGB"), samples(8, 8, 3), 0, generic, 0, 0},
        {"jpeg source", "<</Subtype/Image/Width 64/Height 64/ColorSpace/DeviceRGB/Filter/DCTDecode>>",
         jpeg_src, 0, image, 64, 64},
        {"jpeg source scaled", "<</Subtype/Image/Width 2000/Height 100/ColorSpace/DeviceRGB/Filter/DCTDecode>>",
         jpeg_wide, 2, image, 1536, 76},
        {"jpeg source in flate",
         "<</Subtype/Image/Width 64/Height 64/ColorSpace/DeviceRGB/Filter[/FlateDecode/DCTDecode]>>",
         zlib_pack(jpeg_src), 0, image, 64, 64},
        {"jpeg re-encoding longer", "<</Subtype/Image/Width 64/Height 64/ColorSpace/DeviceRGB/Filter/DCTDecode>>",
         jpeg_small, 0, keep, 0, 0},
        {"jpeg declaring 11585 x 11585", "<</Subtype/Image/Width 11585/Height 11585/ColorSpace/DeviceRGB/Filter/DCTDecode>>",
         claims(11585, 11585), 0, keep, 0, 0},
        {"jpeg declaring 4000 x 4000 in 3 KB", "<</Subtype/Image/Width 4000/Height 4000/ColorSpace/DeviceRGB/Filter/DCTDecode>>",
         claims(4000, 4000), 0, keep, 0, 0},
        {"jpeg that does not decode", "<</Subtype/Image/Width 64/Height 64/ColorSpace/DeviceRGB/Filter/DCTDecode>>",
         std::string("\xff\xd8\xff\xdb garbage") + std::string(3000, 'x'), 0, keep, 0, 0},
        // JPEG data before the last filter are not samples.
        {"dct before flate", "<</Subtype/Image/Width 64/Height 48/ColorSpace/DeviceRGB/BitsPerComponent 8"
                             "/Filter[/DCTDecode/FlateDecode]>>",
         zlib_pack(rgb64), 0, keep, 0, 0},
        {"flate dct flate", "<</Subtype/Image/Width 64/Height 48/ColorSpace/DeviceRGB/BitsPerComponent 8"
                            "/Filter[/FlateDecode/DCTDecode/FlateDecode]>>",
         zlib_pack(zlib_pack(rgb64)), 0, keep, 0, 0},
        {"indirect filter", image_dict(64, 48, "/DeviceRGB", "/Filter 12 0 R"), zlib_pack(rgb64), 0, keep, 0,
         0},
        {"filter array with reference", image_dict(64, 48, "/DeviceRGB", "/Filter[/FlateDecode 12 0 R]"),
         zlib_pack(rgb64), 0, keep, 0, 0},
        {"empty stream", image_dict(64, 48, "/DeviceRGB"), "", 0, keep, 0, 0},
    };
    for (const image_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = craft({{1, c.dict, c.data, true}});
        doc->run(c.level);
        const pdfcompress::obj_repl &r = doc->repl[0];
        // images and streams are set against the expected outcome, so keep requires both counts to
        // be zero.
        EXPECT_EQ(doc->images, c.result == image ? 1 : 0);
        EXPECT_EQ(doc->streams, c.result == generic ? 1 : 0);
        if (c.result == keep) {
            EXPECT_EQ(r.new_dict, nullptr);
        }
        // The checks below only apply to objects that were re-encoded and given a new dictionary.
        if (c.result != image || !r.new_dict) continue;
        // Every re-encoded image is expected to have three components, even from a grey source;
        // the checks below also require /DeviceRGB and no DeviceGray.
        jpeg_header h = libjpeg_header(r.new_data, size_t(r.new_len));
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_EQ(h.comps, 3);
        // The new stream must be shorter than the source bytes as stored, filtered or not.
        EXPECT_LT(size_t(r.new_len), c.data.size());
        // The new dictionary describes the JPEG.
        const uint8_t *d = reinterpret_cast<const uint8_t *>(r.new_dict);
        const int32_t n = int32_t(strlen(r.new_dict));
        EXPECT_EQ(pdfcompress::dict_int(d, n, 0, "Width"), c.width) << r.new_dict;
        EXPECT_EQ(pdfcompress::dict_int(d, n, 0, "Height"), c.height) << r.new_dict;
        // /Length is only compared when the source dictionary had one. Cases such as "name before
        // >>" have none.
        if (c.dict.find("/Length") != std::string::npos) {
            EXPECT_EQ(pdfcompress::dict_int(d, n, 0, "Length"), r.new_len) << r.new_dict;
        }
        EXPECT_NE(std::string(r.new_dict).find("/DeviceRGB"), std::string::npos) << r.new_dict;
        EXPECT_EQ(std::string(r.new_dict).find("DeviceGray"), std::string::npos) << r.new_dict;
        // The spaces around the tokens require a single /DCTDecode name. A filter array from the
        // source, as in "jpeg source in flate", must not remain.
        EXPECT_NE(std::string(r.new_dict).find(" /Filter /DCTDecode "), std::string::npos) << r.new_dict;
        // The source's DecodeParms belong to its old filters and must be dropped along with them.
        EXPECT_EQ(std::string(r.new_dict).find("DecodeParms"), std::string::npos) << r.new_dict;
    }
}

// The JPEG of RGB and grey samples is the encoder's output for their RGBA
// pixels, at the level's quality.
TEST(ImagePath, QualityFollowsTheLevel)
{
    const int w = 64, h = 48;
    for (int comps : {3, 1}) {
        const std::string px = samples(w, h, comps);
        std::vector<uint8_t> rgba;
        // Each pixel is widened to RGBA. RGB copies its three bytes, grey repeats its one byte
        // three times, and alpha is always 255.
        for (size_t i = 0; i < px.size(); i += size_t(comps)) {
            for (int k = 0; k < 3; k++) rgba.push_back(uint8_t(px[i + (comps == 3 ? size_t(k) : 0)]));
            rgba.push_back(255);
        }
        const struct {
            int32_t level;
            int quality;
        } cases[] = {{-3, 85}, {0, 85}, {1, 70}, {2, 55}, {7, 55}};
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "level " << c.level << ", components " << comps);
            size_t len = 0;
            // The buffer returned is freed at the end of each case. The path's output must match
            // it byte for byte, not just decode alike.
            uint8_t *expected = ko_jpeg_write_mem(w, h, rgba.data(), c.quality, &len);
            ASSERT_NE(expected, nullptr);
            auto doc = craft({{1, image_dict(w, h, comps == 3 ? "/DeviceRGB" : "/DeviceGray"), px, true}});
            doc->run(c.level);
            ASSERT_NE(doc->repl[0].new_dict, nullptr);
            EXPECT_TRUE(std::vector<uint8_t>(doc->repl[0].new_data, doc->repl[0].new_data + doc->repl[0].new_len) ==
                        std::vector<uint8_t>(expected, expected + len));
            free(expected);
        }
    }
}

TEST(ImagePath, SoftMasksKeepTheirFormAndMattePairsTheirSize)
{
    // At level 2 a 3000 x 20 picture would normally become 1536 x 10.
    const std::string rgb = samples(3000, 20, 3), gray = samples(3000, 20, 1);
    for (bool matte : {false, true}) {
        SCOPED_TRACE(matte);
        auto doc = craft({
            {1, image_dict(3000, 20, "/DeviceRGB", "/SMask 2 0 R"), rgb, true},
            {2, image_dict(3000, 20, "/DeviceGray", matte ? "/Matte [0 0 0]" : ""), gray, true},
        });
        doc->run(2);
        ASSERT_NE(doc->repl[0].new_dict, nullptr);
        jpeg_header h = libjpeg_header(doc->repl[0].new_data, size_t(doc->repl[0].new_len));
        // With /Matte the colours are pre-multiplied against the mask pixel
        // by pixel: the image keeps the mask's size.
        EXPECT_EQ(h.width, matte ? 3000 : 1536);
        EXPECT_EQ(h.height, matte ? 20 : 10);
        // The mask stays a grey image: stored losslessly.
        ASSERT_NE(doc->repl[1].new_dict, nullptr);
        // The mask is expected as a grey Flate stream, so it counts in streams and not in images.
        EXPECT_NE(std::string(doc->repl[1].new_dict).find("/ColorSpace /DeviceGray"), std::string::npos);
        EXPECT_NE(std::string(doc->repl[1].new_dict).find("/FlateDecode"), std::string::npos);
        EXPECT_EQ(doc->images, 1);
        EXPECT_EQ(doc->streams, 1);
    }
}

// ------------------------------------------------------------------ corpus

struct listed_image {
    int width = 0, height = 0;
};

// Reads the widths and heights that pdfimages -list prints, with stderr discarded. The first two
// lines are the table's header and rule and are skipped. Each other row must start with page,
// number, type, width and height, and a row that does not give all five is left out.
std::vector<listed_image> pdfimages_list(const std::string &file)
{
    std::string out;
    rktest::run_command("pdfimages -list " + rktest::shell_quote(file) + " 2>/dev/null", &out);
    std::vector<listed_image> v;
    size_t line_start = 0;
    int line = 0;
    while (line_start < out.size()) {
        size_t e = out.find('\n', line_start);
        if (e == std::string::npos) e = out.size();
        std::string l = out.substr(line_start, e - line_start);
        if (++line > 2 && !l.empty()) {
            int page, num, w, h;
            // %31s leaves room for the terminator in the 32-byte buffer.
            char type[32];
            if (sscanf(l.c_str(), "%d %d %31s %d %d", &page, &num, type, &w, &h) == 5) v.push_back({w, h});
        }
        // Moves past the newline. On a last line with no newline, e is out.size(), which ends the
        // loop.
        line_start = e + 1;
    }
    return v;
}

// Finds "key": in the stats text and reads the integer after it, or gives -1 when the key is
// absent. key.size() + 3 skips the two quotes and the colon. With "images_reencoded":1, for
// example, the offset lands on the 1, and atoi stops at the next comma.
int stat_value(const std::string &stats, const std::string &key)
{
    size_t p = stats.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : atoi(stats.c_str() + p + key.size() + 3);
}

struct corpus_image_case {
    const char *file;
    int32_t level;
    int images, streams;
    int width, height;  // of the image in the output
};

TEST(ImagePathCorpus, GeneratedImages)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir() + "/generated");
    RK_REQUIRE_TOOL("pdfimages");
    // The photo is expected at 1536 x 1024, since 2000 * 1536 / 3000 = 1024. A streams value of -1
    // means at least one recompressed stream rather than an exact count.
    const corpus_image_case cases[] = {
        {"photo-dct-3000x2000.pdf", 2, 1, 0, 1536, 1024},
        {"image-raw-rgb.pdf", 1, 1, 0, 1200, 800},
        {"image-flate-predictor-rgb.pdf", 1, 1, 0, 1200, 800},
        {"image-flate-predictor-gray.pdf", 1, 1, 0, 1200, 800},
        {"image-flate-gray.pdf", 2, 1, 0, 1200, 800},
        // Indirect colour space: not an image the path takes, but the LZW
        // data (early-change codes) are stored again losslessly.
        {"image-lzw-rgb.pdf", 2, 0, -1, 1200, 800},
    };
    // Every case writes to the same out.pdf in this directory, replacing the file from the case
    // before.
    rktest::TempDir dir;
    for (const corpus_image_case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string in = rktest::corpus_dir() + "/generated/" + c.file;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(pdfcompress_file(in.c_str(), out.c_str(), c.level), 0) << pdfcompress_last_error();
        // The stats are read straight after the call, so they describe this file's run.
        const std::string stats = pdfcompress_stats();
        EXPECT_EQ(stat_value(stats, "images_reencoded"), c.images) << stats;
        if (c.streams >= 0) {
            EXPECT_EQ(stat_value(stats, "streams_recompressed"), c.streams) << stats;
        } else {
            EXPECT_GE(stat_value(stats, "streams_recompressed"), 1) << stats;
        }
        // Each output must be smaller than its input, and exactly one image must be listed in it.
        EXPECT_LT(rktest::read_file(out).size(), rktest::read_file(in).size());
        std::vector<listed_image> imgs = pdfimages_list(out);
        ASSERT_EQ(imgs.size(), 1u);
        EXPECT_EQ(imgs[0].width, c.width);
        EXPECT_EQ(imgs[0].height, c.height);
    }
}

}  // namespace
