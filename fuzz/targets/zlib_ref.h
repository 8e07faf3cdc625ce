// zlib as the reference inflater for the targets that decode Deflate data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zlib.h>

namespace fuzz {

// Inflate with zlib. window_bits 15 reads a zlib stream, -15 raw Deflate.
// True only when the stream reaches its end (and, for a zlib stream, its
// Adler-32 matches) with at most `limit` bytes of output.
inline bool zlib_inflate(const uint8_t *in, size_t in_len, int window_bits, size_t limit,
                         std::vector<uint8_t> *out)
{
    out->clear();
    z_stream zs = {};
    if (inflateInit2(&zs, window_bits) != Z_OK) return false;
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = static_cast<uInt>(in_len);
    uint8_t chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = sizeof chunk - zs.avail_out;
        out->insert(out->end(), chunk, chunk + got);
        if (out->size() > limit) rc = Z_BUF_ERROR;
        if (rc == Z_OK && got == 0 && zs.avail_in == 0) rc = Z_BUF_ERROR;
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

}  // namespace fuzz
