// Our JPEG decoder against libjpeg-turbo (float IDCT, no fancy up-sampling)
// over streams libjpeg writes in every layout it offers: the decoder either
// gives libjpeg's pixels within a small bound or refuses with a text naming
// the reason. It never succeeds with other pixels.
//
// Bound: measured on these images, every channel differs by at most 1.
// Grey, RGB-coded and CMYK streams come out identical; YCbCr and YCCK ones
// differ by 1 on about half the pixels (mean 0.46 to 0.52), as libjpeg
// rounds the YCbCr -> RGB products where ours truncates. The tests allow 1
// (mean 0.05) and 2 (mean 0.6): one level of room for float IDCT ties.

#include "codecs/jpeg_internal.h"
#include "jpeg_oracle.h"

#include "ko_codecs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

using namespace jpegtest;

namespace {

enum tweak {
    T_NONE,
    T_NO_APP,         // APP0 and APP14 removed: the component ids decide
    T_ADOBE_YCC,      // an Adobe segment with transform 1 in place of JFIF
};

struct diff_case {
    const char *name;
    int comps;
    J_COLOR_SPACE in_cs, jpeg_cs;
    int h0, v0, h1, v1, restart;
    bool progressive, arithmetic;
    tweak tw;
    const char *msg;  // "" = decodes
    int max_diff;
    double mean_diff;
};

// Remove every segment with this marker.
bytes drop_segments(const bytes &j, uint8_t marker)
{
    bytes out(j.begin(), j.begin() + 2);
    size_t p = 2;
    while (p + 4 <= j.size() && j[p] == 0xFF && j[p + 1] != 0xDA) {
        size_t len = (size_t)j[p + 2] << 8 | j[p + 3];
        if (j[p + 1] != marker) out.insert(out.end(), j.begin() + p, j.begin() + p + 2 + len);
        p += 2 + len;
    }
    out.insert(out.end(), j.begin() + p, j.end());
    return out;
}

bytes apply_tweak(const bytes &j, tweak t)
{
    if (t == T_NO_APP) return drop_segments(drop_segments(j, 0xE0), 0xEE);
    if (t == T_ADOBE_YCC) {
        bytes out = drop_segments(j, 0xE0);
        static const uint8_t adobe[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
        out.insert(out.begin() + 2, adobe, adobe + sizeof adobe);
        return out;
    }
    return j;
}

struct ours_result {
    bytes px;
    std::string msg;
    jpeg_decode_info info;
};

ours_result ours(const bytes &j, int transform = -1)
{
    ours_result r;
    r.info.color_transform = transform;
    int w = 0, h = 0;
    const char *m = nullptr;
    uint8_t *px = jpeg_decode_ex(j.data(), j.size(), &w, &h, &m, &r.info);
    if (px) {
        r.px.assign(px, px + (size_t)w * h * 4);
        free(px);
    } else {
        r.msg = m ? m : "(null)";
    }
    // The exported entry gives the same result when no transform is forced.
    if (transform < 0) {
        int w2 = 0, h2 = 0;
        uint8_t *px2 = ko_jpeg_decode_impl(j.data(), j.size(), &w2, &h2, &m);
        EXPECT_EQ(px2 != nullptr, px != nullptr);
        if (px2 && px) {
            EXPECT_EQ(memcmp(px2, r.px.data(), r.px.size()), 0);
        }
        free(px2);
    }
    // Rows made on demand from the decoded scan (the image path's way) are
    // the same pixels, and the encoders over them write the same bytes as
    // over the whole image.
    jpeg_decode_info si;
    si.color_transform = transform;
    int sw = 0, sh = 0;
    const char *sm = nullptr;
    jpeg_scan *s = jpeg_scan_decode(j.data(), j.size(), &sw, &sh, &sm, &si);
    EXPECT_EQ(s != nullptr, !r.px.empty());
    if (!s) {
        EXPECT_EQ(std::string(sm ? sm : "(null)"), r.msg);
        EXPECT_EQ(sw, 0);
        return r;
    }
    EXPECT_EQ(si.components, r.info.components);
    EXPECT_EQ(si.complete, r.info.complete);
    bytes rows((size_t)sw * sh * 4);
    for (int y = 0; y < sh; y++) jpeg_scan_row(s, y, &rows[(size_t)y * sw * 4]);
    EXPECT_TRUE(rows == r.px);
    const jpeg_rows src = {[](void *u, int y, uint8_t *o) -> const uint8_t * {
                               jpeg_scan_row(static_cast<const jpeg_scan *>(u), y, o);
                               return o;
                           },
                           s};
    for (int ncomp : {3, 1}) {
        size_t a = 0, b = 0;
        uint8_t *ja = jpeg_encode_rows(sw, sh, src, 60, ncomp, &a);
        uint8_t *jb = ncomp == 3 ? ko_jpeg_write_mem(sw, sh, rows.data(), 60, &b)
                                 : jpeg_encode_grey(sw, sh, rows.data(), 60, &b);
        EXPECT_TRUE(ja && jb && a == b && memcmp(ja, jb, a) == 0) << "components " << ncomp;
        free(ja);
        free(jb);
    }
    jpeg_scan_free(s);
    return r;
}

// libjpeg's pixels as RGBA: grey and RGB directly, CMYK through our formula
// (Adobe-inverted when an Adobe segment is present, as in all of these).
bytes reference(const bytes &j, int comps, J_COLOR_SPACE stored = JCS_UNKNOWN)
{
    int w, h, n;
    if (comps == 1) return to_rgba(lj_decode(j, JCS_GRAYSCALE, &w, &h, &n), 1);
    if (comps == 3) return to_rgba(lj_decode(j, JCS_RGB, &w, &h, &n, JDCT_FLOAT, stored), 3);
    bytes raw = lj_decode(j, JCS_CMYK, &w, &h, &n, JDCT_FLOAT, stored);
    bytes out(raw.size());
    for (size_t i = 0; i < raw.size() / 4; i++) {
        for (int k = 0; k < 3; k++) out[i * 4 + k] = (uint8_t)((raw[i * 4 + k] * raw[i * 4 + 3] + 127) / 255);
        out[i * 4 + 3] = 255;
    }
    return out;
}

void expect_close(const bytes &a, const bytes &b, int max_diff, double mean_diff)
{
    ASSERT_EQ(a.size(), b.size());
    for (int ch = 0; ch < 3; ch++) {
        int mx = 0;
        double sum = 0;
        for (size_t i = ch; i < a.size(); i += 4) {
            int d = abs((int)a[i] - b[i]);
            mx = std::max(mx, d);
            sum += d;
        }
        EXPECT_LE(mx, max_diff) << "channel " << ch;
        EXPECT_LE(sum / (a.size() / 4), mean_diff) << "channel " << ch;
    }
}

// MCUs (mw x mh pixels) holding a pixel where a and b differ by more than
// the bound.
int differing_mcus(const bytes &a, const bytes &b, int w, int h, int mw, int mh, int bound)
{
    int n = 0;
    for (int my = 0; my < h; my += mh)
        for (int mx = 0; mx < w; mx += mw) {
            bool differs = false;
            for (int y = my; y < std::min(h, my + mh) && !differs; y++)
                for (int x = mx; x < std::min(w, mx + mw) && !differs; x++)
                    for (int c = 0; c < 3; c++) {
                        size_t i = ((size_t)y * w + x) * 4 + c;
                        if (abs((int)a[i] - b[i]) > bound) differs = true;
                    }
            n += differs;
        }
    return n;
}

const diff_case kCases[] = {
    {"ycc 444", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, 1, 1, 0, false, false, T_NONE, "", 2, 0.6},
    {"ycc 420 restart 4", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, 1, 1, 4, false, false, T_NONE, "", 2, 0.6},
    {"ycc 411", 3, JCS_RGB, JCS_UNKNOWN, 4, 1, 1, 1, 0, false, false, T_NONE, "", 2, 0.6},
    {"ycc 440", 3, JCS_RGB, JCS_UNKNOWN, 1, 2, 1, 1, 0, false, false, T_NONE, "", 2, 0.6},
    {"ycc chroma finer than luma", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, 2, 2, 0, false, false, T_NONE, "", 2, 0.6},
    {"ycc with Adobe transform 1", 3, JCS_RGB, JCS_UNKNOWN, 2, 1, 1, 1, 0, false, false, T_ADOBE_YCC, "", 2, 0.6},
    {"ycc ids 1 2 3 without markers", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, 1, 1, 0, false, false, T_NO_APP, "", 2, 0.6},
    {"rgb (Adobe transform 0)", 3, JCS_RGB, JCS_RGB, 1, 1, 1, 1, 0, false, false, T_NONE, "", 1, 0.05},
    {"rgb 2x2 restart 1", 3, JCS_RGB, JCS_RGB, 2, 2, 1, 1, 1, false, false, T_NONE, "", 1, 0.05},
    {"rgb ids R G B without markers", 3, JCS_RGB, JCS_RGB, 1, 1, 1, 1, 0, false, false, T_NO_APP, "", 1, 0.05},
    {"grey", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 1, 1, 1, 0, false, false, T_NONE, "", 1, 0.05},
    {"grey sampled 2x2", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 2, 2, 1, 1, 0, false, false, T_NONE, "", 1, 0.05},
    {"grey sampled 2x1 restart 3", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 2, 1, 1, 1, 3, false, false, T_NONE, "", 1, 0.05},
    {"grey sampled 1x4", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 4, 1, 1, 0, false, false, T_NONE, "", 1, 0.05},
    {"cmyk (Adobe transform 0)", 4, JCS_CMYK, JCS_CMYK, 1, 1, 1, 1, 0, false, false, T_NONE, "", 1, 0.05},
    {"cmyk 2x2 restart 2", 4, JCS_CMYK, JCS_CMYK, 2, 2, 1, 1, 2, false, false, T_NONE, "", 1, 0.05},
    {"ycck (Adobe transform 2)", 4, JCS_CMYK, JCS_YCCK, 1, 1, 1, 1, 0, false, false, T_NONE, "", 2, 0.6},
    {"ycck 420", 4, JCS_CMYK, JCS_YCCK, 2, 2, 1, 1, 0, false, false, T_NONE, "", 2, 0.6},
    {"progressive ycc", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, 1, 1, 0, true, false, T_NONE,
     "jpeg: progressive JPEG not supported", 0, 0},
    {"progressive grey", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 1, 1, 1, 0, true, false, T_NONE,
     "jpeg: progressive JPEG not supported", 0, 0},
    {"arithmetic ycc", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, 1, 1, 0, false, true, T_NONE,
     "jpeg: arithmetic coding not supported", 0, 0},
    {"arithmetic progressive", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, 1, 1, 0, true, true, T_NONE,
     "jpeg: arithmetic coding not supported", 0, 0},
};

bytes encode(const diff_case &c, int w, int h, unsigned seed)
{
    bytes src = test_image(w, h, c.comps, seed);
    enc_opts o;
    o.components = c.comps;
    o.in_cs = c.in_cs;
    o.jpeg_cs = c.jpeg_cs;
    o.h0 = c.h0;
    o.v0 = c.v0;
    o.h1 = c.h1;
    o.v1 = c.v1;
    o.restart_interval = c.restart;
    o.progressive = c.progressive;
    o.arithmetic = c.arithmetic;
    o.quality = 90;
    return apply_tweak(lj_encode(src.data(), w, h, o), c.tw);
}

}  // namespace

TEST(JpegDifferential, WholeStreams)
{
    for (const diff_case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Sizes that are no multiple of any MCU.
        const int w = 83, h = 61;
        bytes j = encode(c, w, h, 7);
        ASSERT_FALSE(j.empty());
        ours_result r = ours(j);
        if (*c.msg) {
            EXPECT_TRUE(r.px.empty());
            EXPECT_EQ(r.msg, c.msg);
            continue;
        }
        ASSERT_FALSE(r.px.empty()) << r.msg;
        EXPECT_EQ(r.info.components, c.comps);
        EXPECT_EQ(r.info.complete, 1);
        expect_close(r.px, reference(j, c.comps), c.max_diff, c.mean_diff);
    }
}

// A caller's colour transform (a PDF's /ColorTransform) decides between
// YCbCr and RGB, and between YCCK and CMYK, whatever the stream says.
TEST(JpegDifferential, ForcedColourTransform)
{
    struct {
        const diff_case *c;
        int transform;
        J_COLOR_SPACE stored;
        int max_diff;
        double mean_diff;
    } rows[] = {
        {&kCases[0], 0, JCS_RGB, 1, 0.05},    // YCbCr data taken as RGB
        {&kCases[7], 1, JCS_YCbCr, 2, 0.6},   // RGB data taken as YCbCr
        {&kCases[14], 1, JCS_YCCK, 2, 0.6},   // CMYK data taken as YCCK
        {&kCases[16], 0, JCS_CMYK, 1, 0.05},  // YCCK data taken as CMYK
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.c->name);
        bytes j = encode(*row.c, 40, 32, 3);
        ours_result r = ours(j, row.transform);
        ASSERT_FALSE(r.px.empty()) << r.msg;
        expect_close(r.px, reference(j, row.c->comps, row.stored), row.max_diff, row.mean_diff);
    }
}

// Scans cut at several points with EOI after the cut: the decoder says the
// scan is incomplete, and its pixels differ from libjpeg's only in the MCU
// where the data ran out (libjpeg decodes it from zero bits) and, with
// restart intervals, in the first MCU of each later interval (the same);
// everything after the cut is mid-grey in both. Without EOI the cut fails.
TEST(JpegDifferential, CutScans)
{
    const int picks[] = {0, 1, 8, 10, 11, 12, 14};  // kCases rows: no restart and restart kinds
    for (int pi : picks) {
        const diff_case &c = kCases[pi];
        const int w = 83, h = 61;
        bytes j = encode(c, w, h, 5);
        size_t sos = 0;
        for (size_t i = 2; i + 1 < j.size(); i++)
            if (j[i] == 0xFF && j[i + 1] == 0xDA) {
                sos = i;
                break;
            }
        ASSERT_NE(sos, 0u);
        const int hmax = c.comps == 1 ? 1 : std::max(c.h0, c.h1), vmax = c.comps == 1 ? 1 : std::max(c.v0, c.v1);
        const int mcus = ((w + 8 * hmax - 1) / (8 * hmax)) * ((h + 8 * vmax - 1) / (8 * vmax));
        for (int pct : {3, 25, 50, 90}) {
            SCOPED_TRACE(testing::Message() << c.name << ", cut at " << pct << "%");
            size_t at = sos + 20 + (j.size() - sos - 22) * pct / 100;
            bytes cut(j.begin(), j.begin() + at);
            while (cut.back() == 0xFF) cut.pop_back();
            ours_result bare = ours(cut);
            EXPECT_EQ(bare.msg, "jpeg: decode error in scan data");
            cut.insert(cut.end(), {0xFF, 0xD9});
            ours_result r = ours(cut);
            if (r.px.empty()) {
                EXPECT_EQ(r.msg, "jpeg: decode error in scan data");
                continue;
            }
            EXPECT_EQ(r.info.complete, 0);
            bytes ref = reference(cut, c.comps);
            ASSERT_EQ(ref.size(), r.px.size());
            int allowed = 1;
            if (c.restart > 0) allowed += (mcus + c.restart - 1) / c.restart;
            EXPECT_LE(differing_mcus(r.px, ref, w, h, 8 * hmax, 8 * vmax, c.max_diff), allowed);
            // The last MCU is past the cut: mid-grey samples (in CMYK
            // 128 of each ink, 64 once inverted and multiplied by K).
            const uint8_t *last = &r.px[r.px.size() - 4];
            const int grey = c.comps == 4 ? 64 : 128;
            EXPECT_EQ(last[0], grey);
            EXPECT_EQ(last[1], grey);
            EXPECT_EQ(last[2], grey);
        }
    }
}

// A complete scan followed by another scan header is refused: libjpeg reads
// the later scan too, and its data would change the samples.
TEST(JpegDifferential, SeveralScans)
{
    bytes src = test_image(40, 24, 3, 2);
    bytes one = lj_encode(src.data(), 40, 24, enc_opts());
    ASSERT_FALSE(one.empty());
    // The same scan twice: its header and data again before EOI.
    size_t sos = 0;
    for (size_t i = 2; i + 1 < one.size(); i++)
        if (one[i] == 0xFF && one[i + 1] == 0xDA) {
            sos = i;
            break;
        }
    ASSERT_NE(sos, 0u);
    bytes twice(one.begin(), one.end() - 2);
    twice.insert(twice.end(), one.begin() + (long)sos, one.end());
    EXPECT_EQ(ours(twice).msg, "jpeg: more than one scan not supported");
    EXPECT_TRUE(ours(one).msg.empty());
}

// AC symbols of size 0 other than EOB (0x00) and ZRL (0xF0) are undefined;
// libjpeg ends the block at them, and so must we, or every later code is
// read out of step. A table whose symbol 0x02 is replaced by 0x30 makes the
// data use one.
TEST(JpegDifferential, UndefinedAcSymbolEndsTheBlock)
{
    bytes src = test_image(48, 32, 1, 6);
    enc_opts o;
    o.components = 1;
    o.in_cs = JCS_GRAYSCALE;
    bytes j = lj_encode(src.data(), 48, 32, o);
    ASSERT_FALSE(j.empty());
    // The AC table's symbols follow its class/id byte 0x10 and 16 counts.
    size_t p = 2, patched = 0;
    while (p + 4 <= j.size() && j[p] == 0xFF && j[p + 1] != 0xDA) {
        size_t len = (size_t)j[p + 2] << 8 | j[p + 3];
        if (j[p + 1] == 0xC4 && j[p + 4] == 0x10) {
            size_t total = 0;
            for (int i = 0; i < 16; i++) total += j[p + 5 + i];
            for (size_t k = 0; k < total; k++)
                if (j[p + 21 + k] == 0x02) {
                    j[p + 21 + k] = 0x30;
                    patched++;
                }
        }
        p += 2 + len;
    }
    ASSERT_EQ(patched, 1u);
    ours_result r = ours(j);
    ASSERT_FALSE(r.px.empty()) << r.msg;
    expect_close(r.px, reference(j, 1), 1, 0.05);
}
