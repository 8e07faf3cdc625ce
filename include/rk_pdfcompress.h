/*
 * rk_pdfcompress - make PDF files smaller.
 *
 * The compression family: one call rewrites a PDF file as a fresh,
 * self-contained PDF 1.4 file whose streams are re-encoded with Deflate and
 * whose suitable images are re-encoded as baseline JPEG.
 *
 * Error and statistics texts are process-wide. Jobs and checks may be called
 * from several threads: the library runs them one at a time under an
 * internal lock (pdfcore_load takes the same lock). The texts belong to the
 * last call that wrote them, so a host that reads them from several threads
 * serialises the call and the reading itself.
 * No function here allocates memory that the caller must release.
 */
#ifndef RK_PDFCOMPRESS_H
#define RK_PDFCOMPRESS_H

#include <stdint.h>

#ifndef RK_API
#  if defined(_WIN32)
#    if defined(RK_PDFCOMPRESS_BUILD)
#      define RK_API __declspec(dllexport)
#    else
#      define RK_API __declspec(dllimport)
#    endif
#  else
#    define RK_API __attribute__((visibility("default")))
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the error and statistics texts. Optional; always returns 1. */
RK_API int32_t pdfcompress_init(void);

/* Empties the error and statistics texts. Optional; holds no other resources. */
RK_API void pdfcompress_cleanup(void);

/* The text of the last failure of a job or check; never NULL, "" when none.
 * The pointer is to a process-wide buffer that the next failing call
 * overwrites and that a successful job empties. */
RK_API const char *pdfcompress_last_error(void);

/* The statistics of the last successful job, one JSON line with the keys
 * input_size, output_size, ratio, saved_bytes, streams_recompressed and
 * images_reencoded; never NULL, "" before the first successful job. */
RK_API const char *pdfcompress_stats(void);

/* Compresses the PDF at in_path into a new PDF at out_path.
 * level <= 0: JPEG quality 85; 1: quality 70; >= 2: quality 55 and images
 * scaled to at most 1536 pixels on the longer side.
 * Returns 0 on success (statistics in pdfcompress_stats), -1 on failure
 * (reason in pdfcompress_last_error).
 * The output is built and checked in memory first (it must load with the
 * input's pages and hold every object reachable from the input's catalog
 * and information dictionary); nothing is written when that fails. A
 * regular file or a new path is written to a temporary file beside it and
 * renamed over it, so a failure leaves an existing file as it was and
 * in_path may equal out_path (compression in place). An existing target
 * that is not a regular file (a device, a FIFO, a terminal) receives the
 * bytes directly and is never removed. */
RK_API int32_t pdfcompress_file(const char *in_path, const char *out_path, int32_t level);

/* 1 when the PDF at in_path holds at least one stream stored without a
 * filter or whose first filter is LZWDecode, ASCIIHexDecode or
 * ASCII85Decode; 0 otherwise, including every failure (a load failure leaves
 * its text in pdfcore_last_error, a NULL path sets pdfcompress_last_error). */
RK_API int32_t pdfcompress_check(const char *in_path);

#ifdef __cplusplus
}
#endif

#endif /* RK_PDFCOMPRESS_H */
