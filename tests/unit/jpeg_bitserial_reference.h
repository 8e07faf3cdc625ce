// A plain transcription of the decoder for the tests: one bit at a time from
// the input, Huffman codes matched length by length against a 65,536-entry
// table indexed by code value, the reference IDCT, per-pixel nearest
// neighbour with 64-bit index products. The fast decoder must give the same
// result (pixels, message, dimensions) on every input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace jpegtest {

struct ref_result {
    bool ok = false;
    int w = 0, h = 0;
    std::string message;
    std::vector<uint8_t> rgba;
};

ref_result bitserial_decode(const uint8_t *data, size_t size);

// The encoder's scan data written one bit at a time, each Huffman code found
// by walking the table's counts, from whole Y, Cb and Cr planes converted
// pixel by pixel and the reference DCT. The quantisation and Huffman tables
// are read from the DQT and DHT segments of `headers` (the 623 header bytes
// of a stream of the same image). Returns the whole stream.
std::vector<uint8_t> bitserial_encode(int w, int h, const uint8_t *rgba, const uint8_t *headers);

}  // namespace jpegtest
