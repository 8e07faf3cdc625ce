/*
 * Wraps libpng as the reference reader and writer for the PNG tests, working entirely in memory.
 * read_samples builds a read struct fed by read_mem from a mem_reader and copies the header, PLTE
 * and tRNS into samples. It then reads every row after the unpack, deinterlace and key-to-alpha
 * transforms, and decode_as_rgba turns those rows into 8-bit RGBA. write_png and write_raw drive
 * libpng's writer into a vector through write_mem, and encode_rgba and encode_raw return that
 * output or an empty vector. Every libpng error goes through on_error, which records the message
 * and longjmps back to the setjmp of whichever function started the work.
 */
#include "png_oracle.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace png_oracle {
namespace {

// Cursor over an in-memory file for libpng's read callback; pos stays at or below size.
struct mem_reader {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

void read_mem(png_structp png, png_bytep out, png_size_t n)
{
    auto *r = static_cast<mem_reader *>(png_get_io_ptr(png));
    // A request past the end raises a libpng error, which jumps back to the setjmp in read_samples
    // instead of copying beyond the buffer.
    if (n > r->size - r->pos) png_error(png, "read past end of file");
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
}

void on_error(png_structp png, png_const_charp msg)
{
    // The error pointer is the caller's std::string given at struct creation; after storing the
    // message the handler jumps away, since a libpng error handler must not return.
    auto *text = static_cast<std::string *>(png_get_error_ptr(png));
    *text = msg;
    png_longjmp(png, 1);
}

// Warnings are dropped so that suite files with benign problems stay quiet.
void on_warning(png_structp, png_const_charp) {}

// What libpng reports, before our RGBA rules are applied.
struct samples {
    png_uint_32 width = 0, height = 0;
    int depth = 0, color_type = 0, interlace = 0;
    std::vector<uint8_t> rows;  // one byte per sample below 8 bits, 16-bit big-endian
    size_t row_bytes = 0;
    std::vector<png_color> palette;
    std::vector<uint8_t> trans_alpha;
    // One pointer into rows per image row, the layout png_read_image wants.
    std::vector<png_bytep> row_ptrs;
    // Set only for grey images; decode_as_rgba applies it by hand at depths up to 8.
    bool has_grey_key = false;
    unsigned grey_key = 0;
    bool key_alpha = false;  // RGB or 16-bit grey with a key: libpng added the alpha channel
};

// Only plain data lives in this frame across setjmp; the vectors belong to
// the caller and are resized before rows are read.
bool read_samples(const std::vector<uint8_t> &file, samples *s, std::string *error)
{
    // Passing the caller's string as error pointer is what lets on_error fill out.error.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    mem_reader reader = {file.data(), file.size(), 0};
    // Any libpng error after this point resumes here with png and info still allocated; both are
    // freed before reporting failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, read_mem);
    // CRC errors are accepted silently on critical and ancillary chunks alike, because the codec
    // ignores CRCs too.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_benign_errors(png, 1);
    png_read_info(png, info);
    png_get_IHDR(png, info, &s->width, &s->height, &s->depth, &s->color_type, &s->interlace, nullptr,
                 nullptr);
    png_colorp pal = nullptr;
    int npal = 0;
    // PLTE and tRNS data belong to info, which is destroyed before decode_as_rgba runs, so they
    // are copied out.
    if (png_get_PLTE(png, info, &pal, &npal) && pal) s->palette.assign(pal, pal + npal);
    png_bytep trans = nullptr;
    int ntrans = 0;
    png_color_16p key = nullptr;
    if (png_get_tRNS(png, info, &trans, &ntrans, &key)) {
        if (s->color_type == PNG_COLOR_TYPE_PALETTE && trans) s->trans_alpha.assign(trans, trans + ntrans);
        if (s->color_type == PNG_COLOR_TYPE_GRAY && key) {
            s->has_grey_key = true;
            s->grey_key = key->gray;
        }
        // libpng's own key test for the kinds without a lookup table.
        if (key && (s->color_type == PNG_COLOR_TYPE_RGB || (s->color_type == PNG_COLOR_TYPE_GRAY && s->depth == 16))) {
            // libpng then adds an alpha channel, so rows gain one sample per pixel; key_alpha
            // tells decode_as_rgba to read them as RGBA or grey + alpha.
            png_set_tRNS_to_alpha(png);
            s->key_alpha = true;
        }
    }
    // Samples below 8 bits are spread to one byte each without scaling, so a 2-bit grey of 2 reads
    // as 2.
    if (s->depth < 8) png_set_packing(png);
    // With interlace handling registered, png_read_image assembles the passes into full rows.
    if (s->interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    // Row size is read only after the transforms are registered, so it counts the added alpha and
    // the unpacked samples.
    png_read_update_info(png, info);
    s->row_bytes = png_get_rowbytes(png, info);
    s->rows.resize(s->row_bytes * s->height);
    s->row_ptrs.resize(s->height);
    for (png_uint_32 y = 0; y < s->height; y++) s->row_ptrs[y] = s->rows.data() + y * s->row_bytes;
    png_read_image(png, s->row_ptrs.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

image decode_as_rgba(const std::vector<uint8_t> &file)
{
    image out;
    samples s;
    if (!read_samples(file, &s, &out.error)) return out;
    out.ok = true;
    out.width = (int)s.width;
    out.height = (int)s.height;
    out.interlaced = s.interlace != PNG_INTERLACE_NONE;
    out.rgba.resize((size_t)s.width * s.height * 4);
    // 16-bit samples are big-endian, so stepping two bytes per sample and reading the first byte
    // keeps the high byte.
    const int bps = s.depth == 16 ? 2 : 1;
    // Unpacked samples run 0..max; at depth 2 max is 3 and a sample of 2 scales to 2 * 255 / 3 =
    // 170.
    const unsigned max = s.depth < 8 ? (1u << s.depth) - 1 : 255;
    for (png_uint_32 y = 0; y < s.height; y++) {
        const uint8_t *row = s.rows.data() + y * s.row_bytes;
        for (png_uint_32 x = 0; x < s.width; x++) {
            uint8_t *o = out.rgba.data() + ((size_t)y * s.width + x) * 4;
            int ct = s.color_type;
            // Keyed images arrive with libpng's added alpha channel, so they are read as the
            // matching alpha type.
            if (s.key_alpha) ct = ct == PNG_COLOR_TYPE_RGB ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_GRAY_ALPHA;
            switch (ct) {
            case PNG_COLOR_TYPE_GRAY: {
                unsigned v = row[x * bps];
                if (s.depth == 16) {
                    // Unkeyed 16-bit grey: high byte, fully opaque.
                    o[0] = o[1] = o[2] = (uint8_t)v;
                    o[3] = 255;
                } else {
                    o[0] = o[1] = o[2] = (uint8_t)(v * 255 / max);
                    // The key is compared with the unscaled sample, not the scaled grey.
                    o[3] = (s.has_grey_key && v == s.grey_key) ? 0 : 255;
                }
                break;
            }
            case PNG_COLOR_TYPE_RGB:
                for (int c = 0; c < 3; c++) o[c] = row[(x * 3 + c) * bps];
                o[3] = 255;
                break;
            case PNG_COLOR_TYPE_PALETTE: {
                // png_set_packing has already spread packed indices to one byte each.
                unsigned i = row[x];
                if (i < s.palette.size()) {
                    o[0] = s.palette[i].red;
                    o[1] = s.palette[i].green;
                    o[2] = s.palette[i].blue;
                } else {
                    // An index past PLTE gives black, while its alpha still comes from tRNS.
                    o[0] = o[1] = o[2] = 0;
                }
                o[3] = i < s.trans_alpha.size() ? s.trans_alpha[i] : 255;
                break;
            }
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                o[0] = o[1] = o[2] = row[x * 2 * bps];
                o[3] = row[(x * 2 + 1) * bps];
                break;
            case PNG_COLOR_TYPE_RGB_ALPHA:
                for (int c = 0; c < 4; c++) o[c] = row[(x * 4 + c) * bps];
                break;
            }
        }
    }
    return out;
}

namespace {

// Appends libpng's output to the std::vector given as io pointer.
void write_mem(png_structp png, png_bytep data, png_size_t n)
{
    auto *v = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
    v->insert(v->end(), data, data + n);
}

// Nothing is buffered, so flushing has nothing to do.
void flush_mem(png_structp) {}

bool write_png(int width, int height, const uint8_t *rgba, std::vector<uint8_t> *out, std::string *error)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, write_mem, flush_mem);
    png_set_compression_level(png, 6);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are width * 4 bytes, back to back, without filter bytes; libpng adds those.
    for (int y = 0; y < height; y++) png_write_row(png, rgba + (size_t)y * width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool write_raw(const raw_image &img, std::vector<uint8_t> *out, std::string *error)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, error, on_error, on_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, write_mem, flush_mem);
    png_set_compression_level(png, 6);
    // Allowing all five filters lets libpng choose per row, so decoders meet every filter type.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, (png_uint_32)img.width, (png_uint_32)img.height, img.depth, img.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette bytes are passed as png_color entries, three bytes each.
    if (!img.palette.empty())
        png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(img.palette.data()),
                     (int)(img.palette.size() / 3));
    if (!img.trns.empty()) {
        png_color_16 key = {};
        const uint8_t *t = img.trns.data();
        // Grey and RGB keys are big-endian 16-bit values per channel built from the stored bytes;
        // shorter tRNS data leaves the key zero.
        if (img.color_type == PNG_COLOR_TYPE_GRAY && img.trns.size() >= 2) {
            key.gray = (png_uint_16)(t[0] << 8 | t[1]);
        } else if (img.color_type == PNG_COLOR_TYPE_RGB && img.trns.size() >= 6) {
            key.red = (png_uint_16)(t[0] << 8 | t[1]);
            key.green = (png_uint_16)(t[2] << 8 | t[3]);
            key.blue = (png_uint_16)(t[4] << 8 | t[5]);
        }
        // libpng takes the byte array as alphas for palette images and the key for grey and RGB
        // ones.
        png_set_tRNS(png, info, img.trns.data(), (int)img.trns.size(), &key);
    }
    png_write_info(png, info);
    // Row stride is derived from the total, so rows must hold exactly height rows of equal size.
    const size_t stride = img.rows.size() / (size_t)img.height;
    for (int y = 0; y < img.height; y++) png_write_row(png, img.rows.data() + (size_t)y * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Walks chunks from just past the signature, reading each big-endian length and stepping over 12 +
// len bytes (length, type, data, CRC). Only the first IDAT with data changes, at its first data
// byte; when none is found, or the next chunk header does not fit, the copy comes back unchanged.
std::vector<uint8_t> with_window_byte_78(std::vector<uint8_t> f)
{
    size_t o = 8;
    while (o + 8 <= f.size()) {
        size_t len = (size_t)f[o] << 24 | (size_t)f[o + 1] << 16 | (size_t)f[o + 2] << 8 | f[o + 3];
        if (std::memcmp(&f[o + 4], "IDAT", 4) == 0 && len > 0 && o + 8 < f.size()) {
            f[o + 8] = 0x78;
            break;
        }
        o += len + 12;
    }
    return f;
}

std::vector<uint8_t> encode_raw(const raw_image &img)
{
    std::vector<uint8_t> out;
    std::string error;
    // Failure yields an empty vector, which callers test with empty().
    if (!write_raw(img, &out, &error)) out.clear();
    return out;
}

std::vector<uint8_t> encode_rgba(int width, int height, const std::vector<uint8_t> &rgba)
{
    std::vector<uint8_t> out;
    std::string error;
    // Partial output from a failed write is dropped the same way.
    if (!write_png(width, height, rgba.data(), &out, &error)) out.clear();
    return out;
}

}  // namespace png_oracle
