// Lossless images stored with a PNG predictor: the samples of a raw 8- or
// 16-bit image are filtered row by row (each row with the PNG filter whose
// output has the smallest sum of absolute values, the usual heuristic)
// before Deflate, which then finds far more repetition in smooth images.

#include "compress/internal.h"
#include "reader/internal.h"
#include "serializer/value.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pdfcompress {

namespace {

using pdfser::value;
using pdfser::vk;

const value *deref(const pdf_doc *doc, const value *v, value *hold)
{
    if (!v || !v->is(vk::ref)) return v;
    const obj_entry *o = obj_find(&doc->objs, int32_t(v->ival));
    if (!o) return nullptr;
    bool ok;
    if (o->in_objstm) ok = o->text && pdfser::parse_at(o->text, 0, o->text_len, *hold);
    else if (o->dict_off >= 0) ok = pdfser::parse_at(doc->data, o->dict_off, dict_span_end(o, doc->size), *hold);
    else {
        const int32_t kw = find_kw(doc->data, doc->size, o->hdr_off, "obj");
        ok = kw >= 0 && o->endobj_off > kw && pdfser::parse_at(doc->data, kw + 3, o->endobj_off, *hold);
    }
    return ok ? hold : nullptr;
}

// Components of a colour space, or 0 when it cannot be told.
int32_t components(const pdf_doc *doc, const value *cs, int depth = 0)
{
    value hold;
    cs = deref(doc, cs, &hold);
    if (!cs || depth > 4) return 0;
    const value *name = cs;
    if (cs->is(vk::array) && !cs->items.empty()) name = &cs->items[0];
    if (!name->is(vk::name)) return 0;
    const std::string &n = name->text;
    if (n == "DeviceGray" || n == "G" || n == "CalGray" || n == "Indexed" || n == "I" || n == "Separation")
        return 1;
    if (n == "DeviceRGB" || n == "RGB" || n == "CalRGB" || n == "Lab") return 3;
    if (n == "DeviceCMYK" || n == "CMYK") return 4;
    if (n == "DeviceN" && cs->is(vk::array) && cs->items.size() >= 2) {
        value h2;
        const value *names = deref(doc, &cs->items[1], &h2);
        return names && names->is(vk::array) ? int32_t(names->items.size()) : 0;
    }
    if (n == "ICCBased" && cs->is(vk::array) && cs->items.size() >= 2 && cs->items[1].is(vk::ref)) {
        const obj_entry *o = obj_find(&doc->objs, int32_t(cs->items[1].ival));
        if (!o || !o->has_stream || o->dict_off < 0) return 0;
        value d;
        if (!pdfser::parse_at(doc->data, o->dict_off, dict_span_end(o, doc->size), d) || !d.is(vk::dict)) return 0;
        const value *nv = d.get("N");
        return nv && nv->is(vk::integer) && nv->ival >= 1 && nv->ival <= 32 ? int32_t(nv->ival) : 0;
    }
    return 0;
}

int64_t int_of(const pdf_doc *doc, const value *v)
{
    value hold;
    v = deref(doc, v, &hold);
    return v && v->is(vk::integer) && v->text.empty() ? v->ival : -1;
}

// A filtered byte taken as a signed value, its magnitude: v for v < 128,
// 256 - v otherwise (the smaller of v and -v modulo 256).
inline uint32_t signed_abs(uint8_t v)
{
    const uint8_t n = uint8_t(-v);
    return v < n ? v : n;
}

// Each filter has its own loop over the pixels after the first: no
// branches and no aliasing, so the compiler runs them over many bytes at
// once. The sums are per slice of at most 2^24 bytes, which keeps each
// 32-bit partial sum exact.
const size_t k_slice = size_t(1) << 24;

template <typename F>
uint64_t filter_span(const uint8_t *__restrict row, const uint8_t *__restrict prev, size_t from, size_t to,
                     size_t B, uint8_t *__restrict o, F pred)
{
    uint64_t sum = 0;
    for (size_t s0 = from; s0 < to; s0 += k_slice) {
        const size_t s1 = std::min(to, s0 + k_slice);
        uint32_t part = 0;
        for (size_t x = s0; x < s1; x++) {
            const uint8_t v = uint8_t(row[x] - pred(int(row[x - B]), int(prev[x]), int(prev[x - B])));
            o[x] = v;
            part += signed_abs(v);
        }
        sum += part;
    }
    return sum;
}

// One row under each of the five PNG filters, with the sums of the outputs.
// `prev` is the row above (all zero for the first row, as PNG defines).
// Filter 0 is the row itself and is not copied.
void filter_row(const uint8_t *row, const uint8_t *prev, size_t R, size_t B, uint8_t *const cand[5],
                uint64_t sums[5])
{
    const size_t head = std::min(B, R);
    for (int f = 0; f < 5; f++) sums[f] = 0;
    for (size_t x = 0; x < head; x++) {
        // No pixel to the left: a = c = 0, so Paeth predicts b.
        const uint8_t b = prev[x];
        const uint8_t v[5] = {row[x], row[x], uint8_t(row[x] - b), uint8_t(row[x] - (b >> 1)), uint8_t(row[x] - b)};
        sums[0] += signed_abs(v[0]);
        for (int f = 1; f < 5; f++) {
            cand[f][x] = v[f];
            sums[f] += signed_abs(v[f]);
        }
    }
    for (size_t s0 = head; s0 < R; s0 += k_slice) {
        const size_t s1 = std::min(R, s0 + k_slice);
        uint32_t part = 0;
        for (size_t x = s0; x < s1; x++) part += signed_abs(row[x]);
        sums[0] += part;
    }
    sums[1] += filter_span(row, prev, head, R, B, cand[1], [](int a, int, int) { return a; });
    sums[2] += filter_span(row, prev, head, R, B, cand[2], [](int, int b, int) { return b; });
    sums[3] += filter_span(row, prev, head, R, B, cand[3], [](int a, int b, int) { return (a + b) >> 1; });
    sums[4] += filter_span(row, prev, head, R, B, cand[4], [](int a, int b, int c) {
        // p = a + b - c; the distances |p - a|, |p - b|, |p - c|.
        const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
        return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    });
}

}  // namespace

bool image_layout(const pdf_doc *doc, const value &dict, image_rows *out)
{
    const value *st = dict.get("Subtype");
    if (!st || !st->is(vk::name) || st->text != "Image") return false;
    if (const value *m = dict.get("ImageMask"))
        if (m->is(vk::boolean) && m->bval) return false;
    const int64_t w = int_of(doc, dict.get("Width"));
    const int64_t h = int_of(doc, dict.get("Height"));
    const int64_t bpc = int_of(doc, dict.get("BitsPerComponent"));
    if (w < 1 || h < 1 || w > 1000000 || h > 1000000 || (bpc != 8 && bpc != 16)) return false;
    const int32_t c = components(doc, dict.get("ColorSpace"));
    if (c < 1) return false;
    out->columns = int32_t(w);
    out->rows = int32_t(h);
    out->colors = c;
    out->bpc = int32_t(bpc);
    out->bpp = c * int32_t(bpc) / 8;
    out->row_bytes = uint64_t(w) * uint64_t(out->bpp);
    return true;
}

bool png_predict(const uint8_t *data, size_t len, const image_rows &L, std::string *out)
{
    const uint64_t need = L.row_bytes * uint64_t(L.rows);
    if (len < need || L.row_bytes == 0 || L.row_bytes > (uint64_t(1) << 31)) return false;
    const size_t R = size_t(L.row_bytes), B = size_t(L.bpp);
    out->clear();
    out->reserve(size_t(need) + size_t(L.rows));
    // Four candidate rows (filter 0 is the row itself) and a zero row
    // above the first.
    std::string buf(5 * R, '\0');
    uint8_t *base = reinterpret_cast<uint8_t *>(&buf[0]);
    uint8_t *const cand[5] = {nullptr, base, base + R, base + 2 * R, base + 3 * R};
    const uint8_t *prev = base + 4 * R;
    for (int32_t y = 0; y < L.rows; y++) {
        const uint8_t *row = data + size_t(y) * R;
        uint64_t sums[5];
        filter_row(row, prev, R, B, cand, sums);
        int best = 0;
        for (int f = 1; f < 5; f++)
            if (sums[f] < sums[best]) best = f;
        out->push_back(char(best));
        out->append(reinterpret_cast<const char *>(best ? cand[best] : row), R);
        prev = row;
    }
    return true;
}

}  // namespace pdfcompress
