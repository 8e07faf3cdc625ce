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

}  // namespace png_oracle
