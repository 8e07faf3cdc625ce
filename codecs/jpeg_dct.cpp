/*
 * Computes 8x8 forward and inverse DCTs in double precision as a row pass followed by a column
 * pass over a cosine table. The forward routines level-shift the samples, quantise with
 * round-half-away-from-zero and return a 64-bit mask of non-zero coefficients. The inverse
 * routines take such a mask to skip all-zero rows, and to fill flat blocks directly. Reference,
 * scalar, SSE2, AVX2 and AVX-512 versions keep each sum's terms in the same order, so all give the
 * reference's bytes. jpeg_isa_best detects the CPU once, and the selectors return matching
 * routines.
 */
#include "codecs/jpeg_dct.h"

#include "codecs/jpeg_tables.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// JPEG_X86 gates the transposed table and all intrinsic routines. On other targets the selectors
// always return the scalar pair.
#define JPEG_X86 1
#else
#define JPEG_X86 0
#endif

// Note on skipped terms: leaving out a product whose factor is zero changes a
// running sum only when the sum itself is zero, and then only the sign of
// that zero. A signed zero never changes a non-zero value it is added to or
// multiplied with, and the last step (sum + 128, clamp, round; or the
// quantiser's "F >= 0" test, where -0.0 >= 0 holds) treats both zeros alike.
// So the fast routines skip all-zero coefficient rows and start each sum
// with its first product instead of 0.0 + product, and still give exactly
// the reference's results.

static inline uint8_t idct_sample(double s)
{
    // Clamps in double before rounding, then rounds half up by adding 0.5 and truncating a
    // non-negative value. For example, s = -0.3 gives 127.7 → 128.2 → 128, and s = 200 gives 328 →
    // 255.
    s = s + 128;
    if (s < 0) return 0;
    if (s > 255) return 255;
    return (uint8_t)(int)(s + 0.5);
}

// coef is row-major with r the vertical frequency. The row pass gives t[r][x] = Σu
// c[u][x]·coef[r*8+u], and the column pass gives Σv t[v][x]·c[v][y] for pixel (x, y). dst receives
// 8 bytes per row, with stride bytes between row starts.
void jpeg_idct_ref(const int32_t coef[64], uint8_t *dst, ptrdiff_t stride)
{
    const double(*c)[8] = jpeg_costab();
    double t[8][8];
    for (int r = 0; r < 8; r++)
        for (int x = 0; x < 8; x++) {
            double s = 0.0;
            // Each sum starts at 0.0 and adds terms in ascending index order. The fast routines
            // keep this order, apart from the zero terms they skip, so their doubles match bit for
            // bit.
            for (int u = 0; u < 8; u++) s = s + c[u][x] * (double)coef[r * 8 + u];
            t[r][x] = s;
        }
    for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
            double s = 0.0;
            for (int v = 0; v < 8; v++) s = s + t[v][x] * c[v][y];
            dst[y * stride + x] = idct_sample(s);
        }
}

// Bit n is set for each non-zero z[n], so bits 8r..8r+7 cover row r. This is the layout the
// inverse routines read.
static inline uint64_t nonzero_mask(const int32_t z[64])
{
    uint64_t m = 0;
    for (int n = 0; n < 64; n++) m |= (uint64_t)(z[n] != 0) << n;
    return m;
}

// Reads an 8x8 block of bytes at src with the given stride and writes 64 quantised coefficients to
// z. Only the divisors q[0..63] are read here, and it returns nonzero_mask(z).
uint64_t jpeg_fdct_ref(const uint8_t *src, ptrdiff_t stride, const double q[128], int32_t z[64])
{
    const double(*c)[8] = jpeg_costab();
    double in[8][8], t[8][8];
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) in[i][j] = (double)(src[i * stride + j] - 128);
    for (int i = 0; i < 8; i++)
        for (int u = 0; u < 8; u++) {
            double s = 0.0;
            for (int j = 0; j < 8; j++) s = s + c[u][j] * in[i][j];
            t[i][u] = s;
        }
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double s = 0.0;
            for (int i = 0; i < 8; i++) s = s + c[v][i] * t[i][u];
            int n = v * 8 + u;
            // Rounds half away from zero: s / q = -7.5 gives -8.0 → -8, and 1.2 gives 1.7 → 1. The
            // s >= 0 test also sends -0.0 to +0.5.
            z[n] = (int32_t)(s / q[n] + (s >= 0 ? 0.5 : -0.5));
        }
    return nonzero_mask(z);
}

// A block whose only non-zero coefficient is the DC one is flat: every row
// sum is c0 * dc and every column sum (c0 * dc) * c0, since all of the first
// cosine row equals c0 = cos(0) * c(0).
static inline bool idct_flat(const int32_t coef[64], uint64_t nz, uint8_t *dst, ptrdiff_t stride)
{
    // Any set bit other than bit 0 means the block is not flat. Coefficients whose bit is clear
    // are never read, so nz must have a bit for every non-zero coefficient.
    if (nz & ~1ull) return false;
    // With no bits set, every sample is idct_sample(0) = 128.
    uint8_t v = 128;
    if (nz & 1) {
        const double c0 = jpeg_costab()[0][0];
        // Multiplies in the order (c0 · dc) · c0, the same rounding steps as the row-then-column
        // sums of the reference.
        v = idct_sample(c0 * (double)coef[0] * c0);
    }
    for (int y = 0; y < 8; y++) memset(dst + y * stride, v, 8);
    return true;
}

// ---------------------------------------------------------------- scalar

static void idct_scalar(const int32_t coef[64], uint64_t nz, uint8_t *dst, ptrdiff_t stride)
{
    // Once idct_flat declines, some bit above bit 0 is set. So at least one row gets listed and
    // rows[0] is valid in the column pass.
    if (idct_flat(coef, nz, dst, stride)) return;
    const double(*c)[8] = jpeg_costab();
    double t[8][8];
    int rows[8], nr = 0;
    for (int r = 0; r < 8; r++) {
        // Takes row r's 8 bits of nz. An all-zero row is left out of t entirely, and the column
        // pass reads only the listed rows.
        unsigned bits = (unsigned)(nz >> (8 * r)) & 0xFF;
        if (!bits) continue;
        rows[nr++] = r;
        const int32_t *f = coef + r * 8;
        // The first non-zero term initialises the accumulator instead of adding to 0.0. The note
        // above explains why this keeps the results exact.
        int u = __builtin_ctz(bits);
        double a[8], fu = (double)f[u];
        for (int x = 0; x < 8; x++) a[x] = c[u][x] * fu;
        // bits &= bits - 1 clears the lowest set bit. For bits = 0b00100101 the loop visits u = 0,
        // then 2, then 5, the reference's ascending order.
        for (bits &= bits - 1; bits; bits &= bits - 1) {
            u = __builtin_ctz(bits);
            fu = (double)f[u];
            for (int x = 0; x < 8; x++) a[x] = a[x] + c[u][x] * fu;
        }
        memcpy(t[r], a, sizeof a);
    }
    // Sums over the listed rows in ascending order. Rows left out would only have added zero
    // products in the reference.
    for (int y = 0; y < 8; y++) {
        double a[8];
        int v = rows[0];
        for (int x = 0; x < 8; x++) a[x] = t[v][x] * c[v][y];
        for (int i = 1; i < nr; i++) {
            v = rows[i];
            for (int x = 0; x < 8; x++) a[x] = a[x] + t[v][x] * c[v][y];
        }
        for (int x = 0; x < 8; x++) dst[y * stride + x] = idct_sample(a[x]);
    }
}

// Same sums as jpeg_fdct_ref, with the loops swapped so the innermost loop runs over the eight
// outputs. Each output starts from its first product. No terms are skipped, because the input
// samples are not tested for zero.
static uint64_t fdct_scalar(const uint8_t *src, ptrdiff_t stride, const double q[128], int32_t z[64])
{
    const double(*c)[8] = jpeg_costab();
    double t[8][8];
    for (int i = 0; i < 8; i++) {
        const uint8_t *s = src + i * stride;
        double a[8];
        double in0 = (double)(s[0] - 128);
        for (int u = 0; u < 8; u++) a[u] = c[u][0] * in0;
        for (int j = 1; j < 8; j++) {
            double in = (double)(s[j] - 128);
            for (int u = 0; u < 8; u++) a[u] = a[u] + c[u][j] * in;
        }
        memcpy(t[i], a, sizeof a);
    }
    for (int v = 0; v < 8; v++) {
        double a[8];
        for (int u = 0; u < 8; u++) a[u] = c[v][0] * t[0][u];
        for (int i = 1; i < 8; i++)
            for (int u = 0; u < 8; u++) a[u] = a[u] + c[v][i] * t[i][u];
        for (int u = 0; u < 8; u++) {
            int n = v * 8 + u;
            // Same rounding as the reference, half away from zero.
            z[n] = (int32_t)(a[u] / q[n] + (a[u] >= 0 ? 0.5 : -0.5));
        }
    }
    return nonzero_mask(z);
}

#if JPEG_X86

// Transposed cosine table for the forward row pass: ct[j][u] = costab[u][j].
namespace {
// Built once on first use. Storing the transpose puts the eight cosines for input sample j
// contiguous in ct[j][0..7], so the vector row passes can load them directly.
struct costab_t_holder {
    double v[8][8];
    costab_t_holder()
    {
        const double(*c)[8] = jpeg_costab();
        for (int u = 0; u < 8; u++)
            for (int j = 0; j < 8; j++) v[j][u] = c[u][j];
    }
};
}  // namespace

static const double (*costab_t())[8]
{
    static const costab_t_holder table;  // initialised once, thread-safely
    return table.v;
}

// ------------------------------------------------------------------ SSE2

static inline void store8_sse2(uint8_t *dst, __m128d a0, __m128d a1, __m128d a2, __m128d a3)
{
    // Clamping before adding 0.5 gives the same byte as idct_sample: a sum below 0 becomes 0 + 0.5
    // → 0, and one above 255 becomes 255.5 → 255. Four pairs of doubles form one row of eight
    // samples.
    const __m128d k128 = _mm_set1_pd(128.0), k0 = _mm_setzero_pd(), k255 = _mm_set1_pd(255.0),
                  khalf = _mm_set1_pd(0.5);
    __m128d v[4] = {a0, a1, a2, a3};
    __m128i r[4];
    for (int i = 0; i < 4; i++) {
        __m128d s = _mm_add_pd(v[i], k128);
        s = _mm_min_pd(_mm_max_pd(s, k0), k255);
        r[i] = _mm_cvttpd_epi32(_mm_add_pd(s, khalf));
    }
    __m128i lo = _mm_unpacklo_epi64(r[0], r[1]), hi = _mm_unpacklo_epi64(r[2], r[3]);
    // Values are already 0..255, so both saturating packs only narrow, and storel writes the eight
    // bytes.
    __m128i w = _mm_packs_epi32(lo, hi);
    _mm_storel_epi64((__m128i *)dst, _mm_packus_epi16(w, w));
}

// t[r][k] holds columns 2k and 2k+1 of row r's row-pass result. Row selection and term order are
// the same as in idct_scalar.
static void idct_sse2(const int32_t coef[64], uint64_t nz, uint8_t *dst, ptrdiff_t stride)
{
    if (idct_flat(coef, nz, dst, stride)) return;
    const double(*c)[8] = jpeg_costab();
    __m128d t[8][4];
    int rows[8], nr = 0;
    for (int r = 0; r < 8; r++) {
        unsigned bits = (unsigned)(nz >> (8 * r)) & 0xFF;
        if (!bits) continue;
        rows[nr++] = r;
        const int32_t *f = coef + r * 8;
        int u = __builtin_ctz(bits);
        __m128d fu = _mm_set1_pd((double)f[u]);
        __m128d a[4];
        // Loads c[u][2k] and c[u][2k+1], the cosines for output columns 2k and 2k+1.
        for (int k = 0; k < 4; k++) a[k] = _mm_mul_pd(_mm_loadu_pd(&c[u][2 * k]), fu);
        for (bits &= bits - 1; bits; bits &= bits - 1) {
            u = __builtin_ctz(bits);
            fu = _mm_set1_pd((double)f[u]);
            for (int k = 0; k < 4; k++)
                a[k] = _mm_add_pd(a[k], _mm_mul_pd(_mm_loadu_pd(&c[u][2 * k]), fu));
        }
        for (int k = 0; k < 4; k++) t[r][k] = a[k];
    }
    for (int y = 0; y < 8; y++) {
        int v = rows[0];
        __m128d cv = _mm_set1_pd(c[v][y]);
        __m128d a[4];
        // Broadcasts c[v][y] and multiplies t·c, the operand order of the reference's column pass.
        for (int k = 0; k < 4; k++) a[k] = _mm_mul_pd(t[v][k], cv);
        for (int i = 1; i < nr; i++) {
            v = rows[i];
            cv = _mm_set1_pd(c[v][y]);
            for (int k = 0; k < 4; k++) a[k] = _mm_add_pd(a[k], _mm_mul_pd(t[v][k], cv));
        }
        store8_sse2(dst + y * stride, a[0], a[1], a[2], a[3]);
    }
}

// _mm_cmpge_pd counts -0.0 as >= 0, so it gets +0.5 as in the reference. Then it divides, adds and
// truncates two lanes, leaving two int32 in the low 64 bits.
static inline __m128i quant_sse2(__m128d f, __m128d q)
{
    __m128d half = _mm_set1_pd(0.5), mhalf = _mm_set1_pd(-0.5);
    __m128d ge = _mm_cmpge_pd(f, _mm_setzero_pd());
    __m128d h = _mm_or_pd(_mm_and_pd(ge, half), _mm_andnot_pd(ge, mhalf));
    return _mm_cvttpd_epi32(_mm_add_pd(_mm_div_pd(f, q), h));
}

// SSE2 forward DCT: the row pass broadcasts each input sample against a row of the transposed
// table, and the column pass broadcasts c[v][i] against t[i].
static uint64_t fdct_sse2(const uint8_t *src, ptrdiff_t stride, const double q[128], int32_t z[64])
{
    const double(*c)[8] = jpeg_costab();
    const double(*ct)[8] = costab_t();
    __m128d t[8][4];
    for (int i = 0; i < 8; i++) {
        const uint8_t *s = src + i * stride;
        __m128d in = _mm_set1_pd((double)(s[0] - 128));
        __m128d a[4];
        // ct[0][2k] and ct[0][2k+1] are c[2k][0] and c[2k+1][0], the weights of sample 0 for
        // outputs 2k and 2k+1.
        for (int k = 0; k < 4; k++) a[k] = _mm_mul_pd(_mm_loadu_pd(&ct[0][2 * k]), in);
        for (int j = 1; j < 8; j++) {
            in = _mm_set1_pd((double)(s[j] - 128));
            for (int k = 0; k < 4; k++)
                a[k] = _mm_add_pd(a[k], _mm_mul_pd(_mm_loadu_pd(&ct[j][2 * k]), in));
        }
        for (int k = 0; k < 4; k++) t[i][k] = a[k];
    }
    for (int v = 0; v < 8; v++) {
        __m128d cv = _mm_set1_pd(c[v][0]);
        __m128d a[4];
        for (int k = 0; k < 4; k++) a[k] = _mm_mul_pd(cv, t[0][k]);
        for (int i = 1; i < 8; i++) {
            cv = _mm_set1_pd(c[v][i]);
            for (int k = 0; k < 4; k++) a[k] = _mm_add_pd(a[k], _mm_mul_pd(cv, t[i][k]));
        }
        for (int k = 0; k < 4; k++)
            _mm_storel_epi64((__m128i *)&z[v * 8 + 2 * k],
                             quant_sse2(a[k], _mm_loadu_pd(&q[v * 8 + 2 * k])));
    }
    return nonzero_mask(z);
}

// ------------------------------------------------------------------ AVX2

__attribute__((target("avx2"))) static inline void store8_avx2(uint8_t *dst, __m256d a0, __m256d a1)
{
    // Same clamp, round and pack as store8_sse2, four doubles per vector.
    const __m256d k128 = _mm256_set1_pd(128.0), k0 = _mm256_setzero_pd(),
                  k255 = _mm256_set1_pd(255.0), khalf = _mm256_set1_pd(0.5);
    __m256d s0 = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(a0, k128), k0), k255);
    __m256d s1 = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(a1, k128), k0), k255);
    __m128i r0 = _mm256_cvttpd_epi32(_mm256_add_pd(s0, khalf));
    __m128i r1 = _mm256_cvttpd_epi32(_mm256_add_pd(s1, khalf));
    __m128i w = _mm_packs_epi32(r0, r1);
    _mm_storel_epi64((__m128i *)dst, _mm_packus_epi16(w, w));
}

// t0[r] holds columns 0..3 and t1[r] columns 4..7 of row r. Otherwise this is idct_sse2 at twice
// the width.
__attribute__((target("avx2"))) static void idct_avx2(const int32_t coef[64], uint64_t nz,
                                                      uint8_t *dst, ptrdiff_t stride)
{
    if (idct_flat(coef, nz, dst, stride)) return;
    const double(*c)[8] = jpeg_costab();
    __m256d t0[8], t1[8];
    int rows[8], nr = 0;
    for (int r = 0; r < 8; r++) {
        unsigned bits = (unsigned)(nz >> (8 * r)) & 0xFF;
        if (!bits) continue;
        rows[nr++] = r;
        const int32_t *f = coef + r * 8;
        int u = __builtin_ctz(bits);
        __m256d fu = _mm256_set1_pd((double)f[u]);
        __m256d a0 = _mm256_mul_pd(_mm256_loadu_pd(&c[u][0]), fu);
        __m256d a1 = _mm256_mul_pd(_mm256_loadu_pd(&c[u][4]), fu);
        for (bits &= bits - 1; bits; bits &= bits - 1) {
            u = __builtin_ctz(bits);
            fu = _mm256_set1_pd((double)f[u]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(&c[u][0]), fu));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(&c[u][4]), fu));
        }
        t0[r] = a0;
        t1[r] = a1;
    }
    for (int y = 0; y < 8; y++) {
        int v = rows[0];
        __m256d cv = _mm256_set1_pd(c[v][y]);
        __m256d a0 = _mm256_mul_pd(t0[v], cv), a1 = _mm256_mul_pd(t1[v], cv);
        for (int i = 1; i < nr; i++) {
            v = rows[i];
            cv = _mm256_set1_pd(c[v][y]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(t0[v], cv));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(t1[v], cv));
        }
        store8_avx2(dst + y * stride, a0, a1);
    }
}

// Quantisation by multiplying with the reciprocal instead of dividing.
// F * (1/Q) is within 2 units in the last place of F / Q, less than 5e-13 for
// |F / Q| <= 1024 (8-bit samples give |F| <= 1024, and Q >= 1), so the truncation of (product + h) equals that of
// (quotient + h) whenever the sum lies more than 1e-9 from an integer. Lanes
// closer than that (flat blocks give exact halves) are divided exactly.
static const double k_quant_margin = 1e-9;

// Multiplies by q[64..67] instead of dividing by q[0..3], which relies on q[64 + n] being the
// reciprocal of q[n]. The andnot with -0.0 clears the sign bit, giving |t - nearest integer|. If
// any of the four lanes is not beyond the margin, all four are recomputed by division, which gives
// the reference's values for every lane. Example: F = 25, Q = 10 gives t ≈ 3.0, dist < 1e-9, so
// the lanes are divided and give 3.
__attribute__((target("avx2"))) static inline __m128i quant_avx2(__m256d f, const double *q)
{
    __m256d ge = _mm256_cmp_pd(f, _mm256_setzero_pd(), _CMP_GE_OQ);
    __m256d h = _mm256_blendv_pd(_mm256_set1_pd(-0.5), _mm256_set1_pd(0.5), ge);
    __m256d t = _mm256_add_pd(_mm256_mul_pd(f, _mm256_loadu_pd(q + 64)), h);
    __m256d dist = _mm256_andnot_pd(_mm256_set1_pd(-0.0),
                                    _mm256_sub_pd(t, _mm256_round_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
    if (_mm256_movemask_pd(_mm256_cmp_pd(dist, _mm256_set1_pd(k_quant_margin), _CMP_GT_OQ)) != 0xF)
        t = _mm256_add_pd(_mm256_div_pd(f, _mm256_loadu_pd(q)), h);
    return _mm256_cvttpd_epi32(t);
}

// Converts the whole block to doubles in d first, so the row pass can broadcast each sample from
// memory. The mask is built from the quantised integers instead of by calling nonzero_mask.
__attribute__((target("avx2"))) static uint64_t fdct_avx2(const uint8_t *src, ptrdiff_t stride,
                                                      const double q[128], int32_t z[64])
{
    const double(*c)[8] = jpeg_costab();
    const double(*ct)[8] = costab_t();
    uint64_t mask = 0;
    __m256d t0[8], t1[8];
    alignas(32) double d[64];
    const __m128i k128 = _mm_set1_epi32(128);
    for (int i = 0; i < 8; i++) {
        __m128i b = _mm_loadl_epi64((const __m128i *)(src + i * stride));
        // _mm_cvtepu8_epi32 widens the low four bytes. The 4-byte shift brings bytes 4..7 down for
        // the second half.
        __m128i lo = _mm_sub_epi32(_mm_cvtepu8_epi32(b), k128);
        __m128i hi = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(b, 4)), k128);
        // d is aligned to 32 bytes because _mm256_store_pd requires aligned addresses.
        _mm256_store_pd(d + i * 8, _mm256_cvtepi32_pd(lo));
        _mm256_store_pd(d + i * 8 + 4, _mm256_cvtepi32_pd(hi));
    }
    for (int i = 0; i < 8; i++) {
        const double *s = d + i * 8;
        __m256d in = _mm256_broadcast_sd(&s[0]);
        __m256d a0 = _mm256_mul_pd(_mm256_loadu_pd(&ct[0][0]), in);
        __m256d a1 = _mm256_mul_pd(_mm256_loadu_pd(&ct[0][4]), in);
        for (int j = 1; j < 8; j++) {
            in = _mm256_broadcast_sd(&s[j]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(&ct[j][0]), in));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(&ct[j][4]), in));
        }
        t0[i] = a0;
        t1[i] = a1;
    }
    for (int v = 0; v < 8; v++) {
        __m256d cv = _mm256_set1_pd(c[v][0]);
        __m256d a0 = _mm256_mul_pd(cv, t0[0]), a1 = _mm256_mul_pd(cv, t1[0]);
        for (int i = 1; i < 8; i++) {
            cv = _mm256_set1_pd(c[v][i]);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(cv, t0[i]));
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(cv, t1[i]));
        }
        __m128i r0 = quant_avx2(a0, &q[v * 8]), r1 = quant_avx2(a1, &q[v * 8 + 4]);
        _mm_storeu_si128((__m128i *)&z[v * 8], r0);
        _mm_storeu_si128((__m128i *)&z[v * 8 + 4], r1);
        unsigned zero = (unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(r0, _mm_setzero_si128()))) |
                        (unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(r1, _mm_setzero_si128()))) << 4;
        // zero has bit k set when coefficient v*8+k is zero. Inverting gives row v's byte of the
        // mask, laid out as in nonzero_mask. Row values (5, 0, 0, -1, 0, 0, 0, 0) give zero =
        // 0b11110110, and the mask byte is 0b00001001.
        mask |= (uint64_t)(~zero & 0xFF) << (v * 8);
    }
    return mask;
}

// --------------------------------------------------------------- AVX-512

// GCC 12's AVX-512 conversion intrinsics start from an undefined register,
// which its own headers then report as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One 512-bit register holds all eight columns of a row-pass result. Row skipping and term order
// are the same as in the narrower routines.
__attribute__((target("avx512f"))) static void idct_avx512(const int32_t coef[64], uint64_t nz,
                                                           uint8_t *dst, ptrdiff_t stride)
{
    if (idct_flat(coef, nz, dst, stride)) return;
    const double(*c)[8] = jpeg_costab();
    __m512d t[8];
    int rows[8], nr = 0;
    for (int r = 0; r < 8; r++) {
        unsigned bits = (unsigned)(nz >> (8 * r)) & 0xFF;
        if (!bits) continue;
        rows[nr++] = r;
        const int32_t *f = coef + r * 8;
        int u = __builtin_ctz(bits);
        __m512d a = _mm512_mul_pd(_mm512_loadu_pd(c[u]), _mm512_set1_pd((double)f[u]));
        for (bits &= bits - 1; bits; bits &= bits - 1) {
            u = __builtin_ctz(bits);
            a = _mm512_add_pd(a, _mm512_mul_pd(_mm512_loadu_pd(c[u]), _mm512_set1_pd((double)f[u])));
        }
        t[r] = a;
    }
    const __m512d k128 = _mm512_set1_pd(128.0), k0 = _mm512_setzero_pd(),
                  k255 = _mm512_set1_pd(255.0), khalf = _mm512_set1_pd(0.5);
    for (int y = 0; y < 8; y++) {
        int v = rows[0];
        __m512d a = _mm512_mul_pd(t[v], _mm512_set1_pd(c[v][y]));
        for (int i = 1; i < nr; i++) {
            v = rows[i];
            a = _mm512_add_pd(a, _mm512_mul_pd(t[v], _mm512_set1_pd(c[v][y])));
        }
        // Clamp, then add 0.5 and truncate, as in idct_sample.
        __m512d s = _mm512_min_pd(_mm512_max_pd(_mm512_add_pd(a, k128), k0), k255);
        __m256i r = _mm512_cvttpd_epi32(_mm512_add_pd(s, khalf));
        // Splits the eight int32 into two 128-bit halves so the 16-bit and 8-bit packs put them in
        // column order.
        __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storel_epi64((__m128i *)(dst + y * stride), _mm_packus_epi16(w, w));
    }
}

// AVX-512 forward DCT, one full row of eight doubles per register. It reads q[v*8..] as divisors
// and q[64+v*8..] as multipliers, as quant_avx2 does.
__attribute__((target("avx512f"))) static uint64_t fdct_avx512(const uint8_t *src, ptrdiff_t stride,
                                                           const double q[128], int32_t z[64])
{
    const double(*c)[8] = jpeg_costab();
    const double(*ct)[8] = costab_t();
    uint64_t mask = 0;
    __m512d t[8];
    alignas(64) double d[64];
    const __m256i k128 = _mm256_set1_epi32(128);
    for (int i = 0; i < 8; i++) {
        // Widens eight bytes to int32, subtracts 128 and stores eight doubles. d is 64-byte
        // aligned for _mm512_store_pd.
        __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(src + i * stride)));
        _mm512_store_pd(d + i * 8, _mm512_cvtepi32_pd(_mm256_sub_epi32(v, k128)));
    }
    for (int i = 0; i < 8; i++) {
        const double *s = d + i * 8;
        __m512d a = _mm512_mul_pd(_mm512_loadu_pd(ct[0]), _mm512_set1_pd(s[0]));
        for (int j = 1; j < 8; j++) a = _mm512_add_pd(a, _mm512_mul_pd(_mm512_loadu_pd(ct[j]), _mm512_set1_pd(s[j])));
        t[i] = a;
    }
    const __m512d half = _mm512_set1_pd(0.5), mhalf = _mm512_set1_pd(-0.5);
    for (int v = 0; v < 8; v++) {
        __m512d a = _mm512_mul_pd(_mm512_set1_pd(c[v][0]), t[0]);
        for (int i = 1; i < 8; i++) a = _mm512_add_pd(a, _mm512_mul_pd(_mm512_set1_pd(c[v][i]), t[i]));
        // ge has bit k set when lane k is >= 0, including -0.0. The blend takes +0.5 where the bit
        // is set and -0.5 elsewhere.
        __mmask8 ge = _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_GE_OQ);
        __m512d h = _mm512_mask_blend_pd(ge, mhalf, half);
        // The vector t declared here hides the row-pass array t for the rest of this iteration.
        // The column sum above has already read the array.
        __m512d t = _mm512_add_pd(_mm512_mul_pd(a, _mm512_loadu_pd(&q[64 + v * 8])), h);
        __m512d dist = _mm512_abs_pd(_mm512_sub_pd(t, _mm512_roundscale_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
        // 0xFF means all eight lanes lie beyond the margin. Otherwise every lane is recomputed by
        // exact division.
        if (_mm512_cmp_pd_mask(dist, _mm512_set1_pd(k_quant_margin), _CMP_GT_OQ) != 0xFF)
            t = _mm512_add_pd(_mm512_div_pd(a, _mm512_loadu_pd(&q[v * 8])), h);
        __m256i r = _mm512_cvttpd_epi32(t);
        _mm256_storeu_si256((__m256i *)&z[v * 8], r);
        // Row v's non-zero bits are built as in fdct_avx2.
        unsigned zero = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(r, _mm256_setzero_si256())));
        mask |= (uint64_t)(~zero & 0xFF) << (v * 8);
    }
    return mask;
}

#pragma GCC diagnostic pop

#endif  // JPEG_X86

// Returns JPEG_ISA_AVX512, JPEG_ISA_AVX2 or JPEG_ISA_SSE2 on x86, and JPEG_ISA_SCALAR elsewhere.
// Both selectors in this file and in the colour code clamp requests to this value.
int jpeg_isa_best()
{
#if JPEG_X86
    // Detected once; the initialisation of a function-local static is
    // thread-safe.
    static const int best = [] {
        // Prepares the CPU feature data that __builtin_cpu_supports reads.
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return JPEG_ISA_AVX512;
        if (__builtin_cpu_supports("avx2")) return JPEG_ISA_AVX2;
        return JPEG_ISA_SSE2;
    }();
    return best;
#else
    return JPEG_ISA_SCALAR;
#endif
}

// A negative isa, or one above the detected best, becomes the best level. So -1 always yields the
// fastest routine the CPU supports.
jpeg_idct_fn jpeg_idct_select(int isa)
{
    int best = jpeg_isa_best();
    if (isa < 0 || isa > best) isa = best;
    // Calling the table accessors here moves any first-call work, including costab_t's one-time
    // transposition, out of the first block the returned routine converts.
    jpeg_costab();
#if JPEG_X86
    costab_t();
    // A level matching no case, such as the scalar one, falls through to idct_scalar.
    switch (isa) {
    case JPEG_ISA_AVX512: return idct_avx512;
    case JPEG_ISA_AVX2: return idct_avx2;
    case JPEG_ISA_SSE2: return idct_sse2;
    default: break;
    }
#endif
    return idct_scalar;
}

// Same clamping, table set-up and choice as jpeg_idct_select, for the forward direction.
jpeg_fdct_fn jpeg_fdct_select(int isa)
{
    int best = jpeg_isa_best();
    if (isa < 0 || isa > best) isa = best;
    jpeg_costab();
#if JPEG_X86
    costab_t();
    switch (isa) {
    case JPEG_ISA_AVX512: return fdct_avx512;
    case JPEG_ISA_AVX2: return fdct_avx2;
    case JPEG_ISA_SSE2: return fdct_sse2;
    default: break;
    }
#endif
    return fdct_scalar;
}
