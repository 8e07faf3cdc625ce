// Private interface of the compression driver: the family's texts and error
// formatter, and the stages of one job. Nothing here is exported.
#pragma once

#include "pdfcore.h"

#include <cstddef>
#include <cstdint>

namespace pdfcompress {

// The family's last-error text (empty: no error recorded) and the statistics
// text of the last successful job. Distinct from the reader's exported g_err.
extern char g_err[1024];
extern char g_stats[512];

// Format into g_err with printf rules, cut to 1023 characters.
void set_error(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// What the per-object pass decided for one object (one record per entry of
// the document's objs, zeroed at first). new_dict NULL: the object is written
// unchanged. The job releases new_dict and new_data whatever its outcome.
struct obj_repl {
    char *new_dict;     // complete replacement dictionary "<<...>>", owned
    uint8_t *new_data;  // replacement stream data, owned
    int32_t new_len;    // bytes of new_data
};

// Per-object pass: visits every stream object in table order and fills
// repl[i] for entry i when a re-encoding is accepted; counts the Deflate
// replacements and the JPEG replacements. Never fails the job.
void run_object_pass(const pdf_doc *doc, obj_repl *repl, int32_t level,
                     int32_t *streams_recompressed, int32_t *images_reencoded);

// Writer: appends the whole new PDF 1.4 file to out (which it initialises).
// Returns 0, or -1 after setting one of its messages with set_error.
int32_t write_document(const pdf_doc *doc, const obj_repl *repl, byte_buf *out);

// The stages after the input stage: load, per-object pass, write, statistics.
// `doc` is the job's zeroed document record; the caller releases it and the
// input image whatever the outcome. Returns 0 on success, -1 on failure with
// g_err set (or empty, which the caller turns into "compression failed").
int32_t run_job(const char *in_path, const char *out_path, int32_t level, int32_t input_size,
                pdf_doc *doc);

}  // namespace pdfcompress

namespace pdfcompress {

// The order in which the writer visits the entries of objs: table indexes by
// ascending num. Among entries with equal num the one placed first is the one
// an exchange sort (for each i, for each later j, swap when num[j] < num[i])
// places first; the writer writes only that one. 0, or -1 when its working
// table cannot be allocated.
int32_t writing_order(const obj_entry *items, int32_t count, int32_t *order);

// write_document with a ceiling on the output buffer's block size: an append
// that needs a larger block fails as a buffer that cannot grow does. Lets the
// failure path be exercised without exhausting memory; write_document has no
// ceiling of its own beyond the 2 GiB that 32-bit offsets can address.
int32_t write_document_limited(const pdf_doc *doc, const obj_repl *repl, byte_buf *out,
                               uint64_t cap_limit);

// The statistics record of a successful job, one JSON line, into dst
// (cap bytes, cut like snprintf). input_size must be positive.
void format_stats(char *dst, size_t cap, int32_t input_size, int32_t output_size,
                  int32_t streams_recompressed, int32_t images_reencoded);

}  // namespace pdfcompress
