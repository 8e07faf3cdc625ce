// PNG file to 8-bit RGBA: whole-file read, chunk walk, zlib/Deflate data
// through the raw inflater, Adler-32 check, row filters, RGBA conversion.
#include "codecs/png_internal.h"
#include "ko_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Text of the last failure; handed out through *err. Per thread, so that
// decoders in several threads keep their own text.
thread_local char buf[256];

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

const uint8_t k_signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

bool type_is(const uint8_t *p, const char *t) { return std::memcmp(p, t, 4) == 0; }

// Whole file in one block; null when it cannot be opened, sized, allocated
// or read in full.
uint8_t *read_whole_file(const char *path, size_t *size)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    uint8_t *data = nullptr;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long pos = std::ftell(f);
        // A directory opens and seeks, reports a size near 2^63 and fails
        // on its first read: probe one byte before allocating.
        std::rewind(f);
        bool readable = !(std::fgetc(f) == EOF && std::ferror(f));
        if (readable && pos >= 0 && (unsigned long)pos <= (unsigned long)SIZE_MAX) {
            std::rewind(f);
            size_t n = (size_t)pos;
            data = (uint8_t *)std::malloc(n > 0 ? n : 1);
            if (data && std::fread(data, 1, n, f) != n) {
                std::free(data);
                data = nullptr;
            }
            *size = n;
        }
    }
    std::fclose(f);
    return data;
}

// State gathered by the chunk walk. The PLTE and tRNS data are read in place
// from the file image, which outlives the whole decode.
struct png_header {
    int32_t width = 0;
    int32_t height = 0;
    int depth = 0;
    int color_type = 0;
    int interlace = 0;
    const uint8_t *palette = nullptr;
    size_t palette_len = 0;
    const uint8_t *trns = nullptr;
    size_t trns_len = 0;
    heap_bytes idat;
    size_t idat_len = 0;
    size_t idat_cap = 0;
    bool have_idat = false;
};

// Append one IDAT chunk's data, doubling the buffer from 64 KiB.
bool append_idat(png_header *h, const uint8_t *data, size_t len)
{
    if (len > SIZE_MAX - h->idat_len) return false;
    size_t need = h->idat_len + len;
    if (need > h->idat_cap) {
        size_t cap = h->idat_cap == 0 ? 65536 : (h->idat_cap > SIZE_MAX / 2 ? SIZE_MAX : h->idat_cap * 2);
        if (cap < need) cap = need;
        uint8_t *p = (uint8_t *)std::realloc(h->idat.get(), cap);
        if (!p) return false;
        h->idat.release();
        h->idat.reset(p);
        h->idat_cap = cap;
    }
    if (len > 0) std::memcpy(h->idat.get() + h->idat_len, data, len);
    h->idat_len = need;
    h->have_idat = true;
    return true;
}

// Walk the chunks from offset 8 to IEND, or to the point where fewer than 8
// bytes follow a chunk (files cut just before IEND decode). CRCs are not
// checked. Returns null, or the failure message.
const char *walk_chunks(const uint8_t *file, size_t size, png_header *h)
{
    size_t o = 8;
    for (;;) {
        uint32_t len = be32(file + o);
        const uint8_t *type = file + o + 4;
        const uint8_t *data = file + o + 8;
        if ((uint64_t)len + 12 > (uint64_t)(size - o)) return "png: truncated chunk";
        size_t e = o + (size_t)len + 12;
        if (type_is(type, "IHDR")) {
            if (len != 13) return "png: bad IHDR length";
            int32_t w = (int32_t)be32(data);
            int32_t ht = (int32_t)be32(data + 4);
            if (w <= 0 || ht <= 0 || (int64_t)w * ht > ((int64_t)1 << 30)) return "png: image too large";
            h->width = w;
            h->height = ht;
            h->depth = data[8];
            h->color_type = data[9];
            h->interlace = data[12];
        } else if (type_is(type, "PLTE")) {
            if (len > 768 || len % 3 != 0) return "png: bad PLTE";
            h->palette = data;
            h->palette_len = len;
        } else if (type_is(type, "tRNS")) {
            h->trns = data;
            h->trns_len = len;
        } else if (type_is(type, "IDAT")) {
            if (!append_idat(h, data, len)) return "png: out of memory";
        } else if (type_is(type, "IEND")) {
            return nullptr;
        }
        if (size - e < 8) return nullptr;
        o = e;
    }
}

const char *check_header(const png_header &h)
{
    if (h.width == 0 || h.height == 0 || !h.have_idat) return "png: missing IHDR or IDAT";
    if (h.interlace != 0) return "png: interlaced PNG not supported";
    int ct = h.color_type;
    if (ct == 1 || ct == 5 || ct > 6) return "png: unsupported color type";
    if (ct == 3 && !h.palette) return "png: palette PNG without PLTE";
    int d = h.depth;
    if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return "png: unsupported bit depth";
    // Colour, grey + alpha and colour + alpha samples come in 8 or 16 bits
    // only; packed samples of those types are not PNG and are refused.
    if ((ct == 2 || ct == 4 || ct == 6) && d < 8) return "png: unsupported bit depth";
    if (ct == 3 && d == 16) return "png: 16-bit palette not supported";
    return nullptr;
}

// The whole decode; returns the pixels or null with *msg set.
uint8_t *decode(const char *path, png_header *h, const char **msg)
{
    size_t size = 0;
    heap_bytes file(read_whole_file(path, &size));
    if (!file) {
        *msg = "png: cannot read file";
        return nullptr;
    }
    const uint8_t *f = file.get();
    if (size < 8 || std::memcmp(f, k_signature, 8) != 0) {
        *msg = "png: not a PNG file (bad signature)";
        return nullptr;
    }
    if (size < 16) {
        *msg = "png: missing IHDR or IDAT";
        return nullptr;
    }
    if ((*msg = walk_chunks(f, size, h)) != nullptr) return nullptr;
    if ((*msg = check_header(*h)) != nullptr) return nullptr;

    ko_png::row_layout lay;
    if (!ko_png::png_row_layout(h->width, h->height, h->color_type, h->depth, &lay)) {
        *msg = "png: image too large";
        return nullptr;
    }
    heap_bytes raw((uint8_t *)std::malloc((size_t)lay.raw_size));
    if (!raw) {
        *msg = "png: out of memory";
        return nullptr;
    }
    const uint8_t *z = h->idat.get();
    // Any zlib header: method 8, a window of up to 32 KiB (encoders declare
    // smaller ones for small images) and a header check that divides by 31.
    // A preset dictionary cannot be supplied to a PNG stream.
    if (h->idat_len <= 5 || (z[0] & 0x0F) != 8 || (z[0] >> 4) > 7 || ((z[0] << 8) | z[1]) % 31 != 0) {
        *msg = "png: bad zlib header in IDAT";
        return nullptr;
    }
    if (z[1] & 0x20) {
        *msg = "png: zlib preset dictionary in IDAT";
        return nullptr;
    }
    int32_t got = ko_inflate(z + 2, h->idat_len - 6, raw.get(), (size_t)lay.raw_size);
    if (got < 0 || (uint64_t)got != lay.raw_size) {
        *msg = "png: inflate failed (corrupt or truncated stream)";
        return nullptr;
    }
    if (ko_png::png_adler32(raw.get(), (size_t)lay.raw_size) != be32(z + h->idat_len - 4)) {
        *msg = "png: adler-32 checksum mismatch";
        return nullptr;
    }

    heap_bytes zero_row((uint8_t *)std::calloc((size_t)lay.row_bytes, 1));
    if (!zero_row) {
        *msg = "png: out of memory";
        return nullptr;
    }
    ko_png::png_unfilter(raw.get(), (uint64_t)h->height, (size_t)lay.row_bytes, lay.step, zero_row.get());
    zero_row.reset();

    // width x height <= 2^30, so the output holds at most 4 GiB.
    uint64_t out_size = (uint64_t)h->width * (uint64_t)h->height * 4u;
    if (out_size > SIZE_MAX) {
        *msg = "png: out of memory";
        return nullptr;
    }
    uint8_t *out = (uint8_t *)std::malloc((size_t)out_size);
    if (!out) {
        *msg = "png: out of memory";
        return nullptr;
    }
    ko_png::rgba_source src;
    src.width = h->width;
    src.height = h->height;
    src.color_type = h->color_type;
    src.depth = h->depth;
    src.row_bytes = (size_t)lay.row_bytes;
    src.palette = h->palette;
    src.palette_len = h->palette_len;
    src.transparency = h->trns;
    src.transparency_len = h->trns_len;
    ko_png::png_to_rgba(src, raw.get(), out);
    return out;
}

}  // namespace

extern "C" uint8_t *ko_png_decode(const char *path, int *width, int *height, const char **err)
{
    if (width) *width = 0;
    if (height) *height = 0;
    const char *msg = nullptr;
    png_header h;
    uint8_t *out = path ? decode(path, &h, &msg) : (msg = "png: cannot read file", nullptr);
    if (!out) {
        std::snprintf(buf, sizeof buf, "%s", msg);
        if (err) *err = buf;
        return nullptr;
    }
    if (width) *width = h.width;
    if (height) *height = h.height;
    if (err) *err = "";
    return out;
}
