// libjpeg-turbo as the oracle of the JPEG tests: encoding and decoding
// helpers, test images and comparisons.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <jpeglib.h>

namespace jpegtest {

using bytes = std::vector<uint8_t>;

// Options of the oracle's encoder.
struct enc_opts {
    int components = 3;                  // 1, 3 or 4 input components
    J_COLOR_SPACE in_cs = JCS_RGB;       // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    J_COLOR_SPACE jpeg_cs = JCS_UNKNOWN; // stored colour space (default from in_cs)
    int h0 = 1, v0 = 1;                  // sampling factors of the first component
    int h1 = 1, v1 = 1;                  // and of the others
    int restart_interval = 0;            // MCUs between restart markers
    int quality = 90;
    bool progressive = false;
    bool arithmetic = false;             // arithmetic instead of Huffman coding
    bool float_dct = false;
    const unsigned *luma_q = nullptr;    // natural-order tables replacing the defaults
    const unsigned *chroma_q = nullptr;
};

// Encode w x h pixels of opts.components bytes each. Empty on failure.
bytes lj_encode(const uint8_t *px, int w, int h, const enc_opts &opts);

// Decode with the float IDCT and without fancy up-sampling into out_cs
// (JCS_RGB, JCS_GRAYSCALE, or the stored space for raw samples).
// Empty on failure; *ncomp receives the output components.
// stored_cs, when given, overrides the colour space libjpeg reads from the
// stream's markers and component ids.
bytes lj_decode(const bytes &jpg, J_COLOR_SPACE out_cs, int *w, int *h, int *ncomp,
                J_DCT_METHOD dct = JDCT_FLOAT, J_COLOR_SPACE stored_cs = JCS_UNKNOWN);

// A deterministic photo-like test image: smooth gradients, edges and noise.
// seed varies the image; noise 0..255 scales the noise part.
bytes test_image(int w, int h, int comps, unsigned seed, int noise = 24);

// RGBA from n-component pixels (grey: g, g, g; alpha 255).
bytes to_rgba(const bytes &px, int comps);

double psnr(const uint8_t *a, const uint8_t *b, size_t n, size_t stride_a, size_t stride_b,
            int channels);

}  // namespace jpegtest
