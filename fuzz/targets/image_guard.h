// Large images are legitimate input: a decoder asked for 100 million pixels
// allocates and fills them, which takes seconds and hundreds of megabytes
// and would only slow the fuzzers down. These helpers read the declared
// size from the headers so that a target can skip such inputs, while sizes
// the codecs must refuse (past their limits) still go through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Pixels above this are skipped unless the codec has to refuse the image.
constexpr uint64_t kMaxFuzzPixels = uint64_t(1) << 22;

// Largest X x Y of any SOF0/SOF2 header found anywhere in a JPEG stream.
inline uint64_t jpeg_declared_pixels(const uint8_t *d, size_t n)
{
    uint64_t most = 0;
    for (size_t i = 0; i + 9 <= n; ++i) {
        if (d[i] != 0xFF || (d[i + 1] & 0xFD) != 0xC0) continue;
        uint64_t y = (uint64_t(d[i + 5]) << 8) | d[i + 6];
        uint64_t x = (uint64_t(d[i + 7]) << 8) | d[i + 8];
        if (x * y > most) most = x * y;
    }
    return most;
}

// True when a JPEG stream declares an image large enough to be skipped.
inline bool jpeg_too_big(const uint8_t *d, size_t n)
{
    uint64_t px = jpeg_declared_pixels(d, n);
    return px > kMaxFuzzPixels && px <= 200000000u;
}

// True when a PNG file's first IHDR-shaped header declares an image that
// the decoder would accept and that is large enough to be skipped: more
// pixels than the fuzzing limit but within the decoder's own limits.
inline bool png_too_big(const uint8_t *d, size_t n)
{
    for (size_t i = 0; i + 12 <= n; ++i) {
        if (d[i] != 'I' || d[i + 1] != 'H' || d[i + 2] != 'D' || d[i + 3] != 'R') continue;
        uint64_t w = (uint64_t(d[i + 4]) << 24) | (uint64_t(d[i + 5]) << 16) | (uint64_t(d[i + 6]) << 8) | d[i + 7];
        uint64_t h = (uint64_t(d[i + 8]) << 24) | (uint64_t(d[i + 9]) << 16) | (uint64_t(d[i + 10]) << 8) | d[i + 11];
        uint64_t px = w * h;
        uint64_t depth = i + 12 < n ? d[i + 12] : 16;
        uint64_t type = i + 13 < n ? d[i + 13] : 6;
        uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
        uint64_t raw = h * (1 + (w * channels * depth + 7) / 8);
        // Raw rows of 2^31 bytes or more cannot be inflated: the decoder has
        // to refuse them before allocating, so they are not skipped.
        return px > kMaxFuzzPixels && px <= (uint64_t(1) << 30) && raw < (uint64_t(1) << 31);
    }
    return false;
}

}  // namespace fuzz
