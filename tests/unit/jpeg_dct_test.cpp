// The fast DCT routines (and the codec running on each of them) give exactly
// the results of the reference routines, which spell out the arithmetic one
// scalar sum at a time.

#include "jpeg_oracle.h"

#include "codecs/jpeg_color.h"
#include "codecs/jpeg_dct.h"
#include "codecs/jpeg_internal.h"
#include "codecs/jpeg_tables.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

using namespace jpegtest;

namespace {

struct rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33);
    }
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};

// The non-zero mask, with a few extra bits on zeros (allowed).
uint64_t nz_of(const int32_t c[64], uint64_t extra)
{
    uint64_t nz = 0;
    for (int i = 0; i < 64; i++)
        if (c[i]) nz |= 1ull << i;
    return nz | extra;
}

}  // namespace

// Dequantised coefficient blocks of every kind the decoder meets: flat,
// sparse, dense, extreme (saturating both ways) and signed zeros nowhere
// mattering.
TEST(JpegDct, InverseRoutinesMatchReference)
{
    rng r{42};
    for (int isa = JPEG_ISA_SCALAR; isa <= jpeg_isa_best(); isa++) {
        SCOPED_TRACE(isa);
        jpeg_idct_fn fn = jpeg_idct_select(isa);
        for (int n = 0; n < 20000; n++) {
            int32_t c[64] = {0};
            int kind = n % 6;
            int count = kind == 0 ? 0 : kind == 1 ? 1 : kind == 2 ? r.range(1, 6) : kind == 3 ? 64 : r.range(1, 20);
            int mag = kind == 4 ? 2047 * 255 : kind == 5 ? 4 : 600;
            for (int i = 0; i < count; i++) {
                int pos = kind == 1 ? 0 : jpeg_zigzag[r.range(0, kind == 2 ? 14 : 63)];
                c[pos] = r.range(-mag, mag);
            }
            uint8_t a[8 * 11], b[8 * 11];
            memset(a, 1, sizeof a);
            memset(b, 1, sizeof b);
            jpeg_idct_ref(c, a, 11);
            fn(c, nz_of(c, n % 7 == 0 ? (uint64_t)r.next() << 32 | r.next() : 0), b, 11);
            ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "block " << n;
        }
    }
}

TEST(JpegDct, ForwardRoutinesMatchReference)
{
    rng r{7};
    double q[128];
    for (int isa = JPEG_ISA_SCALAR; isa <= jpeg_isa_best(); isa++) {
        SCOPED_TRACE(isa);
        jpeg_fdct_fn fn = jpeg_fdct_select(isa);
        for (int n = 0; n < 20000; n++) {
            for (int i = 0; i < 64; i++) {
                q[i] = r.range(1, n % 3 == 0 ? 3 : 134);
                q[64 + i] = 1.0 / q[i];
            }
            uint8_t px[8 * 9];
            int kind = n % 5, base = r.range(0, 255);
            for (int i = 0; i < 8 * 9; i++)
                px[i] = kind == 0 ? (uint8_t)base                                    // flat
                        : kind == 1 ? (uint8_t)r.range(0, 255)                       // noise
                        : kind == 2 ? (uint8_t)((i % 9) * 28 + (i / 9) * 3)          // ramp
                        : kind == 3 ? (uint8_t)((i / 9 + i % 9) % 2 ? 255 : 0)       // checker
                                    : (uint8_t)std::min(255, std::max(0, base + r.range(-3, 3)));
            int32_t a[64], b[64];
            uint64_t ma = jpeg_fdct_ref(px, 9, q, a), mb = fn(px, 9, q, b);
            ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "block " << n;
            ASSERT_EQ(ma, mb) << "block " << n;
            for (int i = 0; i < 64; i++) ASSERT_EQ((ma >> i & 1) != 0, a[i] != 0);
        }
        // Flat blocks of every level under every quantiser: their DC values
        // divide into exact halves often, where the fast quantiser divides.
        for (int level = 0; level < 256; level++)
            for (int qv = 1; qv <= 64; qv++) {
                for (int i = 0; i < 64; i++) {
                    q[i] = qv;
                    q[64 + i] = 1.0 / q[i];
                }
                uint8_t px[64];
                memset(px, level, sizeof px);
                int32_t a[64], b[64];
                jpeg_fdct_ref(px, 8, q, a);
                fn(px, 8, q, b);
                ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "level " << level << " q " << qv;
            }
    }
}

// Colour conversion in both directions, over every combination of the three
// input bytes for the routine in use (every eighth run of them for the
// others), in runs of odd lengths so that the vector tails are covered.
TEST(JpegDct, ColourRoutinesMatchReference)
{
    const size_t run = 4093;
    std::vector<uint8_t> px(run * 4), a(run * 3), b(run * 3), ra(run * 4), rb(run * 4);
    for (int isa = JPEG_ISA_SCALAR; isa <= jpeg_isa_best(); isa++) {
        SCOPED_TRACE(isa);
        jpeg_to_ycc_fn to_ycc = jpeg_to_ycc_select(isa);
        jpeg_to_rgba_fn to_rgba = jpeg_to_rgba_select(isa);
        const uint32_t step = isa == jpeg_isa_best() ? run : 8 * run;
        for (uint32_t start = 0; start < (1u << 24); start += step) {
            size_t n = std::min<size_t>(run, (1u << 24) - start);
            for (size_t i = 0; i < n; i++) {
                uint32_t v = start + (uint32_t)i;
                px[i * 4] = (uint8_t)v;
                px[i * 4 + 1] = (uint8_t)(v >> 8);
                px[i * 4 + 2] = (uint8_t)(v >> 16);
                px[i * 4 + 3] = (uint8_t)(v >> 3);
            }
            jpeg_rgba_to_ycc_ref(px.data(), n, &a[0], &a[run], &a[2 * run]);
            to_ycc(px.data(), n, &b[0], &b[run], &b[2 * run]);
            for (int k = 0; k < 3; k++)
                ASSERT_EQ(memcmp(&a[k * run], &b[k * run], n), 0) << "from " << start;
            // The same bytes read as Y, Cb and Cr planes.
            for (size_t i = 0; i < n; i++)
                for (int k = 0; k < 3; k++) a[k * run + i] = px[i * 4 + k];
            jpeg_ycc_to_rgba_ref(&a[0], &a[run], &a[2 * run], n, ra.data());
            to_rgba(&a[0], &a[run], &a[2 * run], n, rb.data());
            ASSERT_EQ(memcmp(ra.data(), rb.data(), n * 4), 0) << "from " << start;
        }
    }
}

// Grey pixels keep their level in Y and give neutral chroma, for every level.
TEST(JpegDct, GreyConvertsToNeutralChroma)
{
    uint8_t px[256 * 4], y[256], cb[256], cr[256];
    for (int g = 0; g < 256; g++) memset(px + 4 * g, g, 4);
    jpeg_rgba_to_ycc_ref(px, 256, y, cb, cr);
    for (int g = 0; g < 256; g++) {
        EXPECT_EQ(y[g], g);
        EXPECT_EQ(cb[g], 128);
        EXPECT_EQ(cr[g], 128);
    }
}

// Blocks of one value are transformed once per value and table and their
// coefficients reused: the bytes are those of the reference routine, which
// transforms every block, for tiles of grey (neutral chroma) and colour
// values met several times, among blocks of noise.
TEST(JpegDct, FlatBlocksEncodeAsEveryBlockTransformed)
{
    const int w = 88, h = 40;
    const uint8_t colours[][3] = {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}, {37, 37, 37},
                                  {255, 0, 0},     {12, 200, 90}, {255, 255, 255}};
    bytes rgba((size_t)w * h * 4);
    unsigned seed = 5;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &rgba[((size_t)y * w + x) * 4];
            const int tile = (y / 8) * (w / 8) + x / 8;
            for (int k = 0; k < 3; k++) {
                seed = seed * 1103515245u + 12345u;
                p[k] = tile % 5 == 4 ? (uint8_t)(seed >> 16) : colours[tile % 7][k];
            }
            p[3] = 255;
        }
    for (int quality : {50, 85}) {
        size_t nref = 0;
        uint8_t *eref = jpeg_encode_with(w, h, rgba.data(), quality, &nref, -2);
        ASSERT_NE(eref, nullptr);
        for (int isa = JPEG_ISA_SCALAR; isa <= jpeg_isa_best(); isa++) {
            size_t n = 0;
            uint8_t *e = jpeg_encode_with(w, h, rgba.data(), quality, &n, isa);
            EXPECT_TRUE(e && n == nref && memcmp(e, eref, n) == 0) << "isa " << isa << ", quality " << quality;
            free(e);
        }
        free(eref);
    }
}

// Whole streams: the decoder and encoder give the same pixels and bytes with
// the reference routines (isa -2) and with each fast one, over images of
// several kinds, sizes and qualities.
TEST(JpegDct, CodecIdenticalOnEveryRoutine)
{
    struct img_case {
        int w, h, comps, h0, v0, noise, quality;
    } cases[] = {{67, 45, 3, 1, 1, 16, 90}, {64, 40, 3, 2, 2, 200, 75}, {33, 70, 1, 1, 1, 60, 50},
                 {50, 50, 3, 2, 1, 0, 98}};
    for (auto &c : cases) {
        bytes src = test_image(c.w, c.h, c.comps, (unsigned)c.w, c.noise);
        enc_opts o;
        o.components = c.comps;
        o.in_cs = c.comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
        o.h0 = c.h0;
        o.v0 = c.v0;
        o.quality = c.quality;
        bytes jpg = lj_encode(src.data(), c.w, c.h, o);
        bytes rgba = to_rgba(src, c.comps);
        int w, h;
        const char *m = nullptr;
        uint8_t *ref = jpeg_decode_with(jpg.data(), jpg.size(), &w, &h, &m, -2);
        ASSERT_NE(ref, nullptr);
        for (int quality : {50, 85}) {
            size_t nref = 0;
            uint8_t *eref = jpeg_encode_with(c.w, c.h, rgba.data(), quality, &nref, -2);
            ASSERT_NE(eref, nullptr);
            for (int isa = JPEG_ISA_SCALAR; isa <= jpeg_isa_best(); isa++) {
                size_t n = 0;
                uint8_t *e = jpeg_encode_with(c.w, c.h, rgba.data(), quality, &n, isa);
                ASSERT_EQ(n, nref);
                EXPECT_EQ(memcmp(e, eref, n), 0) << "isa " << isa;
                free(e);
            }
            free(eref);
        }
        for (int isa = JPEG_ISA_SCALAR; isa <= jpeg_isa_best(); isa++) {
            uint8_t *px = jpeg_decode_with(jpg.data(), jpg.size(), &w, &h, &m, isa);
            ASSERT_NE(px, nullptr);
            EXPECT_EQ(memcmp(px, ref, (size_t)w * h * 4), 0) << "isa " << isa;
            free(px);
        }
        free(ref);
    }
}
