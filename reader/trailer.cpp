// The file's trailer dictionary as readers see it: the one the last
// "startxref" leads to (the trailer after a classic table, or the dictionary
// of a cross-reference stream); when that offset leads nowhere, the last
// trailer dictionary or cross-reference stream dictionary in the file, as a
// reader that rebuilds the cross-reference finds it.

#include "reader/internal.h"
#include "serializer/value.h"

#include <cstring>

namespace {

// The "<<" after the "trailer" keyword at t, and the end of its dictionary
// (just past ">>"); false when no dictionary follows.
bool dict_after_trailer_kw(const uint8_t *data, int32_t size, int32_t t, int32_t *start, int32_t *end)
{
    int32_t p = skip_ws_comments(data, t + 7, size);
    if (p + 1 >= size || data[p] != '<' || data[p + 1] != '<') return false;
    const int32_t close = find_dict_close(data, size, p, size);
    if (close < 0) return false;
    *start = p;
    *end = close + 2;
    return true;
}

// The dictionary of the object whose header starts at c (a cross-reference
// stream), when it is one.
bool dict_of_object_at(const uint8_t *data, int32_t size, int32_t c, int32_t *start, int32_t *end)
{
    int32_t p = c;
    while (p < size && pdf_is_digit(data[p])) p++;
    p = skip_ws(data, p, size);
    while (p < size && pdf_is_digit(data[p])) p++;
    p = skip_ws(data, p, size);
    if (!kw_at(data, p, size, "obj")) return false;
    p = skip_ws_comments(data, p + 3, size);
    if (p + 1 >= size || data[p] != '<' || data[p + 1] != '<') return false;
    const int32_t close = find_dict_close(data, size, p, size);
    if (close < 0) return false;
    *start = p;
    *end = close + 2;
    return true;
}

bool names_xref_type(const uint8_t *data, int32_t start, int32_t end)
{
    pdfser::value v;
    if (!pdfser::parse_at(data, start, end, v) || !v.is(pdfser::vk::dict)) return false;
    const pdfser::value *t = v.get("Type");
    return t && t->is(pdfser::vk::name) && t->text == "XRef";
}

}  // namespace

bool effective_trailer(const pdf_doc *doc, int32_t *start, int32_t *end)
{
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;
    if (!data || size <= 0) return false;
    if (doc->xref.has_startxref && doc->xref.startxref >= 0 && doc->xref.startxref < size) {
        const int32_t q = skip_ws(data, doc->xref.startxref, size);
        if (kw_at(data, q, size, "xref")) {
            const int32_t t = find_kw(data, size, q + 4, "trailer");
            if (t >= 0 && dict_after_trailer_kw(data, size, t, start, end)) return true;
        } else if (q < size && pdf_is_digit(data[q]) && dict_of_object_at(data, size, q, start, end) &&
                   names_xref_type(data, *start, *end)) {
            return true;
        }
    }
    // The last trailer dictionary or cross-reference stream in the file.
    int32_t best = -1;
    for (int32_t t = find_kw(data, size, 0, "trailer"); t >= 0; t = find_kw(data, size, t + 7, "trailer")) {
        int32_t s, e;
        if (dict_after_trailer_kw(data, size, t, &s, &e) && s > best) {
            best = s;
            *start = s;
            *end = e;
        }
    }
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const obj_entry &o = doc->objs.items[i];
        if (!o.has_stream || o.in_objstm || o.dict_off < 0 || o.dict_off <= best || o.stream_off <= o.dict_off)
            continue;
        if (find_name(data, o.stream_off, o.dict_off, o.stream_off, "XRef") < 0) continue;
        if (!names_xref_type(data, o.dict_off, o.stream_off)) continue;
        const int32_t close = find_dict_close(data, size, o.dict_off, o.stream_off);
        if (close < 0) continue;
        best = o.dict_off;
        *start = o.dict_off;
        *end = close + 2;
    }
    return best >= 0;
}

bool fill_trailer_refs(pdf_doc *doc)
{
    if (doc->xref.root != -1 && doc->xref.info != -1) return true;
    try {
        int32_t s, e;
        if (!effective_trailer(doc, &s, &e)) return true;
        pdfser::value t;
        if (!pdfser::parse_at(doc->data, s, e, t) || !t.is(pdfser::vk::dict)) return true;
        const pdfser::value *root = t.get("Root");
        if (doc->xref.root == -1 && root && root->is(pdfser::vk::ref)) doc->xref.root = int32_t(root->ival);
        const pdfser::value *info = t.get("Info");
        if (doc->xref.info == -1 && info && info->is(pdfser::vk::ref)) doc->xref.info = int32_t(info->ival);
        return true;
    } catch (...) {
        return false;  // out of memory
    }
}

int32_t trailer_encrypt_entry(const pdf_doc *doc, pdfser::value *out)
{
    int32_t s, e;
    if (!effective_trailer(doc, &s, &e)) return -1;
    pdfser::value t;
    if (!pdfser::parse_at(doc->data, s, e, t) || !t.is(pdfser::vk::dict)) return -1;
    const pdfser::value *enc = t.get("Encrypt");
    if (!enc) return 0;
    *out = *enc;
    return 1;
}
