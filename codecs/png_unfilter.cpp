// Reverse PNG row filters in place. Each row is reconstructed in the raw
// buffer itself; the row above is the previous reconstructed row (or a zero
// row for the first one).
//
// Pixels of 3 to 8 bytes go through SSE2 one pixel per step, the Paeth
// predictor in 16-bit lanes without branches (measured on noisy 2048 x 2048
// RGBA rows: 20 ms against 93 ms for a branchy byte loop). The portable
// loops serve 1- and 2-byte pixels, targets without SSE2, and the tests
// that hold both paths to the same bytes.
#include "codecs/png_internal.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ko_png {
namespace {

// The predictor of the format: p = a + b - c, and the neighbour nearest
// to p, with ties going to a, then b. Selected with masks: on noisy rows a
// branch here mispredicts about every other byte.
inline uint8_t paeth(int a, int b, int c)
{
    int pa = std::abs(b - c);          // |p - a|
    int pb = std::abs(a - c);          // |p - b|
    int pc = std::abs(a + b - 2 * c);  // |p - c|
    int take_c = -(int)(pb > pc);
    int bc = (b & ~take_c) | (c & take_c);
    int not_a = -(int)((pa > pb) | (pa > pc));
    return (uint8_t)((a & ~not_a) | (bc & not_a));
}

// S is the filter distance in bytes; n is a multiple of S (rows of whole
// pixels, or S == 1). The left neighbours live in locals so that each byte
// is not reloaded right after being stored.
template <int S>
void unfilter_row_portable(uint8_t *row, const uint8_t *prev, size_t n, int filter)
{
    if (filter == 2) {
        for (size_t x = 0; x < n; x++) row[x] = (uint8_t)(row[x] + prev[x]);
        return;
    }
    if (n < (size_t)S) return;
    uint8_t a[S], c[S];
    switch (filter) {
    case 1:
        for (int i = 0; i < S; i++) a[i] = row[i];
        for (size_t x = S; x + S <= n; x += S)
            for (int i = 0; i < S; i++) row[x + i] = a[i] = (uint8_t)(row[x + i] + a[i]);
        return;
    case 3:
        // First pixel: a = 0.
        for (int i = 0; i < S; i++) a[i] = row[i] = (uint8_t)(row[i] + (prev[i] >> 1));
        for (size_t x = S; x + S <= n; x += S)
            for (int i = 0; i < S; i++)
                row[x + i] = a[i] = (uint8_t)(row[x + i] + ((a[i] + prev[x + i]) >> 1));
        return;
    case 4:
        // First pixel: a = c = 0, so the predictor is b.
        for (int i = 0; i < S; i++) {
            a[i] = row[i] = (uint8_t)(row[i] + prev[i]);
            c[i] = prev[i];
        }
        for (size_t x = S; x + S <= n; x += S)
            for (int i = 0; i < S; i++) {
                uint8_t b = prev[x + i];
                row[x + i] = a[i] = (uint8_t)(row[x + i] + paeth(a[i], b, c[i]));
                c[i] = b;
            }
        return;
    default:  // 0, and types above 4: the row stays as stored
        return;
    }
}

#if defined(__SSE2__)

template <int S>
inline __m128i load_px(const uint8_t *p)
{
    if (S == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    if (S == 6) {
        uint64_t v = 0;
        std::memcpy(&v, p, S);
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&v));
    }
    uint32_t v = 0;
    std::memcpy(&v, p, S);
    return _mm_cvtsi32_si128((int)v);
}

template <int S>
inline void store_px(uint8_t *p, __m128i v)
{
    if (S == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    } else if (S == 6) {
        uint64_t x;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(&x), v);
        std::memcpy(p, &x, S);
    } else {
        uint32_t x = (uint32_t)_mm_cvtsi128_si32(v);
        std::memcpy(p, &x, S);
    }
}

inline __m128i abs_epi16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

inline __m128i select(__m128i mask, __m128i yes, __m128i no)
{
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Pixels of S = 3, 4, 6 or 8 bytes, one pixel per step, bytes widened to
// 16-bit lanes for Paeth.
template <int S>
void unfilter_row_sse2(uint8_t *row, const uint8_t *prev, size_t n, int filter)
{
    if (filter == 2 || n < (size_t)S || filter < 1 || filter > 4) {
        unfilter_row_portable<S>(row, prev, n, filter);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    // First pixel as the portable loop does it.
    if (filter == 3)
        for (int i = 0; i < S; i++) row[i] = (uint8_t)(row[i] + (prev[i] >> 1));
    else if (filter == 4)
        for (int i = 0; i < S; i++) row[i] = (uint8_t)(row[i] + prev[i]);
    __m128i a = load_px<S>(row);
    __m128i c = load_px<S>(prev);
    size_t x = S;
    switch (filter) {
    case 1:
        for (; x + S <= n; x += S) {
            a = _mm_add_epi8(load_px<S>(row + x), a);
            store_px<S>(row + x, a);
        }
        break;
    case 3:
        for (; x + S <= n; x += S) {
            __m128i b = load_px<S>(prev + x);
            // floor((a + b) / 2): the rounding-up average minus the odd bit.
            __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
            a = _mm_add_epi8(load_px<S>(row + x), avg);
            store_px<S>(row + x, a);
        }
        break;
    case 4: {
        __m128i c16 = _mm_unpacklo_epi8(c, zero);
        __m128i a16 = _mm_unpacklo_epi8(a, zero);
        for (; x + S <= n; x += S) {
            __m128i b16 = _mm_unpacklo_epi8(load_px<S>(prev + x), zero);
            __m128i bc = _mm_sub_epi16(b16, c16);
            __m128i ac = _mm_sub_epi16(a16, c16);
            __m128i pa = abs_epi16(bc);
            __m128i pb = abs_epi16(ac);
            __m128i pc = abs_epi16(_mm_add_epi16(bc, ac));
            __m128i b_or_c = select(_mm_cmpgt_epi16(pb, pc), c16, b16);
            __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            __m128i pred = select(not_a, b_or_c, a16);
            __m128i out = _mm_add_epi8(load_px<S>(row + x), _mm_packus_epi16(pred, pred));
            store_px<S>(row + x, out);
            a16 = _mm_unpacklo_epi8(out, zero);
            c16 = b16;
        }
        break;
    }
    default:
        break;
    }
}

#endif  // __SSE2__

template <int S, bool Fast>
void unfilter_rows(uint8_t *raw, uint64_t rows, size_t row_bytes, const uint8_t *zero_row)
{
    const uint8_t *prev = zero_row;
    for (uint64_t y = 0; y < rows; y++) {
        uint8_t *line = raw + y * (row_bytes + 1);
#if defined(__SSE2__)
        if (Fast && S >= 3)
            unfilter_row_sse2<S>(line + 1, prev, row_bytes, line[0]);
        else
#endif
            unfilter_row_portable<S>(line + 1, prev, row_bytes, line[0]);
        prev = line + 1;
    }
}

template <bool Fast>
void unfilter_any(uint8_t *raw, uint64_t rows, size_t row_bytes, int step, const uint8_t *zero_row)
{
    switch (step) {
    case 1: unfilter_rows<1, Fast>(raw, rows, row_bytes, zero_row); break;
    case 2: unfilter_rows<2, Fast>(raw, rows, row_bytes, zero_row); break;
    case 3: unfilter_rows<3, Fast>(raw, rows, row_bytes, zero_row); break;
    case 4: unfilter_rows<4, Fast>(raw, rows, row_bytes, zero_row); break;
    case 6: unfilter_rows<6, Fast>(raw, rows, row_bytes, zero_row); break;
    case 8: unfilter_rows<8, Fast>(raw, rows, row_bytes, zero_row); break;
    default: break;  // no other pixel size exists for the accepted types
    }
}

}  // namespace

void png_unfilter(uint8_t *raw, uint64_t rows, size_t row_bytes, int step, const uint8_t *zero_row)
{
    unfilter_any<true>(raw, rows, row_bytes, step, zero_row);
}

void png_unfilter_portable(uint8_t *raw, uint64_t rows, size_t row_bytes, int step, const uint8_t *zero_row)
{
    unfilter_any<false>(raw, rows, row_bytes, step, zero_row);
}

}  // namespace ko_png
