/*
 * pdfcompress --analyze: where the bytes of a PDF are, before and after
 * compression. Uses only the public reader interface: the document is loaded
 * with pdfcore_load, and each stream object is put in one class by what
 * refers to it or what its dictionary says. Everything that is not a stream
 * object (dictionaries, object streams, the cross-reference, the header) is
 * the last class.
 */
#include "analyze.h"

#include "pdfcore.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { CLS_IMAGE_DCT, CLS_IMAGE_JPX, CLS_IMAGE_FLATE, CLS_IMAGE_CCITT, CLS_IMAGE_JBIG2, CLS_IMAGE_RAW,
       CLS_IMAGE_OTHER, CLS_FONT, CLS_CONTENT, CLS_OTHER_STREAM, CLS_NON_STREAM, CLS_COUNT };

static const char *const k_class_names[CLS_COUNT] = {
    "images_dct", "images_jpx", "images_flate", "images_ccitt", "images_jbig2", "images_raw",
    "images_other", "fonts", "page_content", "other_streams", "non_stream_objects_and_xref"};

static const char *const k_class_labels[CLS_COUNT] = {
    "images (DCT/JPEG)", "images (JPX)", "images (Flate)", "images (CCITT)", "images (JBIG2)",
    "images (unfiltered)", "images (other filters)", "fonts", "page content", "other streams",
    "non-stream objects, xref"};

/* The dictionary span of a stream object read from the file. */
static int32_t span_end(const pdf_doc *d, const obj_entry *e)
{
    if (e->stream_off > 0) return e->stream_off;
    if (e->endobj_off > 0) return e->endobj_off;
    return d->size;
}

/* The object number after /name in [from, end) ("N G R"), or -1. */
static int32_t ref_after(const uint8_t *data, int32_t end, int32_t from, const char *name)
{
    int32_t p = find_name(data, end, from, end, name);
    if (p < 0) return -1;
    p += 1 + (int32_t)strlen(name);
    return parse_int_at(data, end, &p);
}

/* Marks every "N G R" in [from, end) (an array of references, or one). */
static void mark_refs(const uint8_t *data, int32_t from, int32_t end, unsigned char *marks, int32_t max,
                      unsigned char cls)
{
    int32_t p = skip_ws(data, from, end);
    int in_array = p < end && data[p] == '[';
    if (in_array) p++;
    while (p < end) {
        int32_t q = p, n, g;
        p = skip_ws(data, p, end);
        if (p >= end || data[p] == ']') break;
        q = p;
        n = parse_int_at(data, end, &q);
        if (n < 0 || q == p) {
            if (!in_array) break;
            p++;
            continue;
        }
        g = parse_int_at(data, end, &q);
        q = skip_ws(data, q, end);
        if (g >= 0 && q < end && data[q] == 'R' && n > 0 && n <= max) marks[n] = cls;
        p = q + 1;
        if (!in_array) break;
    }
}

/* Which image class the first /Filter of a stream dictionary gives. */
static int image_class(const uint8_t *data, int32_t from, int32_t end)
{
    static const struct {
        const char *name;
        int cls;
    } filters[] = {{"DCTDecode", CLS_IMAGE_DCT}, {"JPXDecode", CLS_IMAGE_JPX}, {"FlateDecode", CLS_IMAGE_FLATE},
                   {"CCITTFaxDecode", CLS_IMAGE_CCITT}, {"JBIG2Decode", CLS_IMAGE_JBIG2}};
    int32_t p = find_name(data, end, from, end, "Filter");
    size_t i;
    if (p < 0) return CLS_IMAGE_RAW;
    p = skip_ws(data, p + 7, end);
    if (p < end && data[p] == '[') p = skip_ws(data, p + 1, end);
    for (i = 0; i < sizeof filters / sizeof filters[0]; i++) {
        size_t n = strlen(filters[i].name);
        if (p + 1 + (int32_t)n <= end && data[p] == '/' && memcmp(data + p + 1, filters[i].name, n) == 0)
            return filters[i].cls;
    }
    return CLS_IMAGE_OTHER;
}

int analyze_file(const char *path, long long bytes[11], char *err, size_t err_cap)
{
    pdf_doc doc;
    unsigned char *marks;
    long long streams = 0;
    int32_t i;
    memset(&doc, 0, sizeof doc);
    memset(bytes, 0, sizeof(long long) * CLS_COUNT);
    if (pdfcore_load(path, &doc) != 1) {
        snprintf(err, err_cap, "%s", pdfcore_last_error());
        pdfcore_doc_free(&doc);
        return 0;
    }
    marks = (unsigned char *)calloc((size_t)doc.max_obj + 1, 1);
    if (!marks) {
        snprintf(err, err_cap, "out of memory");
        pdfcore_doc_free(&doc);
        return 0;
    }
    /* Font programs, named by font descriptors. */
    for (i = 0; i < doc.objs.count; i++) {
        const obj_entry *e = &doc.objs.items[i];
        const uint8_t *data = e->in_objstm ? e->text : doc.data;
        int32_t from = e->in_objstm ? 0 : e->dict_off, end = e->in_objstm ? e->text_len : span_end(&doc, e);
        static const char *const keys[] = {"FontFile", "FontFile2", "FontFile3"};
        size_t k;
        if (!data || from < 0) continue;
        for (k = 0; k < 3; k++) {
            int32_t n = ref_after(data, end, from, keys[k]);
            if (n > 0 && n <= doc.max_obj) marks[n] = CLS_FONT + 1;
        }
    }
    /* Page content. */
    for (i = 0; i < doc.pages.count; i++) {
        const obj_entry *pg = obj_find(&doc.objs, doc.pages.items[i].obj);
        const uint8_t *data;
        int32_t from, end, p;
        if (!pg) continue;
        data = pg->in_objstm ? pg->text : doc.data;
        from = pg->in_objstm ? 0 : pg->dict_off;
        end = pg->in_objstm ? pg->text_len : span_end(&doc, pg);
        if (!data || from < 0) continue;
        p = find_name(data, end, from, end, "Contents");
        if (p >= 0) mark_refs(data, p + 9, end, marks, doc.max_obj, CLS_CONTENT + 1);
    }
    for (i = 0; i < doc.objs.count; i++) {
        const obj_entry *e = &doc.objs.items[i];
        int32_t from, end, stop;
        int cls;
        if (!e->has_stream || e->in_objstm || e->hdr_off < 0) continue;
        from = e->dict_off;
        end = span_end(&doc, e);
        stop = e->end_off > 0 ? e->end_off : (e->data_end > 0 ? e->data_end : e->hdr_off);
        if (stop > doc.size) stop = doc.size;
        if (stop < e->hdr_off) continue;
        /* A cross-reference stream is the cross-reference. */
        if (from >= 0 && find_name(doc.data, end, from, end, "XRef") >= 0) continue;
        if (marks[e->num]) {
            cls = marks[e->num] - 1;
        } else if (from >= 0 && find_name(doc.data, end, from, end, "Image") >= 0 &&
                   find_name(doc.data, end, from, end, "Subtype") >= 0) {
            cls = image_class(doc.data, from, end);
        } else {
            cls = CLS_OTHER_STREAM;
        }
        bytes[cls] += stop - e->hdr_off;
        streams += stop - e->hdr_off;
    }
    bytes[CLS_NON_STREAM] = (long long)doc.size - streams;
    free(marks);
    pdfcore_doc_free(&doc);
    return 1;
}

int analyze_class_count(void) { return CLS_COUNT; }
const char *analyze_class_key(int i) { return k_class_names[i]; }
const char *analyze_class_label(int i) { return k_class_labels[i]; }
