// Tables shared by the JPEG decoder and encoder.
#pragma once

#include <stdint.h>

// jpeg_zigzag[k] is the natural index (row * 8 + column) of the k-th
// coefficient in zig-zag order.
extern const uint8_t jpeg_zigzag[64];

// The 8 x 8 cosine basis both DCT directions use:
// tab[u][x] = c(u) * cos(((2x+1) * u) * pi * 0.0625), c(0) = sqrt(1/2) / 2,
// c(u) = 1/2 otherwise. Built once on first call; the values come from the C
// library's cos, evaluated in exactly this order.
const double (*jpeg_costab())[8];
