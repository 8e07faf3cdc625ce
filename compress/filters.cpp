// Filter chains: reading a stream's /Filter and decoding its data through
// the chain and the PNG or TIFF predictor named in its dictionary.

#include "codecs/inflate_internal.h"
#include "codecs/lzw_internal.h"
#include "codecs/png_internal.h"
#include "compress/internal.h"
#include "ko_codecs.h"
#include "serializer/value.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pdfcompress {

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using byte_ptr = std::unique_ptr<uint8_t, free_deleter>;

struct name_row {
    const char *name;
    filter_kind kind;
};

const name_row k_filter_names[] = {
    {"FlateDecode", fk_flate}, {"LZWDecode", fk_lzw},     {"ASCIIHexDecode", fk_ahx},
    {"AHx", fk_ahx},           {"ASCII85Decode", fk_a85}, {"A85", fk_a85},
    {"DCTDecode", fk_dct},     {"JPXDecode", fk_jpx},
};

bool is_filter_name_char(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '+' || c == '-';
}

// ASCII hex: pairs of hex digits, anything else ignored, ">" ends the data.
uint8_t *decode_ahx(const uint8_t *in, size_t n, size_t *out_n)
{
    uint8_t *out = static_cast<uint8_t *>(malloc(n / 2 + 1));
    if (!out) return nullptr;
    size_t digits = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = in[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c == '>')
            break;
        else
            continue;
        if (digits & 1)
            out[digits >> 1] = uint8_t(out[digits >> 1] | v);
        else
            out[digits >> 1] = uint8_t(v << 4);
        digits++;
    }
    *out_n = (digits + 1) / 2;
    return out;
}

bool a85_digit(uint8_t c) { return c >= '!' && c <= 'u'; }

// ASCII base-85: groups of five digits give four bytes, "z" four zeros, "~"
// ends the data; bytes outside the alphabet are ignored.
uint8_t *decode_a85(const uint8_t *in, size_t n, size_t *out_n)
{
    uint8_t *out = static_cast<uint8_t *>(malloc(4 * n + 8));
    if (!out) return nullptr;
    size_t o = 0, i = 0;
    while (i < n) {
        uint8_t c = in[i];
        if (!a85_digit(c) && c != 'z' && c != '~') {
            i++;
            continue;
        }
        if (c == '~') break;
        if (c == 'z') {
            memset(out + o, 0, 4);
            o += 4;
            i++;
            continue;
        }
        uint32_t value = 0;
        int k = 0;
        while (i < n && k < 5) {
            c = in[i];
            if (c == '~') break;
            if (a85_digit(c)) {
                value = value * 85u + uint32_t(c - 33);
                k++;
            } else if (c == 'z') {
                value = value * 85u;
                k++;
            }
            i++;
        }
        if (k < 2) continue;
        for (int pad = k; pad < 5; pad++) value = value * 85u + 84u;
        uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                        uint8_t(value)};
        int take = k == 5 ? 4 : k - 1;
        memcpy(out + o, b, size_t(take));
        o += size_t(take);
    }
    *out_n = o;
    return out;
}

uint8_t paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    if (pb <= pc) return uint8_t(b);
    return uint8_t(c);
}

// PNG predictors, in place: rows of 1 + R bytes become rows of R bytes. The
// decoded row y is written at y * R, below the filtered bytes still to be
// read (at y * (R + 1) + 1 and beyond), so one buffer suffices.
bool png_unpredict(uint8_t *buf, size_t n, int32_t bpp, int32_t row, size_t *out_n)
{
    const size_t R = size_t(row), B = size_t(bpp);
    const size_t rows = n / (R + 1);
    // Pixel sizes that the PNG codec's row filters know, in rows of whole
    // pixels: undone there in place (the same arithmetic, a pixel or a
    // vector at a time), then the rows closed up over their filter bytes.
    if ((B == 1 || B == 2 || B == 3 || B == 4 || B == 6 || B == 8) && R % B == 0) {
        for (size_t y = 0; y < rows; y++)
            if (buf[y * (R + 1)] > 4) return false;
        if (rows == 0) {
            *out_n = 0;
            return true;
        }
        std::unique_ptr<uint8_t, decltype(&free)> zero(static_cast<uint8_t *>(calloc(R, 1)), &free);
        if (zero) {
            ko_png::png_unfilter(buf, rows, R, int(B), zero.get());
            for (size_t y = 0; y < rows; y++) memmove(buf + y * R, buf + y * (R + 1) + 1, R);
            *out_n = rows * R;
            return true;
        }
    }
    for (size_t y = 0; y < rows; y++) {
        const uint8_t t = buf[y * (R + 1)];
        if (t > 4) return false;
        const uint8_t *src = buf + y * (R + 1) + 1;
        uint8_t *cur = buf + y * R;
        const uint8_t *up = y ? buf + (y - 1) * R : nullptr;
        for (size_t x = 0; x < R; x++) {
            int r = src[x];
            int a = x >= B ? cur[x - B] : 0;
            int b = up ? up[x] : 0;
            int c = (up && x >= B) ? up[x - B] : 0;
            int v;
            switch (t) {
            case 0: v = r; break;
            case 1: v = r + a; break;
            case 2: v = r + b; break;
            case 3: v = r + ((a + b) >> 1); break;
            default: v = r + paeth(a, b, c); break;
            }
            cur[x] = uint8_t(v);
        }
    }
    *out_n = rows * R;
    return true;
}

// TIFF predictor 2 at 8 bits per component, in place; a partial last row
// stays as it is.
void tiff_unpredict(uint8_t *buf, size_t n, int32_t bpp, int32_t row)
{
    const size_t R = size_t(row), B = size_t(bpp);
    const size_t rows = n / R;
    for (size_t y = 0; y < rows; y++) {
        uint8_t *p = buf + y * R;
        for (size_t x = B; x < R; x++) p[x] = uint8_t(p[x] + p[x - B]);
    }
}

// The decode parameters of one filter: what the predictor and the LZW
// decoder read from its /DecodeParms dictionary, with the PDF defaults.
struct filter_params {
    int32_t predictor = 1;
    int32_t colors = 1;
    int32_t bpc = 8;
    int32_t columns = 1;
    bool columns_given = false;
    int32_t early_change = 1;
};

// An integer entry of a parameter dictionary; false when the key holds
// anything but an integer (a reference, say), which the decoder cannot use.
bool param_int(const pdfser::value &d, const char *key, int32_t *out, bool *given = nullptr)
{
    const pdfser::value *v = d.get(key);
    if (given) *given = v != nullptr;
    if (!v || v->is(pdfser::vk::null)) return true;
    if (!v->is(pdfser::vk::integer) || !v->text.empty()) return false;
    if (v->ival < INT32_MIN || v->ival > INT32_MAX) return false;
    *out = int32_t(v->ival);
    return true;
}

// The value of object num as written (an object-stream text, or the bytes
// after "N G obj"); null when the table has no such object, as readers
// resolve a dangling reference.
bool resolve_value(const uint8_t *data, int32_t size, const objvec *objs, int32_t num, pdfser::value *out)
{
    *out = pdfser::value();
    const obj_entry *o = obj_find(objs, num);
    if (!o) return true;
    if (o->in_objstm) return o->text && pdfser::parse_at(o->text, 0, o->text_len, *out);
    if (o->dict_off >= 0) return pdfser::parse_at(data, o->dict_off, dict_span_end(o, size), *out);
    const int32_t kw = find_kw(data, size, o->hdr_off, "obj");
    const int32_t end = o->endobj_off > 0 ? o->endobj_off : size;
    return kw >= 0 && pdfser::parse_at(data, kw + 3, end, *out);
}

// Reads the parameters of each filter of the chain from /DecodeParms: a
// dictionary (for the first filter), an array with one entry per filter, or
// a reference to either, resolved through objs. A missing /DecodeParms
// leaves every filter at the defaults. false when the parameters cannot be
// read: a malformed dictionary, a reference without objs to resolve it, an
// entry of an unexpected type.
bool read_decode_parms(const uint8_t *data, int32_t size, int32_t span_end, int32_t dict_off,
                       const objvec *objs, filter_params params[max_filters])
{
    if (find_name(data, span_end, dict_off, span_end, "DecodeParms") < 0) return true;
    pdfser::value dict;
    if (!pdfser::parse_at(data, dict_off, span_end, dict) || !dict.is(pdfser::vk::dict)) return false;
    const pdfser::value *dp = dict.get("DecodeParms");
    if (!dp) return true;  // only inside a nested dictionary
    pdfser::value resolved;
    auto deref = [&](const pdfser::value *v) -> const pdfser::value * {
        if (!v->is(pdfser::vk::ref)) return v;
        if (!objs || !resolve_value(data, size, objs, int32_t(v->ival), &resolved)) return nullptr;
        return &resolved;
    };
    dp = deref(dp);
    if (!dp) return false;
    pdfser::value list;
    if (dp->is(pdfser::vk::array)) {
        list = *dp;
    } else {
        list.kind = pdfser::vk::array;
        list.items.push_back(*dp);
    }
    for (size_t i = 0; i < list.items.size() && i < size_t(max_filters); i++) {
        const pdfser::value *d = deref(&list.items[i]);
        if (!d) return false;
        if (d->is(pdfser::vk::null)) continue;
        if (!d->is(pdfser::vk::dict)) return false;
        filter_params &f = params[i];
        if (!param_int(*d, "Predictor", &f.predictor) || !param_int(*d, "Colors", &f.colors) ||
            !param_int(*d, "BitsPerComponent", &f.bpc) ||
            !param_int(*d, "Columns", &f.columns, &f.columns_given) ||
            !param_int(*d, "EarlyChange", &f.early_change))
            return false;
    }
    return true;
}

// Applies the predictor of a filter's parameters to its output in buf.
// Returns false when the decoding must fail.
bool apply_predictor(const filter_params &f, uint8_t *buf, size_t *n)
{
    if (f.predictor <= 1) return true;
    if (f.colors < 1 || f.colors > 32 || f.bpc < 1 || f.bpc > 16) return false;
    if (f.columns_given && f.columns > 1000000) return false;
    const int32_t columns = f.columns <= 0 ? 1 : f.columns;
    // At most 32 * 16 * 1,000,000 + 7 bits: fits 32 bits.
    const int32_t bpp = (f.colors * f.bpc + 7) / 8;
    const int32_t row = (f.colors * f.bpc * columns + 7) / 8;
    if (f.predictor >= 10 && f.predictor <= 15) return png_unpredict(buf, *n, bpp, row, n);
    if (f.predictor == 2) {
        if (f.bpc != 8) return false;
        tiff_unpredict(buf, *n, bpp, row);
        return true;
    }
    return false;
}

// The inflater refuses output buffers above 2^30 bytes.
constexpr uint64_t k_inflate_cap_max = uint64_t(1) << 30;

}  // namespace

filter_kind filter_kind_by_name(const uint8_t *name, int32_t len)
{
    if (len < 0) return fk_other;
    for (const name_row &row : k_filter_names) {
        if (size_t(len) == strlen(row.name) && memcmp(name, row.name, size_t(len)) == 0)
            return row.kind;
    }
    return fk_other;
}

int32_t parse_filter_chain(const uint8_t *data, int32_t end, int32_t dict_off,
                           filter_kind chain[max_filters], int32_t *complete)
{
    int32_t done = 0;
    int32_t count = 0;
    int32_t p = find_name(data, end, dict_off, end, "Filter");
    if (p < 0) {
        done = 1;  // no /Filter: nothing left unread
    } else {
        p = skip_ws(data, p + 7, end);
        if (p < end && data[p] == '/') {
            int32_t s = ++p;
            while (p < end && is_filter_name_char(data[p])) p++;
            chain[count++] = filter_kind_by_name(data + s, p - s);
            done = 1;
        } else if (p < end && data[p] == '[') {
            p++;
            for (;;) {
                if (p < end && data[p] == ']') {
                    done = 1;
                    break;
                }
                if (count == max_filters) break;
                p = skip_ws(data, p, end);
                if (p >= end) break;
                if (data[p] != '/') {
                    // "[ ]" and a blank before the "]" still close the array.
                    done = data[p] == ']';
                    break;
                }
                int32_t s = ++p;
                while (p < end && is_filter_name_char(data[p])) p++;
                chain[count++] = filter_kind_by_name(data + s, p - s);
                p = skip_ws(data, p, end);
                if (p >= end) break;
            }
        }
        // Anything else (an indirect reference, null) is not read.
    }
    if (complete) *complete = done;
    return count;
}

uint8_t *decode_stream(const obj_entry *e, const uint8_t *data, int32_t size, int32_t *out_len,
                       const objvec *objs, int64_t max_out)
{
    // A limit on the decoded bytes: no step may produce more (a larger
    // buffer is never even allocated), and neither may the whole chain.
    const uint64_t limit = max_out > 0 ? uint64_t(max_out) : UINT64_MAX;
    *out_len = 0;
    if (e->data_off < 0 || e->data_end > size || e->dict_off < 0) return nullptr;
    const int32_t stored = e->data_end - e->data_off;
    if (stored <= 0) return nullptr;
    const int32_t span_end = dict_span_end(e, size);

    filter_kind chain[max_filters];
    int32_t count = parse_filter_chain(data, span_end, e->dict_off, chain);
    if (count == 0) chain[count++] = fk_none;
    filter_params params[max_filters];
    try {
        if (!read_decode_parms(data, size, span_end, e->dict_off, objs, params)) return nullptr;
    } catch (...) {
        return nullptr;  // out of memory: the stream stays as it is
    }

    size_t n = size_t(stored);
    byte_ptr buf(static_cast<uint8_t *>(malloc(n)));
    if (!buf) return nullptr;
    memcpy(buf.get(), data + e->data_off, n);

    for (int32_t i = 0; i < count; i++) {
        byte_ptr next;
        size_t m = 0;
        switch (chain[i]) {
        case fk_none:
        case fk_dct:
        case fk_jpx:
            continue;  // JPEG and JPEG 2000 data pass through undecoded
        case fk_flate: {
            uint64_t cap = 20 * uint64_t(n) + 4096;
            if (cap > limit) cap = limit + 1;  // room to see that it is too much
            if (cap > k_inflate_cap_max) return nullptr;  // the inflater would refuse it
            next.reset(static_cast<uint8_t *>(malloc(size_t(cap))));
            if (!next) return nullptr;
            // Only a stream that ends cleanly, its Adler-32 checked, counts as
            // decoded: bytes before a fault or a damaged checksum stored again
            // as a sound stream would hide the damage from every reader.
            if (flate::inflate_zlib_checked(buf.get(), n, next.get(), size_t(cap), &m) != flate::inflate_end::clean)
                return nullptr;
            break;
        }
        case fk_lzw: {
            // Codes widen one code early unless /EarlyChange 0 says otherwise
            // (the PDF default is 1, and most writers use it).
            const int early = params[i].early_change == 0 ? 0 : 1;
            uint64_t cap = 4 * uint64_t(n) + 4096;
            if (cap > limit) cap = limit + 1;
            next.reset(static_cast<uint8_t *>(malloc(size_t(cap))));
            if (!next) return nullptr;
            if (lzw_decompress_ec(buf.get(), n, next.get(), size_t(cap), &m, early) != 0)
                return nullptr;
            break;
        }
        case fk_ahx:
            next.reset(decode_ahx(buf.get(), n, &m));
            if (!next) return nullptr;
            break;
        case fk_a85:
            next.reset(decode_a85(buf.get(), n, &m));
            if (!next) return nullptr;
            break;
        default:
            return nullptr;
        }
        buf = std::move(next);
        n = m;
        if (uint64_t(n) > limit) return nullptr;
        // A predictor belongs to the Flate or LZW filter whose parameters
        // name it, and is undone right after that filter.
        if ((chain[i] == fk_flate || chain[i] == fk_lzw) && !apply_predictor(params[i], buf.get(), &n))
            return nullptr;
    }

    // Data without a decoding filter counts with its stored size.
    if (uint64_t(n) > limit) return nullptr;
    // n fits 32 bits: every step's output is bounded by its buffer (at most
    // 2^30 bytes for Flate, 4 * 2^31 + 4096 for the others on a 2 GB stream).
    if (n > size_t(INT32_MAX) - 1) return nullptr;
    uint8_t *out = static_cast<uint8_t *>(realloc(buf.get(), n + 1));
    if (!out) return nullptr;
    buf.release();
    out[n] = 0;
    *out_len = int32_t(n);
    return out;
}

}  // namespace pdfcompress
