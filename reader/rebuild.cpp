// A page tree for a file whose catalog leads to none: the file's /Type /Page
// objects become the pages, in the order of the object table (file order,
// then objects from object streams), under a new /Pages node that a
// repaired copy of the catalog names. Both new texts live in the document's
// arena like objects unpacked from object streams, so every writer emits a
// tree that other readers can walk, and the pages stay reachable.

#include "reader/internal.h"
#include "serializer/value.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// The largest object number a conforming writer may use.
constexpr int32_t k_max_obj_num = 8388607;

// An entry whose value is text in the document's arena; false when memory ran out.
bool text_entry(pdf_doc *doc, int32_t num, const std::string &text, obj_entry *out)
{
    if (text.size() > size_t(INT32_MAX)) return false;
    uint8_t *mem = static_cast<uint8_t *>(arena_alloc(&doc->objstm_mem, text.size() + 1));
    if (!mem) return false;
    memcpy(mem, text.data(), text.size());
    mem[text.size()] = 0;
    memset(out, 0, sizeof *out);
    out->num = num;
    out->hdr_off = out->dict_off = out->stream_off = out->data_off = out->data_end = -1;
    out->endobj_off = out->end_off = out->data_len = -1;
    out->in_objstm = 1;
    out->text = mem;
    out->text_len = int32_t(text.size());
    return true;
}

// Gives the catalog at index ci a /Pages entry naming a new node that lists
// the pages. Returns 1 when done, 0 when the catalog cannot be read (the
// list stands without a tree), -1 when memory ran out.
int32_t add_tree(pdf_doc *doc, int32_t ci)
{
    const obj_entry cat = doc->objs.items[ci];
    const uint8_t *buf;
    int32_t start, end;
    if (!obj_dict_span(doc->data, doc->size, &cat, &buf, &start, &end)) return 0;
    pdfser::value dict;
    if (!pdfser::parse_at(buf, start, end, dict) || !dict.is(pdfser::vk::dict)) return 0;
    if (doc->max_obj >= k_max_obj_num) return 0;
    const int32_t node = doc->max_obj + 1;

    pdfser::value tree;
    tree.kind = pdfser::vk::dict;
    tree.set("Type", pdfser::value::make_name("Pages"));
    pdfser::value kids;
    kids.kind = pdfser::vk::array;
    kids.items.reserve(size_t(doc->pages.count));
    for (int32_t i = 0; i < doc->pages.count; i++) {
        kids.items.push_back(pdfser::value::make_ref(doc->pages.items[i].obj, 0));
        doc->pages.items[i].parent = node;
    }
    tree.set("Kids", std::move(kids));
    tree.set("Count", pdfser::value::make_int(doc->pages.count));
    dict.set("Pages", pdfser::value::make_ref(node, 0));

    obj_entry tree_entry, cat_entry;
    if (!text_entry(doc, node, pdfser::serialize(tree), &tree_entry)) return -1;
    if (!text_entry(doc, cat.num, pdfser::serialize(dict), &cat_entry)) return -1;
    cat_entry.gen = cat.gen;
    if (objvec_push(&doc->objs, &tree_entry) != 1) return -1;
    doc->objs.items[ci] = cat_entry;
    doc->max_obj = node;
    return 1;
}

}  // namespace

int32_t rebuild_page_tree(pdf_doc *doc)
{
    doc->pages.count = 0;
    int32_t ci = -1;
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const obj_entry *e = &doc->objs.items[i];
        if (e->num == doc->root_obj && ci < 0) ci = i;
        if (obj_type(doc->data, doc->size, e, e->text, e->text_len) != 1) continue;
        page_info pi;
        memset(&pi, 0, sizeof pi);
        pi.obj = e->num;
        pi.parent = -1;
        fill_pageinfo(doc->data, doc->size, e, &pi);
        if (pagevec_push(&doc->pages, &pi) != 1) return -1;
    }
    if (doc->pages.count == 0 || ci < 0) return doc->pages.count;
    try {
        if (add_tree(doc, ci) < 0) return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return doc->pages.count;
}
