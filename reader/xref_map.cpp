// Which definition of an object number is current, as the file's own
// cross-reference data says: every section of the chain that starts at the
// last "startxref" (classic tables with their trailers' /Prev and /XRefStm,
// cross-reference streams with /Prev), the newest section first. Objects are
// still found by scanning; this only decides between several scanned
// definitions of one number, the way conforming readers do, so that an
// incremental update wins over what it replaced wherever either is stored.

#include "ko_codecs.h"
#include "reader/internal.h"
#include "serializer/value.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Sections followed before giving up (a /Prev loop stops here too).
constexpr int k_max_sections = 256;
// Decoded bytes of one cross-reference stream accepted (5 bytes an entry
// for ~50 million entries; real streams are far smaller).
constexpr int64_t k_max_xref_stream = int64_t(256) << 20;

struct section_reader {
    const uint8_t *data;
    int32_t size;
    const objvec *objs;
    std::vector<xref_slot> *out;
    int32_t section = 0;
    std::vector<int32_t> visited;  // section offsets read so far
    bool all_read = true;          // every section the chain names was read

    bool seen(int32_t off)
    {
        if (std::find(visited.begin(), visited.end(), off) != visited.end()) return true;
        visited.push_back(off);
        return false;
    }

    // Every positive number is kept, those above the loader's cap too: the
    // loader must know when the cross-reference data in use defines one.
    // The list grows with the entries read, never with the numbers.
    void add(int64_t num, uint8_t type, int32_t a, int32_t b)
    {
        if (num <= 0 || num > INT32_MAX) return;
        out->push_back(xref_slot{int32_t(num), type, a, b, section});
    }

    // Digits at p (at most max), as a value; *ok false when none.
    static uint64_t digits(const uint8_t *d, int32_t &p, int32_t end, int max, bool *ok)
    {
        uint64_t v = 0;
        int n = 0;
        while (p < end && n < max && d[p] >= '0' && d[p] <= '9') {
            v = v * 10 + uint64_t(d[p] - '0');
            p++;
            n++;
        }
        *ok = n > 0;
        return v;
    }

    // A classic table at "xref" (pos); returns the trailer dictionary's
    // parsed value through t. Entries are read by their fields, not by a
    // fixed 20-byte stride, since real tables carry 19- and 21-byte lines.
    bool classic(int32_t pos, pdfser::value *t)
    {
        int32_t p = skip_ws(data, pos + 4, size);
        while (p < size && !kw_at(data, p, size, "trailer")) {
            bool ok1, ok2;
            const uint64_t first = digits(data, p, size, 10, &ok1);
            p = skip_ws(data, p, size);
            const uint64_t count = digits(data, p, size, 10, &ok2);
            if (!ok1 || !ok2 || first > uint64_t(INT32_MAX) || count > uint64_t(size)) break;
            for (uint64_t k = 0; k < count; k++) {
                p = skip_ws(data, p, size);
                bool a, b;
                const uint64_t off = digits(data, p, size, 10, &a);
                p = skip_ws(data, p, size);
                const uint64_t gen = digits(data, p, size, 5, &b);
                p = skip_ws(data, p, size);
                if (!a || !b || p >= size || (data[p] != 'n' && data[p] != 'f')) return false;
                // An in-use entry whose offset lies past the end names no
                // place in the file (size is no header's position).
                const uint64_t num = first + k;
                if (data[p] == 'n') add(int64_t(num), 1, off < uint64_t(size) ? int32_t(off) : size, int32_t(gen));
                else add(int64_t(num), 0, 0, int32_t(gen));
                p++;
            }
            p = skip_ws(data, p, size);
        }
        if (!kw_at(data, p, size, "trailer")) return false;
        p = skip_ws_comments(data, p + 7, size);
        return pdfser::parse_at(data, p, size, *t) && t->is(pdfser::vk::dict);
    }

    // The scanned stream object whose header starts at off, or null.
    const obj_entry *stream_at(int32_t off) const
    {
        for (int32_t i = 0; i < objs->count; i++) {
            const obj_entry &e = objs->items[i];
            if (!e.in_objstm && e.hdr_off == off && e.has_stream && e.data_off >= 0 && e.data_end >= e.data_off)
                return &e;
        }
        return nullptr;
    }

    static int64_t int_of(const pdfser::value *v, int64_t dflt)
    {
        return v && v->is(pdfser::vk::integer) && v->text.empty() ? v->ival : dflt;
    }

    // A cross-reference stream whose object header starts at pos; returns
    // its dictionary through t.
    bool stream(int32_t pos, pdfser::value *t)
    {
        const obj_entry *e = stream_at(pos);
        if (!e || e->dict_off < 0) return false;
        if (!pdfser::parse_at(data, e->dict_off, e->stream_off, *t) || !t->is(pdfser::vk::dict)) return false;
        const pdfser::value *type = t->get("Type");
        if (!type || !type->is(pdfser::vk::name) || type->text != "XRef") return false;
        const pdfser::value *w = t->get("W");
        if (!w || !w->is(pdfser::vk::array) || w->items.size() != 3) return false;
        int64_t W[3];
        for (int i = 0; i < 3; i++) {
            W[i] = int_of(&w->items[size_t(i)], -1);
            if (W[i] < 0 || W[i] > 8) return false;
        }
        const int64_t row = W[0] + W[1] + W[2];
        if (row <= 0) return false;

        // Data: stored, or Flate with an optional PNG predictor over rows of
        // the entry width.
        std::vector<uint8_t> body;
        const uint8_t *src = data + e->data_off;
        const size_t len = size_t(e->data_end - e->data_off);
        const pdfser::value *filter = t->get("Filter");
        if (filter && filter->is(pdfser::vk::array) && filter->items.size() == 1) filter = &filter->items[0];
        if (!filter) {
            body.assign(src, src + len);
        } else if (filter->is(pdfser::vk::name) && filter->text == "FlateDecode") {
            size_t n = 0;
            if (inflate_decompress(src, len, reinterpret_cast<uint8_t *>(-1), 0, &n) != 0) return false;
            if (int64_t(n) > k_max_xref_stream) return false;
            body.resize(n + 1);
            if (inflate_decompress(src, len, body.data(), body.size(), &n) != 0) return false;
            body.resize(n);
            const pdfser::value *dp = t->get("DecodeParms");
            if (dp && dp->is(pdfser::vk::array) && dp->items.size() == 1) dp = &dp->items[0];
            const int64_t pred = dp && dp->is(pdfser::vk::dict) ? int_of(dp->get("Predictor"), 1) : 1;
            if (pred >= 10) {
                const int64_t cols = int_of(dp->get("Columns"), 1);
                if (cols != row) return false;
                if (inflate_png_unfilter(body.data(), body.size(), int32_t(row)) != 0) return false;
                body.resize(body.size() / size_t(row + 1) * size_t(row));
            } else if (pred != 1) {
                return false;
            }
        } else {
            return false;
        }

        // /Index pairs (first number, count); [0 Size] by default.
        std::vector<int64_t> index;
        if (const pdfser::value *ix = t->get("Index")) {
            if (!ix->is(pdfser::vk::array) || ix->items.size() % 2) return false;
            for (const pdfser::value &v : ix->items) index.push_back(int_of(&v, -1));
        } else {
            index.push_back(0);
            index.push_back(int_of(t->get("Size"), 0));
        }
        size_t at = 0;
        for (size_t k = 0; k + 1 < index.size(); k += 2) {
            if (index[k] < 0 || index[k + 1] < 0) return false;
            for (int64_t j = 0; j < index[k + 1]; j++) {
                if (at + size_t(row) > body.size()) return true;  // a short stream ends the entries
                uint64_t f[3];
                for (int i = 0; i < 3; i++) {
                    uint64_t v = 0;
                    for (int64_t b = 0; b < W[i]; b++) v = v << 8 | body[at++];
                    f[i] = v;
                }
                const uint64_t type = W[0] == 0 ? 1 : f[0];
                const int64_t num = index[k] <= INT32_MAX ? index[k] + j : int64_t(INT32_MAX) + 1;
                if (type == 1)
                    add(num, 1, f[1] < uint64_t(size) ? int32_t(f[1]) : size, int32_t(f[2] & 0xFFFF));
                else if (type == 2 && f[1] > 0 && f[1] <= uint64_t(INT32_MAX))
                    add(num, 2, int32_t(f[1]), int32_t(f[2] > INT32_MAX ? INT32_MAX : f[2]));
                else if (type == 0)
                    add(num, 0, 0, 0);
            }
        }
        return true;
    }

    // Reads the section at off and every older one it leads to.
    void chain(int32_t off)
    {
        std::vector<int32_t> todo{off};
        while (!todo.empty() && section < k_max_sections) {
            const int32_t c = todo.front();
            todo.erase(todo.begin());
            if (c < 0 || c >= size || seen(c)) continue;
            const int32_t p = skip_ws(data, c, size);
            pdfser::value t;
            bool ok = false;
            if (kw_at(data, p, size, "xref")) {
                ok = classic(p, &t);
                // A hybrid file's cross-reference stream comes before /Prev.
                const int64_t xs = int_of(t.get("XRefStm"), -1);
                if (ok && t.get("XRefStm")) {
                    section++;
                    pdfser::value ts;
                    if (xs < 0 || xs >= size) all_read = false;
                    else if (!seen(int32_t(xs)) && !stream(int32_t(xs), &ts)) all_read = false;
                }
            } else if (p < size && data[p] >= '0' && data[p] <= '9') {
                ok = stream(p, &t);
            }
            section++;
            if (!ok) {
                all_read = false;
                continue;
            }
            if (!t.get("Prev")) continue;
            const int64_t prev = int_of(t.get("Prev"), -1);
            if (prev >= 0 && prev < size) todo.push_back(int32_t(prev));
            else all_read = false;
        }
    }
};

}  // namespace

bool read_xref_map(const pdf_doc *doc, std::vector<xref_slot> *out, bool *all_read)
{
    out->clear();
    if (all_read) *all_read = false;
    if (!doc->data || !doc->xref.has_startxref || doc->xref.startxref < 0) return true;
    try {
        section_reader r{doc->data, doc->size, &doc->objs, out, 0, {}};
        r.chain(doc->xref.startxref);
        if (all_read) *all_read = r.all_read;
        // Newest section first; within a section the first entry of a number.
        std::stable_sort(out->begin(), out->end(), [](const xref_slot &a, const xref_slot &b) {
            return a.num != b.num ? a.num < b.num : a.section < b.section;
        });
        size_t w = 0;
        for (size_t i = 0; i < out->size(); i++)
            if (w == 0 || (*out)[w - 1].num != (*out)[i].num) (*out)[w++] = (*out)[i];
        out->resize(w);
        return true;
    } catch (...) {
        out->clear();
        return false;
    }
}
