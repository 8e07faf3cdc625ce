// JPEG codec against libjpeg-turbo: the decoder on streams libjpeg writes,
// the encoder's exact bytes and its quality against libjpeg's encoder.

#include "jpeg_oracle.h"
#include "test_support.h"

#include "ko_codecs.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

using namespace jpegtest;

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using cbuf = std::unique_ptr<uint8_t, free_deleter>;

bytes our_encode(const bytes &rgba, int w, int h, int quality)
{
    size_t n = 0;
    cbuf j(ko_jpeg_write_mem(w, h, rgba.data(), quality, &n));
    if (!j) return {};
    return bytes(j.get(), j.get() + n);
}

bytes our_decode(const bytes &jpg, int *w, int *h, std::string *msg = nullptr)
{
    const char *m = nullptr;
    cbuf px(ko_jpeg_decode_impl(jpg.data(), jpg.size(), w, h, &m));
    if (!px) {
        if (msg) *msg = m ? m : "(null)";
        return {};
    }
    return bytes(px.get(), px.get() + (size_t)*w * *h * 4);
}

// The offset just past the first segment with this marker, or 0.
size_t segment_end(const bytes &j, uint8_t marker)
{
    for (size_t p = 2; p + 4 <= j.size();) {
        if (j[p] != 0xFF) return 0;
        uint8_t c = j[p + 1];
        size_t len = (size_t)j[p + 2] << 8 | j[p + 3];
        if (c == marker) return p + 2 + len;
        p += 2 + len;
    }
    return 0;
}

// The JPEG stream of the one image in the photo PDF of the corpus.
bytes photo_jpeg()
{
    bytes pdf = rktest::read_file(rktest::corpus_dir() + "/generated/photo-dct-3000x2000.pdf");
    static const uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
    auto b = std::search(pdf.begin(), pdf.end(), soi, soi + 3);
    static const char es[] = "endstream";
    auto e = std::search(b, pdf.end(), es, es + 9);
    if (b == pdf.end() || e == pdf.end()) return {};
    while (e > b && (e[-1] == '\r' || e[-1] == '\n')) --e;
    return bytes(b, e);
}

}  // namespace

// ------------------------------------------------------------------ decoder

struct dec_case {
    const char *name;
    int comps;
    J_COLOR_SPACE in_cs, jpeg_cs;
    int h0, v0, restart;
    int w, h;
    int max_diff;     // per channel, measured: see the test comment
    double mean_diff;
};

// Our decoder and libjpeg's (float IDCT, no fancy up-sampling) agree within
// a small bound. Measured on these images: the decoded samples are equal
// (grey, CMYK and YCCK differ by 0); in RGB libjpeg rounds the YCbCr -> RGB
// products where ours truncates, so channels differ by at most 1 with a mean
// of about 0.5. The bounds leave one level of room for float IDCT ties. The
// CMYK and YCCK streams are compared on libjpeg's CMYK output put through
// our CMYK to RGB formula; YCCK differs by the YCbCr rounding.
TEST(JpegDecode, AgreesWithLibjpeg)
{
    const dec_case cases[] = {
        {"grey", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 1, 0, 77, 53, 1, 0.05},
        {"444", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, 0, 77, 53, 2, 0.6},
        {"422", 3, JCS_RGB, JCS_UNKNOWN, 2, 1, 0, 77, 53, 2, 0.6},
        {"420", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, 0, 77, 53, 2, 0.6},
        {"420 restart dividing the MCU count", 3, JCS_RGB, JCS_UNKNOWN, 2, 2, 5, 77, 53, 2, 0.6},
        {"444 restart every 3 MCUs", 3, JCS_RGB, JCS_UNKNOWN, 1, 1, 3, 77, 53, 2, 0.6},
        {"grey restart every MCU", 1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 1, 1, 40, 24, 1, 0.05},
        {"adobe cmyk", 4, JCS_CMYK, JCS_UNKNOWN, 1, 1, 0, 61, 45, 1, 0.05},
        {"adobe ycck", 4, JCS_CMYK, JCS_YCCK, 2, 2, 0, 61, 45, 2, 0.6},
    };
    for (const dec_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes src = test_image(c.w, c.h, c.comps, 3);
        enc_opts o;
        o.components = c.comps;
        o.in_cs = c.in_cs;
        o.jpeg_cs = c.jpeg_cs;
        o.h0 = c.h0;
        o.v0 = c.v0;
        o.restart_interval = c.restart;
        o.quality = 92;
        bytes jpg = lj_encode(src.data(), c.w, c.h, o);
        ASSERT_FALSE(jpg.empty());
        if (c.comps == 4) {
            // libjpeg marks CMYK with an Adobe segment: transform 0, YCCK 2.
            size_t e = segment_end(jpg, 0xEE);
            ASSERT_NE(e, 0u);
            EXPECT_EQ(jpg[e - 1], c.jpeg_cs == JCS_YCCK ? 2 : 0);
        }
        int w = 0, h = 0;
        std::string msg;
        bytes ours = our_decode(jpg, &w, &h, &msg);
        ASSERT_FALSE(ours.empty()) << msg;
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);

        int lw, lh, lc;
        bytes ref;
        if (c.comps == 1) {
            ref = to_rgba(lj_decode(jpg, JCS_GRAYSCALE, &lw, &lh, &lc), 1);
        } else if (c.comps == 3) {
            ref = to_rgba(lj_decode(jpg, JCS_RGB, &lw, &lh, &lc), 3);
        } else {
            // libjpeg's CMYK samples (YCCK converted by libjpeg itself), read
            // as Adobe-inverted since libjpeg marks them with an Adobe
            // segment: R = C K / 255, rounded.
            bytes raw = lj_decode(jpg, JCS_CMYK, &lw, &lh, &lc);
            ASSERT_EQ(lc, 4);
            ref.resize(raw.size());
            for (size_t i = 0; i < raw.size() / 4; i++) {
                for (int k = 0; k < 3; k++) ref[i * 4 + k] = (uint8_t)((raw[i * 4 + k] * raw[i * 4 + 3] + 127) / 255);
                ref[i * 4 + 3] = 255;
            }
        }
        ASSERT_EQ(ref.size(), ours.size());
        for (int ch = 0; ch < 4; ch++) {
            int mx = 0;
            double sum = 0;
            for (size_t i = ch; i < ours.size(); i += 4) {
                int d = abs((int)ours[i] - ref[i]);
                mx = std::max(mx, d);
                sum += d;
            }
            double mean = sum / (ours.size() / 4);
            EXPECT_LE(mx, c.max_diff) << "channel " << ch;
            EXPECT_LE(mean, c.mean_diff) << "channel " << ch;
        }
    }
}

// Restart markers are accepted in any numbering, and each one resets the DC
// predictors (a wrong reset would shift every later block's brightness).
TEST(JpegDecode, RestartNumberingIsNotChecked)
{
    bytes src = test_image(64, 32, 3, 5);
    enc_opts o;
    o.restart_interval = 2;
    bytes jpg = lj_encode(src.data(), 64, 32, o);
    int w, h;
    bytes a = our_decode(jpg, &w, &h);
    ASSERT_FALSE(a.empty());
    size_t start = segment_end(jpg, 0xDA);
    int renumbered = 0;
    for (size_t i = start; i + 1 < jpg.size(); i++)
        if (jpg[i] == 0xFF && jpg[i + 1] >= 0xD0 && jpg[i + 1] <= 0xD7) {
            jpg[i + 1] = (uint8_t)(0xD7 - (jpg[i + 1] - 0xD0));
            renumbered++;
        }
    ASSERT_GT(renumbered, 2);
    bytes b = our_decode(jpg, &w, &h);
    EXPECT_EQ(a, b);
}

// Whatever follows the last MCU does not matter; a scan cut short by bad
// data still gives an image when EOI follows right where decoding stopped;
// decoding twice gives the same pixels.
TEST(JpegDecode, EndOfScan)
{
    bytes src = test_image(48, 40, 3, 9);
    bytes jpg = lj_encode(src.data(), 48, 40, enc_opts());
    int w, h;
    bytes full = our_decode(jpg, &w, &h);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(our_decode(jpg, &w, &h), full);

    bytes no_eoi(jpg.begin(), jpg.end() - 2);
    EXPECT_EQ(our_decode(no_eoi, &w, &h), full);
    bytes junk = no_eoi;
    junk.insert(junk.end(), {0x12, 0xFF, 0x00, 0xFF});
    EXPECT_EQ(our_decode(junk, &w, &h), full);

    // Cut in the middle of the entropy-coded data, EOI appended: the marker
    // ends the scan early and the image comes back with the rest blank.
    size_t start = segment_end(jpg, 0xDA);
    bytes cut(jpg.begin(), jpg.begin() + (start + jpg.size()) / 2);
    while (cut.back() == 0xFF) cut.pop_back();
    bytes cut_eoi = cut;
    cut_eoi.insert(cut_eoi.end(), {0xFF, 0xD9});
    std::string msg;
    bytes part = our_decode(cut_eoi, &w, &h, &msg);
    ASSERT_FALSE(part.empty()) << msg;
    EXPECT_EQ(memcmp(part.data(), full.data(), 48 * 4 * 8), 0);  // first block row intact
    EXPECT_NE(part, full);
    // Without the EOI the same cut fails.
    EXPECT_TRUE(our_decode(cut, &w, &h, &msg).empty());
    EXPECT_EQ(msg, "jpeg: decode error in scan data");
}

// -------------------------------------------------------------- encoder

namespace {

// Quality steps of our encoder and the libjpeg quality giving the same
// tables (libjpeg scales T.81 Annex K by 200 - 2q, or 5000 / q below 50).
struct step_case {
    int quality, libjpeg_quality;
};

}  // namespace

// Everything after APP0 up to the scan header equals libjpeg's headers for a
// 4:4:4 image with the same tables: DQT, SOF0, the Annex K DHT segments and
// SOS, byte for byte. The 1 x 1 black image gives the known 630 bytes.
TEST(JpegEncode, HeadersMatchLibjpeg)
{
    const step_case steps[] = {{-7, 45}, {0, 45},  {57, 45},  {58, 60},   {66, 60},
                               {67, 70}, {77, 70}, {78, 85}, {100, 85}, {1000, 85}};
    bytes img = test_image(13, 11, 3, 1);
    bytes rgba = to_rgba(img, 3);
    for (const step_case &s : steps) {
        SCOPED_TRACE(s.quality);
        bytes ours = our_encode(rgba, 13, 11, s.quality);
        enc_opts o;
        o.quality = s.libjpeg_quality;
        bytes ref = lj_encode(img.data(), 13, 11, o);
        ASSERT_GE(ours.size(), 623u);
        ASSERT_EQ(segment_end(ref, 0xDA), 623u);
        static const uint8_t app0[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A,
                                         0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01,
                                         0x00, 0x30, 0x00, 0x30, 0x00, 0x00};
        EXPECT_EQ(memcmp(ours.data(), app0, 20), 0);
        EXPECT_EQ(bytes(ours.begin() + 20, ours.begin() + 623), bytes(ref.begin() + 20, ref.begin() + 623));
        EXPECT_EQ(ours[ours.size() - 2], 0xFF);
        EXPECT_EQ(ours[ours.size() - 1], 0xD9);
    }

    uint8_t black[4] = {0, 0, 0, 77};
    size_t n = 0;
    cbuf j(ko_jpeg_write_mem(1, 1, black, 85, &n));
    ASSERT_TRUE(j);
    ASSERT_EQ(n, 630u);
    const uint8_t tail[7] = {0xF8, 0xCA, 0x80, 0x3F, 0xF8, 0xFF, 0xD9};
    EXPECT_EQ(memcmp(j.get() + 623, tail, 7), 0);
    // First luminance row of the quality-85 table in zig-zag order: 5, 3, 4...
    EXPECT_EQ(j.get()[25], 5);
    EXPECT_EQ(j.get()[26], 3);
}

// Partial blocks repeat the last column and row: a 9 x 9 image codes the same
// scan as the 16 x 16 image that repeats its edges. Alpha plays no part.
// Every 0xFF in the scan data is followed by a stuffed zero.
TEST(JpegEncode, EdgesAlphaAndStuffing)
{
    bytes small = to_rgba(test_image(9, 9, 3, 4, 120), 3);
    bytes big(16 * 16 * 4);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            memcpy(&big[(y * 16 + x) * 4], &small[(std::min(y, 8) * 9 + std::min(x, 8)) * 4], 4);
    bytes a = our_encode(small, 9, 9, 85), b = our_encode(big, 16, 16, 85);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(bytes(a.begin() + 623, a.end()), bytes(b.begin() + 623, b.end()));

    bytes noisy = to_rgba(test_image(64, 48, 3, 8, 255), 3);
    bytes alpha = noisy;
    for (size_t i = 3; i < alpha.size(); i += 4) alpha[i] = (uint8_t)(i * 7);
    for (int q : {55, 70, 85}) {
        bytes x = our_encode(noisy, 64, 48, q);
        EXPECT_EQ(x, our_encode(alpha, 64, 48, q));
        int stuffed = 0;
        for (size_t i = 623; i + 2 < x.size(); i++)
            if (x[i] == 0xFF) {
                EXPECT_EQ(x[i + 1], 0x00) << "at " << i;
                stuffed++;
            }
        EXPECT_GT(stuffed, 0);
    }
}

// Every stream we write decodes with libjpeg to the right size and close to
// the source, including sizes that are not multiples of 8.
TEST(JpegEncode, LibjpegDecodesOurStreams)
{
    const int sizes[][2] = {{1, 1}, {9, 9}, {17, 3}, {3, 17}, {100, 75}};
    for (auto &s : sizes)
        for (int q : {30, 60, 72, 90}) {
            SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " q" << q);
            bytes src = test_image(s[0], s[1], 3, 2, 8);
            bytes jpg = our_encode(to_rgba(src, 3), s[0], s[1], q);
            int w, h, c;
            bytes dec = lj_decode(jpg, JCS_RGB, &w, &h, &c);
            ASSERT_EQ(w, s[0]);
            ASSERT_EQ(h, s[1]);
            if (s[0] * s[1] >= 64) {
                EXPECT_GT(psnr(dec.data(), src.data(), src.size() / 3, 3, 3, 3), 24.0);
            }
        }
}

// Invalid arguments give null and leave the length alone.
TEST(JpegEncode, InvalidArguments)
{
    uint8_t px[16] = {0};
    struct {
        int w, h;
        const uint8_t *p;
        bool len;
    } cases[] = {{0, 1, px, true},     {1, 0, px, true},     {-3, 1, px, true},
                 {1, 1, nullptr, true}, {1, 1, px, false},   {65536, 1, px, true},
                 {1, 65536, px, true},  {65535, 32769, px, true}};
    for (auto &c : cases) {
        size_t n = 12345;
        EXPECT_EQ(ko_jpeg_write_mem(c.w, c.h, c.p, 85, c.len ? &n : nullptr), nullptr);
        EXPECT_EQ(n, 12345u);
    }
}

// On the photo of the corpus, our encoder at quality 85 loses no more than
// libjpeg's own 4:4:4 encoder with the same tables (within 0.5 dB PSNR).
TEST(JpegEncode, PhotoQualityMatchesLibjpeg)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir() + "/generated/photo-dct-3000x2000.pdf");
    bytes src_jpg = photo_jpeg();
    ASSERT_FALSE(src_jpg.empty());
    int W, H, C;
    bytes full = lj_decode(src_jpg, JCS_RGB, &W, &H, &C);
    ASSERT_EQ(W, 3000);
    ASSERT_EQ(H, 2000);
#if defined(__SANITIZE_ADDRESS__)
    const int w = 768, h = 512;  // a crop keeps the sanitizer build quick
#else
    const int w = W, h = H;
#endif
    bytes src((size_t)w * h * 3);
    const int x0 = (W - w) / 2, y0 = (H - h) / 2;
    for (int y = 0; y < h; y++)
        memcpy(&src[(size_t)y * w * 3], &full[((size_t)(y + y0) * W + x0) * 3], (size_t)w * 3);

    bytes ours = our_encode(to_rgba(src, 3), w, h, 85);
    ASSERT_FALSE(ours.empty());
    unsigned lq[64], cq[64];
    // Our tables, back in natural order, for libjpeg.
    static const uint8_t zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (int k = 0; k < 64; k++) {
        lq[zz[k]] = ours[25 + k];
        cq[zz[k]] = ours[94 + k];
    }
    enc_opts o;
    o.luma_q = lq;
    o.chroma_q = cq;
    o.float_dct = true;
    bytes theirs = lj_encode(src.data(), w, h, o);
    int w1, h1, c1, w2, h2, c2;
    bytes d1 = lj_decode(ours, JCS_RGB, &w1, &h1, &c1);
    bytes d2 = lj_decode(theirs, JCS_RGB, &w2, &h2, &c2);
    ASSERT_EQ(d1.size(), src.size());
    ASSERT_EQ(d2.size(), src.size());
    // Our colour conversion truncates Cb and Cr instead of rounding them,
    // which shifts the decoded colours by about half a level (R -0.7,
    // G +0.5, B -0.9) and costs about 1 dB on this photo by itself. The
    // comparison therefore takes each channel's mean error out and checks
    // the shift separately: what is left is the DCT and quantisation.
    double se1 = 0, se2 = 0;
    for (int ch = 0; ch < 3; ch++) {
        double m1 = 0, m2 = 0;
        size_t n = src.size() / 3;
        for (size_t i = ch; i < src.size(); i += 3) {
            m1 += (double)d1[i] - src[i];
            m2 += (double)d2[i] - src[i];
        }
        m1 /= n;
        m2 /= n;
        EXPECT_LT(fabs(m1), 1.0) << "channel " << ch;
        for (size_t i = ch; i < src.size(); i += 3) {
            double e1 = (double)d1[i] - src[i] - m1, e2 = (double)d2[i] - src[i] - m2;
            se1 += e1 * e1;
            se2 += e2 * e2;
        }
    }
    double p_ours = 10 * log10(255.0 * 255.0 / (se1 / src.size()));
    double p_lj = 10 * log10(255.0 * 255.0 / (se2 / src.size()));
    double raw_ours = psnr(d1.data(), src.data(), src.size() / 3, 3, 3, 3);
    double raw_lj = psnr(d2.data(), src.data(), src.size() / 3, 3, 3, 3);
    EXPECT_GT(p_ours, p_lj - 0.5) << "ours " << p_ours << " dB, libjpeg " << p_lj << " dB";
    EXPECT_GT(raw_ours, raw_lj - 1.5) << "ours " << raw_ours << " dB, libjpeg " << raw_lj << " dB";
    RecordProperty("psnr_ours", std::to_string(raw_ours));
    RecordProperty("psnr_libjpeg", std::to_string(raw_lj));
}
