// 8-bit RGBA to a PNG file image: colour type 6, depth 8, filter None on
// every row, the whole zlib stream in one IDAT chunk, then IEND.
#include "codecs/png_internal.h"
#include "ko_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// CRC-32 of the PNG chunks (reflected polynomial 0xEDB88320), built once on
// first use (a function-local static: thread-safe) and kept for the life of
// the process.
struct crc_holder {
    uint32_t v[256];
    crc_holder()
    {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            v[n] = c;
        }
    }
};

const uint32_t *crc_table()
{
    static const crc_holder table;
    return table.v;
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Chunk data lengths above 2^31 - 1 are not PNG: readers refuse them.
constexpr uint64_t k_max_chunk_len = 0x7FFFFFFFu;

uint8_t *encode(int width, int height, const uint8_t *rgba, size_t *out_len)
{
    const uint64_t row_bytes = 4 * (uint64_t)width;
    // height < 2^31 and row_bytes + 1 < 2^33: the product fits in 64 bits.
    const uint64_t raw_size = (uint64_t)height * (row_bytes + 1);
    if (raw_size > SIZE_MAX) return nullptr;
    uint8_t *raw = (uint8_t *)std::malloc((size_t)raw_size);
    if (!raw) return nullptr;
    for (uint64_t y = 0; y < (uint64_t)height; y++) {
        uint8_t *line = raw + y * (row_bytes + 1);
        line[0] = 0;
        std::memcpy(line + 1, rgba + y * row_bytes, (size_t)row_bytes);
    }
    uint8_t *z = nullptr;
    size_t z_len = 0;
    int rc = ko_deflate(raw, (size_t)raw_size, &z, &z_len);
    std::free(raw);
    if (rc != 0) return nullptr;
    if (z_len > k_max_chunk_len) {
        std::free(z);
        return nullptr;
    }

    size_t len = 8;
    uint8_t *image = (uint8_t *)std::malloc(len);
    if (!image) {
        std::free(z);
        return nullptr;
    }
    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::memcpy(image, signature, 8);

    uint8_t ihdr[13];
    put_be32(ihdr, (uint32_t)width);
    put_be32(ihdr + 4, (uint32_t)height);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // colour type: RGBA
    ihdr[10] = 0;  // compression method
    ihdr[11] = 0;  // filter method
    ihdr[12] = 0;  // no interlacing

    size_t before = len;
    png_chunk(&image, &len, "IHDR", ihdr, 13);
    bool ok = len != before;
    if (ok) {
        before = len;
        png_chunk(&image, &len, "IDAT", z, (uint32_t)z_len);
        ok = len != before;
    }
    std::free(z);
    if (ok) {
        before = len;
        png_chunk(&image, &len, "IEND", nullptr, 0);
        ok = len != before;
    }
    if (!ok) {
        std::free(image);
        return nullptr;
    }
    *out_len = len;
    return image;
}

}  // namespace

uint32_t png_chunk(uint8_t **image, size_t *image_len, const char *type, const uint8_t *data,
                   uint32_t len)
{
    size_t old = *image_len;
    if ((uint64_t)len + 12 > (uint64_t)(SIZE_MAX - old)) return 0;
    uint8_t *p = (uint8_t *)std::realloc(*image, old + (size_t)len + 12);
    if (!p) return 0;
    *image = p;
    uint8_t *c = p + old;
    put_be32(c, len);
    std::memcpy(c + 4, type, 4);
    if (len > 0) std::memcpy(c + 8, data, len);
    const uint32_t *table = crc_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < (size_t)len + 4; i++) crc = table[(crc ^ c[4 + i]) & 0xFF] ^ (crc >> 8);
    crc = ~crc;
    put_be32(c + 8 + len, crc);
    *image_len = old + (size_t)len + 12;
    return crc;
}

extern "C" uint8_t *ko_png_encode(int width, int height, const uint8_t *rgba, size_t *out_len)
{
    if (width <= 0 || height <= 0 || !rgba || !out_len) return nullptr;
    return encode(width, height, rgba, out_len);
}

extern "C" int ko_png_write(const char *path, int width, int height, const uint8_t *rgba)
{
    if (!path || width <= 0 || height <= 0 || !rgba) return 0;
    size_t len = 0;
    uint8_t *image = encode(width, height, rgba, &len);
    if (!image) return 0;
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::free(image);
        return 0;
    }
    size_t written = std::fwrite(image, 1, len, f);
    int closed = std::fclose(f);
    std::free(image);
    return (written == len && closed == 0) ? 1 : 0;
}
