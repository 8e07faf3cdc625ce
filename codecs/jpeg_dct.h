// The 8 x 8 DCT of the JPEG codec in double precision, as direct separable
// matrix products with a fixed summation order (every sum starts from 0.0 and
// adds its terms in increasing index order, one multiply and one add each).
//
// Each direction has a reference routine that spells the arithmetic out one
// scalar at a time, and fast routines (scalar, SSE2, AVX2, AVX-512) that
// compute several independent sums at once in the same order. They give the
// same samples and coefficients; the unit tests hold them to that.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Instruction sets a fast routine may use.
enum jpeg_isa { JPEG_ISA_SCALAR = 0, JPEG_ISA_SSE2 = 1, JPEG_ISA_AVX2 = 2, JPEG_ISA_AVX512 = 3 };

// Best instruction set this processor offers (checked once).
int jpeg_isa_best();

// Inverse DCT of one block. coef: dequantised coefficients in natural order.
// Writes 8 rows of 8 samples to dst (rows stride bytes apart): each sum plus
// 128, clamped to 0..255, rounded by adding 0.5 and truncating.
void jpeg_idct_ref(const int32_t coef[64], uint8_t *dst, ptrdiff_t stride);

// nz: bit n set when coef[n] may be non-zero (bits may also be set for
// zeros). Coefficients without a bit are taken to be zero and skipped.
typedef void (*jpeg_idct_fn)(const int32_t coef[64], uint64_t nz, uint8_t *dst, ptrdiff_t stride);

// Forward DCT and quantisation of one block of samples (8 rows of 8 bytes,
// stride bytes apart). q: 128 values, the quantiser of each coefficient
// (natural order) followed by the 64 reciprocals 1.0 / q[n].
// z: quantised coefficients in natural order, trunc(F / q + 0.5) for F >= 0,
// trunc(F / q - 0.5) otherwise. Returns the mask of non-zero coefficients
// (bit n set when z[n] != 0).
uint64_t jpeg_fdct_ref(const uint8_t *src, ptrdiff_t stride, const double q[128], int32_t z[64]);
typedef uint64_t (*jpeg_fdct_fn)(const uint8_t *src, ptrdiff_t stride, const double q[128],
                                 int32_t z[64]);

// The fast routine for an instruction set (falls back to the best one
// available below it). isa < 0 picks the best for this processor.
jpeg_idct_fn jpeg_idct_select(int isa);
jpeg_fdct_fn jpeg_fdct_select(int isa);
