// Private pieces of the PNG codec, shared by its source files and reachable
// from the unit tests through the static archive.
#ifndef RK_CODECS_PNG_INTERNAL_H
#define RK_CODECS_PNG_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

// Append one chunk (big-endian length, four type bytes, data, CRC-32 of type
// and data) to the growing PNG image *image of *image_len bytes. Returns the
// chunk's CRC. When the image cannot grow, returns 0 and leaves *image and
// *image_len unchanged (a caller tells this from a CRC of 0 by the length).
uint32_t png_chunk(uint8_t **image, size_t *image_len, const char *type, const uint8_t *data,
                   uint32_t len);

namespace ko_png {

// Byte layout of the filtered rows of one image.
struct row_layout {
    int channels;        // samples per pixel
    int bits_per_pixel;  // channels x depth
    int step;            // filter distance in bytes: (bits_per_pixel + 7) / 8
    uint64_t row_bytes;  // (bits_per_pixel x width + 7) / 8
    uint64_t raw_size;   // height x (row_bytes + 1): rows with their filter bytes
};

// The raw inflater reports its output length as a signed 32-bit value, so
// the filtered rows of one image must stay below 2^31 bytes.
constexpr uint64_t k_max_raw_size = 0x7FFFFFFFu;

// Fill *out for a valid colour type (0, 2, 3, 4, 6) and depth; all sizes in
// 64 bits, free of overflow for any positive 32-bit width and height.
// Returns false when raw_size exceeds k_max_raw_size.
bool png_row_layout(int32_t width, int32_t height, int color_type, int depth, row_layout *out);

// Adler-32 (RFC 1950) of n bytes, starting value 1.
uint32_t png_adler32(const uint8_t *data, size_t n);

// Reverse the PNG row filters in place over `rows` rows of 1 + row_bytes
// bytes each (filter byte first). zero_row holds row_bytes zero bytes and
// stands for the row above the first. Filter types above 4 leave the row as
// stored.
void png_unfilter(uint8_t *raw, uint64_t rows, size_t row_bytes, int step, const uint8_t *zero_row);

// The same with plain byte loops only (no SIMD): gives the same bytes.
void png_unfilter_portable(uint8_t *raw, uint64_t rows, size_t row_bytes, int step, const uint8_t *zero_row);

// What the RGBA conversion needs besides the rows.
struct rgba_source {
    int32_t width;
    int32_t height;
    int color_type;
    int depth;
    size_t row_bytes;
    const uint8_t *palette;       // PLTE data (3 bytes per entry) or null
    size_t palette_len;           // bytes
    const uint8_t *transparency;  // tRNS data or null
    size_t transparency_len;      // bytes
};

// Convert the unfiltered rows (each preceded by its filter byte) to RGBA
// pixels, width x height x 4 bytes at out.
void png_to_rgba(const rgba_source &src, const uint8_t *raw, uint8_t *out);

}  // namespace ko_png

#endif  // RK_CODECS_PNG_INTERNAL_H
