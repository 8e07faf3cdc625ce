// libpng as the reference decoder and encoder for the PNG codec tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png_oracle {

struct image {
    bool ok = false;
    std::string error;  // libpng's message when !ok
    int width = 0;
    int height = 0;
    bool interlaced = false;
    std::vector<uint8_t> rgba;
};

// Decode a PNG file image with libpng (chunk CRCs not checked, like our
// decoder) and expand its samples to 8-bit RGBA by our codec's rules:
// 16-bit samples keep their high byte; the grey key of tRNS applies to grey
// images of depth 8 or less only; palette alpha comes from tRNS; colour
// types 2, 4 and 6 ignore tRNS; palette indices past PLTE are black.
image decode_as_rgba(const std::vector<uint8_t> &file);

// Encode RGBA with libpng (colour type 6, depth 8, default filters and
// compression level 6).
std::vector<uint8_t> encode_rgba(int width, int height, const std::vector<uint8_t> &rgba);

// An image in PNG's own sample layout, for libpng to write.
struct raw_image {
    int width = 0;
    int height = 0;
    int color_type = 0;
    int depth = 8;
    std::vector<uint8_t> rows;     // packed rows without filter bytes, 16-bit big-endian
    std::vector<uint8_t> palette;  // PLTE data, 3 bytes per entry
    std::vector<uint8_t> trns;     // tRNS data as stored (palette alphas, or a 16-bit key per channel)
};

// The same file with the first IDAT data byte set to 0x78. libpng writes
// small images with a zlib window below 32 KiB (first byte 0x28..0x68),
// which our decoder refuses by its header test; the rest of such a stream
// decodes the same whatever the window.
std::vector<uint8_t> with_window_byte_78(std::vector<uint8_t> file);

// Write with libpng, choosing among all five filters per row.
std::vector<uint8_t> encode_raw(const raw_image &img);

}  // namespace png_oracle
