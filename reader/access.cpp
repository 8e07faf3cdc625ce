// Page content and resources access: a page's content (its /Contents stream
// or streams joined), the text of a page's or object's /Resources dictionary,
// and the decoded data of any stream. Only FlateDecode is decoded; other
// data is handed out as stored. Resources are not inherited from ancestors.

#include "ko_codecs.h"
#include "reader/internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// The library-owned buffer behind pdfcore_decoded_stream's results.
byte_buf s_dec = {nullptr, 0, 0};

// True when the dictionary span of a file stream object names /FlateDecode.
bool names_flate(const uint8_t *data, int32_t size, const obj_entry *e)
{
    if (e->dict_off < 0) return false;
    const uint8_t *buf;
    int32_t start, end;
    if (!obj_dict_span(data, size, e, &buf, &start, &end)) return false;
    return find_name(buf, end, start, end, "FlateDecode") >= 0;
}

// Position of the "/" of the first /name at the outermost level of the
// dictionary that opens at `from` (depth 0 or 1), passing over comments,
// literal and hex strings and nested dictionaries; -1 if none. A page's
// inline annotations carry their own /Contents text strings (for example
// annotated_pdf.pdf from FPDF2 writes /Annots [<< ... /Contents (text) >>]
// before the page's /Contents), which must not be taken for the page's.
int32_t find_name_outer(const uint8_t *data, int32_t from, int32_t end, const char *name)
{
    const int32_t nlen = int32_t(strlen(name));
    int depth = 0;
    int32_t p = from < 0 ? 0 : from;
    while (p < end) {
        uint8_t c = data[p];
        if (c == '%') {
            while (p < end && data[p] != '\r' && data[p] != '\n') p++;
        } else if (c == '(') {
            int nest = 0;
            while (p < end) {
                uint8_t b = data[p];
                if (b == '\\') {
                    p += 2;
                    continue;
                }
                p++;
                if (b == '(') nest++;
                else if (b == ')' && --nest == 0) break;
            }
        } else if (c == '<') {
            if (p + 1 < end && data[p + 1] == '<') {
                depth++;
                p += 2;
            } else {
                const void *gt = p + 1 < end ? memchr(data + p + 1, '>', size_t(end - p - 1)) : nullptr;
                if (!gt) return -1;
                p = int32_t(static_cast<const uint8_t *>(gt) - data) + 1;
            }
        } else if (c == '>') {
            if (p + 1 < end && data[p + 1] == '>') {
                if (depth > 0) depth--;
                p += 2;
            } else {
                p++;
            }
        } else if (c == '/' && depth <= 1) {
            if (int64_t(p) + 1 + nlen <= int64_t(end) && memcmp(data + p + 1, name, size_t(nlen)) == 0 &&
                (p + 1 + nlen == end || !pdf_is_name_cont(data[p + 1 + nlen])))
                return p;
            p++;
        } else {
            p++;
        }
    }
    return -1;
}

// The end of a file object's dictionary span.
int32_t file_span_end(int32_t size, const obj_entry *e)
{
    int32_t end = size;
    if (e->stream_off > 0) end = e->stream_off;
    else if (e->endobj_off > 0) end = e->endobj_off;
    return end > size ? size : end;
}

// Reads "<< ... >> stream" written directly as a page's /Contents value,
// with the dictionary at q inside buf[0, end). The stored bytes are copied.
int32_t inline_content(const uint8_t *data, int32_t size, const objvec *objs, const uint8_t *buf, int32_t q,
                       int32_t end, char **out, int32_t *out_len)
{
    int32_t s = dict_stream_kw(buf, end, q);
    if (s < 0) return 0;
    int32_t len, ref;
    parse_length(buf, end, q, s, &len, &ref);
    if (len < 0 && ref >= 0) {
        const obj_entry *r = obj_find(objs, ref);
        if (!r || r->has_stream) return 0;
        len = indirect_int_value(data, size, r);
    }
    if (len < 0) return 0;
    int64_t start;
    if (int64_t(s) + 6 == end) start = int64_t(s) + 6;
    else if (int64_t(s) + 7 < end && buf[s + 6] == '\r' && buf[s + 7] == '\n') start = int64_t(s) + 8;
    else start = int64_t(s) + 7;
    if (start + len > end) return 0;
    char *copy = static_cast<char *>(malloc(size_t(len) + 1));
    if (!copy) return 0;
    memcpy(copy, buf + start, size_t(len));
    copy[len] = 0;
    *out = copy;
    *out_len = len;
    return 1;
}

char *resources_of(const pdf_doc *doc, const obj_entry *e)
{
    if (!e) return nullptr;
    if (e->in_objstm) {
        if (!e->text) return nullptr;
        return page_resources_dict(doc->data, doc->size, &doc->objs, e->text, e->text_len);
    }
    if (e->dict_off < 0) return nullptr;
    return page_resources_dict(doc->data, doc->size, &doc->objs, doc->data, file_span_end(doc->size, e));
}

}  // namespace

extern "C" {

const uint8_t *decoded_stream(const obj_entry *e, const uint8_t *data, int32_t size, byte_buf *buf,
                              int32_t *out_len)
{
    if (!e || !data || e->has_stream != 1 || e->data_off < 0 || e->data_end > size) return nullptr;
    int32_t len = e->data_end - e->data_off;
    if (len <= 0) return nullptr;
    if (!names_flate(data, size, e)) {
        if (out_len) *out_len = len;
        return data + e->data_off;
    }
    if (!buf) return nullptr;
    // Data that inflates to more than 20 x its stored size (+4096) fails.
    size_t room = size_t(len) * 20 + 4096;
    if (!buf_reserve(buf, room) || !buf->data) return nullptr;
    size_t produced = 0;
    if (inflate_decompress(data + e->data_off, size_t(len), buf->data + buf->len, room, &produced) != 0)
        return nullptr;
    uint8_t *first = buf->data + buf->len;
    buf->len += produced;
    buf->data[buf->len] = 0;
    if (out_len) *out_len = int32_t(produced);
    return first;
}

const uint8_t *pdfcore_decoded_stream(const obj_entry *e, const uint8_t *data, int32_t size, int32_t *out_len)
{
    byte_buf tmp = {nullptr, 0, 0};
    int32_t len = 0;
    const uint8_t *res = decoded_stream(e, data, size, &tmp, &len);
    if (res && e->dict_off >= 0 && names_flate(data, size, e)) {
        // A fresh block per result; the previous result's block is released
        // (its pointer was only promised until this call).
        buf_free(&s_dec);
        const uint8_t *out = nullptr;
        if (buf_init(&s_dec) && buf_bytes(&s_dec, res, size_t(len))) out = s_dec.data;
        buf_free(&tmp);
        if (out && out_len) *out_len = len;
        return out;
    }
    buf_free(&tmp);
    if (res && out_len) *out_len = len;
    return res;
}

int32_t get_page_content(const uint8_t *data, int32_t size, const objvec *objs, const obj_entry *page, char **out,
                         int32_t *out_len)
{
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    if (!data || !objs || !page || !out || !out_len) return 0;
    const uint8_t *buf;
    int32_t start, end;
    if (!obj_dict_span(data, size, page, &buf, &start, &end)) return 0;
    int32_t at = find_name_outer(buf, start, end, "Contents");
    if (at < 0) return 0;
    int32_t q = skip_ws(buf, at + 9, end);
    if (q >= end) return 0;

    if (pdf_is_digit(buf[q])) {
        int32_t n = parse_int_at(buf, end, &q);
        if (n <= 0) return 0;
        const obj_entry *s = obj_find(objs, n);
        if (!s) return 0;
        byte_buf b = {nullptr, 0, 0};
        int32_t len = 0;
        const uint8_t *res = decoded_stream(s, data, size, &b, &len);
        if (!res) {
            buf_free(&b);
            return 0;
        }
        // Decoded data own the fresh buffer's block; stored data point into
        // the file image.
        *out = reinterpret_cast<char *>(const_cast<uint8_t *>(res));
        *out_len = len;
        return 1;
    }
    if (buf[q] == '[') {
        byte_buf acc = {nullptr, 0, 0};
        bool any = false, lost = false;
        int32_t p = q + 1;
        while (p < end && buf[p] != ']') {
            if (!pdf_is_digit(buf[p])) {
                // Digits in a comment are no reference.
                p = buf[p] == '%' ? skip_ws(buf, p, end) : p + 1;
                continue;
            }
            int32_t n = parse_int_at(buf, end, &p);
            const obj_entry *s = n > 0 ? obj_find(objs, n) : nullptr;
            p = skip_ws(buf, p, end);
            if (p < end && pdf_is_digit(buf[p])) {
                parse_int_at(buf, end, &p);
                p = skip_ws(buf, p, end);
            }
            if (p < end && buf[p] == 'R') p = skip_ws(buf, p + 1, end);
            if (!s) continue;
            byte_buf tmp = {nullptr, 0, 0};
            int32_t len = 0;
            const uint8_t *res = decoded_stream(s, data, size, &tmp, &len);
            if (res) {
                // A lost append would silently drop earlier streams: fail.
                if (!buf_bytes(&acc, res, size_t(len))) lost = true;
                any = true;
            }
            buf_free(&tmp);
            if (lost) break;
        }
        if (!any || lost || acc.len > uint64_t(INT32_MAX)) {
            buf_free(&acc);
            return 0;
        }
        *out = reinterpret_cast<char *>(acc.data);
        *out_len = int32_t(acc.len);
        return 1;
    }
    if (buf[q] == '<' && q + 1 < end && buf[q + 1] == '<')
        return inline_content(data, size, objs, buf, q, end, out, out_len);
    return 0;
}

int32_t pdfcore_page_content(const pdf_doc *doc, int32_t index, char **out, int32_t *out_len)
{
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    if (!doc || index < 0 || index >= doc->pages.count) {
        set_error("page index out of range");
        return 0;
    }
    int32_t num = doc->pages.items[index].obj;
    const obj_entry *e = obj_find(&doc->objs, num);
    if (!e) {
        set_error("page object %ld missing", long(num));
        return 0;
    }
    return get_page_content(doc->data, doc->size, &doc->objs, e, out, out_len);
}

char *page_resources_dict(const uint8_t *data, int32_t size, const objvec *objs, const uint8_t *text, int32_t len)
{
    if (!text || len <= 0) return nullptr;
    // Start just after the last "endobj" that fits before the end: for a
    // file object (text = the file image up to its span's end) that is the
    // end of the previous object.
    int32_t start = 0;
    for (int32_t p = len - 6; p >= 0; p--) {
        if (text[p] == 'e' && memcmp(text + p, "endobj", 6) == 0) {
            start = p + 6;
            break;
        }
    }
    int32_t at = find_name(text, len, start, len, "Resources");
    if (at < 0) return nullptr;
    int32_t q = skip_ws(text, at + 10, len);
    if (q >= len) return nullptr;
    if (text[q] == '<') return dict_text_at(text, len, q);  // null for a single "<"
    if (!pdf_is_digit(text[q])) return nullptr;
    int32_t n = parse_int_at(text, len, &q);
    if (n <= 0) return nullptr;
    const obj_entry *r = obj_find(objs, n);
    if (!r) return nullptr;
    if (r->in_objstm) {
        if (!r->text || r->text_len <= 0) return nullptr;
        const void *lt = memchr(r->text, '<', size_t(r->text_len));
        if (!lt) return nullptr;
        return dict_text_at(r->text, r->text_len, int32_t(static_cast<const uint8_t *>(lt) - r->text));
    }
    if (r->dict_off < 0 || !data) return nullptr;
    return dict_text_at(data, file_span_end(size, r), r->dict_off);
}

char *pdfcore_page_resources(const pdf_doc *doc, int32_t index)
{
    if (!doc || index < 0 || index >= doc->pages.count) return nullptr;
    return resources_of(doc, obj_find(&doc->objs, doc->pages.items[index].obj));
}

char *pdfcore_obj_resources(const pdf_doc *doc, int32_t num)
{
    if (!doc) return nullptr;
    return resources_of(doc, obj_find(&doc->objs, num));
}

}  // extern "C"
