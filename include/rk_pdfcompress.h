/*
 * rk_pdfcompress - make PDF files smaller.
 *
 * The compression family: one call rewrites a PDF file as a fresh,
 * self-contained PDF 1.4 file whose streams are re-encoded with Deflate and
 * whose suitable images are re-encoded as baseline JPEG.
 *
 * Two interfaces:
 *  - pdfcompress_file, pdfcompress_file_opts and pdfcompress_check keep their
 *    error and statistics texts process-wide. They may be called from several
 *    threads: the library runs them one at a time under an internal lock
 *    (pdfcore_load takes the same lock). The texts belong to the last call
 *    that wrote them, so a host that reads them from several threads
 *    serialises the call and the reading itself.
 *  - A job context (pdfcompress_ctx_*) holds its own error code, text and
 *    statistics. Jobs on different contexts run at the same time in
 *    different threads with no lock between them and no shared mutable
 *    state; one context is used by one thread at a time. Files and memory
 *    buffers are accepted on both sides; progress, cancellation and limits
 *    come with the options record.
 * Memory the library hands out (an output buffer) is released with
 * pdfcompress_free.
 */
#ifndef RK_PDFCOMPRESS_H
#define RK_PDFCOMPRESS_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header; pdfcompress_version() gives the library's. */
#define PDFCOMPRESS_VERSION_MAJOR 0
#define PDFCOMPRESS_VERSION_MINOR 2
#define PDFCOMPRESS_VERSION_PATCH 0
#define PDFCOMPRESS_VERSION_STRING "0.2.0"
/* One number that grows with every version: major * 10000 + minor * 100 + patch. */
#define PDFCOMPRESS_VERSION_NUMBER \
    (PDFCOMPRESS_VERSION_MAJOR * 10000 + PDFCOMPRESS_VERSION_MINOR * 100 + PDFCOMPRESS_VERSION_PATCH)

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

/* The library's version as "MAJOR.MINOR.PATCH" (a static string), which may
 * differ from the header's PDFCOMPRESS_VERSION_STRING when a host runs with
 * a newer library than it was built with. */
RK_API const char *pdfcompress_version(void);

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

/* -------------------------------------------------------- error codes */

/* Results of the context functions (pdfcompress_ctx_error_code). */
#define PDFCOMPRESS_OK 0
#define PDFCOMPRESS_E_INVALID_ARGUMENT 1 /* a NULL pointer, bad options */
#define PDFCOMPRESS_E_CANNOT_READ 2      /* the input cannot be opened or read */
#define PDFCOMPRESS_E_NOT_PDF 3          /* no "%PDF-" header, no PDF objects */
#define PDFCOMPRESS_E_ENCRYPTED 4        /* an encrypted document (refused, not decrypted) */
#define PDFCOMPRESS_E_DAMAGED 5          /* damaged beyond repair: no usable catalog or page
                                            tree, an object stream whose data do not decode
                                            exactly, or no rewrite that keeps every object */
#define PDFCOMPRESS_E_NO_PAGES 6         /* a document without pages */
#define PDFCOMPRESS_E_OUT_OF_MEMORY 7
#define PDFCOMPRESS_E_LIMIT 8            /* a limit of the options was exceeded */
#define PDFCOMPRESS_E_CANNOT_WRITE 9     /* the output cannot be written */
#define PDFCOMPRESS_E_CANCELLED 10       /* the progress callback asked to stop */
#define PDFCOMPRESS_E_UNSUPPORTED 11     /* the output structure cannot hold the document
                                            (the classic one: object numbers beyond its range,
                                            an output of 2 GiB or more), or the reader cannot:
                                            the document needs an object numbered above
                                            8,388,607 */
#define PDFCOMPRESS_E_INTERNAL 12        /* a failure without a more specific reason */

/* Stages reported to the progress callback, in this order. */
#define PDFCOMPRESS_STAGE_LOAD 1    /* reading and finding the objects */
#define PDFCOMPRESS_STAGE_OBJECTS 2 /* re-encoding streams and images */
#define PDFCOMPRESS_STAGE_WRITE 3   /* building the new file */
#define PDFCOMPRESS_STAGE_VERIFY 4  /* checking the new file */
#define PDFCOMPRESS_STAGE_STORE 5   /* writing it out */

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
    /* ---- the fields below were added in the second version of the record */
    /* Called with the stage (PDFCOMPRESS_STAGE_*) and the fraction of it done
     * (0 to 1): at least every 50 ms of work on a large file, never from two
     * threads at once, not necessarily from the calling thread. A non-zero
     * result cancels the job: it returns PDFCOMPRESS_E_CANCELLED soon after
     * ("cancelled"), writes nothing and leaks nothing. NULL: no callback. */
    int32_t (*progress)(void *user, int32_t stage, double fraction);
    void *progress_user;      /* passed to progress */
    int32_t threads;          /* threads for the per-object work: 0 as many as the machine
                                 has cores (the environment variable
                                 RK_PDFCOMPRESS_THREADS, when set, limits it; at most 64);
                                 1 none besides the caller's. Each thread works on one
                                 stream at a time, so at most that many streams are decoded
                                 at once; threads left idle (when fewer streams remain) help
                                 Deflate a long stream in chunks of 256 KiB. The output
                                 never depends on it. Default 0 */
    int32_t reserved0;        /* 0 */
    int64_t max_input_bytes;  /* a larger input fails with PDFCOMPRESS_E_LIMIT. 0: none */
    int64_t max_stream_decoded; /* a stream that decodes to more bytes stays as it is.
                                   0: none beyond the built-in bounds */
    int64_t max_job_decoded;  /* more decoded bytes over all streams fail the job with
                                 PDFCOMPRESS_E_LIMIT. 0: none */
    int64_t max_image_pixels; /* an image with more pixels is not decoded (it stays as it is).
                                 0: none beyond the built-in bounds */
    /* Memory of a job, for hosts that take uploads: the input and the output
     * being built; per thread, one stream's decoded data (at most
     * max_stream_decoded when set) and one image's samples (4 bytes per
     * pixel, at most max_image_pixels when set; twice that while it is
     * scaled); and the document's parsed objects, a few times the input's
     * size for ordinary files and up to about 40 times it for a file made of
     * nothing but tiny objects (measured: a 6 MB page tree of a million kids
     * takes 240 MB in the modern structure, 25 MB in the classic one). Set
     * max_input_bytes together with the other limits to bound it. */
    /* ---- the fields below were added in the third version of the record */
    int32_t target_dpi;       /* > 0: each image drawn by the pages' content is scaled down
                                 (never up, by area averaging) to at most this many pixels
                                 per inch at the largest size any page draws it, before
                                 JPEG re-encoding; images drawn nowhere, drawn at a size the
                                 content does not make certain, or with a /SMask keep their
                                 pixels. Implies reencode_icc. Ignored when lossless. 0: off.
                                 Default 0 */
    int32_t reencode_icc;     /* 1: the wider set of images is re-encoded like DeviceGray
                                 and DeviceRGB ones: 8-bit images under an /ICCBased colour
                                 space of 1, 3 or 4 components, under /DeviceCMYK, or under
                                 /DeviceRGB, /DeviceGray or /DeviceCMYK given by an indirect
                                 reference, keep their colour space (a grey one becomes a
                                 grey JPEG; a CMYK one, from samples only, a four-component
                                 JPEG under an Adobe segment without colour transform, kept
                                 only when its samples decode within 30 dB PSNR of the
                                 image's); and samples stored with LZWDecode,
                                 ASCIIHexDecode or ASCII85Decode (alone or behind Flate) are
                                 taken like Flate ones. Default 0 */
} pdfcompress_options;

/* Fills the first `size` bytes of *opts (a record of that many bytes, as
 * the caller's header declares it) with the defaults above, which make
 * pdfcompress_file_opts do exactly what pdfcompress_file does at level 0
 * (statistics keys aside), and sets struct_size to min(size, the size this
 * library knows). Writes nothing beyond `size` bytes. */
RK_API void pdfcompress_options_init_size(pdfcompress_options *opts, size_t size);

/* Fills *opts with the defaults above. Compiled against this header, the
 * call goes to pdfcompress_options_init_size with the caller's sizeof (the
 * macro below), so a host built with an older header is never written
 * beyond its record by a newer library. The function itself (for callers
 * that cannot use the macro) writes a record of this library's own size. */
RK_API void pdfcompress_options_init(pdfcompress_options *opts);
#if !defined(RK_PDFCOMPRESS_BUILD)
#define pdfcompress_options_init(opts) pdfcompress_options_init_size((opts), sizeof *(opts))
#endif

/* pdfcompress_file with options (NULL: the defaults). Same results, errors
 * and output safety, except that the "%PDF-" header may stand anywhere in
 * the first 1024 bytes, as readers accept it (a byte-order mark or a mail
 * header saved before the file); the document's offsets count from it; and
 * that an input path that is not a regular file fails with "cannot read
 * PATH: " and the reason ("Is a directory", or "not a regular file" for a
 * FIFO or a device), and an input of 2 GiB or more with "input larger than
 * 2147483647 bytes: PATH", where pdfcompress_file gives no text of its own.
 * The statistics line has the keys of pdfcompress_stats
 * followed by "structure" ("classic" or "modern": what was written) and
 * "input_kept" (true when never_larger made the output the input's bytes).
 * Fails with "bad options" for a struct_size smaller than that of the first
 * version of the record (24 bytes) or larger than this library knows, and
 * for values out of range. */
RK_API int32_t pdfcompress_file_opts(const char *in_path, const char *out_path,
                                     const pdfcompress_options *opts);

/* ------------------------------------------------------ job contexts */

typedef struct pdfcompress_ctx pdfcompress_ctx;

/* A new context (error code PDFCOMPRESS_OK, empty texts), or NULL when
 * memory runs out. Release it with pdfcompress_ctx_free (NULL is accepted). */
RK_API pdfcompress_ctx *pdfcompress_ctx_new(void);
RK_API void pdfcompress_ctx_free(pdfcompress_ctx *ctx);

/* Compresses the file at in_path into out_path (the input and output rules
 * of pdfcompress_file_opts: a directory or another input that is not a
 * regular file is PDFCOMPRESS_E_CANNOT_READ, an input of 2 GiB or more
 * PDFCOMPRESS_E_UNSUPPORTED). Returns PDFCOMPRESS_OK or an error code, which
 * pdfcompress_ctx_error_code also gives, with its text in
 * pdfcompress_ctx_error; on success the statistics line is in
 * pdfcompress_ctx_stats. opts NULL: the defaults. */
RK_API int32_t pdfcompress_ctx_file(pdfcompress_ctx *ctx, const char *in_path, const char *out_path,
                                    const pdfcompress_options *opts);

/* The same from in[0..in_len) (not modified, not kept) into a new buffer:
 * on success *out holds *out_len bytes, released with pdfcompress_free; on
 * failure *out is NULL and *out_len 0. No file is touched. An input held in
 * memory has no name: error texts that end with the input's path for a
 * file end before it here ("not a PDF file (missing %PDF header)"). */
RK_API int32_t pdfcompress_ctx_buffer(pdfcompress_ctx *ctx, const uint8_t *in, size_t in_len,
                                      uint8_t **out, size_t *out_len,
                                      const pdfcompress_options *opts);

/* From a file into a new buffer, and from a buffer into a file. */
RK_API int32_t pdfcompress_ctx_file_to_buffer(pdfcompress_ctx *ctx, const char *in_path,
                                              uint8_t **out, size_t *out_len,
                                              const pdfcompress_options *opts);
RK_API int32_t pdfcompress_ctx_buffer_to_file(pdfcompress_ctx *ctx, const uint8_t *in,
                                              size_t in_len, const char *out_path,
                                              const pdfcompress_options *opts);

/* pdfcompress_check on a context, for a file or a buffer: PDFCOMPRESS_OK
 * with *worth set to 1 or 0, or an error code (a file that does not load
 * is an error here, with its reason; a path is refused as pdfcompress_ctx_file
 * refuses it, with the system's reason when it cannot be opened). */
RK_API int32_t pdfcompress_ctx_check(pdfcompress_ctx *ctx, const char *in_path, int32_t *worth);
RK_API int32_t pdfcompress_ctx_check_buffer(pdfcompress_ctx *ctx, const uint8_t *in, size_t in_len,
                                            int32_t *worth);

/* The last call's result code, error text ("" after a success) and
 * statistics line ("" until a job succeeds; kept after a failure). The
 * statistics line has the keys of pdfcompress_file_opts's line followed by
 * "warnings": problems of the input that were repaired, one per repaired
 * item (a stream whose length was corrected, an object skipped because it
 * never closes, an object found away from the place its cross-reference
 * entry gives, a page-tree kid passed over because it is missing, of
 * another kind or met again) plus one for a cross-reference that could not
 * be used whole and was made up for by scanning ("startxref" missing or
 * past the end, or it, a /Prev or a /XRefStm leading to no readable
 * cross-reference section) and one for a page list rebuilt from the page
 * objects; 0 for a clean file. The texts stay valid until the next call on
 * ctx. */
RK_API int32_t pdfcompress_ctx_error_code(const pdfcompress_ctx *ctx);
RK_API const char *pdfcompress_ctx_error(const pdfcompress_ctx *ctx);
RK_API const char *pdfcompress_ctx_stats(const pdfcompress_ctx *ctx);

/* Releases memory the library handed out (an output buffer). NULL is
 * accepted. */
RK_API void pdfcompress_free(void *p);

/* 1 when the PDF at in_path holds at least one stream stored without a
 * filter or whose first filter is LZWDecode, ASCIIHexDecode or
 * ASCII85Decode; 0 otherwise, including every failure (a load failure leaves
 * its text in pdfcore_last_error, a NULL path sets pdfcompress_last_error). */
RK_API int32_t pdfcompress_check(const char *in_path);

#ifdef __cplusplus
}
#endif

#endif /* RK_PDFCOMPRESS_H */
