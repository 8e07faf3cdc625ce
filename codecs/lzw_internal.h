// LZW decoding with a choice of code-widening rule, for the filter-chain
// decoder (PDF's /EarlyChange decode parameter).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Like lzw_decompress; early_change 0 widens the codes after the table entry
// that brings the next free code to 512, 1024 and 2048 (exactly
// lzw_decompress), early_change 1 one code earlier, at 511, 1023 and 2047
// (the PDF default, /EarlyChange 1).
int32_t lzw_decompress_ec(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len,
                          int early_change);
