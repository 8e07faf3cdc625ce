// Reverse PNG row filters in place. Each row is reconstructed in the raw
// buffer itself; the row above is the previous reconstructed row (or a zero
// row for the first one).
#include "codecs/png_internal.h"

#include <cstdlib>

namespace ko_png {
namespace {

inline uint8_t paeth(int a, int b, int c)
{
    int pa = std::abs(b - c);          // |p - a| with p = a + b - c
    int pb = std::abs(a - c);          // |p - b|
    int pc = std::abs(a + b - 2 * c);  // |p - c|
    return (uint8_t)((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

// S is the filter distance in bytes; n is a multiple of S (rows of whole
// pixels, or S == 1). The per-pixel loops keep the left neighbours in locals
// so that each byte is not reloaded right after being stored.
template <int S>
void unfilter_row(uint8_t *row, const uint8_t *prev, size_t n, int filter)
{
    switch (filter) {
    case 1: {
        if (n < (size_t)S) return;
        uint8_t a[S];
        for (int i = 0; i < S; i++) a[i] = row[i];
        for (size_t x = S; x + S <= n; x += S)
            for (int i = 0; i < S; i++) row[x + i] = a[i] = (uint8_t)(row[x + i] + a[i]);
        return;
    }
    case 2:
        for (size_t x = 0; x < n; x++) row[x] = (uint8_t)(row[x] + prev[x]);
        return;
    case 3: {
        if (n < (size_t)S) return;
        uint8_t a[S];
        for (int i = 0; i < S; i++) a[i] = row[i] = (uint8_t)(row[i] + (prev[i] >> 1));
        for (size_t x = S; x + S <= n; x += S)
            for (int i = 0; i < S; i++)
                row[x + i] = a[i] = (uint8_t)(row[x + i] + ((a[i] + prev[x + i]) >> 1));
        return;
    }
    case 4: {
        if (n < (size_t)S) return;
        // With a = c = 0 the predictor is b.
        uint8_t a[S], c[S];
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
    }
    default:  // 0, and types above 4: the row stays as stored
        return;
    }
}

template <int S>
void unfilter_rows(uint8_t *raw, uint64_t rows, size_t row_bytes, const uint8_t *zero_row)
{
    const uint8_t *prev = zero_row;
    for (uint64_t y = 0; y < rows; y++) {
        uint8_t *line = raw + y * (row_bytes + 1);
        unfilter_row<S>(line + 1, prev, row_bytes, line[0]);
        prev = line + 1;
    }
}

}  // namespace

void png_unfilter(uint8_t *raw, uint64_t rows, size_t row_bytes, int step, const uint8_t *zero_row)
{
    switch (step) {
    case 1: unfilter_rows<1>(raw, rows, row_bytes, zero_row); break;
    case 2: unfilter_rows<2>(raw, rows, row_bytes, zero_row); break;
    case 3: unfilter_rows<3>(raw, rows, row_bytes, zero_row); break;
    case 4: unfilter_rows<4>(raw, rows, row_bytes, zero_row); break;
    case 6: unfilter_rows<6>(raw, rows, row_bytes, zero_row); break;
    case 8: unfilter_rows<8>(raw, rows, row_bytes, zero_row); break;
    default: break;  // no other pixel size exists for the accepted types
    }
}

}  // namespace ko_png
