// The stages of a job after the input stage: load the document, run the
// per-object pass, build the new file in memory, write it with one write and
// record the statistics.

#include "compress/internal.h"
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

int32_t run_job(const char *in_path, const char *out_path, const job_settings &set, uint8_t *image,
                int32_t input_size, int32_t header_at, pdf_doc *doc)
{
    // The document takes the job's copy of the input as its file image. Bytes
    // before the "%PDF-" header (a mail or HTTP header saved with the file)
    // are no part of the document: its offsets count from the header.
    std::unique_ptr<uint8_t, free_deleter> whole;
    const uint8_t *original = image;
    if (header_at > 0) {
        whole.reset(image);
        const size_t body = size_t(input_size - header_at);
        image = static_cast<uint8_t *>(malloc(body + 1));
        if (!image) {
            set_error("out of memory");
            return -1;
        }
        memcpy(image, whole.get() + header_at, body);
        image[body] = 0;
    }
    if (doc_load_image(doc, image, input_size - header_at, in_path) != 0) {
        set_error("pdf parse failed: %s", pdfcore_last_error());
        return -1;
    }
    if (doc->pages.count < 1) {
        set_error("PDF has no pages: %s", in_path);
        return -1;
    }
    // Pages listed from page objects because the catalog led to no tree
    // (the check of the output loads again and resets the count).
    const int32_t pages_rebuilt = load_pages_rebuilt();

    repl_array repl;
    const int32_t n_objs = doc->objs.count > 0 ? doc->objs.count : 0;
    // One record more than needed, so that an empty table is still a block.
    repl.items = static_cast<obj_repl *>(calloc(size_t(n_objs) + 1, sizeof(obj_repl)));
    if (!repl.items) {
        set_error("out of memory");
        return -1;
    }
    repl.count = n_objs;

    int32_t streams_recompressed = 0;
    int32_t images_reencoded = 0;
    run_object_pass(doc, repl.items, set, &streams_recompressed, &images_reencoded);

    // The new file, in the modern structure when asked for and possible,
    // else in the classic one.
    std::string modern;
    std::vector<int32_t> renumber;
    const bool is_modern = set.modern && write_modern(doc, repl.items, set, &modern, &renumber) == 0;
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
    if (write_output_file(out_path, out, out_len) != 0) return -1;

    // The writers keep the output within signed 32-bit offsets.
    format_stats(g_stats, sizeof g_stats, input_size, int32_t(out_len), streams_recompressed,
                 images_reencoded);
    if (set.options_entry) {
        // The options entry point's record adds how the file was written.
        const size_t n = strlen(g_stats);
        if (n > 0 && g_stats[n - 1] == '}')
            snprintf(g_stats + n - 1, sizeof g_stats - (n - 1), ",\"structure\":\"%s\",\"input_kept\":%s}",
                     is_modern ? "modern" : "classic", kept ? "true" : "false");
    }
    if (pages_rebuilt > 0) {
        // Said only for a damaged input, so the usual record is unchanged.
        const size_t n = strlen(g_stats);
        if (n > 0 && g_stats[n - 1] == '}')
            snprintf(g_stats + n - 1, sizeof g_stats - (n - 1), ",\"pages_rebuilt\":%ld}", long(pages_rebuilt));
    }
    g_err[0] = 0;
    return 0;
}

}  // namespace pdfcompress
