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

// The stages after the input stage: load, per-object pass, write, statistics.
// `doc` is the job's zeroed document record; the caller releases it and the
// input image whatever the outcome. Returns 0 on success, -1 on failure with
// g_err set (or empty, which the caller turns into "compression failed").
int32_t run_job(const char *in_path, const char *out_path, int32_t level, int32_t input_size,
                pdf_doc *doc);

}  // namespace pdfcompress
