/*
 * Converts rows of RGBA pixels to planar Y, Cb and Cr bytes and back, in double precision. The two
 * reference loops define the exact bytes. The SSE2, AVX2 and AVX-512 routines evaluate the same
 * formulas in the same order for several pixels at once, truncate toward zero in the same way, and
 * clamp with saturating packs or integer min/max. Each vector routine hands its leftover pixels to
 * a narrower routine, ending at the reference. The two selectors clamp the requested
 * instruction-set level to the detected best one and return a function pointer that callers then
 * use row by row.
 */
#include "codecs/jpeg_color.h"

#include "codecs/jpeg_dct.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// JPEG_X86 gates every intrinsic routine. On other targets only the reference loops are compiled,
// and both selectors always return them.
#define JPEG_X86 1
#else
#define JPEG_X86 0
#endif

#include <string.h>

// Clamps an int that has already been truncated by an (int) cast. Used by both reference loops, so
// the vector routines must clamp to the same 0..255 range.
static inline uint8_t clamp_byte(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Reads 4 bytes per pixel in R, G, B, A order and writes one byte per pixel to each plane; n = 0
// writes nothing. Only Y adds 0.5 before truncation, while Cb and Cr are truncated after adding
// 128. For pure red (255, 0, 0): Y = 76.245 + 0.5 → 76, Cb = 128 - 43.02768 = 84.97 → 84, and Cr =
// 127.5 + 128 = 255.5 → 255.
void jpeg_rgba_to_ycc_ref(const uint8_t *px, size_t n, uint8_t *y, uint8_t *cb, uint8_t *cr)
{
    for (size_t i = 0; i < n; i++, px += 4) {
        double R = px[0], G = px[1], B = px[2];
        // The sum is formed left to right as ((0.299 R + 0.587 G) + 0.114 B) + 0.5. Every vector
        // routine repeats this exact order, so each intermediate rounding, and therefore each
        // byte, agrees with this loop.
        y[i] = clamp_byte((int)(0.299 * R + 0.587 * G + 0.114 * B + 0.5));
        cb[i] = clamp_byte((int)(-0.168736 * R - 0.331264 * G + 0.5 * B + 128));
        cr[i] = clamp_byte((int)(0.5 * R - 0.418688 * G - 0.081312 * B + 128));
    }
}

// Writes 4 bytes per sample: R, G, B, then alpha 255. Example: Y = 0, Cb = 128, Cr = 0 gives Cr' =
// -128. Then R = -179.456 → -179 → 0, G = 91.409408 → 91, and B = 0.
void jpeg_ycc_to_rgba_ref(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t n,
                          uint8_t *out)
{
    for (size_t i = 0; i < n; i++, out += 4) {
        // The 128 is subtracted in int before conversion, so Cb' and Cr' are exact integers in
        // -128..127.
        double Y = y[i], Cb = (double)(cb[i] - 128), Cr = (double)(cr[i] - 128);
        // The (int) cast truncates toward zero, so a small negative value such as -0.7 becomes 0
        // before the clamp. The vector cvtt conversions behave the same way.
        out[0] = clamp_byte((int)(1.402 * Cr + Y));
        out[1] = clamp_byte((int)((Y - 0.344136 * Cb) - 0.714136 * Cr));
        out[2] = clamp_byte((int)(1.772 * Cb + Y));
        out[3] = 255;
    }
}

#if JPEG_X86

// Copying through memcpy means p needs no alignment and no pointer type punning happens. The 4
// bytes land in the low 32-bit lane.
static inline __m128i load32(const uint8_t *p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Writes only the low 32 bits of v, to 4 bytes that need no alignment.
static inline void store32(uint8_t *p, __m128i v)
{
    int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

// The vector routines clamp after truncation by packing with signed and
// unsigned saturation (every truncated value lies well inside 16 bits).

static void to_ycc_sse2(const uint8_t *px, size_t n, uint8_t *y, uint8_t *cb, uint8_t *cr)
{
    // The mask keeps one byte of each 32-bit pixel lane. On little-endian x86, R is the lowest
    // byte, and shifts by 8 and 16 bring G and B down to that position.
    const __m128i mask = _mm_set1_epi32(0xFF);
    const __m128d kyr = _mm_set1_pd(0.299), kyg = _mm_set1_pd(0.587), kyb = _mm_set1_pd(0.114),
                  kbr = _mm_set1_pd(-0.168736), kbg = _mm_set1_pd(0.331264), kbb = _mm_set1_pd(0.5),
                  krr = _mm_set1_pd(0.5), krg = _mm_set1_pd(0.418688), krb = _mm_set1_pd(0.081312),
                  half = _mm_set1_pd(0.5), k128 = _mm_set1_pd(128.0);
    size_t i = 0;
    // Four pixels (16 bytes) per iteration. The condition i + 4 <= n keeps the 16-byte load inside
    // px[0..4n).
    for (; i + 4 <= n; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(px + 4 * i));
        __m128i ri = _mm_and_si128(v, mask), gi = _mm_and_si128(_mm_srli_epi32(v, 8), mask),
                bi = _mm_and_si128(_mm_srli_epi32(v, 16), mask);
        __m128i yo[2], bo[2], ro[2];
        // _mm_cvtepi32_pd converts only the two low lanes. So two passes handle two pixels each,
        // and the channel vectors are shifted down 8 bytes between passes.
        for (int h = 0; h < 2; h++) {
            __m128d R = _mm_cvtepi32_pd(ri), G = _mm_cvtepi32_pd(gi), B = _mm_cvtepi32_pd(bi);
            __m128d Y = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(kyr, R), _mm_mul_pd(kyg, G)), _mm_mul_pd(kyb, B)), half);
            __m128d Cb = _mm_add_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(kbr, R), _mm_mul_pd(kbg, G)), _mm_mul_pd(kbb, B)), k128);
            __m128d Cr = _mm_add_pd(_mm_sub_pd(_mm_sub_pd(_mm_mul_pd(krr, R), _mm_mul_pd(krg, G)), _mm_mul_pd(krb, B)), k128);
            // cvtt conversion truncates toward zero, matching the (int) cast of the reference.
            yo[h] = _mm_cvttpd_epi32(Y);
            bo[h] = _mm_cvttpd_epi32(Cb);
            ro[h] = _mm_cvttpd_epi32(Cr);
            ri = _mm_srli_si128(ri, 8);
            gi = _mm_srli_si128(gi, 8);
            bi = _mm_srli_si128(bi, 8);
        }
        // Each yo[h] holds two results in its low 64 bits; unpacklo_epi64 joins them into four
        // int32 in pixel order. The signed pack to 16 bits leaves them unchanged, because
        // truncated values stay far inside the int16 range.
        __m128i y4 = _mm_packs_epi32(_mm_unpacklo_epi64(yo[0], yo[1]), _mm_setzero_si128());
        __m128i b4 = _mm_packs_epi32(_mm_unpacklo_epi64(bo[0], bo[1]), _mm_setzero_si128());
        __m128i r4 = _mm_packs_epi32(_mm_unpacklo_epi64(ro[0], ro[1]), _mm_setzero_si128());
        // The unsigned-saturating pack turns negatives into 0 and values above 255 into 255,
        // exactly as clamp_byte does. store32 then writes the four low bytes.
        store32(y + i, _mm_packus_epi16(y4, y4));
        store32(cb + i, _mm_packus_epi16(b4, b4));
        store32(cr + i, _mm_packus_epi16(r4, r4));
    }
    // The zero to three leftover pixels go through the reference with offset pointers. That gives
    // the same bytes the vector path would have given.
    if (i < n) jpeg_rgba_to_ycc_ref(px + 4 * i, n - i, y + i, cb + i, cr + i);
}

// Same arithmetic as to_ycc_sse2, eight pixels per iteration. Each 4-pixel load fills a whole
// 256-bit vector of four doubles, so no lane shifting is needed.
__attribute__((target("avx2"))) static void to_ycc_avx2(const uint8_t *px, size_t n, uint8_t *y,
                                                        uint8_t *cb, uint8_t *cr)
{
    const __m128i mask = _mm_set1_epi32(0xFF);
    const __m256d kyr = _mm256_set1_pd(0.299), kyg = _mm256_set1_pd(0.587), kyb = _mm256_set1_pd(0.114),
                  kbr = _mm256_set1_pd(-0.168736), kbg = _mm256_set1_pd(0.331264), kbb = _mm256_set1_pd(0.5),
                  krr = _mm256_set1_pd(0.5), krg = _mm256_set1_pd(0.418688), krb = _mm256_set1_pd(0.081312),
                  half = _mm256_set1_pd(0.5), k128 = _mm256_set1_pd(128.0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i yo[2], bo[2], ro[2];
        for (int h = 0; h < 2; h++) {
            // h = 0 reads pixels i..i+3 and h = 1 reads pixels i+4..i+7, each load being 16 bytes.
            __m128i v = _mm_loadu_si128((const __m128i *)(px + 4 * (i + 4 * h)));
            __m256d R = _mm256_cvtepi32_pd(_mm_and_si128(v, mask));
            __m256d G = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(v, 8), mask));
            __m256d B = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(v, 16), mask));
            __m256d Y = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(kyr, R), _mm256_mul_pd(kyg, G)), _mm256_mul_pd(kyb, B)), half);
            __m256d Cb = _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(kbr, R), _mm256_mul_pd(kbg, G)), _mm256_mul_pd(kbb, B)), k128);
            __m256d Cr = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(krr, R), _mm256_mul_pd(krg, G)), _mm256_mul_pd(krb, B)), k128);
            yo[h] = _mm256_cvttpd_epi32(Y);
            bo[h] = _mm256_cvttpd_epi32(Cb);
            ro[h] = _mm256_cvttpd_epi32(Cr);
        }
        // Packing yo[0] with yo[1] puts all eight results in pixel order as int16. The unsigned
        // pack then clamps them to bytes, and the low 8 bytes are stored.
        __m128i y8 = _mm_packs_epi32(yo[0], yo[1]), b8 = _mm_packs_epi32(bo[0], bo[1]),
                r8 = _mm_packs_epi32(ro[0], ro[1]);
        _mm_storel_epi64((__m128i *)(y + i), _mm_packus_epi16(y8, y8));
        _mm_storel_epi64((__m128i *)(cb + i), _mm_packus_epi16(b8, b8));
        _mm_storel_epi64((__m128i *)(cr + i), _mm_packus_epi16(r8, r8));
    }
    // Handles the zero to seven pixels left after the groups of eight.
    if (i < n) jpeg_rgba_to_ycc_ref(px + 4 * i, n - i, y + i, cb + i, cr + i);
}

// Widens four bytes of each plane to int32 by unpacking with zero twice and removes the chroma
// offset. It then evaluates the decoder formula two samples at a time, in the reference's order.
static void to_rgba_sse2(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t n, uint8_t *out)
{
    const __m128d krr = _mm_set1_pd(1.402), kgb = _mm_set1_pd(0.344136), kgr = _mm_set1_pd(0.714136),
                  kbb = _mm_set1_pd(1.772);
    const __m128i k128 = _mm_set1_epi32(128), alpha = _mm_set1_epi32((int)0xFF000000u),
                  zero = _mm_setzero_si128(), k255 = _mm_set1_epi32(255);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i yi = _mm_unpacklo_epi16(_mm_unpacklo_epi8(load32(y + i), zero), zero);
        __m128i bi = _mm_sub_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(load32(cb + i), zero), zero), k128);
        __m128i ri = _mm_sub_epi32(_mm_unpacklo_epi16(_mm_unpacklo_epi8(load32(cr + i), zero), zero), k128);
        __m128i o[3][2];
        // Each pass converts the two low lanes; the shifts by 8 bytes bring samples i+2 and i+3
        // down for the second pass.
        for (int h = 0; h < 2; h++) {
            __m128d Y = _mm_cvtepi32_pd(yi), Cb = _mm_cvtepi32_pd(bi), Cr = _mm_cvtepi32_pd(ri);
            o[0][h] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(krr, Cr), Y));
            o[1][h] = _mm_cvttpd_epi32(_mm_sub_pd(_mm_sub_pd(Y, _mm_mul_pd(kgb, Cb)), _mm_mul_pd(kgr, Cr)));
            o[2][h] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(kbb, Cb), Y));
            yi = _mm_srli_si128(yi, 8);
            bi = _mm_srli_si128(bi, 8);
            ri = _mm_srli_si128(ri, 8);
        }
        __m128i c[3];
        for (int k = 0; k < 3; k++) {
            // Reassembles the four int32 results of channel k in sample order from the two 2-lane
            // halves.
            __m128i v = _mm_unpacklo_epi64(o[k][0], o[k][1]);
            // clamp to 0..255 (SSE2 has no 32-bit min/max: go through 16 bits)
            v = _mm_packs_epi32(v, v);
            v = _mm_max_epi16(_mm_min_epi16(v, _mm_packs_epi32(k255, k255)), zero);
            // After the 16-bit clamp every value lies in 0..255, so interleaving with zero
            // restores correct non-negative 32-bit lanes.
            c[k] = _mm_unpacklo_epi16(v, zero);
        }
        // Places R in byte 0, G in byte 1, B in byte 2 and 0xFF in byte 3 of each 32-bit pixel. On
        // little-endian x86 this is the reference's memory order.
        __m128i px = _mm_or_si128(_mm_or_si128(c[0], _mm_slli_epi32(c[1], 8)), _mm_or_si128(_mm_slli_epi32(c[2], 16), alpha));
        _mm_storeu_si128((__m128i *)(out + 4 * i), px);
    }
    // The zero to three remaining samples go through the reference loop.
    if (i < n) jpeg_ycc_to_rgba_ref(y + i, cb + i, cr + i, n - i, out + 4 * i);
}

// AVX2 decoder, eight samples per iteration. _mm256_cvtepu8_epi32 widens eight bytes at once, and
// each 128-bit half is then converted to four doubles.
__attribute__((target("avx2"))) static void to_rgba_avx2(const uint8_t *y, const uint8_t *cb,
                                                         const uint8_t *cr, size_t n, uint8_t *out)
{
    const __m256d krr = _mm256_set1_pd(1.402), kgb = _mm256_set1_pd(0.344136),
                  kgr = _mm256_set1_pd(0.714136), kbb = _mm256_set1_pd(1.772);
    const __m256i k128 = _mm256_set1_epi32(128), alpha = _mm256_set1_epi32((int)0xFF000000u),
                  zero = _mm256_setzero_si256(), k255 = _mm256_set1_epi32(255);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i yi = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(y + i)));
        __m256i bi = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(cb + i))), k128);
        __m256i ri = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(cr + i))), k128);
        __m128i o[3][2];
        for (int h = 0; h < 2; h++) {
            __m256d Y = _mm256_cvtepi32_pd(h ? _mm256_extracti128_si256(yi, 1) : _mm256_castsi256_si128(yi));
            __m256d Cb = _mm256_cvtepi32_pd(h ? _mm256_extracti128_si256(bi, 1) : _mm256_castsi256_si128(bi));
            __m256d Cr = _mm256_cvtepi32_pd(h ? _mm256_extracti128_si256(ri, 1) : _mm256_castsi256_si128(ri));
            o[0][h] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(krr, Cr), Y));
            o[1][h] = _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_sub_pd(Y, _mm256_mul_pd(kgb, Cb)), _mm256_mul_pd(kgr, Cr)));
            o[2][h] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(kbb, Cb), Y));
        }
        __m256i c[3];
        for (int k = 0; k < 3; k++) {
            // _mm256_set_m128i takes the high half first, so o[k][0] fills lanes 0..3 (samples
            // i..i+3) and o[k][1] fills lanes 4..7.
            __m256i v = _mm256_set_m128i(o[k][1], o[k][0]);
            // AVX2 has 32-bit signed min and max, so this clamp needs no detour through 16 bits.
            c[k] = _mm256_max_epi32(_mm256_min_epi32(v, k255), zero);
        }
        __m256i px = _mm256_or_si256(_mm256_or_si256(c[0], _mm256_slli_epi32(c[1], 8)),
                                     _mm256_or_si256(_mm256_slli_epi32(c[2], 16), alpha));
        _mm256_storeu_si256((__m256i *)(out + 4 * i), px);
    }
    // The zero to seven remaining samples go through the reference loop.
    if (i < n) jpeg_ycc_to_rgba_ref(y + i, cb + i, cr + i, n - i, out + 4 * i);
}

// GCC 12's AVX-512 conversion intrinsics start from an undefined register,
// which its own headers then report as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512 encoder, 16 pixels per iteration. It uses two 32-byte loads of eight pixels, and each
// load converts to a full vector of eight doubles.
__attribute__((target("avx512f"))) static void to_ycc_avx512(const uint8_t *px, size_t n, uint8_t *y,
                                                             uint8_t *cb, uint8_t *cr)
{
    const __m256i mask = _mm256_set1_epi32(0xFF);
    const __m512d kyr = _mm512_set1_pd(0.299), kyg = _mm512_set1_pd(0.587), kyb = _mm512_set1_pd(0.114),
                  kbr = _mm512_set1_pd(-0.168736), kbg = _mm512_set1_pd(0.331264), kbb = _mm512_set1_pd(0.5),
                  krr = _mm512_set1_pd(0.5), krg = _mm512_set1_pd(0.418688), krb = _mm512_set1_pd(0.081312),
                  half = _mm512_set1_pd(0.5), k128 = _mm512_set1_pd(128.0);
    const __m512i zero = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i yo[2], bo[2], ro[2];
        for (int h = 0; h < 2; h++) {
            __m256i v = _mm256_loadu_si256((const __m256i *)(px + 4 * (i + 8 * h)));
            __m512d R = _mm512_cvtepi32_pd(_mm256_and_si256(v, mask));
            __m512d G = _mm512_cvtepi32_pd(_mm256_and_si256(_mm256_srli_epi32(v, 8), mask));
            __m512d B = _mm512_cvtepi32_pd(_mm256_and_si256(_mm256_srli_epi32(v, 16), mask));
            __m512d Y = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(kyr, R), _mm512_mul_pd(kyg, G)), _mm512_mul_pd(kyb, B)), half);
            __m512d Cb = _mm512_add_pd(_mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(kbr, R), _mm512_mul_pd(kbg, G)), _mm512_mul_pd(kbb, B)), k128);
            __m512d Cr = _mm512_add_pd(_mm512_sub_pd(_mm512_sub_pd(_mm512_mul_pd(krr, R), _mm512_mul_pd(krg, G)), _mm512_mul_pd(krb, B)), k128);
            yo[h] = _mm512_cvttpd_epi32(Y);
            bo[h] = _mm512_cvttpd_epi32(Cb);
            ro[h] = _mm512_cvttpd_epi32(Cr);
        }
        // Clamp below at 0, then narrow with unsigned saturation at 255.
        __m512i y16 = _mm512_max_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(yo[0]), yo[1], 1), zero);
        __m512i b16 = _mm512_max_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(bo[0]), bo[1], 1), zero);
        __m512i r16 = _mm512_max_epi32(_mm512_inserti64x4(_mm512_castsi256_si512(ro[0]), ro[1], 1), zero);
        // _mm512_cvtusepi32_epi8 narrows 16 lanes to 16 bytes, treating inputs as unsigned and
        // saturating at 255. The preceding max with zero is what keeps negative results from
        // saturating to 255.
        _mm_storeu_si128((__m128i *)(y + i), _mm512_cvtusepi32_epi8(y16));
        _mm_storeu_si128((__m128i *)(cb + i), _mm512_cvtusepi32_epi8(b16));
        _mm_storeu_si128((__m128i *)(cr + i), _mm512_cvtusepi32_epi8(r16));
    }
    // Fewer than 16 leftover pixels go to to_ycc_avx2. That routine converts any full group of
    // eight and passes the final zero to seven pixels to the reference.
    if (i < n) to_ycc_avx2(px + 4 * i, n - i, y + i, cb + i, cr + i);
}

// AVX-512 decoder, 16 samples per iteration. Each plane's 16 bytes are widened to 16 int32, and
// each 256-bit half is converted to eight doubles.
__attribute__((target("avx512f"))) static void to_rgba_avx512(const uint8_t *y, const uint8_t *cb,
                                                              const uint8_t *cr, size_t n, uint8_t *out)
{
    const __m512d krr = _mm512_set1_pd(1.402), kgb = _mm512_set1_pd(0.344136),
                  kgr = _mm512_set1_pd(0.714136), kbb = _mm512_set1_pd(1.772);
    const __m512i k128 = _mm512_set1_epi32(128), alpha = _mm512_set1_epi32((int)0xFF000000u),
                  zero = _mm512_setzero_si512(), k255 = _mm512_set1_epi32(255);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m512i yi = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(y + i)));
        __m512i bi = _mm512_sub_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(cb + i))), k128);
        __m512i ri = _mm512_sub_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i *)(cr + i))), k128);
        __m256i o[3][2];
        for (int h = 0; h < 2; h++) {
            __m512d Y = _mm512_cvtepi32_pd(h ? _mm512_extracti64x4_epi64(yi, 1) : _mm512_castsi512_si256(yi));
            __m512d Cb = _mm512_cvtepi32_pd(h ? _mm512_extracti64x4_epi64(bi, 1) : _mm512_castsi512_si256(bi));
            __m512d Cr = _mm512_cvtepi32_pd(h ? _mm512_extracti64x4_epi64(ri, 1) : _mm512_castsi512_si256(ri));
            o[0][h] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(krr, Cr), Y));
            o[1][h] = _mm512_cvttpd_epi32(_mm512_sub_pd(_mm512_sub_pd(Y, _mm512_mul_pd(kgb, Cb)), _mm512_mul_pd(kgr, Cr)));
            o[2][h] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(kbb, Cb), Y));
        }
        __m512i c[3];
        for (int k = 0; k < 3; k++) {
            // o[k][0] goes to lanes 0..7 (samples i..i+7) and o[k][1] is inserted as the upper 256
            // bits.
            __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(o[k][0]), o[k][1], 1);
            c[k] = _mm512_max_epi32(_mm512_min_epi32(v, k255), zero);
        }
        __m512i px = _mm512_or_si512(_mm512_or_si512(c[0], _mm512_slli_epi32(c[1], 8)),
                                     _mm512_or_si512(_mm512_slli_epi32(c[2], 16), alpha));
        _mm512_storeu_si512((void *)(out + 4 * i), px);
    }
    // Fewer than 16 leftover samples go to to_rgba_avx2, which in turn hands its own tail to the
    // reference.
    if (i < n) to_rgba_avx2(y + i, cb + i, cr + i, n - i, out + 4 * i);
}

#pragma GCC diagnostic pop

#endif  // JPEG_X86

// A negative isa, or one above what jpeg_isa_best reports, becomes the best level. So -1 on a
// machine detected as AVX2 returns to_ycc_avx2. Any level reaching none of the vector cases,
// including the scalar level, gets the reference loop.
jpeg_to_ycc_fn jpeg_to_ycc_select(int isa)
{
    int best = jpeg_isa_best();
    if (isa < 0 || isa > best) isa = best;
#if JPEG_X86
    if (isa >= JPEG_ISA_AVX512) return to_ycc_avx512;
    if (isa == JPEG_ISA_AVX2) return to_ycc_avx2;
    if (isa == JPEG_ISA_SSE2) return to_ycc_sse2;
#endif
    return jpeg_rgba_to_ycc_ref;
}

// Same clamping and choice as jpeg_to_ycc_select, for the decoding direction.
jpeg_to_rgba_fn jpeg_to_rgba_select(int isa)
{
    int best = jpeg_isa_best();
    if (isa < 0 || isa > best) isa = best;
#if JPEG_X86
    if (isa >= JPEG_ISA_AVX512) return to_rgba_avx512;
    if (isa == JPEG_ISA_AVX2) return to_rgba_avx2;
    if (isa == JPEG_ISA_SSE2) return to_rgba_sse2;
#endif
    return jpeg_ycc_to_rgba_ref;
}
