// The stages of a job after the input stage: load the document, run the
// per-object pass, build the new file in memory, write it with one write and
// record the statistics.

#include "compress/internal.h"
#include "compress/monitor.h"
#include "rk_pdfcompress.h"
#include "reader/internal.h"

#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace pdfcompress {

namespace {

// The replacement array with every text and buffer in it, released on every
// path.
struct repl_array {
    obj_repl *items = nullptr;
    int32_t count = 0;
    ~repl_array()
    {
        for (int32_t i = 0; i < count; i++) {
            free(items[i].new_dict);
            free(items[i].new_data);
        }
        free(items);
    }
};

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

struct out_buffer {
    byte_buf b{};
    ~out_buffer() { buf_free(&b); }
};

}  // namespace

void format_stats(char *dst, size_t cap, int32_t input_size, int32_t output_size,
                  int32_t streams_recompressed, int32_t images_reencoded)
{
    char ratio[32];
    double r = double(output_size) * 100.0 / double(input_size);
    snprintf(ratio, sizeof ratio, "%.2f", r);
    int32_t saved = int32_t(int64_t(input_size) - int64_t(output_size));
    snprintf(dst, cap,
             "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%s,\"saved_bytes\":%ld,"
             "\"streams_recompressed\":%ld,\"images_reencoded\":%ld}",
             long(input_size), long(output_size), ratio, long(saved), long(streams_recompressed),
             long(images_reencoded));
}

namespace {

int32_t code_of(load_fault f)
{
    switch (f) {
    case load_fault::invalid_argument: return PDFCOMPRESS_E_INVALID_ARGUMENT;
    case load_fault::cannot_read: return PDFCOMPRESS_E_CANNOT_READ;
    case load_fault::not_pdf: return PDFCOMPRESS_E_NOT_PDF;
    case load_fault::encrypted: return PDFCOMPRESS_E_ENCRYPTED;
    case load_fault::no_pages: return PDFCOMPRESS_E_NO_PAGES;
    case load_fault::out_of_memory: return PDFCOMPRESS_E_OUT_OF_MEMORY;
    case load_fault::unsupported: return PDFCOMPRESS_E_UNSUPPORTED;
    default: return PDFCOMPRESS_E_DAMAGED;
    }
}

// Fails the job when the input has an object stream whose objects could not
// all be read exactly as stored (see last_objstm_damage). Such a container
// cannot be carried into the output as it is: both writers store every
// object on its own or in object streams of their own. So its objects would
// be written as sound objects of the new file: those that could not be read
// would be missing (or an older definition of their number would stand in
// for them), and those of a container whose checksum fails would hide the
// damage from every reader. The job refuses instead and writes nothing; the
// input stays the one file that shows the damage. Data that decode
// completely but carry no checksum are not damage (the reader warns).
// 0, or -1 with the error set.
int32_t refuse_damaged_object_streams()
{
    const objstm_damage &d = last_objstm_damage();
    if (d.count == 0) return 0;
    char more[96] = "";
    if (d.count > 1)
        snprintf(more, sizeof more, " (and %ld more damaged object stream%s)", long(d.count - 1),
                 d.count > 2 ? "s" : "");
    const char *why = "";
    switch (d.fault) {
    case objstm_fault::checksum:
        set_error(PDFCOMPRESS_E_DAMAGED,
                  "object stream %ld is damaged: its data do not match their checksum, so its %ld objects "
                  "cannot be trusted%s",
                  long(d.num), long(d.listed), more);
        return -1;
    case objstm_fault::no_count:
        set_error(PDFCOMPRESS_E_DAMAGED, "object stream %ld is damaged: its dictionary has no usable /N%s",
                  long(d.num), more);
        return -1;
    case objstm_fault::data_cut: why = "its data end early"; break;
    case objstm_fault::data_fault: why = "its data break off at a fault"; break;
    case objstm_fault::too_large: why = "it is too large"; break;
    case objstm_fault::no_zlib_header: why = "its data are not zlib data"; break;
    case objstm_fault::other_filter: why = "its filter is not FlateDecode"; break;
    case objstm_fault::too_many: why = "it lists too many"; break;
    default: why = "its table of objects does not fit its data"; break;
    }
    set_error(PDFCOMPRESS_E_DAMAGED, "object stream %ld is damaged: %ld of %ld objects cannot be read (%s)%s",
              long(d.num), long(d.listed - d.taken), long(d.listed), why, more);
    return -1;
}

// A job the monitor stopped: cancelled by the host, or over a limit.
int32_t stopped(const job_settings &set)
{
    if (set.monitor && set.monitor->cancelled_by_host()) set_error(PDFCOMPRESS_E_CANCELLED, "cancelled");
    else set_error(PDFCOMPRESS_E_LIMIT, "limit exceeded: decoded data of the job");
    return -1;
}

bool go_on(const job_settings &set, int32_t stage)
{
    return !set.monitor || set.monitor->stage(stage);
}

// Lends the caller's buffer to the document, and takes it back before the
// document is released.
struct lent_image {
    pdf_doc *doc = nullptr;
    ~lent_image()
    {
        if (doc) doc->data = nullptr;
    }
};

}  // namespace

int32_t run_job(const job_request &req, const char *name, uint8_t *image, bool owned, int32_t input_size,
                int32_t header_at, pdf_doc *doc, job_report &rep)
{
    const job_settings &set = req.set;
    // The job's own copy of the input is released on every way out until
    // the document takes it.
    std::unique_ptr<uint8_t, free_deleter> whole(owned ? image : nullptr);
    if (!go_on(set, PDFCOMPRESS_STAGE_LOAD)) return stopped(set);
    // The document reads the job's copy of the input, or the caller's
    // buffer in place. Bytes before the "%PDF-" header (a mail or HTTP
    // header saved with the file) are no part of the document: its offsets
    // count from the header.
    lent_image lent;
    const uint8_t *original = image;
    if (owned && header_at == 0) {
        whole.release();  // the document takes it
    } else if (owned) {
        const size_t body = size_t(input_size - header_at);
        image = static_cast<uint8_t *>(malloc(body + 1));
        if (!image) {
            set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
            return -1;
        }
        memcpy(image, whole.get() + header_at, body);
        image[body] = 0;
    } else if (!owned) {
        image += header_at;
        lent.doc = doc;
    }
    if (doc_load_image(doc, image, input_size - header_at, name) != 0) {
        set_error(code_of(load_error_fault()), "pdf parse failed: %s", load_error_text());
        return -1;
    }
    int32_t warnings = load_warnings();
    if (refuse_damaged_object_streams() != 0) return -1;
    if (doc->pages.count < 1) {
        set_error(PDFCOMPRESS_E_NO_PAGES, "PDF has no pages%s%s", name ? ": " : "", name ? name : "");
        return -1;
    }
    // Pages listed from page objects because the catalog led to no tree
    // (the check of the output loads again and resets the count).
    const int32_t pages_rebuilt = load_pages_rebuilt();
    if (pages_rebuilt > 0) warnings++;

    repl_array repl;
    const int32_t n_objs = doc->objs.count > 0 ? doc->objs.count : 0;
    // One record more than needed, so that an empty table is still a block.
    repl.items = static_cast<obj_repl *>(calloc(size_t(n_objs) + 1, sizeof(obj_repl)));
    if (!repl.items) {
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    repl.count = n_objs;

    if (!go_on(set, PDFCOMPRESS_STAGE_OBJECTS)) return stopped(set);
    int32_t streams_recompressed = 0;
    int32_t images_reencoded = 0;
    // Where the pages draw each image, for scaling to the asked resolution.
    // Without that knowledge (memory ran out) no image is scaled for it.
    std::vector<drawn_extent> placements;
    job_settings pass_set = set;
    if (set.target_dpi > 0 && !set.lossless) {
        try {
            find_placements(doc, &placements);
        } catch (...) {
            placements.clear();
        }
        pass_set.placements = &placements;
    }
    const int32_t pass = run_object_pass(doc, repl.items, pass_set, &streams_recompressed, &images_reencoded);
    if (set.monitor && set.monitor->cancelled_by_host()) return stopped(set);
    if (pass != 0) {
        set_error(PDFCOMPRESS_E_LIMIT, "limit exceeded: decoded data of the job");
        return -1;
    }

    // The new file, in the modern structure when asked for and possible,
    // else in the classic one.
    if (!go_on(set, PDFCOMPRESS_STAGE_WRITE)) return stopped(set);
    std::string modern;
    std::vector<int32_t> renumber;
    bool is_modern = false;
    if (set.modern) {
        try {
            is_modern = write_modern(doc, repl.items, set, &modern, &renumber) == 0;
        } catch (...) {
            // The writer's Deflate gives way to a cancel or a limit by
            // failing; that is the stop, not a lack of memory.
            if (set.monitor && set.monitor->stopped()) return stopped(set);
            throw;
        }
    }
    if (set.monitor && set.monitor->stopped()) return stopped(set);
    out_buffer classic;
    if (!is_modern && write_document(doc, repl.items, &classic.b) != 0) return -1;
    uint8_t *out = is_modern ? reinterpret_cast<uint8_t *>(&modern[0]) : classic.b.data;
    size_t out_len = is_modern ? modern.size() : size_t(classic.b.len);

    // Nothing is written before the output is known to be whole: it must
    // load, with the pages the input had, and hold every object a reader
    // can reach from the input's catalog and information dictionary. (A
    // damaged input can load only because the reader finds keys in the
    // bytes that follow an object's dictionary, which the writer does not
    // keep; such a rewrite could lose its page tree.)
    if (!go_on(set, PDFCOMPRESS_STAGE_VERIFY)) return stopped(set);
    std::vector<int32_t> reachable;
    reachable_objects(doc, repl.items, &reachable);
    if (verify_output(doc, reachable, out, out_len, is_modern ? &renumber : nullptr) != 0) return -1;

    // Never larger: an output that does not shrink the file is the input.
    const bool kept = set.never_larger && out_len >= size_t(input_size);
    if (kept) {
        out = const_cast<uint8_t *>(original);
        out_len = size_t(input_size);
        streams_recompressed = 0;
        images_reencoded = 0;
    }
    if (!go_on(set, PDFCOMPRESS_STAGE_STORE)) return stopped(set);
    // From here on the host is not called any more: a cancel it asked for
    // up to this point still stops the job, and none can come after the
    // output is written.
    if (set.monitor) {
        set.monitor->quiet();
        if (set.monitor->stopped()) return stopped(set);
    }
    if (req.out_path) {
        if (write_output_file(req.out_path, out, out_len) != 0) return -1;
    } else {
        uint8_t *copy = static_cast<uint8_t *>(malloc(out_len ? out_len : 1));
        if (!copy) {
            set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
            return -1;
        }
        if (out_len) memcpy(copy, out, out_len);
        *req.out_buf = copy;
        *req.out_len = out_len;
    }

    // The writers keep the output within signed 32-bit offsets.
    char *stats = rep.stats;
    const size_t cap = sizeof rep.stats;
    format_stats(stats, cap, input_size, int32_t(out_len), streams_recompressed, images_reencoded);
    const size_t n = strlen(stats);
    if (set.keys != stats_keys::design && n > 0 && stats[n - 1] == '}') {
        // The options entry points' record adds how the file was written,
        // the context's also how much of the input had to be repaired.
        int k = snprintf(stats + n - 1, cap - (n - 1), ",\"structure\":\"%s\",\"input_kept\":%s",
                         is_modern ? "modern" : "classic", kept ? "true" : "false");
        if (set.keys == stats_keys::context && k > 0)
            k += snprintf(stats + n - 1 + size_t(k), cap - (n - 1 + size_t(k)), ",\"warnings\":%ld",
                          long(warnings));
        snprintf(stats + n - 1 + size_t(k), cap - (n - 1 + size_t(k)), "}");
    }
    if (pages_rebuilt > 0) {
        // Said only for a damaged input, so the usual record is unchanged.
        const size_t m = strlen(stats);
        if (m > 0 && stats[m - 1] == '}')
            snprintf(stats + m - 1, cap - (m - 1), ",\"pages_rebuilt\":%ld}", long(pages_rebuilt));
    }
    rep.err[0] = 0;
    rep.code = PDFCOMPRESS_OK;
    return 0;
}

}  // namespace pdfcompress
