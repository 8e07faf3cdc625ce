// The PNG predictor that lossless images are stored behind: its rows must
// be exactly those of the plain per-byte definition (each row filtered by
// the filter with the smallest sum of signed magnitudes, the first such on
// ties), since the filter choice decides the bytes the job writes.
#include "compress/internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return pb <= pc ? uint8_t(b) : uint8_t(c);
}

// The definition, one byte and one filter at a time.
std::string reference(const std::vector<uint8_t> &data, size_t R, size_t B, size_t rows)
{
    std::string out;
    std::vector<uint8_t> cand[5];
    for (auto &c : cand) c.resize(R);
    const uint8_t *prev = nullptr;
    for (size_t y = 0; y < rows; y++) {
        const uint8_t *row = data.data() + y * R;
        uint64_t best_sum = UINT64_MAX;
        int best = 0;
        for (int f = 0; f < 5; f++) {
            uint64_t sum = 0;
            for (size_t x = 0; x < R; x++) {
                const int a = x >= B ? row[x - B] : 0;
                const int b = prev ? prev[x] : 0;
                const int c = (prev && x >= B) ? prev[x - B] : 0;
                const uint8_t v = f == 0   ? row[x]
                                  : f == 1 ? uint8_t(row[x] - a)
                                  : f == 2 ? uint8_t(row[x] - b)
                                  : f == 3 ? uint8_t(row[x] - ((a + b) >> 1))
                                           : uint8_t(row[x] - paeth(a, b, c));
                cand[f][x] = v;
                sum += v < 128 ? v : 256 - v;
            }
            if (sum < best_sum) {
                best_sum = sum;
                best = f;
            }
        }
        out.push_back(char(best));
        out.append(cand[best].begin(), cand[best].end());
        prev = row;
    }
    return out;
}

TEST(PngPredict, RowsMatchTheDefinition)
{
    struct shape {
        int32_t columns, rows, colors, bpc;
    };
    const shape shapes[] = {{1, 1, 1, 8}, {37, 9, 1, 8},  {64, 16, 3, 8}, {33, 7, 4, 8},
                            {5, 40, 3, 16}, {200, 3, 1, 16}, {3, 3, 32, 16}};
    std::mt19937 rng(7);
    for (const shape &s : shapes) {
        pdfcompress::image_rows L;
        L.columns = s.columns;
        L.rows = s.rows;
        L.colors = s.colors;
        L.bpc = s.bpc;
        L.bpp = s.colors * s.bpc / 8;
        L.row_bytes = uint64_t(s.columns) * uint64_t(L.bpp);
        const size_t R = size_t(L.row_bytes), n = R * size_t(s.rows);
        // Noise, smooth gradients (which favour each filter in turn) and
        // flat areas with extreme values (ties between filters).
        for (int kind = 0; kind < 3; kind++) {
            std::vector<uint8_t> data(n);
            for (size_t i = 0; i < n; i++) {
                const size_t x = i % R, y = i / R;
                data[i] = kind == 0   ? uint8_t(rng())
                          : kind == 1 ? uint8_t(x * 3 + y * 5 + (rng() & 3))
                                      : uint8_t((x / 7 + y / 3) % 2 ? 255 : 0);
            }
            std::string got;
            ASSERT_TRUE(pdfcompress::png_predict(data.data(), n, L, &got));
            EXPECT_EQ(got, reference(data, R, size_t(L.bpp), size_t(s.rows)))
                << s.columns << "x" << s.rows << " colors " << s.colors << " bpc " << s.bpc << " kind " << kind;
        }
    }
}

}  // namespace
