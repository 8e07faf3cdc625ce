// Document loading: reads a PDF file into a pdf_doc, finds and measures its
// objects, unpacks object streams, keeps one definition per object number,
// refuses encrypted documents, decides the catalog and resolves the page
// tree. Failures are reported through the reader's own last-error text.

#include "reader/internal.h"
#include "serializer/value.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
char g_err[1024] = "";
}

namespace {

// Object numbers above this never enter the object table (the largest
// number a conforming writer may use; the table's users index arrays by
// number). A document that needs such an object is refused, never loaded
// without it.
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
        {"object number", load_fault::unsupported},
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

// The current definition of an object numbered above k_max_obj_num, which
// the table cannot hold (every user of the table sizes arrays by the
// largest number), and whether the cross-reference data in use names it.
struct above_def {
    obj_entry e;
    bool named;
};

// Keeps one definition per object number: the current one. The file's
// cross-reference chain names it where it can (an offset for a plain
// object, a container for one in an object stream); otherwise the newest
// is the one that stands last in the file, a plain object at its header
// and an object from an object stream where its container does. So an
// incremental update wins over what it replaced wherever either is stored.
// Containers are never kept. The table is compacted in place (kept entries
// keep their order). Numbers above k_max_obj_num leave the table; their
// current definitions go to *above, sorted by number, so that the load can
// refuse a document that needs one. Returns false when memory runs out.
bool keep_one_definition(pdf_doc *doc, const int32_vec &origins, const int32_vec &containers,
                         std::vector<above_def> *above)
{
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;
    objvec *objs = &doc->objs;
    std::vector<xref_slot> map;
    bool all_read = false;
    if (!read_xref_map(doc, &map, &all_read)) return false;
    // A "startxref" inside the file that leads to no readable section, or a
    // chain with a /Prev or /XRefStm that does: the objects those sections
    // would place are known from the scan alone.
    if (doc->xref.has_startxref && !all_read) note_warning();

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
    // The definition the cross-reference names wins; then the later in the
    // file; at the same place (two entries of one container), the later
    // entry.
    auto better = [&](int32_t i, int32_t b) {
        return b < 0 || rank[i] > rank[b] || (rank[i] == rank[b] && (where[i] > where[b] || (where[i] == where[b] && i > b)));
    };
    for (int32_t i = 0; i <= m; i++) best[i] = -1;
    std::vector<int32_t> high;  // entries numbered above the cap, by number then index
    bool high_ok = true;
    for (int32_t i = 0; i < n; i++) {
        const obj_entry &e = objs->items[i];
        if (e.num <= 0 || rank[i] == 1) continue;
        if (e.num > k_max_obj_num) {
            try {
                high.push_back(i);
            } catch (...) {
                high_ok = false;
            }
            continue;
        }
        int32_t &b = best[e.num];
        if (better(i, b)) b = i;
    }
    if (high_ok && !high.empty()) {
        try {
            std::sort(high.begin(), high.end(), [&](int32_t a, int32_t b) {
                return objs->items[a].num != objs->items[b].num ? objs->items[a].num < objs->items[b].num : a < b;
            });
            for (size_t h = 0; h < high.size();) {
                int32_t b = -1;
                size_t g = h;
                for (; g < high.size() && objs->items[high[g]].num == objs->items[high[h]].num; g++)
                    if (better(high[g], b)) b = high[g];
                above->push_back(above_def{objs->items[b], rank[b] == 2});
                h = g;
            }
        } catch (...) {
            high_ok = false;
        }
    }
    // An object the cross-reference gives a place for (an offset, or an
    // object stream) that is kept from somewhere else: the entry was wrong
    // and the scan found the object.
    for (const xref_slot &s : map) {
        if ((s.type == 1 || s.type == 2) && s.num <= m && best[s.num] >= 0 && rank[best[s.num]] != 2)
            note_warning();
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
    return high_ok;
}

// The current definition of num among the numbers above the cap, or null.
const above_def *find_above(const std::vector<above_def> &above, int32_t num)
{
    auto it = std::lower_bound(above.begin(), above.end(), num,
                               [](const above_def &a, int32_t v) { return a.e.num < v; });
    return it != above.end() && it->e.num == num ? &*it : nullptr;
}

// True for a stream that serves only as cross-reference data: the writers
// make their own, so none of its content is lost when it is left out.
bool is_xref_stream(const uint8_t *data, int32_t size, const obj_entry &e)
{
    if (!e.has_stream || e.in_objstm || e.dict_off < 0) return false;
    const int32_t stop = e.stream_off > 0 && e.stream_off <= size ? e.stream_off : size;
    return find_name(data, stop, e.dict_off, stop, "XRef") >= 0;
}

// The span of an object's own syntax in which its references stand: the
// value of an object from an object stream, a file object's dictionary (not
// its stream data), else the value between "obj" and "endobj".
bool ref_span(const pdf_doc *doc, const obj_entry &e, const uint8_t **buf, int32_t *from, int32_t *to)
{
    if (obj_dict_span(doc->data, doc->size, &e, buf, from, to)) return true;
    if (e.in_objstm || e.hdr_off < 0 || e.endobj_off <= e.hdr_off || e.endobj_off > doc->size) return false;
    const int32_t kw = find_kw(doc->data, e.endobj_off, e.hdr_off, "obj");
    if (kw < 0) return false;
    *buf = doc->data;
    *from = kw + 3;
    *to = e.endobj_off;
    return true;
}

// An object numbered above the cap that a reference reaches from the
// catalog, the information dictionary or a page, or 0 (a stream's /Length
// aside: the writers state lengths of their own). Such an object cannot be
// kept, and leaving it out would lose a page, a font or the like without a
// word. Headers that only look like objects inside stream data were removed
// by the scan, so they never count. May throw std::bad_alloc.
int32_t needed_above(const pdf_doc *doc, const std::vector<above_def> &above)
{
    if (above.empty()) return 0;
    const objvec *objs = &doc->objs;
    obj_index index(objs);
    std::vector<uint8_t> seen(size_t(objs->count) + 1, 0);  // by table index
    std::vector<int32_t> todo;
    int32_t found = 0;
    auto visit = [&](int32_t num) {
        if (found) return;
        if (num > k_max_obj_num) {
            if (find_above(above, num)) found = num;
            return;
        }
        const obj_entry *e = index.find(num);
        if (!e || seen[size_t(e - objs->items)]) return;
        seen[size_t(e - objs->items)] = 1;
        todo.push_back(int32_t(e - objs->items));
    };
    visit(doc->root_obj);
    visit(doc->info_obj);
    for (int32_t i = 0; i < doc->pages.count; i++) visit(doc->pages.items[i].obj);
    while (!todo.empty() && !found) {
        const obj_entry &e = objs->items[todo.back()];
        todo.pop_back();
        const uint8_t *buf;
        int32_t from, to;
        if (!ref_span(doc, e, &buf, &from, &to)) continue;
        if (e.has_stream) {
            pdfser::value d;
            if (pdfser::parse_at(buf, from, to, d) && d.is(pdfser::vk::dict)) {
                d.erase("Length");
                pdfser::for_each_ref_in(d, visit);
                continue;
            }
        }
        pdfser::for_each_ref(buf, from, to, [&](int32_t num, int32_t) { visit(num); });
    }
    return found;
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

// Whether an /Encrypt value makes the document encrypted: a dictionary, or
// a reference to an object that is one (a stream too: its dictionary may be
// the encryption dictionary, and a refusal loses nothing). null, any other
// value, or a reference to an object the file does not hold is no
// encryption: qpdf, poppler and mupdf open such files as they are, and no
// key could be derived from it.
bool encrypts(const pdf_doc *doc, const std::vector<above_def> &above, const pdfser::value &v)
{
    if (v.is(pdfser::vk::dict)) return true;
    if (!v.is(pdfser::vk::ref) || v.ival <= 0 || v.ival > INT32_MAX) return false;
    const int32_t num = int32_t(v.ival);
    const above_def *a = num > k_max_obj_num ? find_above(above, num) : nullptr;
    const obj_entry *e = a ? &a->e : obj_find(&doc->objs, num);
    if (!e) return false;
    if (!e->in_objstm) return e->dict_off >= 0;
    if (!e->text) return false;
    const int32_t p = skip_ws_comments(e->text, 0, e->text_len);
    return p + 1 < e->text_len && e->text[p] == '<' && e->text[p + 1] == '<';
}

// An /Encrypt key in [from, limit) whose value encrypts the document.
bool names_encrypt_in(const pdf_doc *doc, const std::vector<above_def> &above, int32_t from, int32_t limit)
{
    for (int32_t at = find_name(doc->data, limit, from, limit, "Encrypt"); at >= 0;
         at = find_name(doc->data, limit, at + 1, limit, "Encrypt")) {
        pdfser::value v;
        if (pdfser::parse_at(doc->data, at + 8, limit, v) && encrypts(doc, above, v)) return true;
    }
    return false;
}

// For a file without a readable trailer dictionary: an /Encrypt key that
// encrypts the document near any "trailer" keyword (within its dictionary
// when that closes inside the window, else within the window), or in the
// dictionary of the object that "startxref" leads to (a cross-reference
// stream that does not parse). May throw std::bad_alloc.
bool stray_trailer_encrypts(const pdf_doc *doc, const std::vector<above_def> &above)
{
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;
    for (int32_t t = find_kw(data, size, 0, "trailer"); t >= 0; t = find_kw(data, size, t + 7, "trailer")) {
        int32_t limit = int32_t(int64_t(t) + k_trailer_window < size ? t + k_trailer_window : size);
        int32_t p = skip_ws(data, t + 7, limit);
        int32_t e = find_dict_close(data, size, p, limit);
        if (e > 0) limit = e;
        if (names_encrypt_in(doc, above, t + 7, limit)) return true;
    }
    if (doc->xref.has_startxref && doc->xref.startxref >= 0 && doc->xref.startxref < size) {
        const int32_t q = skip_ws(data, doc->xref.startxref, size);
        const int32_t window = int32_t(int64_t(q) + k_trailer_window < size ? q + k_trailer_window : size);
        // "N G obj" at q.
        int32_t o = q;
        for (int k = 0; k < 2; k++) {
            const int32_t d = o;
            while (o < window && pdf_is_digit(data[o])) o++;
            o = o > d ? skip_ws(data, o, window) : -1;
            if (o < 0) break;
        }
        if (o >= 0 && kw_at(data, o, window, "obj")) {
            const int32_t p = skip_ws_comments(data, o + 3, window);
            const int32_t s = p < window && data[p] == '<' ? dict_stream_kw(data, size, p) : -1;
            if (names_encrypt_in(doc, above, p, s > p && s < window ? s : window)) return true;
        }
    }
    return false;
}

// Pages this thread's last load listed without a page tree.
thread_local int32_t t_pages_rebuilt = 0;

// The failure for an object numbered above k_max_obj_num that the document
// needs (the load's fault kind is "unsupported": the file is not damaged).
const char *const k_above_cap = "object number %ld out of range (numbers above 8388607 are not supported)";

// The end of a load whose catalog and pages are decided: refuses a
// document that needs an object above the cap, else marks it loaded.
int32_t finish(pdf_doc *doc, const std::vector<above_def> &above)
{
    int32_t need = 0;
    try {
        need = needed_above(doc, above);
    } catch (...) {
        return fail("out of memory");
    }
    if (need) return fail(k_above_cap, long(need));
    doc->loaded = 1;
    return 0;
}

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
void note_warning(int32_t n)
{
    if (n > 0 && t_warnings <= INT32_MAX - n) t_warnings += n;
}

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
    std::vector<above_def> above;
    if (!keep_one_definition(doc, origins, containers, &above)) return fail("out of memory");
    if (!doc->xref.has_startxref) note_warning();  // no cross-reference to follow
    if (!fill_trailer_refs(doc)) return fail("out of memory");

    // A buffer without a name (path null) has no ": name" after the text.
    const char *sep = path ? ": " : "", *name = path ? path : "";
    if (doc->objs.count == 0 && !above.empty()) return fail(k_above_cap, long(above[0].e.num));
    if (doc->objs.count == 0) return fail("no PDF objects found \xE2\x80\x94 not a PDF%s%s", sep, name);
    // Encryption is what the trailer in use says: an /Encrypt in a trailer
    // an update replaced, or in a string, does not count, and neither does
    // one whose value is no dictionary (encrypts). Without a readable
    // trailer an /Encrypt near a "trailer" keyword, or in the object that
    // "startxref" leads to, does.
    int32_t encrypted = -1;
    try {
        pdfser::value enc;
        encrypted = trailer_encrypt_entry(doc, &enc);
        if (encrypted > 0) encrypted = encrypts(doc, above, enc) ? 1 : 0;
        if (encrypted < 0) encrypted = stray_trailer_encrypts(doc, above) ? 1 : 0;
    } catch (...) {
        return fail("out of memory");
    }
    doc->xref.encrypted = encrypted;
    if (encrypted) return fail("encrypted PDFs are not supported%s%s", sep, name);
    // An object above the cap that the cross-reference data in use defines
    // is part of the document (cross-reference streams aside, which the
    // writers replace), and so is the trailer's catalog or information
    // dictionary; a header found only by the scan counts where the document
    // refers to it (finish).
    for (const above_def &a : above)
        if (a.named && !is_xref_stream(data, size, a.e)) return fail(k_above_cap, long(a.e.num));
    for (int32_t num : {doc->xref.root, doc->xref.info})
        if (num > k_max_obj_num && find_above(above, num)) return fail(k_above_cap, long(num));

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
        // Kids of a damaged tree passed over (missing, of another type, met
        // again) where the walk's pages are the document's.
        if (r > 0) note_warning(page_walk_skipped_kids());
    }
    // A catalog that leads to no page tree (inline page dictionaries aside,
    // which a list of objects would lose): list the file's page objects. A
    // guessed object 1 may be anything and is not made a catalog.
    if (root && !root_guessed && r == -1 && (tree < 0 || !page_walk_met_inline())) {
        const int32_t n = rebuild_page_tree(doc);
        if (n < 0) return fail("out of memory");
        if (n > 0) {
            // The list would miss page objects numbered above the cap.
            for (const above_def &a : above)
                if (obj_type(data, size, &a.e, a.e.text, a.e.text_len) == 1) return fail(k_above_cap, long(a.e.num));
            t_pages_rebuilt = n;
            return finish(doc, above);
        }
    }
    if (tree < 0) return fail("catalog (obj %ld) has no /Pages reference", long(doc->root_obj));
    if (r == -2)
        return fail("page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect objects");
    if (r < 0)
        return fail("could not resolve the page tree (obj %ld is not a /Pages or /Page object, or tree is broken)",
                    long(tree));
    if (r == 0) return fail("document has no pages");
    return finish(doc, above);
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
