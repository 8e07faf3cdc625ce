#include "codecs/jpeg_tables.h"

#include <math.h>

const uint8_t jpeg_zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {
// Built once, on first use; a function-local static is initialised exactly
// once even when several threads ask at the same time.
struct costab_holder {
    double v[8][8];
    costab_holder()
    {
        for (int u = 0; u < 8; u++) {
            double c = u == 0 ? 0.7071067811865476 * 0.5 : 0.5;
            for (int x = 0; x < 8; x++) {
                double arg = (double)((2 * x + 1) * u) * 3.141592653589793 * 0.0625;
                v[u][x] = c * cos(arg);
            }
        }
    }
};
}  // namespace

const double (*jpeg_costab())[8]
{
    static const costab_holder table;
    return table.v;
}
