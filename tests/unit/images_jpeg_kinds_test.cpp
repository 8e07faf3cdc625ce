// The image path on JPEG sources of every kind: it re-encodes only what our
// decoder reads like libjpeg-turbo (the result then shows the picture
// libjpeg shows for the source, within 30 dB PSNR) and keeps the rest.

#include "jpeg_oracle.h"
#include "policy_fixture.inc"

#include <gtest/gtest.h>

#include <math.h>

#include <string>

using namespace jpegtest;
using policy_fixture::craft;

namespace {

enum outcome { replaced, kept };

struct kind_case {
    const char *name;
    int comps;                 // of the JPEG
    J_COLOR_SPACE in_cs, jpeg_cs;
    int h0, v0;
    bool progressive, arithmetic;
    bool cut;                  // scan cut at half, EOI appended
    const char *space;         // the dictionary's /ColorSpace
    const char *extra;         // more dictionary entries
    outcome want;
};

std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }

// A smooth picture: what the levels' qualities keep above 30 dB, so that a
// lower figure means a wrong decode.
bytes smooth(int w, int h, int comps)
{
    bytes px((size_t)w * h * comps);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++)
                px[((size_t)y * w + x) * comps + c] =
                    (uint8_t)(128 + 60 * sin(x * 0.05 + 1.3 * c) * cos(y * 0.04 - c) + 30 * sin((x + 2 * y) * 0.02));
    return px;
}

}  // namespace

TEST(ImagePathJpegKinds, ReencodesOnlyWhatDecodesLikeLibjpeg)
{
    const kind_case cases[] = {
        {"ycc 420", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, false, false, false, "/DeviceRGB", "", replaced},
        {"grey sampled 2x2", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 2, 2, false, false, false, "/DeviceGray", "", replaced},
        {"rgb-coded (Adobe transform 0)", 3, JCS_RGB, JCS_RGB, 1, 1, false, false, false, "/DeviceRGB", "",
         replaced},
        {"progressive", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, true, false, false, "/DeviceRGB", "", kept},
        {"arithmetic", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, false, true, false, "/DeviceRGB", "", kept},
        {"scan cut short", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, false, false, true, "/DeviceRGB", "", kept},
        {"ColorTransform 0", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, false, false, false, "/DeviceRGB",
         "/DecodeParms<</ColorTransform 0>>", kept},
        {"three components, DeviceGray", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, false, false, false, "/DeviceGray", "",
         kept},
        {"grey, DeviceRGB", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 1, false, false, false, "/DeviceRGB", "", kept},
        {"cmyk, DeviceRGB", 4, JCS_CMYK, JCS_UNKNOWN, 1, 1, false, false, false, "/DeviceRGB", "", kept},
    };
    const int w = 120, h = 90;
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes src = smooth(w, h, c.comps);
        enc_opts o;
        o.components = c.comps;
        o.in_cs = c.in_cs;
        o.jpeg_cs = c.jpeg_cs;
        o.h0 = c.h0;
        o.v0 = c.v0;
        o.progressive = c.progressive;
        o.arithmetic = c.arithmetic;
        o.quality = 97;  // well above the levels' qualities, so re-encoding is shorter
        bytes jpg = lj_encode(src.data(), w, h, o);
        ASSERT_FALSE(jpg.empty());
        if (c.cut) {
            jpg.resize(jpg.size() / 2);
            while (jpg.back() == 0xFF) jpg.pop_back();
            jpg.insert(jpg.end(), {0xFF, 0xD9});
        }
        const std::string dict = "<</Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " +
                                 std::to_string(h) + "/ColorSpace" + c.space + "/BitsPerComponent 8" + c.extra +
                                 "/Filter/DCTDecode/Length 1>>";
        for (int level = 0; level <= 2; level++) {
            SCOPED_TRACE(testing::Message() << "level " << level);
            auto doc = craft({{1, dict, str(jpg), true}});
            doc->run(level);
            const pdfcompress::obj_repl &r = doc->repl[0];
            if (c.want == kept) {
                EXPECT_EQ(doc->images, 0);
                EXPECT_EQ(r.new_dict, nullptr);
                continue;
            }
            ASSERT_EQ(doc->images, 1);
            ASSERT_NE(r.new_data, nullptr);
            // What libjpeg shows for the new stream against what it shows
            // for the source.
            int sw, sh, sn, nw, nh, nn;
            bytes before = to_rgba(lj_decode(jpg, c.comps == 1 ? JCS_GRAYSCALE : JCS_RGB, &sw, &sh, &sn),
                                   c.comps == 1 ? 1 : 3);
            bytes after = lj_decode(bytes(r.new_data, r.new_data + r.new_len), JCS_RGB, &nw, &nh, &nn);
            ASSERT_EQ(nw, w);
            ASSERT_EQ(nh, h);
            EXPECT_GE(psnr(before.data(), after.data(), (size_t)w * h, 4, 3, 3), 30.0);
        }
    }
}
