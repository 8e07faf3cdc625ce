// The reader on one input file: load it, then use every access function on
// what was loaded (page contents, resources, decoded streams) and the
// recompressibility check. Every byte handed out is read, so that a result
// pointing past its block shows up under AddressSanitizer.
#include "fuzz_common.h"

#include "pdfcore.h"
#include "rk_pdfcompress.h"

namespace {

// Written after every scan so the XOR loop in touch cannot be dropped as having no effect, which
// keeps each byte read visible to AddressSanitizer.
volatile uint8_t g_sink;

// Reads every byte of p[0..n); n of 0 or less reads nothing, so a null pointer with length 0
// passes.
void touch(const void *p, int64_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    uint8_t acc = 0;
    for (int64_t i = 0; i < n; ++i) acc ^= b[i];
    g_sink = acc;
}

// The upper bound is inclusive, so a pointer just past the last byte still counts as inside the
// file image.
bool in_image(const pdf_doc &doc, const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return b >= doc.data && b <= doc.data + doc.size;
}

// A loaded document must hold an object and a page, each object number must lie in 1..8388607 and
// not exceed max_obj, and offsets must fall inside the file image; objects stored in an object
// stream carry their text instead of offsets.
void check_entries(const pdf_doc &doc)
{
    FUZZ_CHECK(doc.objs.count >= 1, "loaded document without objects");
    FUZZ_CHECK(doc.pages.count >= 1, "loaded document without pages");
    for (int32_t i = 0; i < doc.objs.count; ++i) {
        const obj_entry &e = doc.objs.items[i];
        FUZZ_CHECK(e.num >= 1 && e.num <= 8388607 && e.num <= doc.max_obj, "object %d kept", (int)e.num);
        if (e.in_objstm) {
            FUZZ_CHECK(e.text_len >= 0 && (e.text_len == 0 || e.text != nullptr), "object %d text", (int)e.num);
            touch(e.text, e.text_len);
            continue;
        }
        FUZZ_CHECK(e.hdr_off >= 0 && e.hdr_off < doc.size, "object %d header at %d", (int)e.num, (int)e.hdr_off);
        // -1 is allowed here as the value for an object with no dictionary.
        FUZZ_CHECK(e.dict_off >= -1 && e.dict_off < doc.size, "object %d dict at %d", (int)e.num, (int)e.dict_off);
        if (e.has_stream && e.data_off >= 0 && e.data_end >= 0)
            FUZZ_CHECK(e.data_off <= e.data_end && e.data_end <= doc.size, "object %d data %d..%d of %d",
                       (int)e.num, (int)e.data_off, (int)e.data_end, (int)doc.size);
    }
    // Every page must name an object that obj_find can resolve.
    for (int32_t i = 0; i < doc.pages.count; ++i)
        FUZZ_CHECK(obj_find(&doc.objs, doc.pages.items[i].obj) != nullptr, "page %d names a missing object", (int)i);
}

void use_document(const pdf_doc &doc)
{
    // Pages are capped at 64 (and objects at 512 below) to bound the time each input takes.
    int32_t pages = doc.pages.count < 64 ? doc.pages.count : 64;
    for (int32_t i = 0; i < pages; ++i) {
        char *content = nullptr;
        int32_t len = -1;
        if (pdfcore_page_content(&doc, i, &content, &len) == 1) {
            FUZZ_CHECK(content != nullptr && len >= 0, "page %d content %p %d", (int)i, (void *)content, (int)len);
            touch(content, len);
            // Content that points into the file image belongs to the document; only a separately
            // allocated copy is freed here.
            if (!in_image(doc, content)) std::free(content);
        }
        char *res = pdfcore_page_resources(&doc, i);
        if (res) {
            FUZZ_CHECK(std::strncmp(res, "<<", 2) == 0, "page %d resources \"%.20s\"", (int)i, res);
            std::free(res);
        }
    }
    char *none = nullptr;
    int32_t none_len = 0;
    // An index equal to the page count must be refused with 0.
    FUZZ_CHECK(pdfcore_page_content(&doc, doc.pages.count, &none, &none_len) == 0, "page index past the end");

    int32_t objs = doc.objs.count < 512 ? doc.objs.count : 512;
    for (int32_t i = 0; i < objs; ++i) {
        const obj_entry &e = doc.objs.items[i];
        if (e.has_stream) {
            int32_t n = -1;
            const uint8_t *s = pdfcore_decoded_stream(&e, doc.data, doc.size, &n);
            if (s) {
                FUZZ_CHECK(n >= 0, "decoded stream of object %d has length %d", (int)e.num, (int)n);
                touch(s, n);
            }
        }
        char *res = pdfcore_obj_resources(&doc, e.num);
        if (res) std::free(res);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz::scratch_file in("load_in.pdf");
    if (!in.write(data, size)) return 0;

    pdf_doc doc;
    std::memset(&doc, 0x5a, sizeof doc);  // the loader must clear the record itself
    int32_t ok = pdfcore_load(in.path(), &doc);
    FUZZ_CHECK(ok == 0 || ok == 1, "pdfcore_load returned %d", (int)ok);
    if (ok == 1) {
        FUZZ_CHECK(doc.loaded == 1, "loaded flag not set");
        check_entries(doc);
        use_document(doc);
    } else {
        // A refused file must leave a non-empty error text.
        FUZZ_CHECK(pdfcore_last_error()[0] != 0, "failed load without a message");
    }
    pdfcore_doc_free(&doc);

    int32_t check = pdfcompress_check(in.path());
    FUZZ_CHECK(check == 0 || check == 1, "pdfcompress_check returned %d", (int)check);
    // A file the loader refuses must not be reported by the check as holding compressible streams.
    if (ok != 1) FUZZ_CHECK(check == 0, "check found streams in a file the reader refuses");
    return 0;
}
