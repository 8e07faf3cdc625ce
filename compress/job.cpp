// The stages of a job after the input stage: load the document, run the
// per-object pass, build the new file in memory, write it with one write and
// record the statistics.

#include "compress/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

struct out_buffer {
    byte_buf b{};
    ~out_buffer() { buf_free(&b); }
};

// Creates out_path and writes the whole file with one write. 0, or -1 with
// the error set.
int32_t write_file(const char *out_path, const byte_buf &b)
{
    FILE *f = fopen(out_path, "wb");
    if (!f) {
        set_error("cannot write %s", out_path);
        return -1;
    }
    size_t n = size_t(b.len);
    if (fwrite(b.data, 1, n, f) != n) {
        set_error("write error on %s", out_path);
        fclose(f);
        return -1;
    }
    // Data still buffered by the C library reaches the file only here; a full
    // disk shows up as a failed close.
    if (fclose(f) != 0) {
        set_error("write error on %s", out_path);
        return -1;
    }
    return 0;
}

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

int32_t run_job(const char *in_path, const char *out_path, int32_t level, int32_t input_size,
                pdf_doc *doc)
{
    if (pdfcore_load(in_path, doc) != 1) {
        set_error("pdf parse failed: %s", pdfcore_last_error());
        return -1;
    }
    if (doc->pages.count < 1) {
        set_error("PDF has no pages: %s", in_path);
        return -1;
    }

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
    run_object_pass(doc, repl.items, level, &streams_recompressed, &images_reencoded);

    out_buffer out;
    if (write_document(doc, repl.items, &out.b) != 0) return -1;
    if (write_file(out_path, out.b) != 0) return -1;
    // The writer keeps the output within signed 32-bit offsets.
    const int32_t output_size = int32_t(out.b.len);
    buf_free(&out.b);

    // Every output must open with the pages the input had. A damaged input
    // can load only because the reader finds keys in the bytes that follow
    // an object's dictionary (a /Type or /Pages between ">>" and "endobj");
    // the writer keeps just the dictionary, so such a rewrite could lose its
    // page tree. The job then fails and takes the file back rather than
    // reporting success for a file that does not load.
    const int32_t pages = doc->pages.count;
    pdfcore_doc_free(doc);
    pdf_doc check;
    memset(&check, 0, sizeof check);
    const bool loads = pdfcore_load(out_path, &check) == 1;
    const int32_t out_pages = check.pages.count;
    pdfcore_doc_free(&check);
    if (!loads || out_pages != pages) {
        std::remove(out_path);
        if (!loads)
            set_error("rewritten file does not load: %s", pdfcore_last_error());
        else
            set_error("rewritten file has %ld pages instead of %ld", long(out_pages), long(pages));
        return -1;
    }

    format_stats(g_stats, sizeof g_stats, input_size, output_size, streams_recompressed,
                 images_reencoded);
    g_err[0] = 0;
    return 0;
}

}  // namespace pdfcompress
