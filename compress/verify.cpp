// The job's check of its own output, made on the bytes in memory before
// anything is written: the output must load, with the input's page count,
// and hold every object that a reader can reach from the input's catalog
// and information dictionary.

#include "compress/internal.h"
#include "reader/internal.h"
#include "serializer/value.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pdfcompress {

namespace {

// The byte range of an object's own syntax in which references are found:
// its dictionary (not its stream data), or its value up to "endobj".
bool ref_span(const pdf_doc *doc, const obj_entry &e, const uint8_t **base, int32_t *from, int32_t *to)
{
    if (e.in_objstm) {
        if (!e.text) return false;
        *base = e.text;
        *from = 0;
        *to = e.text_len;
        return true;
    }
    *base = doc->data;
    if (e.dict_off >= 0) {
        *from = e.dict_off;
        *to = dict_span_end(&e, doc->size);
        return true;
    }
    if (e.hdr_off < 0 || e.endobj_off <= e.hdr_off || e.endobj_off > doc->size) return false;
    const int32_t kw = find_kw(doc->data, e.endobj_off, e.hdr_off, "obj");
    if (kw < 0) return false;
    *from = kw + 3;
    *to = e.endobj_off;
    return true;
}

// Releases a document that borrowed its file image, leaving the image to
// its owner.
struct borrowed_doc {
    pdf_doc d;
    borrowed_doc() { memset(&d, 0, sizeof d); }
    ~borrowed_doc()
    {
        d.data = nullptr;
        pdfcore_doc_free(&d);
    }
};

}  // namespace

bool reachable_objects(const pdf_doc *doc, const obj_repl *repl, std::vector<int32_t> *out)
{
    out->clear();
    const int32_t max = doc->max_obj;
    if (max <= 0) return true;
    std::vector<uint8_t> seen(size_t(max) + 1, 0);
    obj_index index(&doc->objs);
    std::vector<int32_t> todo;
    auto visit = [&](int32_t num) {
        if (num <= 0 || num > max || seen[size_t(num)]) return;
        seen[size_t(num)] = 1;
        if (index.find(num)) todo.push_back(num);
    };
    visit(doc->root_obj);
    visit(doc->info_obj);
    for (int32_t i = 0; i < doc->pages.count; i++) visit(doc->pages.items[i].obj);
    while (!todo.empty()) {
        const int32_t num = todo.back();
        todo.pop_back();
        out->push_back(num);
        const obj_entry *e = index.find(num);
        const uint8_t *base;
        int32_t from, to;
        if (!ref_span(doc, *e, &base, &from, &to)) continue;
        // A stream the job replaced has the dictionary the job wrote (whose
        // /DecodeParms, say, went with the old encoding).
        const obj_repl *r = repl ? &repl[e - doc->objs.items] : nullptr;
        if (e->has_stream && r && r->new_dict) {
            base = reinterpret_cast<const uint8_t *>(r->new_dict);
            from = 0;
            to = int32_t(r->new_dict_len ? r->new_dict_len : strlen(r->new_dict));
        }
        if (e->has_stream) {
            // A stream's /Length describes its data as stored; the writers
            // state the length of what they write, so an object that serves
            // only as a length is no content of the document.
            pdfser::value d;
            if (pdfser::parse_at(base, from, to, d) && d.is(pdfser::vk::dict)) {
                d.erase("Length");
                pdfser::for_each_ref_in(d, visit);
                continue;
            }
        }
        pdfser::for_each_ref(base, from, to, [&](int32_t n, int32_t) { visit(n); });
    }
    return true;
}

int32_t verify_output(const pdf_doc *in, const std::vector<int32_t> &reachable, uint8_t *out,
                      size_t out_len, const std::vector<int32_t> *renumber)
{
    borrowed_doc check;
    if (out_len > size_t(INT32_MAX) ||
        doc_load_image(&check.d, out, int32_t(out_len), "the rewritten file") != 0) {
        set_error(PDFCOMPRESS_E_DAMAGED, "rewritten file does not load: %s", load_error_text());
        return -1;
    }
    // The output must hold a page tree that resolves: the reader's list of
    // page objects stands in only for a damaged input.
    if (load_pages_rebuilt() > 0) {
        set_error(PDFCOMPRESS_E_DAMAGED, "rewritten file does not load: its page tree does not resolve");
        return -1;
    }
    if (check.d.pages.count != in->pages.count) {
        set_error(PDFCOMPRESS_E_DAMAGED, "rewritten file has %ld pages instead of %ld", long(check.d.pages.count),
                  long(in->pages.count));
        return -1;
    }
    obj_index index(&check.d.objs);
    for (int32_t num : reachable) {
        const int32_t want = renumber ? (size_t(num) < renumber->size() ? (*renumber)[size_t(num)] : 0) : num;
        if (want <= 0 || !index.find(want)) {
            set_error(PDFCOMPRESS_E_DAMAGED, "rewritten file lacks object %ld of the input", long(num));
            return -1;
        }
    }
    return 0;
}

}  // namespace pdfcompress
