// The decoder (whole-byte bit buffer, table-driven Huffman decoding, fast
// IDCT) against the bit-at-a-time transcription: same pixels, same
// dimensions, same message, on valid, cut and damaged streams.

#include "jpeg_bitserial_reference.h"
#include "jpeg_oracle.h"

#include "ko_codecs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

using namespace jpegtest;

namespace {

void expect_same(const bytes &b, const std::string &what)
{
    ref_result ref = bitserial_decode(b.data(), b.size());
    int w = -1, h = -1;
    const char *m = nullptr;
    uint8_t *px = ko_jpeg_decode_impl(b.data(), b.size(), &w, &h, &m);
    ASSERT_EQ(px != nullptr, ref.ok) << what << ": " << (px ? ref.message : std::string(m));
    if (px) {
        ASSERT_EQ(w, ref.w) << what;
        ASSERT_EQ(h, ref.h) << what;
        EXPECT_EQ(memcmp(px, ref.rgba.data(), ref.rgba.size()), 0) << what;
        free(px);
    } else {
        EXPECT_EQ(std::string(m), ref.message) << what;
    }
}

struct stream_kind {
    int comps;
    J_COLOR_SPACE in_cs, jpeg_cs;
    int h0, v0, restart, quality;
    int h1 = 1, v1 = 1;
};

// The last kinds sample the first component more coarsely than the others,
// so its plane is narrower and shorter than the image.
const stream_kind kinds[] = {
    {3, JCS_RGB, JCS_UNKNOWN, 1, 1, 0, 90},       {3, JCS_RGB, JCS_UNKNOWN, 2, 2, 2, 75},
    {1, JCS_GRAYSCALE, JCS_UNKNOWN, 1, 1, 1, 95}, {3, JCS_RGB, JCS_UNKNOWN, 2, 1, 3, 100},
    {4, JCS_CMYK, JCS_YCCK, 1, 1, 0, 80},         {3, JCS_RGB, JCS_UNKNOWN, 1, 1, 0, 85, 2, 2},
    {4, JCS_CMYK, JCS_UNKNOWN, 1, 2, 0, 85, 2, 1},
};

bytes make_stream(const stream_kind &k, int w, int h, unsigned seed)
{
    bytes src = test_image(w, h, k.comps, seed, 64);
    enc_opts o;
    o.components = k.comps;
    o.in_cs = k.in_cs;
    o.jpeg_cs = k.jpeg_cs;
    o.h0 = k.h0;
    o.v0 = k.v0;
    o.h1 = k.h1;
    o.v1 = k.v1;
    o.restart_interval = k.restart;
    o.quality = k.quality;
    return lj_encode(src.data(), w, h, o);
}

}  // namespace

TEST(JpegBitserial, ValidAndCutStreams)
{
    for (const stream_kind &k : kinds) {
        bytes s = make_stream(k, 45, 37, (unsigned)k.quality);
        ASSERT_FALSE(s.empty());
        expect_same(s, "whole");
        // Every cut inside the scan data, with and without an EOI after it.
        size_t scan = 0;
        for (size_t i = 2; i + 1 < s.size(); i++)
            if (s[i] == 0xFF && s[i + 1] == 0xDA) scan = i;
        for (size_t n = scan; n < s.size(); n += 7) {
            bytes cut(s.begin(), s.begin() + n);
            expect_same(cut, "cut " + std::to_string(n));
            cut.insert(cut.end(), {0xFF, 0xD9});
            expect_same(cut, "cut+EOI " + std::to_string(n));
        }
    }
}

TEST(JpegBitserial, DamagedStreams)
{
    uint32_t r = 1234;
    auto next = [&] { return r = r * 1664525u + 1013904223u; };
    for (const stream_kind &k : kinds) {
        bytes s = make_stream(k, 40, 24, 3);
        size_t scan = 0;
        for (size_t i = 2; i + 1 < s.size(); i++)
            if (s[i] == 0xFF && s[i + 1] == 0xDA) scan = i;
        for (int iter = 0; iter < 300; iter++) {
            bytes b = s;
            int kind = iter % 5;
            size_t at = scan + next() % (b.size() - scan);
            if (kind == 4) {
                // A byte of the headers (sampling factors, tables, sizes).
                at = 2 + next() % (scan - 2);
                kind = 0;
                b[at] = (uint8_t)next();
            }
            if (kind == 0) {
                b[at] ^= (uint8_t)(1u << (next() % 8));  // one flipped bit
            } else if (kind == 1) {
                b[at] = 0xFF;  // a stray 0xFF (marker, stuffing or fill)
            } else if (kind == 2) {
                b.insert(b.begin() + (long)at, {0xFF, (uint8_t)(0xD0 + next() % 10)});  // stray marker
            } else {
                b.erase(b.begin() + (long)at, b.begin() + (long)std::min(b.size(), at + 1 + next() % 5));
            }
            expect_same(b, "damage " + std::to_string(iter));
        }
    }
}

// The encoder's bytes equal the bit-at-a-time transcription for images of
// several sizes (partial blocks included), kinds and all four quality steps.
TEST(JpegBitserial, EncoderBytes)
{
    const int sizes[][2] = {{1, 1}, {9, 9}, {31, 17}, {64, 48}, {123, 45}};
    for (auto &sz : sizes)
        for (int noise : {0, 40, 255})
            for (int quality : {50, 60, 75, 90}) {
                bytes rgba = to_rgba(test_image(sz[0], sz[1], 3, (unsigned)(sz[0] + noise), noise), 3);
                size_t n = 0;
                uint8_t *j = ko_jpeg_write_mem(sz[0], sz[1], rgba.data(), quality, &n);
                ASSERT_NE(j, nullptr);
                bytes ours(j, j + n);
                free(j);
                EXPECT_EQ(ours, bitserial_encode(sz[0], sz[1], rgba.data(), ours.data()))
                    << sz[0] << "x" << sz[1] << " noise " << noise << " q" << quality;
            }
}
