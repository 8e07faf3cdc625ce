// Document loading: reads a PDF file into a pdf_doc, finds and measures its
// objects, unpacks object streams, keeps one definition per object number,
// refuses encrypted documents, decides the catalog and resolves the page
// tree. Failures are reported through the reader's own last-error text.

#include "reader/internal.h"

#include <algorithm>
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

// The loader's last failure on this thread: its text and what kind of
// failure it was. The exported entry points copy the text into g_err; the
// library's own jobs read it here, so that loads in several threads never
// meet in one buffer.
thread_local char t_err[1024];
thread_local load_fault t_fault = load_fault::none;

load_fault fault_of(const char *fmt)
{
    static const struct {
        const char *prefix;
        load_fault fault;
    } kinds[] = {
        {"NULL path", load_fault::invalid_argument},   {"cannot open", load_fault::cannot_read},
        {"empty input", load_fault::cannot_read},      {"read error", load_fault::cannot_read},
        {"no PDF objects", load_fault::not_pdf},       {"encrypted", load_fault::encrypted},
        {"out of memory", load_fault::out_of_memory},  {"document has no pages", load_fault::no_pages},
    };
    for (const auto &k : kinds)
        if (strncmp(fmt, k.prefix, strlen(k.prefix)) == 0) return k.fault;
    return load_fault::damaged;
}

// Formats a loader message into this thread's failure text and yields the
// failure result of doc_load.
int32_t fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);
    va_end(ap);
    t_fault = fault_of(fmt);
    return -1;
}

// Keeps one definition per object number: the current one. The file's
// cross-reference chain names it where it can (an offset for a plain
// object, a container for one in an object stream); otherwise the newest
// is the one that stands last in the file, a plain object at its header
// and an object from an object stream where its container does. So an
// incremental update wins over what it replaced wherever either is stored.
// Containers are never kept. The table is compacted in place (kept entries
// keep their order). Returns false when memory runs out.
bool keep_one_definition(pdf_doc *doc, const int32_vec &origins, const int32_vec &containers)
{
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;
    objvec *objs = &doc->objs;
    std::vector<xref_slot> map;
    if (!read_xref_map(doc, &map)) return false;

    int32_t n = objs->count;
    int32_t m = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t num = objs->items[i].num;
        if (num <= k_max_obj_num && num > m) m = num;
    }
    // rank: 1 for an object-stream container (never kept); otherwise bit 1
    // set when the cross-reference names this definition.
    uint8_t *rank = static_cast<uint8_t *>(malloc(size_t(n) + 1));
    int32_t *where = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    int32_t *best = static_cast<int32_t *>(malloc((size_t(m) + 1) * sizeof(int32_t)));
    if (!rank || !where || !best) {
        free(rank);
        free(where);
        free(best);
        return false;
    }
    int32_t k = 0;  // unpacked entries seen so far
    for (int32_t i = 0; i < n; i++) {
        const obj_entry &e = objs->items[i];
        rank[i] = is_objstm_container(data, size, &e) ? 1 : 0;
        int32_t container = -1;
        if (e.in_objstm) {
            container = k < containers.count ? containers.items[k] : -1;
            where[i] = k < origins.count ? origins.items[k] : -1;
            k++;
        } else {
            where[i] = e.hdr_off;
        }
        if (rank[i] == 1) continue;
        auto it = std::lower_bound(map.begin(), map.end(), e.num,
                                   [](const xref_slot &s, int32_t v) { return s.num < v; });
        if (it == map.end() || it->num != e.num) continue;
        const bool named = e.in_objstm ? (it->type == 2 && it->a == container)
                                       : (it->type == 1 && (it->a == e.hdr_off || skip_ws(data, it->a, size) == e.hdr_off));
        if (named) rank[i] = 2;
    }
    for (int32_t i = 0; i <= m; i++) best[i] = -1;
    for (int32_t i = 0; i < n; i++) {
        const obj_entry &e = objs->items[i];
        if (e.num <= 0 || e.num > k_max_obj_num || rank[i] == 1) continue;
        int32_t &b = best[e.num];
        // The definition the cross-reference names wins; then the later in
        // the file; at the same place (two entries of one container), the
        // later entry.
        if (b < 0 || rank[i] > rank[b] ||
            (rank[i] == rank[b] && (where[i] > where[b] || (where[i] == where[b] && i > b))))
            b = i;
    }
    int32_t w = 0, mx = 0;
    for (int32_t i = 0; i < n; i++) {
        const obj_entry &e = objs->items[i];
        if (e.num <= 0 || e.num > k_max_obj_num || best[e.num] != i) continue;
        objs->items[w++] = e;
        if (e.num > mx) mx = e.num;
    }
    free(rank);
    free(where);
    free(best);
    objs->count = w;
    doc->max_obj = mx;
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

// Pages this thread's last load listed without a page tree.
thread_local int32_t t_pages_rebuilt = 0;

// The loading steps after the file image is in doc->data: objects,
// definitions, catalog and pages. 0 or -1 as doc_load.
int32_t load_image(pdf_doc *doc, const char *path);

}  // namespace

std::recursive_mutex &library_lock()
{
    static std::recursive_mutex m;
    return m;
}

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
    const int32_t rc = doc_load_path(path, doc);
    if (rc != 0) snprintf(g_err, sizeof g_err, "%s", t_err);
    return rc;
}

}  // extern "C"

namespace {
thread_local int32_t t_warnings = 0;
}

int32_t load_warnings() { return t_warnings; }
void note_warning() { t_warnings++; }

const char *load_error_text() { return t_err; }
load_fault load_error_fault() { return t_fault; }

int32_t doc_load_path(const char *path, pdf_doc *doc)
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
    return load_image(doc, path);
}

int32_t doc_load_image(pdf_doc *doc, uint8_t *data, int32_t size, const char *name)
{
    memset(doc, 0, sizeof *doc);
    doc->root_obj = -1;
    doc->xref.root = -1;
    doc->xref.info = -1;
    doc->data = data;
    doc->size = size > 0 ? size : 0;
    if (!data || size <= 0) return fail("empty input%s%s", name ? " file: " : "", name ? name : "");
    return load_image(doc, name);
}

namespace {

int32_t load_image(pdf_doc *doc, const char *path)
{
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;
    t_warnings = 0;
    t_pages_rebuilt = 0;

    parse_xref(data, size, &doc->xref);
    if (scan_pass1(data, size, &doc->objs) < 0) return fail("out of memory");
    scan_pass2(data, size, &doc->objs, 0);
    int32_vec origins, containers;
    if (extract_all_objstm_at(data, size, &doc->objs, &doc->objstm_mem, &origins, &containers) < 0)
        return fail("out of memory");
    scan_pass2(data, size, &doc->objs, 1);
    if (!keep_one_definition(doc, origins, containers)) return fail("out of memory");
    if (!doc->xref.has_startxref) note_warning();  // no cross-reference to follow
    if (!fill_trailer_refs(doc)) return fail("out of memory");

    // A buffer without a name (path null) has no ": name" after the text.
    const char *sep = path ? ": " : "", *name = path ? path : "";
    if (doc->objs.count == 0) return fail("no PDF objects found \xE2\x80\x94 not a PDF%s%s", sep, name);
    // Encryption is what the trailer in use says: an /Encrypt in a trailer
    // an update replaced, or in a string, does not count. Without a
    // readable trailer any /Encrypt near a "trailer" keyword does.
    int32_t encrypted = -1;
    try {
        encrypted = trailer_encryption(doc);
    } catch (...) {
        return fail("out of memory");
    }
    if (encrypted < 0) encrypted = doc->xref.encrypted || trailer_names_encrypt(data, size) ? 1 : 0;
    doc->xref.encrypted = encrypted;
    if (encrypted) return fail("encrypted PDFs are not supported%s%s", sep, name);

    doc->root_obj = doc->xref.root;
    bool root_guessed = false;  // object 1 for want of a /Root or a /Catalog
    if (doc->root_obj == -1 || !obj_find(&doc->objs, doc->root_obj)) {
        doc->root_obj = find_catalog(doc);
        root_guessed = doc->root_obj < 0;
        if (doc->root_obj < 0) doc->root_obj = 1;
    }
    doc->info_obj = (doc->xref.info >= 0 && obj_find(&doc->objs, doc->xref.info)) ? doc->xref.info : -1;

    const obj_entry *root = obj_find(&doc->objs, doc->root_obj);
    int32_t tree = root ? doc->root_obj : -1;
    if (root) {
        int32_t t = obj_type(data, size, root, root->text, root->text_len);
        if (t != 1 && t != 2) tree = parse_pages_ref(data, size, root);
    }
    int32_t r = -1;
    if (tree >= 0) {
        uint8_t *visited = static_cast<uint8_t *>(calloc(size_t(doc->max_obj) + 1, 1));
        if (!visited) return fail("out of memory");
        r = resolve_pages(data, size, &doc->objs, tree, doc->max_obj, &doc->pages, visited, 0);
        free(visited);
        if (r < 0 && page_walk_ran_out_of_memory()) return fail("out of memory");
    }
    // A catalog that leads to no page tree (inline page dictionaries aside,
    // which a list of objects would lose): list the file's page objects. A
    // guessed object 1 may be anything and is not made a catalog.
    if (root && !root_guessed && r == -1 && (tree < 0 || !page_walk_met_inline())) {
        const int32_t n = rebuild_page_tree(doc);
        if (n < 0) return fail("out of memory");
        if (n > 0) {
            t_pages_rebuilt = n;
            doc->loaded = 1;
            return 0;
        }
    }
    if (tree < 0) return fail("catalog (obj %ld) has no /Pages reference", long(doc->root_obj));
    if (r == -2)
        return fail("page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect objects");
    if (r < 0)
        return fail("could not resolve the page tree (obj %ld is not a /Pages or /Page object, or tree is broken)",
                    long(tree));
    if (r == 0) return fail("document has no pages");
    doc->loaded = 1;
    return 0;
}

}  // namespace

int32_t load_pages_rebuilt() { return t_pages_rebuilt; }

extern "C" {

int32_t pdfcore_load(const char *path, pdf_doc *doc)
{
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    return doc_load(path, doc) == 0 ? 1 : 0;
}

}  // extern "C"
