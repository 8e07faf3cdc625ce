// Colour conversion of the JPEG codec, one row at a time, in double
// precision with a fixed order of operations. Reference routines work one
// pixel at a time; fast ones (SSE2, AVX2, AVX-512) convert several pixels at
// once with the same arithmetic per pixel and give the same bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Encoder: n RGBA pixels (alpha ignored) to Y, Cb and Cr samples:
//   Y  = trunc((0.299 R + 0.587 G) + 0.114 B + 0.5)
//   Cb = trunc(((-0.168736 R) - 0.331264 G) + 0.5 B + 128)
//   Cr = trunc((0.5 R - 0.418688 G) - 0.081312 B + 128)
// each clamped to 0..255.
void jpeg_rgba_to_ycc_ref(const uint8_t *px, size_t n, uint8_t *y, uint8_t *cb, uint8_t *cr);
typedef void (*jpeg_to_ycc_fn)(const uint8_t *px, size_t n, uint8_t *y, uint8_t *cb, uint8_t *cr);

// Decoder: n samples of Y, Cb, Cr to RGBA (alpha 255), with Cb' = Cb - 128,
// Cr' = Cr - 128:
//   R = 1.402 Cr' + Y,  G = (Y - 0.344136 Cb') - 0.714136 Cr',  B = 1.772 Cb' + Y
// each truncated toward zero and clamped to 0..255.
void jpeg_ycc_to_rgba_ref(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t n,
                          uint8_t *out);
typedef void (*jpeg_to_rgba_fn)(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, size_t n,
                                uint8_t *out);

// Routine for an instruction set of jpeg_dct.h (-1: the best available).
jpeg_to_ycc_fn jpeg_to_ycc_select(int isa);
jpeg_to_rgba_fn jpeg_to_rgba_select(int isa);
