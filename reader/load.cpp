// Document loading: reads a PDF file into a pdf_doc, finds and measures its
// objects, unpacks object streams, keeps one definition per object number,
// refuses encrypted documents, decides the catalog and resolves the page
// tree. Failures are reported through the reader's own last-error text.

#include "reader/internal.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
char g_err[1024] = "";
}

namespace {

// Object numbers above this never survive loading (the largest number a
// conforming writer may use).
constexpr int32_t k_max_obj_num = 8388607;

// How far after a "trailer" keyword an /Encrypt key is looked for when the
// trailer's dictionary cannot be delimited.
constexpr int32_t k_trailer_window = 4096;

// Formats a loader message into g_err (as set_error does) and yields the
// failure result of doc_load.
int32_t fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
    return -1;
}

// Keeps one definition per object number, in table order: the last plain
// definition, else the last one from an object stream; containers never.
// The table is compacted in place (kept entries keep their order). Returns
// false when not even the per-entry flags can be allocated.
bool keep_one_definition(const uint8_t *data, int32_t size, objvec *objs, int32_t *max_obj)
{
    int32_t n = objs->count;
    int32_t m = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t num = objs->items[i].num;
        if (num <= k_max_obj_num && num > m) m = num;
    }
    // flag bit 0: object-stream container; bit 1: kept.
    uint8_t *flag = static_cast<uint8_t *>(malloc(size_t(n) + 1));
    if (!flag) return false;
    for (int32_t i = 0; i < n; i++) flag[i] = is_objstm_container(data, size, &objs->items[i]) ? 1 : 0;

    int32_t *last_plain = static_cast<int32_t *>(malloc((size_t(m) + 1) * sizeof(int32_t)));
    int32_t *last_stm = static_cast<int32_t *>(malloc((size_t(m) + 1) * sizeof(int32_t)));
    if (last_plain && last_stm) {
        for (int32_t i = 0; i <= m; i++) last_plain[i] = last_stm[i] = -1;
        for (int32_t i = 0; i < n; i++) {
            const obj_entry &e = objs->items[i];
            if (e.num <= 0 || e.num > k_max_obj_num) continue;
            if (e.in_objstm) last_stm[e.num] = i;
            else if (!(flag[i] & 1)) last_plain[e.num] = i;
        }
        for (int32_t i = 0; i < n; i++) {
            const obj_entry &e = objs->items[i];
            if (e.num <= 0 || e.num > k_max_obj_num) continue;
            bool keep = e.in_objstm ? (last_plain[e.num] < 0 && last_stm[e.num] == i)
                                    : (!(flag[i] & 1) && last_plain[e.num] == i);
            if (keep) flag[i] |= 2;
        }
    } else {
        // Short of memory: keep every plain entry that is not a container,
        // duplicates included, and an unpacked entry when no other plain
        // entry has its number (quadratic, but needs no table by number).
        for (int32_t i = 0; i < n; i++) {
            const obj_entry &e = objs->items[i];
            if (e.num <= 0 || e.num > k_max_obj_num) continue;
            bool keep = !e.in_objstm ? !(flag[i] & 1) : true;
            for (int32_t j = 0; e.in_objstm && j < n && keep; j++)
                if (j != i && !objs->items[j].in_objstm && objs->items[j].num == e.num) keep = false;
            if (keep) flag[i] |= 2;
        }
    }
    int32_t w = 0, mx = 0;
    for (int32_t i = 0; i < n; i++) {
        if (!(flag[i] & 2)) continue;
        objs->items[w++] = objs->items[i];
        if (objs->items[i].num > mx) mx = objs->items[i].num;
    }
    free(flag);
    free(last_plain);
    free(last_stm);
    objs->count = w;
    *max_obj = mx;
    return true;
}

// The first kept object whose dictionary names /Catalog, or -1.
int32_t find_catalog(const pdf_doc *d)
{
    for (int32_t i = 0; i < d->objs.count; i++) {
        const obj_entry &e = d->objs.items[i];
        if (e.in_objstm) {
            if (e.text && e.text_len > 7 && find_name(e.text, e.text_len, 0, e.text_len, "Catalog") >= 0)
                return e.num;
        } else if (e.dict_off >= 0) {
            int32_t end = e.endobj_off > 0 ? e.endobj_off : d->size;
            if (find_name(d->data, d->size, e.dict_off, end, "Catalog") >= 0) return e.num;
        }
    }
    return -1;
}

// An /Encrypt key near any "trailer" keyword: within its dictionary when
// that closes inside the window, else within the window.
bool trailer_names_encrypt(const uint8_t *data, int32_t size)
{
    for (int32_t t = find_kw(data, size, 0, "trailer"); t >= 0; t = find_kw(data, size, t + 7, "trailer")) {
        int32_t limit = int32_t(int64_t(t) + k_trailer_window < size ? t + k_trailer_window : size);
        int32_t p = skip_ws(data, t + 7, limit);
        int32_t e = find_dict_close(data, size, p, limit);
        if (e > 0) limit = e;
        if (find_name(data, size, t + 7, limit, "Encrypt") >= 0) return true;
    }
    return false;
}

}  // namespace

extern "C" {

const char *pdfcore_last_error(void) { return g_err; }

void pdfcore_vserror(const char *fmt, va_list args)
{
    g_err[0] = 0;
    if (fmt) vsnprintf(g_err, sizeof g_err, fmt, args);
}

void pdfcore_set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    pdfcore_vserror(fmt, ap);
    va_end(ap);
}

void set_error(const char *fmt, ...)
{
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

int32_t doc_load(const char *path, pdf_doc *doc)
{
    if (!doc) return fail("NULL path argument");
    memset(doc, 0, sizeof *doc);
    doc->root_obj = -1;
    doc->xref.root = -1;
    doc->xref.info = -1;
    if (!path) return fail("NULL path argument");

    FILE *f = fopen(path, "rb");
    if (!f) return fail("cannot open %s", path);
    long end = -1;
    if (fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    if (end <= 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        if (end <= 0) return fail("empty input file: %s", path);
        return fail("read error on %s", path);
    }
    // Offsets are signed 32-bit: a larger file cannot be described.
    if (end > INT32_MAX) {
        fclose(f);
        return fail("read error on %s", path);
    }
    doc->size = int32_t(end);
    doc->data = static_cast<uint8_t *>(malloc(size_t(doc->size)));
    if (!doc->data || fread(doc->data, 1, size_t(doc->size), f) != size_t(doc->size)) {
        fclose(f);
        free(doc->data);
        doc->data = nullptr;
        return fail("read error on %s", path);
    }
    fclose(f);
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;

    parse_xref(data, size, &doc->xref);
    if (scan_pass1(data, size, &doc->objs) < 0) return fail("out of memory");
    scan_pass2(data, size, &doc->objs, 0);
    if (extract_all_objstm(data, size, &doc->objs, &doc->objstm_mem) < 0) return fail("out of memory");
    scan_pass2(data, size, &doc->objs, 1);
    if (!keep_one_definition(data, size, &doc->objs, &doc->max_obj)) return fail("out of memory");

    if (doc->objs.count == 0) return fail("no PDF objects found \xE2\x80\x94 not a PDF: %s", path);
    if (doc->xref.encrypted) return fail("encrypted PDFs are not supported: %s", path);
    if (trailer_names_encrypt(data, size)) {
        doc->xref.encrypted = 1;
        return fail("encrypted PDFs are not supported: %s", path);
    }

    doc->root_obj = doc->xref.root;
    if (doc->root_obj == -1 || !obj_find(&doc->objs, doc->root_obj)) {
        doc->root_obj = find_catalog(doc);
        if (doc->root_obj < 0) doc->root_obj = 1;
    }
    doc->info_obj = (doc->xref.info >= 0 && obj_find(&doc->objs, doc->xref.info)) ? doc->xref.info : -1;

    const obj_entry *root = obj_find(&doc->objs, doc->root_obj);
    if (!root) return fail("catalog (obj %ld) has no /Pages reference", long(doc->root_obj));
    int32_t tree = doc->root_obj;
    int32_t t = obj_type(data, size, root, root->text, root->text_len);
    if (t != 1 && t != 2) {
        tree = parse_pages_ref(data, size, root);
        if (tree < 0) return fail("catalog (obj %ld) has no /Pages reference", long(doc->root_obj));
    }

    uint8_t *visited = static_cast<uint8_t *>(calloc(size_t(doc->max_obj) + 1, 1));
    if (!visited) return fail("out of memory");
    int32_t r = resolve_pages(data, size, &doc->objs, tree, doc->max_obj, &doc->pages, visited, 0);
    free(visited);
    if (r < 0 && page_walk_ran_out_of_memory()) return fail("out of memory");
    if (r == -2)
        return fail("page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect objects");
    if (r < 0)
        return fail("could not resolve the page tree (obj %ld is not a /Pages or /Page object, or tree is broken)",
                    long(tree));
    if (r == 0) return fail("document has no pages");
    doc->loaded = 1;
    return 0;
}

int32_t pdfcore_load(const char *path, pdf_doc *doc) { return doc_load(path, doc) == 0 ? 1 : 0; }

}  // extern "C"
