// The recompressibility check: does a file hold a stream stored without a
// filter or under a weak one (LZW, ASCII hex, ASCII base-85) first?

#include "compress/internal.h"
#include "reader/internal.h"
#include "rk_pdfcompress.h"

#include <cstdlib>
#include <memory>

namespace pdfcompress {
namespace {

int32_t has_weak_stream(const pdf_doc *doc)
{
    for (int32_t i = 0; i < doc->objs.count; i++) {
        const obj_entry *e = &doc->objs.items[i];
        if (!e->has_stream || e->dict_off < 0) continue;
        const int32_t end = dict_span_end(e, doc->size);
        filter_kind chain[max_filters];
        // A /Filter from which no name is read counts as no filter.
        if (parse_filter_chain(doc->data, end, e->dict_off, chain) == 0) return 1;
        if (chain[0] == fk_lzw || chain[0] == fk_ahx || chain[0] == fk_a85) return 1;
    }
    return 0;
}

struct doc_deleter {
    void operator()(pdf_doc *d) const
    {
        pdfcore_doc_free(d);
        free(d);
    }
};

}  // namespace
}  // namespace pdfcompress

extern "C" int32_t pdfcompress_check(const char *in_path)
{
    using namespace pdfcompress;
    if (!in_path) {
        pdfcompress::set_error("NULL path argument");
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    try {
        std::unique_ptr<pdf_doc, doc_deleter> doc(static_cast<pdf_doc *>(calloc(1, sizeof(pdf_doc))));
        if (!doc) return 0;
        if (pdfcore_load(in_path, doc.get()) != 1) return 0;
        return has_weak_stream(doc.get());
    } catch (...) {
        return 0;  // out of memory
    }
}
