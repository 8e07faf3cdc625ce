// LZW decoder for PDF LZWDecode data: 9- to 12-bit codes packed most
// significant bit first, clear code 256, end-of-data code 257, a 4096-entry
// string table.
//
// Damaged data is decoded, not refused: a first code above 255 writes its low
// byte, and every code at or above the next free code is taken as the
// previous string followed by its own first byte. Such codes can leave table
// entries whose prefix chain runs through stale or undefined entries, so the
// exact result is defined by walking the prefix chain as it stands (with a
// 4096-byte limit on one string and a check for an entry that is its own
// prefix).
//
// Well-formed data takes a faster road. As long as every entry of the
// current table generation was made from a prefix older than itself, the
// string of each entry already stands in the output: it is the previous
// code's string plus one byte, written where the previous code's string
// started. Such a code is then one copy from earlier output instead of a
// walk of its prefix chain. The first entry made from a younger (or
// undefined) prefix switches the generation to the chain walk until the
// next clear code.
#include "codecs/lzw_internal.h"
#include "ko_codecs.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned k_table_size = 4096;
constexpr unsigned k_clear = 256;
constexpr unsigned k_end = 257;
constexpr unsigned k_first_free = 258;
constexpr unsigned k_max_string = 4096;  // longest string one code may expand to

struct lzw_work {
    uint16_t prefix[k_table_size];   // code of the string without its last byte
    uint8_t suffix[k_table_size];    // last byte of the string
    uint16_t length[k_table_size];   // string length (fast road only)
    size_t offset[k_table_size];     // where the string stands in the output (fast road only)
    uint8_t stack[k_max_string];     // one string, last byte first (chain walk)
};

// Copies len bytes from src to dst where src + len <= dst. Strings are a few
// bytes long on average, and inline chunk copies beat a library call per
// string (measured on the corpus's LZW image: about 190 MB/s against 130 to
// 160 MB/s with memcpy).
inline void copy_string(uint8_t *dst, const uint8_t *src, size_t len)
{
    if (len >= 8) {
        size_t i = 0;
        for (; i + 8 <= len; i += 8) std::memcpy(dst + i, src + i, 8);
        if (i < len) std::memcpy(dst + len - 8, src + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + len - 4, src + len - 4, 4);
    } else {
        for (size_t i = 0; i < len; i++) dst[i] = src[i];
    }
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

int32_t lzw_decompress_ec(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len,
                          int early_change)
{
    std::unique_ptr<lzw_work, free_deleter> w(static_cast<lzw_work *>(std::malloc(sizeof(lzw_work))));
    if (!w) return -1;
    uint16_t *const prefix = w->prefix;
    uint8_t *const suffix = w->suffix;
    uint16_t *const length = w->length;
    size_t *const offset = w->offset;
    uint8_t *const stack = w->stack;
    std::memset(prefix, 0, sizeof w->prefix);
    for (unsigned i = 0; i < 256; i++) suffix[i] = uint8_t(i);
    std::memset(suffix + 256, 0, k_table_size - 256);

    const unsigned early = early_change ? 1 : 0;
    unsigned width = 9;
    unsigned next_free = k_first_free;
    unsigned width_limit = 512;
    unsigned prev_code = 0;
    int prev_first = -1;          // -1: no previous code since the start or the last clear
    size_t prev_start = 0;        // output position and length of the previous code's string
    size_t prev_len = 0;
    bool clean = true;            // every entry of this generation has an older prefix
    size_t pos = 0;

    const uint8_t *p = in;
    const uint8_t *const end = in + in_len;
    uint64_t buf = 0;             // input bits, the next one at bit `nbits` - 1
    unsigned nbits = 0;

    for (;;) {
        if (nbits < width) {
            if (end - p >= 4) {
                buf = buf << 32 | uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
                p += 4;
                nbits += 32;
            } else {
                while (nbits <= 56 && p < end) {
                    buf = buf << 8 | *p++;
                    nbits += 8;
                }
                // The input ends between two codes or inside one: what was
                // decoded so far is the result.
                if (nbits < width) break;
            }
        }
        nbits -= width;
        const unsigned code = unsigned(buf >> nbits) & ((1u << width) - 1);

        if (code == k_clear) {
            for (unsigned i = 0; i < 256; i++) suffix[i] = uint8_t(i);
            width = 9;
            next_free = k_first_free;
            width_limit = 512;
            prev_first = -1;
            clean = true;
            continue;
        }
        if (code == k_end) break;

        if (prev_first < 0) {
            // First code of a generation: no entry is made. A code above 255
            // here has no string; its low byte is written.
            if (pos == out_cap) return -1;
            out[pos] = uint8_t(code);
            prev_code = code;
            prev_first = int(code & 0xff);
            prev_start = pos;
            prev_len = 1;
            pos++;
            continue;
        }

        uint8_t first;
        size_t len;
        if (clean && (code < next_free || prev_code < next_free)) {
            if (code < 256) {
                if (pos == out_cap) return -1;
                first = uint8_t(code);
                out[pos] = first;
                len = 1;
            } else if (code < next_free) {
                len = length[code];
                if (len > out_cap - pos) return -1;
                copy_string(out + pos, out + offset[code], len);
                first = out[pos];
            } else {
                // The previous string followed by its own first byte; the
                // previous string ends exactly where this one starts.
                len = prev_len + 1;
                if (len > out_cap - pos) return -1;
                copy_string(out + pos, out + prev_start, prev_len);
                first = out[prev_start];
                out[pos + prev_len] = uint8_t(prev_first);
            }
        } else {
            // Walk the prefix chain as it stands.
            unsigned sp = 0;
            unsigned c = code;
            if (code >= next_free) {
                stack[sp++] = uint8_t(prev_first);
                c = prev_code;
            }
            while (c > 255) {
                if (sp == k_max_string) return -1;
                stack[sp++] = suffix[c];
                if (prefix[c] == c) return -1;
                c = prefix[c];
            }
            if (sp == k_max_string) return -1;
            first = suffix[c];
            stack[sp++] = first;
            len = sp;
            if (len > out_cap - pos) return -1;
            for (size_t i = 0; i < len; i++) out[pos + i] = stack[--sp];
        }
        prev_first = first;

        if (next_free < k_table_size) {
            prefix[next_free] = uint16_t(prev_code);
            suffix[next_free] = first;
            length[next_free] = uint16_t(prev_len + 1);
            offset[next_free] = prev_start;
            if (prev_code >= next_free) clean = false;
            next_free++;
            if (width <= 11 && next_free + early >= width_limit) {
                width++;
                width_limit <<= 1;
            }
        }
        prev_code = code;
        prev_start = pos;
        prev_len = len;
        pos += len;
    }
    if (out_len) *out_len = pos;
    return 0;
}

extern "C" int32_t lzw_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                                  size_t *out_len)
{
    return lzw_decompress_ec(in, in_len, out, out_cap, out_len, 0);
}

extern "C" int32_t lzw_decompress_early(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                                        size_t *out_len, int32_t early_change)
{
    return lzw_decompress_ec(in, in_len, out, out_cap, out_len, early_change != 0 ? 1 : 0);
}
