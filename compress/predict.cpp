// Lossless images stored with a PNG predictor: the samples of a raw 8- or
// 16-bit image are filtered row by row (each row with the PNG filter whose
// output has the smallest sum of absolute values, the usual heuristic)
// before Deflate, which then finds far more repetition in smooth images.

#include "compress/internal.h"
#include "reader/internal.h"
#include "serializer/value.h"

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

inline uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc) return uint8_t(a);
    return pb <= pc ? uint8_t(b) : uint8_t(c);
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
    std::string cand[5];
    for (std::string &c : cand) c.resize(R);
    const uint8_t *prev = nullptr;
    for (int32_t y = 0; y < L.rows; y++) {
        const uint8_t *row = data + size_t(y) * R;
        uint64_t best_sum = UINT64_MAX;
        int best = 0;
        for (int f = 0; f < 5; f++) {
            uint8_t *o = reinterpret_cast<uint8_t *>(&cand[f][0]);
            uint64_t sum = 0;
            for (size_t x = 0; x < R; x++) {
                const int a = x >= B ? row[x - B] : 0;
                const int b = prev ? prev[x] : 0;
                const int c = (prev && x >= B) ? prev[x - B] : 0;
                uint8_t v;
                switch (f) {
                case 0: v = row[x]; break;
                case 1: v = uint8_t(row[x] - a); break;
                case 2: v = uint8_t(row[x] - b); break;
                case 3: v = uint8_t(row[x] - ((a + b) >> 1)); break;
                default: v = uint8_t(row[x] - paeth(a, b, c)); break;
                }
                o[x] = v;
                sum += uint64_t(v < 128 ? v : 256 - v);
            }
            if (sum < best_sum) {
                best_sum = sum;
                best = f;
            }
        }
        out->push_back(char(best));
        out->append(cand[best]);
        prev = row;
    }
    return true;
}

}  // namespace pdfcompress
