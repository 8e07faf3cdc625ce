// The compression family's entry points: the process-wide texts of
// pdfcompress_file and its options twin, the job contexts with their own
// texts, and the input stage of every job (argument checks, reading the
// input, the header test).

#include "compress/internal.h"
#include "compress/monitor.h"
#include "reader/internal.h"
#include "rk_pdfcompress.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#endif

namespace pdfcompress {

char g_err[1024];
char g_stats[512];

namespace {

// The report of the job running on this thread (set by run_request).
thread_local job_report *t_report = nullptr;

struct report_scope {
    explicit report_scope(job_report *r) : prev(t_report) { t_report = r; }
    ~report_scope() { t_report = prev; }
    job_report *prev;
};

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

// Where the "%PDF-" header stands: at 0 for pdfcompress_file, anywhere in
// the first 1024 bytes when the settings allow it, as readers find it
// (after a byte-order mark, a mail or HTTP header saved with the file); -1
// when it is not there.
int32_t header_position(const uint8_t *data, int32_t size, bool anywhere)
{
    const int32_t window = anywhere ? 1024 : 1;
    for (int32_t i = 0; i < window && int64_t(i) + 8 <= int64_t(size); i++)
        if (memcmp(data + i, "%PDF-", 5) == 0) return i;
    return -1;
}

int32_t input_stage(const job_request &req, job_report &rep)
{
    const job_settings &set = req.set;
    std::unique_ptr<pdf_doc, doc_deleter> doc(static_cast<pdf_doc *>(calloc(1, sizeof(pdf_doc))));
    if (!doc) {
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    if (!req.in_path) {
        // A buffer: read in place, never copied. It has no name for the
        // messages to end with.
        if (req.in_len > size_t(INT32_MAX)) {
            set_error(PDFCOMPRESS_E_UNSUPPORTED, "input larger than %ld bytes", long(INT32_MAX));
            return -1;
        }
        const int32_t size = int32_t(req.in_len);
        if (set.max_input_bytes > 0 && int64_t(size) > set.max_input_bytes) {
            set_error(PDFCOMPRESS_E_LIMIT, "limit exceeded: input of %ld bytes", long(size));
            return -1;
        }
        const int32_t header_at = size >= 8 ? header_position(req.in_buf, size, set.find_header) : -1;
        if (header_at < 0) {
            set_error(PDFCOMPRESS_E_NOT_PDF, "not a PDF file (missing %%PDF header)");
            return -1;
        }
        return run_job(req, nullptr, const_cast<uint8_t *>(req.in_buf), false, size, header_at, doc.get(), rep);
    }

    const char *in_path = req.in_path;
    std::unique_ptr<FILE, file_closer> f(fopen(in_path, "rb"));
    if (!f) {
        set_io_error(PDFCOMPRESS_E_CANNOT_READ, errno, "cannot open %s", in_path);
        return -1;
    }
    if (set.explain_input) {
        char why[sizeof rep.err];
        const int32_t fault = input_file_fault(f.get(), in_path, why, sizeof why);
        if (fault != PDFCOMPRESS_OK) {
            set_error(fault, "%s", why);
            return -1;
        }
    }
    // The size must fit a signed 32-bit count. pdfcompress_file fails a
    // failed seek or a larger file without a message of its own; the other
    // entry points have refused those files above, so a failure here is a
    // read error.
    long end = fseek(f.get(), 0, SEEK_END) == 0 ? ftell(f.get()) : -1;
    if (end < 0) {
        if (set.explain_input) set_io_error(PDFCOMPRESS_E_CANNOT_READ, errno, "read error on %s", in_path);
        return -1;
    }
    if (end > long(INT32_MAX)) {
        if (set.explain_input)
            set_error(PDFCOMPRESS_E_UNSUPPORTED, "input larger than %ld bytes: %s", long(INT32_MAX), in_path);
        return -1;
    }
    if (fseek(f.get(), 0, SEEK_SET) != 0) {
        if (set.explain_input) set_io_error(PDFCOMPRESS_E_CANNOT_READ, errno, "read error on %s", in_path);
        return -1;
    }
    int32_t size = int32_t(end);
    if (set.max_input_bytes > 0 && int64_t(size) > set.max_input_bytes) {
        set_error(PDFCOMPRESS_E_LIMIT, "limit exceeded: input of %ld bytes", long(size));
        return -1;
    }

    std::unique_ptr<uint8_t, free_deleter> image(static_cast<uint8_t *>(malloc(size_t(size) + 1)));
    if (!image) {
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    if (size == 0) {
        set_error(PDFCOMPRESS_E_NOT_PDF, "not a PDF file (missing %%PDF header): %s", in_path);
        return -1;
    }
    if (fread(image.get(), 1, size_t(size), f.get()) != size_t(size)) {
        set_io_error(PDFCOMPRESS_E_CANNOT_READ, ferror(f.get()) ? errno : 0, "read error on %s", in_path);
        return -1;
    }
    image.get()[size] = 0;
    f.reset();

    const int32_t header_at = size >= 8 ? header_position(image.get(), size, set.find_header) : -1;
    if (header_at < 0) {
        set_error(PDFCOMPRESS_E_NOT_PDF, "not a PDF file (missing %%PDF header): %s", in_path);
        return -1;
    }
    return run_job(req, in_path, image.release(), true, size, header_at, doc.get(), rep);
}

}  // namespace

int32_t input_file_fault(FILE *f, const char *path, char *err, size_t cap)
{
    // Only a regular file can be measured before it is read: a directory
    // opens on POSIX systems but has no bytes, and a FIFO, a socket or a
    // device (a terminal, /dev/null) has no size to seek to.
#if defined(_WIN32)
    struct _stati64 st;
    const int got = _fstati64(_fileno(f), &st);
    const bool directory = got == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
    const bool regular = got == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    const int got = fstat(fileno(f), &st);
    const bool directory = got == 0 && S_ISDIR(st.st_mode);
    const bool regular = got == 0 && S_ISREG(st.st_mode);
#endif
    if (got != 0) {
        snprintf(err, cap, "cannot read %s: %s", path, strerror(errno));
        return PDFCOMPRESS_E_CANNOT_READ;
    }
    if (directory) {
        snprintf(err, cap, "cannot read %s: %s", path, strerror(EISDIR));
        return PDFCOMPRESS_E_CANNOT_READ;
    }
    if (!regular) {
        snprintf(err, cap, "cannot read %s: not a regular file", path);
        return PDFCOMPRESS_E_CANNOT_READ;
    }
    // Offsets into the input are signed 32-bit.
    if (int64_t(st.st_size) > int64_t(INT32_MAX)) {
        snprintf(err, cap, "input larger than %ld bytes: %s", long(INT32_MAX), path);
        return PDFCOMPRESS_E_UNSUPPORTED;
    }
    return PDFCOMPRESS_OK;
}

namespace {

// The options record with defaults for the fields beyond the caller's
// size; false for a record this library cannot read or values out of range.
bool read_options(const pdfcompress_options *opts, job_settings *set)
{
    pdfcompress_options o;
    pdfcompress_options_init(&o);
    if (opts) {
        if (opts->struct_size < 24 || opts->struct_size > sizeof o) return false;
        memcpy(&o, opts, opts->struct_size);
    }
    if ((o.structure != PDFCOMPRESS_STRUCTURE_CLASSIC && o.structure != PDFCOMPRESS_STRUCTURE_MODERN) ||
        o.deflate_effort < 0 || o.deflate_effort > 7 || (o.lossless != 0 && o.lossless != 1) ||
        (o.never_larger != 0 && o.never_larger != 1) || o.threads < 0 || o.max_input_bytes < 0 ||
        o.max_stream_decoded < 0 || o.max_job_decoded < 0 || o.max_image_pixels < 0 ||
        o.target_dpi < 0 || o.target_dpi > k_max_target_dpi || (o.reencode_icc != 0 && o.reencode_icc != 1))
        return false;
    set->level = o.level;
    set->lossless = o.lossless == 1;
    set->modern = o.structure == PDFCOMPRESS_STRUCTURE_MODERN;
    set->never_larger = o.never_larger == 1;
    set->deflate_effort = o.deflate_effort;
    set->find_header = true;
    set->explain_input = true;
    set->threads = o.threads;
    set->max_input_bytes = o.max_input_bytes;
    set->max_stream_decoded = o.max_stream_decoded;
    set->max_job_decoded = o.max_job_decoded;
    set->max_image_pixels = o.max_image_pixels;
    set->target_dpi = o.target_dpi;
    set->reencode_icc = o.reencode_icc == 1 || o.target_dpi > 0;
    return true;
}

// A request from a context or options entry point: its options read, its
// monitor attached. 0, or a result code with rep set.
int32_t run_with_options(job_report &rep, job_request &req, const pdfcompress_options *opts,
                         stats_keys keys)
{
    if (!read_options(opts, &req.set)) {
        report_scope scope(&rep);
        set_error(PDFCOMPRESS_E_INVALID_ARGUMENT, "bad options");
        return rep.code;
    }
    req.set.keys = keys;
    pdfcompress_options o;
    pdfcompress_options_init(&o);
    if (opts) memcpy(&o, opts, opts->struct_size);
    job_monitor monitor(o.progress, o.progress_user);
    req.set.monitor = &monitor;
    return run_request(rep, req) == 0 ? PDFCOMPRESS_OK : rep.code;
}

// The process-wide texts after a job of pdfcompress_file or its options
// twin: a success empties the error and replaces the statistics; a failure
// sets its error, or keeps an earlier one when it has no text of its own.
int32_t publish(const job_report &rep, int32_t rc)
{
    if (rc == 0) {
        snprintf(g_stats, sizeof g_stats, "%.*s", int(sizeof g_stats - 1), rep.stats);
        g_err[0] = 0;
        return 0;
    }
    if (rep.code == PDFCOMPRESS_E_INTERNAL && strcmp(rep.err, "compression failed") == 0 && g_err[0] != 0)
        return -1;
    snprintf(g_err, sizeof g_err, "%.*s", int(sizeof g_err - 1), rep.err);
    return -1;
}

}  // namespace

namespace {

// Formats a failure into the running job's report (or the process-wide
// text outside a job) with its code, and the system's reason when the
// report asks for it and there is one.
void put_error(int32_t code, int reason, const char *fmt, va_list ap)
{
    job_report *r = t_report;
    char *dst = r ? r->err : g_err;
    const size_t cap = r ? sizeof r->err : sizeof g_err;
    vsnprintf(dst, cap, fmt, ap);
    if (!r) return;
    r->code = code;
    if (r->system_reasons && reason != 0) {
        const size_t used = strlen(dst);
        snprintf(dst + used, cap - used, ": %s", strerror(reason));
    }
}

}  // namespace

void set_io_error(int32_t code, int reason, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    put_error(code, reason, fmt, ap);
    va_end(ap);
}

void set_error(int32_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    put_error(code, 0, fmt, ap);
    va_end(ap);
}

int32_t run_request(job_report &rep, const job_request &req)
{
    report_scope scope(&rep);
    rep.code = PDFCOMPRESS_OK;
    rep.err[0] = 0;
    int32_t rc;
    try {
        rc = input_stage(req, rep);
    } catch (...) {
        // Nothing may cross the C boundary; memory exhaustion inside a
        // container ends the job like any other allocation failure.
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        rc = -1;
    }
    if (rc != 0) {
        if (rep.err[0] == 0 || rep.code == PDFCOMPRESS_OK)
            set_error(PDFCOMPRESS_E_INTERNAL, "compression failed");
        return -1;
    }
    return 0;
}

}  // namespace pdfcompress


extern "C" {

const char *pdfcompress_version(void) { return PDFCOMPRESS_VERSION_STRING; }

int32_t pdfcompress_init(void)
{
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    pdfcompress::g_err[0] = 0;
    pdfcompress::g_stats[0] = 0;
    return 1;
}

void pdfcompress_cleanup(void)
{
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    pdfcompress::g_err[0] = 0;
    pdfcompress::g_stats[0] = 0;
}

const char *pdfcompress_last_error(void) { return pdfcompress::g_err; }

const char *pdfcompress_stats(void) { return pdfcompress::g_stats; }

void pdfcompress_options_init_size(pdfcompress_options *opts, size_t size)
{
    if (!opts) return;
    pdfcompress_options full;
    pdfcompress_options_init(&full);
    const size_t n = size < sizeof full ? size : sizeof full;
    if (n >= sizeof full.struct_size) full.struct_size = uint32_t(n);
    memcpy(opts, &full, n);
}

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
    opts->progress = nullptr;
    opts->progress_user = nullptr;
    opts->threads = 0;
}

int32_t pdfcompress_file_opts(const char *in_path, const char *out_path, const pdfcompress_options *opts)
{
    using namespace pdfcompress;
    // One job at a time: the error and statistics texts are shared.
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    if (!in_path || !out_path) {
        set_error(PDFCOMPRESS_E_INVALID_ARGUMENT, "NULL path argument");
        return -1;
    }
    job_report rep;
    job_request req;
    req.in_path = in_path;
    req.out_path = out_path;
    const int32_t rc = run_with_options(rep, req, opts, stats_keys::options);
    return publish(rep, rc == 0 ? 0 : -1);
}

int32_t pdfcompress_file(const char *in_path, const char *out_path, int32_t level)
{
    using namespace pdfcompress;
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    if (!in_path || !out_path) {
        set_error(PDFCOMPRESS_E_INVALID_ARGUMENT, "NULL path argument");
        return -1;
    }
    job_report rep;
    job_request req;
    req.in_path = in_path;
    req.out_path = out_path;
    req.set.level = level;
    const int32_t rc = run_request(rep, req);
    // A document the reader refused leaves the reader's text where
    // pdfcore_last_error finds it, as a failed pdfcore_load does.
    if (rc != 0 && strncmp(rep.err, "pdf parse failed: ", 18) == 0)
        snprintf(::g_err, sizeof ::g_err, "%s", load_error_text());
    return publish(rep, rc);
}

pdfcompress_ctx *pdfcompress_ctx_new(void)
{
    return new (std::nothrow) pdfcompress_ctx();
}

void pdfcompress_ctx_free(pdfcompress_ctx *ctx) { delete ctx; }

void pdfcompress_free(void *p) { free(p); }

int32_t pdfcompress_ctx_error_code(const pdfcompress_ctx *ctx)
{
    return ctx ? ctx->rep.code : PDFCOMPRESS_E_INVALID_ARGUMENT;
}

const char *pdfcompress_ctx_error(const pdfcompress_ctx *ctx) { return ctx ? ctx->rep.err : "NULL context"; }

const char *pdfcompress_ctx_stats(const pdfcompress_ctx *ctx) { return ctx ? ctx->rep.stats : ""; }

}  // extern "C"

namespace {

// A context call whose arguments are wrong: the code and text in the
// context (when there is one).
int32_t bad_argument(pdfcompress_ctx *ctx, const char *what)
{
    if (ctx) {
        ctx->rep.code = PDFCOMPRESS_E_INVALID_ARGUMENT;
        snprintf(ctx->rep.err, sizeof ctx->rep.err, "%s", what);
    }
    return PDFCOMPRESS_E_INVALID_ARGUMENT;
}

int32_t ctx_run(pdfcompress_ctx *ctx, const char *in_path, const uint8_t *in, size_t in_len,
                const char *out_path, uint8_t **out, size_t *out_len, const pdfcompress_options *opts)
{
    using namespace pdfcompress;
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    job_request req;
    req.in_path = in_path;
    req.in_buf = in;
    req.in_len = in_len;
    req.out_path = out_path;
    req.out_buf = out;
    req.out_len = out_len;
    ctx->rep.system_reasons = true;
    return run_with_options(ctx->rep, req, opts, stats_keys::context);
}

}  // namespace

extern "C" {

int32_t pdfcompress_ctx_file(pdfcompress_ctx *ctx, const char *in_path, const char *out_path,
                             const pdfcompress_options *opts)
{
    if (!ctx) return PDFCOMPRESS_E_INVALID_ARGUMENT;
    if (!in_path || !out_path) return bad_argument(ctx, "NULL path argument");
    return ctx_run(ctx, in_path, nullptr, 0, out_path, nullptr, nullptr, opts);
}

int32_t pdfcompress_ctx_buffer(pdfcompress_ctx *ctx, const uint8_t *in, size_t in_len, uint8_t **out,
                               size_t *out_len, const pdfcompress_options *opts)
{
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    if (!ctx) return PDFCOMPRESS_E_INVALID_ARGUMENT;
    if ((!in && in_len) || !out || !out_len) return bad_argument(ctx, "NULL buffer argument");
    static const uint8_t empty[1] = {0};
    return ctx_run(ctx, nullptr, in ? in : empty, in_len, nullptr, out, out_len, opts);
}

int32_t pdfcompress_ctx_file_to_buffer(pdfcompress_ctx *ctx, const char *in_path, uint8_t **out,
                                       size_t *out_len, const pdfcompress_options *opts)
{
    if (out) *out = nullptr;
    if (out_len) *out_len = 0;
    if (!ctx) return PDFCOMPRESS_E_INVALID_ARGUMENT;
    if (!in_path) return bad_argument(ctx, "NULL path argument");
    if (!out || !out_len) return bad_argument(ctx, "NULL buffer argument");
    return ctx_run(ctx, in_path, nullptr, 0, nullptr, out, out_len, opts);
}

int32_t pdfcompress_ctx_buffer_to_file(pdfcompress_ctx *ctx, const uint8_t *in, size_t in_len,
                                       const char *out_path, const pdfcompress_options *opts)
{
    if (!ctx) return PDFCOMPRESS_E_INVALID_ARGUMENT;
    if (!in && in_len) return bad_argument(ctx, "NULL buffer argument");
    if (!out_path) return bad_argument(ctx, "NULL path argument");
    static const uint8_t empty[1] = {0};
    return ctx_run(ctx, nullptr, in ? in : empty, in_len, out_path, nullptr, nullptr, opts);
}

}  // extern "C"
