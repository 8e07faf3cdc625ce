// The compression family's entry points, its two process-wide texts and the
// input stage of a job: argument checks, reading the input, the header test.

#include "compress/internal.h"
#include "reader/internal.h"
#include "rk_pdfcompress.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pdfcompress {

char g_err[1024];
char g_stats[512];

void set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// Releases the job's document record on every path, loaded or not.
struct doc_deleter {
    void operator()(pdf_doc *d) const
    {
        pdfcore_doc_free(d);
        free(d);
    }
};

int32_t input_stage(const char *in_path, const char *out_path, const job_settings &set)
{
    std::unique_ptr<pdf_doc, doc_deleter> doc(static_cast<pdf_doc *>(calloc(1, sizeof(pdf_doc))));
    if (!doc) {
        set_error("out of memory");
        return -1;
    }
    std::unique_ptr<FILE, file_closer> f(fopen(in_path, "rb"));
    if (!f) {
        set_error("cannot open %s", in_path);
        return -1;
    }
    // The size must fit a signed 32-bit count; a failed seek or a larger
    // file fails without a message of its own.
    if (fseek(f.get(), 0, SEEK_END) != 0) return -1;
    long end = ftell(f.get());
    if (end < 0 || end > long(INT32_MAX)) return -1;
    if (fseek(f.get(), 0, SEEK_SET) != 0) return -1;
    int32_t size = int32_t(end);

    std::unique_ptr<uint8_t, free_deleter> image(static_cast<uint8_t *>(malloc(size_t(size) + 1)));
    if (!image) {
        set_error("out of memory");
        return -1;
    }
    if (size == 0) {
        set_error("not a PDF file (missing %%PDF header): %s", in_path);
        return -1;
    }
    if (fread(image.get(), 1, size_t(size), f.get()) != size_t(size)) {
        set_error("read error on %s", in_path);
        return -1;
    }
    image.get()[size] = 0;
    f.reset();

    // pdfcompress_file wants the header at the start of the file; the
    // options entry point looks for it in the first 1024 bytes, as readers
    // do (after a byte-order mark, a mail or HTTP header saved with it).
    int32_t header_at = -1;
    const int32_t window = set.options_entry ? 1024 : 1;
    for (int32_t i = 0; i < window && int64_t(i) + 8 <= int64_t(size); i++) {
        if (memcmp(image.get() + i, "%PDF-", 5) == 0) {
            header_at = i;
            break;
        }
    }
    if (size < 8 || header_at < 0) {
        set_error("not a PDF file (missing %%PDF header): %s", in_path);
        return -1;
    }
    return run_job(in_path, out_path, set, image.release(), size, header_at, doc.get());
}

}  // namespace

int32_t run_locked(const char *in_path, const char *out_path, const job_settings &set)
{
    // One job at a time: the error and statistics texts are shared.
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    int32_t rc;
    try {
        rc = input_stage(in_path, out_path, set);
    } catch (...) {
        // Nothing may cross the C boundary; memory exhaustion inside a
        // container ends the job like any other allocation failure.
        set_error("out of memory");
        rc = -1;
    }
    if (rc != 0) {
        if (g_err[0] == 0) set_error("compression failed");
        return -1;
    }
    return 0;
}

}  // namespace pdfcompress


extern "C" {

int32_t pdfcompress_init(void)
{
    pdfcompress::g_err[0] = 0;
    pdfcompress::g_stats[0] = 0;
    return 1;
}

void pdfcompress_cleanup(void)
{
    pdfcompress::g_err[0] = 0;
    pdfcompress::g_stats[0] = 0;
}

const char *pdfcompress_last_error(void) { return pdfcompress::g_err; }

const char *pdfcompress_stats(void) { return pdfcompress::g_stats; }

void pdfcompress_options_init(pdfcompress_options *opts)
{
    if (!opts) return;
    memset(opts, 0, sizeof *opts);
    opts->struct_size = uint32_t(sizeof *opts);
    opts->level = 0;
    opts->lossless = 0;
    opts->structure = PDFCOMPRESS_STRUCTURE_CLASSIC;
    opts->never_larger = 0;
    opts->deflate_effort = 0;
}

int32_t pdfcompress_file_opts(const char *in_path, const char *out_path, const pdfcompress_options *opts)
{
    if (!in_path || !out_path) {
        pdfcompress::set_error("NULL path argument");
        return -1;
    }
    pdfcompress_options o;
    pdfcompress_options_init(&o);
    if (opts) {
        // Fields beyond the caller's record keep their defaults.
        if (opts->struct_size < 24 || opts->struct_size > sizeof o) {
            pdfcompress::set_error("bad options");
            return -1;
        }
        memcpy(&o, opts, opts->struct_size);
    }
    if ((o.structure != PDFCOMPRESS_STRUCTURE_CLASSIC && o.structure != PDFCOMPRESS_STRUCTURE_MODERN) ||
        o.deflate_effort < 0 || o.deflate_effort > 7 || (o.lossless != 0 && o.lossless != 1) ||
        (o.never_larger != 0 && o.never_larger != 1)) {
        pdfcompress::set_error("bad options");
        return -1;
    }
    pdfcompress::job_settings set;
    set.level = o.level;
    set.lossless = o.lossless == 1;
    set.modern = o.structure == PDFCOMPRESS_STRUCTURE_MODERN;
    set.never_larger = o.never_larger == 1;
    set.deflate_effort = o.deflate_effort;
    set.options_entry = true;
    return pdfcompress::run_locked(in_path, out_path, set);
}

int32_t pdfcompress_file(const char *in_path, const char *out_path, int32_t level)
{
    if (!in_path || !out_path) {
        pdfcompress::set_error("NULL path argument");
        return -1;
    }
    pdfcompress::job_settings set;
    set.level = level;
    return pdfcompress::run_locked(in_path, out_path, set);
}

}  // extern "C"
