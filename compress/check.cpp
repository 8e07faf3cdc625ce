// The recompressibility check: does a file hold a stream stored without a
// filter or under a weak one (LZW, ASCII hex, ASCII base-85) first?

#include "compress/internal.h"
#include "reader/internal.h"
#include "rk_pdfcompress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A loaded document; a caller's buffer it reads in place (borrowed) is
// handed back, not freed, when the document is released.
struct check_doc {
    pdf_doc d;
    bool borrowed = false;
    check_doc() { memset(&d, 0, sizeof d); }
    ~check_doc()
    {
        if (borrowed) d.data = nullptr;
        pdfcore_doc_free(&d);
    }
    check_doc(const check_doc &) = delete;
    check_doc &operator=(const check_doc &) = delete;
};

}  // namespace
}  // namespace pdfcompress


namespace {

int32_t ctx_check(pdfcompress_ctx *ctx, const char *in_path, const uint8_t *in, size_t in_len, int32_t *worth)
{
    using namespace pdfcompress;
    if (!ctx) return PDFCOMPRESS_E_INVALID_ARGUMENT;
    job_report &rep = ctx->rep;
    rep.code = PDFCOMPRESS_OK;
    rep.err[0] = 0;
    auto fail = [&](int32_t code, const char *text) {
        rep.code = code;
        snprintf(rep.err, sizeof rep.err, "%s", text);
        return code;
    };
    if (!worth || (!in_path && !in)) return fail(PDFCOMPRESS_E_INVALID_ARGUMENT, "NULL argument");
    *worth = 0;
    try {
        std::unique_ptr<check_doc> holder(new check_doc);
        pdf_doc *doc = &holder->d;
        int32_t rc;
        if (in_path) {
            // The input is looked at first as a job's input is: the reader
            // gives neither the system's reason nor a text of its own for a
            // directory or a FIFO. It opens the file again by itself.
            char why[sizeof rep.err];
            FILE *f = fopen(in_path, "rb");
            if (!f) {
                snprintf(why, sizeof why, "cannot open %s: %s", in_path, strerror(errno));
                return fail(PDFCOMPRESS_E_CANNOT_READ, why);
            }
            const int32_t fault = input_file_fault(f, in_path, why, sizeof why);
            fclose(f);
            if (fault != PDFCOMPRESS_OK) return fail(fault, why);
            rc = doc_load_path(in_path, doc);
        } else {
            if (in_len > size_t(INT32_MAX)) return fail(PDFCOMPRESS_E_UNSUPPORTED, "input too large");
            // The buffer is read in place: the document gives it back.
            holder->borrowed = true;
            rc = doc_load_image(doc, const_cast<uint8_t *>(in), int32_t(in_len), nullptr);
        }
        if (rc != 0) {
            int32_t code = PDFCOMPRESS_E_DAMAGED;
            switch (load_error_fault()) {
            case load_fault::cannot_read: code = PDFCOMPRESS_E_CANNOT_READ; break;
            case load_fault::not_pdf: code = PDFCOMPRESS_E_NOT_PDF; break;
            case load_fault::encrypted: code = PDFCOMPRESS_E_ENCRYPTED; break;
            case load_fault::no_pages: code = PDFCOMPRESS_E_NO_PAGES; break;
            case load_fault::out_of_memory: code = PDFCOMPRESS_E_OUT_OF_MEMORY; break;
            case load_fault::unsupported: code = PDFCOMPRESS_E_UNSUPPORTED; break;
            default: break;
            }
            return fail(code, load_error_text());
        }
        *worth = has_weak_stream(doc);
        return PDFCOMPRESS_OK;
    } catch (...) {
        return fail(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
    }
}

}  // namespace

extern "C" int32_t pdfcompress_ctx_check(pdfcompress_ctx *ctx, const char *in_path, int32_t *worth)
{
    return ctx_check(ctx, in_path, nullptr, 0, worth);
}

extern "C" int32_t pdfcompress_ctx_check_buffer(pdfcompress_ctx *ctx, const uint8_t *in, size_t in_len,
                                                int32_t *worth)
{
    static const uint8_t empty[1] = {0};
    return ctx_check(ctx, nullptr, in ? in : (in_len ? nullptr : empty), in_len, worth);
}

extern "C" int32_t pdfcompress_check(const char *in_path)
{
    using namespace pdfcompress;
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    if (!in_path) {
        pdfcompress::set_error(PDFCOMPRESS_E_INVALID_ARGUMENT, "NULL path argument");
        return 0;
    }
    try {
        std::unique_ptr<check_doc> holder(new check_doc);
        if (pdfcore_load(in_path, &holder->d) != 1) return 0;
        return has_weak_stream(&holder->d);
    } catch (...) {
        return 0;  // out of memory
    }
}
