/*
 * pdfcore - the PDF reader of rk_pdfcompress.
 *
 * A document is held as one byte image of the file plus plain records of byte
 * offsets into it; nothing is parsed into a tree of values. The records below
 * are public ABI: their field order and field types must not change.
 *
 * Conventions:
 *  - Offsets and object numbers are signed 32-bit; -1 means absent.
 *  - A bound "end"/"limit" is exclusive; no function reads at or beyond the
 *    bound it is given.
 *  - Memory handed to the caller comes from malloc and is released with free,
 *    unless a function says it returns a pointer into the file image or into
 *    library-owned storage.
 *  - The error text g_err, g_dict_text_len and the buffer behind
 *    pdfcore_decoded_stream are process-wide: calls run one at a time.
 */
#ifndef PDFCORE_H
#define PDFCORE_H

#include <stdarg.h>
#include <stddef.h>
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

/* ---------------------------------------------------------------- records */

/* What the cross-reference and trailer reader learnt. The three arrays are
 * indexed by object number, have cap slots each and are NULL while cap is 0. */
typedef struct xref_info {
    int32_t has_startxref; /* 1: a "startxref" whose offset lies in the file */
    int32_t has_table;     /* 1: the first classic table subsection was read */
    int32_t startxref;     /* offset after the last "startxref"; -1 if none */
    int32_t root;          /* object number named by /Root; -1 if none */
    int32_t info;          /* object number named by /Info; -1 if none */
    uint8_t has_header;    /* 1: "%PDF-" found in the first 1024 bytes */
    char version[16];      /* text after "%PDF-", at most 15 chars, NUL-terminated */
    int32_t *offsets;      /* offset per in-use table entry; -1 where none (owned) */
    int32_t *gens;         /* generation per object number; 0 where none (owned) */
    int32_t *in_use;       /* 1 where an 'n' entry was read (owned) */
    int32_t cap;           /* slots in each of the three arrays */
    int32_t first;         /* first object number of the first subsection */
    int32_t encrypted;     /* 1: some trailer or xref stream holds /Encrypt; after
                              pdfcore_load: the trailer in use has an /Encrypt that is
                              a dictionary or names one (null, other values and
                              missing objects do not count) */
} xref_info;

/* One indirect object: found in the file, or unpacked from an object stream
 * (in_objstm 1; then text/text_len hold its value and every offset is -1). */
typedef struct obj_entry {
    int32_t num;          /* object number, >= 1 */
    int32_t gen;          /* generation as written; 0 from object streams */
    int32_t hdr_off;      /* first digit of the header "N G obj" */
    int32_t dict_off;     /* the "<<" right after "obj"; -1 if not a dictionary */
    int32_t stream_off;   /* the "stream" keyword after the dictionary; -1 */
    int32_t data_off;     /* first byte of stream data; -1 */
    int32_t data_end;     /* one past the last byte of stream data; -1 until measured */
    int32_t endobj_off;   /* the "endobj" keyword; -1 if none was found */
    int32_t end_off;      /* endobj_off + 6; -1 if no "endobj" */
    int32_t data_len;     /* data_end - data_off once measured, else -1 */
    int32_t has_stream;   /* 1: the object is a stream */
    int32_t no_endstream; /* 1: the data was taken to run to the end of the file */
    int32_t in_objstm;    /* 1: unpacked from an object stream */
    const uint8_t *text;  /* object text inside a decoded object-stream body */
    int32_t text_len;     /* bytes of text; 0 otherwise */
} obj_entry;

typedef struct objvec {
    obj_entry *items; /* owned */
    int32_t count;
    int32_t cap;
} objvec;

/* One page, in document order. */
typedef struct page_info {
    int32_t obj;        /* object number of the page object */
    int32_t parent;     /* the /Pages node that listed it; -1 when the root is the page */
    int32_t inh_rotate; /* rotation inherited from the ancestors, 0..359 */
    double x0, y0, x1, y1; /* page box (CropBox, else MediaBox, else 0 0 595 842) */
    int32_t rotate;     /* effective rotation, 0..359 */
} page_info;

typedef struct pagevec {
    page_info *items; /* owned */
    int32_t count;
    int32_t cap;
} pagevec;

/* Owned heap blocks released together. */
typedef struct arena {
    void **blocks; /* owned list of owned blocks */
    int32_t count;
    int32_t cap;
} arena;

/* Growable byte buffer. Whenever data is not NULL, cap >= len + 1 and
 * data[len] == 0. A zeroed byte_buf is a valid empty buffer. */
typedef struct byte_buf {
    uint8_t *data;
    uint64_t len;
    uint64_t cap;
} byte_buf;

/* One loaded document. Allocated by the caller, filled by pdfcore_load,
 * released by pdfcore_doc_free (after a failed load as well). */
typedef struct pdf_doc {
    uint8_t *data;      /* the whole file, size bytes, no terminator (owned) */
    int32_t size;
    xref_info xref;
    objvec objs;        /* kept objects, one per object number */
    arena objstm_mem;   /* decoded object-stream bodies that texts point into */
    pagevec pages;
    int32_t root_obj;   /* catalog object number; -1 until decided */
    int32_t info_obj;   /* information dictionary, or -1 */
    int32_t max_obj;    /* highest kept object number; 0 when none */
    int32_t loaded;     /* 1 after a successful load */
} pdf_doc;

/* ------------------------------------------------------- record storage */

/* Append a copy of *e. Growth: 128 slots at first, then doubling.
 * Returns 1, or 0 when the array cannot grow (the array is then unchanged). */
RK_API int32_t objvec_push(objvec *v, const obj_entry *e);
/* First entry (lowest index) numbered num, or NULL. */
RK_API obj_entry *obj_find(const objvec *v, int32_t num);
/* Append a copy of *p. Growth: 64 slots at first, then doubling. 1 or 0. */
RK_API int32_t pagevec_push(pagevec *v, const page_info *p);
/* A new block of n bytes owned by the arena, or NULL (arena unchanged). */
RK_API void *arena_alloc(arena *a, size_t n);
/* Release every block and the list; leaves the arena zeroed. */
RK_API void arena_free(arena *a);
/* Make the three arrays hold at least n slots (new offsets -1, gens and
 * in_use 0). Returns 1, or 0 when they cannot grow (record unchanged). */
RK_API int32_t xref_grow(xref_info *x, int32_t n);
RK_API void xref_free(xref_info *x);
/* Release everything the document owns and zero the record. Accepts a
 * zeroed or partly filled record; safe to call twice. */
RK_API void doc_free(pdf_doc *d);
RK_API void pdfcore_doc_free(pdf_doc *d);

/* Byte buffer. Each returns 1, or 0 when storage could not be had: the
 * buffer is then empty (data NULL, len and cap 0) and its contents are lost. */
RK_API int32_t buf_init(byte_buf *b);     /* 1,048,576 bytes, len 0 */
RK_API void buf_free(byte_buf *b);
RK_API int32_t buf_reserve(byte_buf *b, size_t n); /* room for n more bytes + NUL */
RK_API int32_t buf_bytes(byte_buf *b, const void *src, size_t n);
RK_API int32_t buf_str(byte_buf *b, const char *s);
RK_API int32_t buf_int(byte_buf *b, int32_t v); /* decimal, as "%ld" prints it */

/* ---------------------------------------------------- lexical scanning */

/* Length of the last text returned by dict_text_at (set on success only). */
RK_API extern int64_t g_dict_text_len;

/* First position >= pos that is not PDF whitespace (NUL TAB LF FF CR SP) or
 * part of a comment ("%" up to CR or LF), or end; pos itself when pos >= end. */
RK_API int32_t skip_ws(const uint8_t *data, int32_t pos, int32_t end);
/* 1 when keyword kw occurs at pos with keyword boundaries and ends <= end. */
RK_API int32_t kw_at(const uint8_t *data, int32_t pos, int32_t end, const char *kw);
/* First whole-word kw at or after from (negative counts as 0), or -1. */
RK_API int32_t find_kw(const uint8_t *data, int32_t end, int32_t from, const char *kw);
/* Position of the "/" of the first /name at or after from that ends at or
 * before min(size, limit), under the name boundary rule; -1 if none. Text
 * inside comments, literal strings and hex strings is passed over (one that
 * does not close before the bound hides the rest). */
RK_API int32_t find_name(const uint8_t *data, int32_t size, int32_t from, int32_t limit,
                         const char *name);
/* Optionally negative decimal integer after whitespace (and comments) at *pos; on success
 * *pos moves past the digits. -1 on failure (*pos unchanged). Wraps. */
RK_API int32_t parse_int_at(const uint8_t *data, int32_t end, int32_t *pos);
/* Integer readers for object-stream headers: always make progress. */
RK_API int32_t read_int_adv(const uint8_t *data, int32_t end, int32_t *pos);
RK_API int32_t read_num_adv(const uint8_t *data, int32_t end, int32_t *pos);
/* First ">" of the ">>" closing the dictionary opened at start, below
 * limit, passing over strings and comments; -1 if none. size is ignored. */
RK_API int32_t find_dict_close(const uint8_t *data, int32_t size, int32_t start, int32_t limit);
/* Position of the "stream" keyword following the dictionary at dict, or -1. */
RK_API int32_t dict_stream_kw(const uint8_t *data, int32_t size, int32_t dict);
/* New NUL-terminated copy of the dictionary from the "<<" at pos through its
 * matching ">>", or NULL; sets g_dict_text_len. Release with free. */
RK_API char *dict_text_at(const uint8_t *data, int32_t size, int32_t pos);
/* 1 and four numbers when a box array "[a b c d]" with c, d > 0 starts at
 * pos; 0 and outputs untouched otherwise. */
RK_API int32_t parse_box_array(const uint8_t *data, int32_t size, int32_t pos, double *x0,
                               double *y0, double *x1, double *y1);

/* ---------------------------------------------------- object discovery */

/* Given the offset of an "obj" keyword, read "N G" before it. Returns the
 * offset of N's first digit, or -1. num and gen may be NULL. */
RK_API int32_t parse_obj_head(const uint8_t *data, int32_t objpos, int32_t *num, int32_t *gen);
/* Read /Length between start and limit: a direct length into *len or the
 * object number of an indirect one into *ref; both -1 when neither. */
RK_API void parse_length(const uint8_t *data, int32_t size, int32_t start, int32_t limit,
                         int32_t *len, int32_t *ref);
/* Append one entry per object header found. Returns 0, or -1 when an entry
 * could not be appended for lack of memory. */
RK_API int32_t scan_pass1(const uint8_t *data, int32_t size, objvec *objs);
/* Measure stream data; with final != 0 also remove broken and embedded
 * entries. */
RK_API void scan_pass2(const uint8_t *data, int32_t size, objvec *objs, int32_t final);
/* qsort comparison of int32 pairs (start, end) by start only. */
RK_API int ko_rng_cmp(const void *a, const void *b);

/* ------------------------------------------- cross-reference and trailer */

RK_API void parse_xref(const uint8_t *data, int32_t size, xref_info *xref);
RK_API void parse_classic_table(const uint8_t *data, int32_t size, int32_t pos, xref_info *xref);
RK_API void parse_trailer_dict(const uint8_t *data, int32_t size, int32_t pos, xref_info *xref);
/* Copy the version text at pos into out (at least 16 bytes). */
RK_API void parse_pdf_version(const uint8_t *data, int32_t size, int32_t pos, char *out);

/* ------------------------------------------------------ object streams */

/* Unpack every /ObjStm container of objs into objs, bodies in mem.
 * Returns 0, or -1 when memory ran out (for a container's body or header,
 * or for an entry): the table would otherwise lack that container's objects.
 * Of a container whose Flate data stop early or break off at a fault, only
 * the objects whose text was decoded to its end are appended. */
RK_API int32_t extract_all_objstm(const uint8_t *data, int32_t size, objvec *objs, arena *mem);
/* Unpack one container (entry is copied before objs grows). 1 when at least
 * one object was appended, else 0. */
RK_API int32_t extract_objstm(const uint8_t *data, int32_t size, const obj_entry *entry,
                              objvec *objs, arena *mem);

/* ----------------------------------------------------------- page tree */

/* For an entry from an object stream pass its text/text_len; otherwise they
 * are ignored and the dictionary span is taken from the file image. */
RK_API int32_t obj_type(const uint8_t *data, int32_t size, const obj_entry *e,
                        const uint8_t *text, int32_t text_len); /* 1 /Page, 2 /Pages, 0 */
RK_API int32_t parse_kids(const uint8_t *data, int32_t size, const obj_entry *e,
                          const uint8_t *text, int32_t text_len, int32_t *out, int32_t max_out);
RK_API int32_t obj_rotate_own(const uint8_t *data, int32_t size, const obj_entry *e,
                              const uint8_t *text, int32_t text_len);
RK_API int32_t parse_pages_ref(const uint8_t *data, int32_t size, const obj_entry *e);
RK_API int32_t obj_box(const uint8_t *data, int32_t size, const obj_entry *e,
                       const uint8_t *text, int32_t text_len, double *x0, double *y0,
                       double *x1, double *y1);
RK_API int32_t page_box(const uint8_t *data, int32_t size, const obj_entry *e,
                        const uint8_t *text, int32_t text_len, double *x0, double *y0,
                        double *x1, double *y1);
RK_API void fill_pageinfo(const uint8_t *data, int32_t size, const obj_entry *e, page_info *page);
/* Walk the subtree at object number node. Returns the page count so far,
 * 0 for no pages, -2 for inline dictionaries in the root's /Kids, -1 for a
 * broken tree (also when the walk runs out of memory; pdfcore_load then
 * reports "out of memory"). visited holds max_obj + 1 flags. */
RK_API int32_t resolve_pages(const uint8_t *data, int32_t size, const objvec *objs, int32_t node,
                             int32_t max_obj, pagevec *pages, uint8_t *visited, int32_t inh);

/* ---------------------------------------------------- document loading */

/* The reader's last error text (1024 bytes, never cleared on success). */
RK_API extern char g_err[1024];

/* Load the file at path into *doc (cleared first). 1 on success, 0 on
 * failure with the reason in pdfcore_last_error. Release *doc with
 * pdfcore_doc_free in both cases. */
RK_API int32_t pdfcore_load(const char *path, pdf_doc *doc);
/* The same work: 0 on success, -1 on failure. */
RK_API int32_t doc_load(const char *path, pdf_doc *doc);
RK_API const char *pdfcore_last_error(void);
/* Clear g_err, then format into it (vsnprintf rules, 1024 bytes). */
RK_API void pdfcore_set_error(const char *fmt, ...);
RK_API void pdfcore_vserror(const char *fmt, va_list args);
/* Format into g_err (1024 bytes) without clearing it first. */
RK_API void set_error(const char *fmt, ...);

/* ------------------------------------------- page content and resources */

/* Stream data of e: inflated and appended to buf when its dictionary names
 * FlateDecode (result points at the first appended byte, inside buf), else
 * a pointer into data. NULL on failure. */
RK_API const uint8_t *decoded_stream(const obj_entry *e, const uint8_t *data, int32_t size,
                                     byte_buf *buf, int32_t *out_len);
/* Like decoded_stream; decoded data live in a library-owned buffer valid
 * until the next call. Never a block the caller frees. */
RK_API const uint8_t *pdfcore_decoded_stream(const obj_entry *e, const uint8_t *data,
                                             int32_t size, int32_t *out_len);
/* Content of the page object page. 1 on success with *out and *out_len set:
 * *out is a heap block the caller frees, except when it points into the
 * file image data (a single unfiltered stream), which must not be freed. */
RK_API int32_t get_page_content(const uint8_t *data, int32_t size, const objvec *objs,
                                const obj_entry *page, char **out, int32_t *out_len);
RK_API int32_t pdfcore_page_content(const pdf_doc *doc, int32_t index, char **out,
                                    int32_t *out_len);
/* Heap copies of /Resources dictionary texts (caller frees), or NULL. */
RK_API char *page_resources_dict(const uint8_t *data, int32_t size, const objvec *objs,
                                 const uint8_t *text, int32_t len);
RK_API char *pdfcore_page_resources(const pdf_doc *doc, int32_t index);
RK_API char *pdfcore_obj_resources(const pdf_doc *doc, int32_t num);

#ifdef __cplusplus
}
#endif

#endif /* PDFCORE_H */
