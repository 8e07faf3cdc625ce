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
 * images_reencoded; never NULL, "" before the first successful job. A last
 * key pages_rebuilt (a count) is added only when the input's catalog led to
 * no page tree and its pages were listed from its page objects. */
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

/* ------------------------------------------------------------ options */

/* Output structures. */
#define PDFCOMPRESS_STRUCTURE_CLASSIC 0 /* every object under its number, plain, classic
                                           cross-reference table, PDF 1.4 (pdfcompress_file) */
#define PDFCOMPRESS_STRUCTURE_MODERN 1  /* reachable objects only, renumbered from 1,
                                           duplicates stored once, object streams and a
                                           cross-reference stream, PDF 1.5 or the input's
                                           higher version */

/* What a job is asked to do. ABI-safe: the first field holds the size of the
 * record the caller was compiled with; fields are only ever added at the
 * end, and a field beyond the caller's size takes its default. Always fill
 * the record with pdfcompress_options_init first, then change fields. */
typedef struct pdfcompress_options {
    uint32_t struct_size;   /* sizeof(pdfcompress_options); set by pdfcompress_options_init */
    int32_t level;          /* image settings as pdfcompress_file's level. Default 0 */
    int32_t lossless;       /* 1: no image is re-encoded as JPEG; only lossless
                               re-encoding (Deflate) happens. Default 0 */
    int32_t structure;      /* PDFCOMPRESS_STRUCTURE_*. Default CLASSIC. A document whose
                               objects cannot all be parsed (damaged syntax) is written in
                               the classic structure even when MODERN is asked for */
    int32_t never_larger;   /* 1: when the result is not smaller than the input, the output
                               is the input's bytes unchanged (statistics: "input_kept":true).
                               Default 0 */
    int32_t deflate_effort; /* 0: the fixed-output Deflate encoder of pdfcompress_file;
                               1 (fastest) .. 7 (smallest): encoders whose output is not fixed
                               across versions (1-3 lazy matching, 4-7 near-optimal parsing),
                               which also store 8- and 16-bit images behind a PNG predictor
                               where that is smaller. Default 0 */
} pdfcompress_options;

/* Fills *opts with the defaults above (which make pdfcompress_file_opts do
 * exactly what pdfcompress_file does at level 0, statistics keys aside). */
RK_API void pdfcompress_options_init(pdfcompress_options *opts);

/* pdfcompress_file with options (NULL: the defaults). Same results, errors
 * and output safety, except that the "%PDF-" header may stand anywhere in
 * the first 1024 bytes, as readers accept it (a byte-order mark or a mail
 * header saved before the file); the document's offsets count from it. The statistics line has the keys of pdfcompress_stats
 * followed by "structure" ("classic" or "modern": what was written) and
 * "input_kept" (true when never_larger made the output the input's bytes).
 * Fails with "bad options" for a struct_size smaller than that of the first
 * version of the record (24 bytes) or larger than this library knows, and
 * for values out of range. */
RK_API int32_t pdfcompress_file_opts(const char *in_path, const char *out_path,
                                     const pdfcompress_options *opts);

/* 1 when the PDF at in_path holds at least one stream stored without a
 * filter or whose first filter is LZWDecode, ASCIIHexDecode or
 * ASCII85Decode; 0 otherwise, including every failure (a load failure leaves
 * its text in pdfcore_last_error, a NULL path sets pdfcompress_last_error). */
RK_API int32_t pdfcompress_check(const char *in_path);

#ifdef __cplusplus
}
#endif

#endif /* RK_PDFCOMPRESS_H */
