// Conversion of unfiltered PNG rows to 8-bit RGBA.
//
// Grey images of depth 8 or less and palette images go through a 256-entry
// RGBA table indexed by the stored sample, so the pixel loop is one table
// load and one 4-byte store. 16-bit samples keep their high byte.
#include "codecs/png_internal.h"

#include <cstring>

namespace ko_png {
namespace {

typedef uint8_t rgba_entry[4];

void grey_table(const rgba_source &s, rgba_entry *lut)
{
    uint32_t max = (1u << s.depth) - 1;
    // The key is compared with the stored (unscaled) sample; a key above the
    // largest sample never matches.
    bool keyed = s.transparency && s.transparency_len >= 2;
    uint32_t key = keyed ? ((uint32_t)s.transparency[0] << 8 | s.transparency[1]) : 0;
    for (uint32_t v = 0; v <= max; v++) {
        uint8_t g = (uint8_t)(v * 255 / max);
        lut[v][0] = lut[v][1] = lut[v][2] = g;
        lut[v][3] = (keyed && v == key) ? 0 : 255;
    }
}

// Indices past the last PLTE entry get black; their alpha follows the same
// tRNS rule as every index. Nothing is read past either chunk.
void palette_table(const rgba_source &s, rgba_entry *lut)
{
    size_t entries = s.palette_len / 3;
    for (size_t i = 0; i < 256; i++) {
        if (i < entries) {
            std::memcpy(lut[i], s.palette + 3 * i, 3);
        } else {
            lut[i][0] = lut[i][1] = lut[i][2] = 0;
        }
        lut[i][3] = (s.transparency && i < s.transparency_len) ? s.transparency[i] : 255;
    }
}

// Samples of D < 8 bits, leftmost pixel in the most significant bits.
template <int D>
void packed_row(const uint8_t *row, int32_t width, const rgba_entry *lut, uint8_t *out)
{
    constexpr int per_byte = 8 / D;
    constexpr unsigned mask = (1u << D) - 1;
    int32_t x = 0;
    for (size_t i = 0; width - x >= per_byte; i++, x += per_byte) {
        unsigned byte = row[i];
        for (int k = 0; k < per_byte; k++)
            std::memcpy(out + 4 * (size_t)(x + k), lut[(byte >> (8 - D * (k + 1))) & mask], 4);
    }
    for (; x < width; x++) {
        unsigned byte = row[x / per_byte];
        std::memcpy(out + 4 * (size_t)x, lut[(byte >> (8 - D * (x % per_byte + 1))) & mask], 4);
    }
}

void indexed_row(const uint8_t *row, int32_t width, int depth, const rgba_entry *lut, uint8_t *out)
{
    switch (depth) {
    case 1: packed_row<1>(row, width, lut, out); break;
    case 2: packed_row<2>(row, width, lut, out); break;
    case 4: packed_row<4>(row, width, lut, out); break;
    default:
        for (int32_t x = 0; x < width; x++) std::memcpy(out + 4 * (size_t)x, lut[row[x]], 4);
        break;
    }
}

}  // namespace

void png_to_rgba(const rgba_source &s, const uint8_t *raw, uint8_t *out)
{
    const size_t w = (size_t)s.width;
    const size_t out_stride = 4 * w;
    rgba_entry lut[256] = {};
    bool indexed = s.color_type == 3 || (s.color_type == 0 && s.depth <= 8);
    if (s.color_type == 3) palette_table(s, lut);
    else if (indexed) grey_table(s, lut);

    // Colour keys of tRNS for 16-bit grey (2 bytes) and RGB (6 bytes).
    const int32_t grey_key = s.color_type == 0 && s.depth == 16 && s.transparency && s.transparency_len >= 2
                                 ? (int32_t)((uint32_t)s.transparency[0] << 8 | s.transparency[1])
                                 : -1;
    const bool rgb_keyed = s.color_type == 2 && s.transparency && s.transparency_len >= 6;
    uint32_t rgb_key[3] = {0, 0, 0};
    if (rgb_keyed)
        for (int c = 0; c < 3; c++) rgb_key[c] = (uint32_t)s.transparency[2 * c] << 8 | s.transparency[2 * c + 1];

    for (int32_t y = 0; y < s.height; y++) {
        const uint8_t *row = raw + (size_t)y * (s.row_bytes + 1) + 1;
        uint8_t *o = out + (size_t)y * out_stride;
        if (indexed) {
            indexed_row(row, s.width, s.depth, lut, o);
            continue;
        }
        // Remaining kinds: 16-bit grey, and types 2, 4, 6 at depth 8 or 16.
        const size_t bps = s.depth == 16 ? 2 : 1;  // bytes per sample
        switch (s.color_type) {
        case 0:  // 16-bit grey; a tRNS key makes the exactly equal samples transparent
            for (size_t x = 0; x < w; x++, o += 4, row += 2) {
                o[0] = o[1] = o[2] = row[0];
                o[3] = grey_key >= 0 && ((uint32_t)row[0] << 8 | row[1]) == (uint32_t)grey_key ? 0 : 255;
            }
            break;
        case 2:
            for (size_t x = 0; x < w; x++, o += 4, row += 3 * bps) {
                o[0] = row[0];
                o[1] = row[bps];
                o[2] = row[2 * bps];
                o[3] = 255;
                if (rgb_keyed) {
                    // The key's three 16-bit values against the samples as
                    // stored: a key above the largest sample never matches.
                    bool match = true;
                    for (int c = 0; c < 3; c++) {
                        uint32_t v = bps == 2 ? ((uint32_t)row[c * 2] << 8 | row[c * 2 + 1]) : row[c];
                        match &= v == rgb_key[c];
                    }
                    if (match) o[3] = 0;
                }
            }
            break;
        case 4:
            for (size_t x = 0; x < w; x++, o += 4, row += 2 * bps) {
                o[0] = o[1] = o[2] = row[0];
                o[3] = row[bps];
            }
            break;
        case 6:
            if (bps == 1) {
                std::memcpy(o, row, out_stride);
            } else {
                for (size_t x = 0; x < w; x++, o += 4, row += 8) {
                    o[0] = row[0];
                    o[1] = row[2];
                    o[2] = row[4];
                    o[3] = row[6];
                }
            }
            break;
        default:
            break;
        }
    }
}

}  // namespace ko_png
