// Reader functions that are not part of the exported interface.
#pragma once

#include "pdfcore.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace pdfser {
struct value;
}

// PDF whitespace: NUL, TAB, LF, FF, CR, SPACE.
inline bool pdf_is_ws(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
// Alphanumeric in the "C" locale (bytes 128..255 are not).
inline bool pdf_is_alnum(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool pdf_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// C isspace in the "C" locale: TAB, LF, VT, FF, CR, SPACE (not NUL).
inline bool pdf_is_cspace(uint8_t c) { return c == 32 || (c >= 9 && c <= 13); }
// A byte that continues a name key: letters, digits, '+', '-', '_'.
inline bool pdf_is_name_cont(uint8_t c) { return pdf_is_alnum(c) || c == '+' || c == '-' || c == '_'; }

// Skip a literal string whose "(" is at p, with nesting and backslash
// escapes, below limit. Returns the position after its ")" or -1.
int32_t skip_literal(const uint8_t *data, int32_t p, int32_t limit);

// The first "endobj" at or after from that ends at or before end: like
// find_kw, except that a digit may stand right before it. Real files write
// a number glued to the keyword ("44endobj"); every reader takes the number
// as the object's value.
int32_t find_endobj(const uint8_t *data, int32_t end, int32_t from);

// Where an object header "N G obj" may begin at p although the byte before
// it is alphanumeric: right after the keyword "%%EOF", "endobj" or
// "endstream" that ends at p. Appended updates often start on the line of
// the previous section's "%%EOF".
bool header_may_follow(const uint8_t *data, int32_t p);

// dict_text_at without the process-wide length: the copy's length goes to
// *out_len. The library's own code uses this one, so that concurrent calls
// never meet in g_dict_text_len.
char *dict_text_span(const uint8_t *data, int32_t size, int32_t pos, size_t *out_len);

// Skips whitespace and comments ("%" to the end of the line) in [pos, end):
// the same as skip_ws.
int32_t skip_ws_comments(const uint8_t *data, int32_t pos, int32_t end);

// Like find_name for the fixed name Type, but only at the outermost
// dictionary level (depth 0 or 1 from `from`), skipping comments and strings.
int32_t find_name_top(const uint8_t *data, int32_t size, int32_t from, int32_t limit);

// ----------------------------------------------------------------------
// Helpers shared by the discovery, object-stream, page-tree, loading and
// access units.

// The dictionary span of an object: for an object from an object stream its
// text; for a file object from dict_off to the first of stream_off and
// endobj_off that is greater than 0, else to the end of the file. Returns
// false (outputs untouched) for a file object without a dictionary.
bool obj_dict_span(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t **buf,
                   int32_t *start, int32_t *end);

// True when this thread's last resolve_pages call failed because memory ran
// out, not because of the tree.
bool page_walk_ran_out_of_memory();

// How many kids this thread's last resolve_pages call passed over: missing
// objects, objects that are neither /Page nor /Pages, nodes met again.
int32_t page_walk_skipped_kids();

// True when this thread's last resolve_pages call failed on an inline
// dictionary in some /Kids.
bool page_walk_met_inline();

// For a catalog that leads to no page tree: lists every /Type /Page object
// as a page and, where the catalog parses, puts a new /Pages node over them
// that a repaired catalog names (both as texts in doc->objstm_mem). The page
// count, or -1 when memory ran out.
int32_t rebuild_page_tree(pdf_doc *doc);

// Pages the last load on this thread listed from its /Type /Page objects
// because the catalog's page tree could not be resolved; 0 otherwise.
int32_t load_pages_rebuilt();

// True for a file object that is an object-stream container: a stream whose
// dictionary (dict_off up to stream_off, or the end of the file) names /ObjStm.
bool is_objstm_container(const uint8_t *data, int32_t size, const obj_entry *e);

// The integer value of an object used as an indirect /Length: the integer at
// the start of an object-stream text, or the one after "N G obj" in the file.
// -1 when it is a stream or no integer is there.
int32_t indirect_int_value(const uint8_t *data, int32_t size, const obj_entry *e);

// A growable array of int32 on malloc, released by its destructor.
struct int32_vec {
    int32_t *items = nullptr;
    int32_t count = 0;
    int32_t cap = 0;
    int32_vec() = default;
    int32_vec(const int32_vec &) = delete;
    int32_vec &operator=(const int32_vec &) = delete;
    ~int32_vec() { free(items); }
    bool push(int32_t v)
    {
        if (count == cap) {
            const int64_t n = cap ? int64_t(cap) * 2 : 64;
            if (n > INT32_MAX / 4) return false;
            void *p = realloc(items, size_t(n) * sizeof(int32_t));
            if (!p) return false;
            items = static_cast<int32_t *>(p);
            cap = int32_t(n);
        }
        items[count++] = v;
        return true;
    }
};

// extract_all_objstm that also records, for each entry it appends (in
// order), the file offset and the object number of the container it came
// from: which definition of a number is current is decided from them.
// origins and containers may be null. 0, or -1 when memory ran out.
int32_t extract_all_objstm_at(const uint8_t *data, int32_t size, objvec *objs, arena *mem,
                              int32_vec *origins, int32_vec *containers);

// Why an object-stream container did not give every object it lists
// exactly as stored.
enum class objstm_fault : int32_t {
    none,
    checksum,        // its Flate data decode completely, but their Adler-32 differs
    data_cut,        // its Flate data stop before their end
    data_fault,      // its Flate data break off at a fault
    too_large,       // its data are over 256 MiB, or decode to over 1 GiB
    no_zlib_header,  // its Flate data do not begin with a zlib header the inflater accepts
    other_filter,    // its /Filter does not name FlateDecode (the only one read)
    no_count,        // its dictionary gives no usable /N
    too_many,        // its /N is over the 100000 objects one container may hold
    bad_table,       // its table of numbers and offsets does not fit its data
};

// The damaged containers the last extract_all_objstm_at call on this thread
// met (each load makes one): how many, and the first one's object number,
// fault, the objects its /N lists and those taken from it. A container whose
// data decode completely but do not match their checksum gives all its
// objects (taken == listed) and still counts: its objects cannot be trusted.
// Every damaged container also counts a load warning.
struct objstm_damage {
    int32_t count = 0;
    int32_t num = 0;
    objstm_fault fault = objstm_fault::none;
    int32_t listed = 0;
    int32_t taken = 0;
};
const objstm_damage &last_objstm_damage();

// One entry of the file's cross-reference data: object num is free (type
// 0), stored plainly at offset a (type 1), or stored as entry b of the
// object stream numbered a (type 2). section counts from the newest.
struct xref_slot {
    int32_t num;
    uint8_t type;
    int32_t a;
    int32_t b;
    int32_t section;
};

// The current cross-reference entry of every number the file's
// cross-reference chain mentions, sorted by number (objects must have been
// scanned and measured: cross-reference streams are read from them).
// Numbers above the loader's cap are listed too; an in-use entry whose
// offset lies outside the file has the file's size as its offset. An
// unreadable section ends its branch of the chain; all_read, when given,
// tells whether every section the chain names ("startxref", /Prev,
// /XRefStm) was read as a classic table with its trailer or a
// cross-reference stream. false when memory ran out.
bool read_xref_map(const pdf_doc *doc, std::vector<xref_slot> *out, bool *all_read = nullptr);

// The lock that serialises the calls that share process-wide texts: the
// compression job, the check and pdfcore_load (recursive: the check loads).
std::recursive_mutex &library_lock();

// What kind of failure the loader's last failure on this thread was.
enum class load_fault : int32_t {
    none, invalid_argument, cannot_read, not_pdf, encrypted, damaged, no_pages, out_of_memory,
    unsupported  // readable, but beyond what the reader can hold (object numbers)
};

// The loader's last failure on this thread: its text (what doc_load copies
// into g_err) and its kind. doc_load_path and doc_load_image leave them
// here only, never in the process-wide g_err.
const char *load_error_text();
load_fault load_error_fault();

// Problems of the input the last load on this thread repaired or worked
// around, one per repaired item: a stream measured up to "endstream"
// because its /Length was missing or wrong, an object dropped because it
// never closes, an object found by the scan away from the place its
// cross-reference entry gives, a page-tree kid passed over; and once, a
// cross-reference that could not be used whole ("startxref" missing or past
// the end, or it, a /Prev or a /XRefStm leading to no readable section).
// note_warning counts n.
int32_t load_warnings();
void note_warning(int32_t n = 1);

// doc_load without touching g_err: 0, or -1 with load_error_text() set.
int32_t doc_load_path(const char *path, pdf_doc *doc);

// doc_load on a file image already in memory: the document takes data
// (size bytes, from malloc) as its image and releases it with the rest; a
// caller that keeps the bytes sets doc->data to null before releasing the
// document. name stands for the path in messages; null for a buffer
// without one, whose messages then end before the name ("encrypted PDFs
// are not supported"). 0, or -1 with load_error_text() set.
int32_t doc_load_image(pdf_doc *doc, uint8_t *data, int32_t size, const char *name);

// The file's trailer dictionary as readers see it: the one the last
// "startxref" leads to (a classic trailer or a cross-reference stream's
// dictionary), else the last trailer or cross-reference stream dictionary
// in the file. Sets [*start, *end) to its text from "<<" to past ">>";
// false when the file has none. May throw std::bad_alloc.
bool effective_trailer(const pdf_doc *doc, int32_t *start, int32_t *end);

// The /Encrypt entry of the trailer dictionary readers use
// (effective_trailer): 1 with its value in *out when the dictionary has the
// key, 0 when it has not, -1 when there is no such dictionary or it does
// not parse. Whether the value makes the file encrypted is the loader's
// decision. May throw std::bad_alloc.
int32_t trailer_encrypt_entry(const pdf_doc *doc, pdfser::value *out);

// Fills xref.root and xref.info where the cross-reference reading left
// them unset (a /Info in a cross-reference stream, or a "startxref" that
// leads nowhere) from effective_trailer. false when memory ran out.
bool fill_trailer_refs(pdf_doc *doc);

// First-match lookup by object number in O(log n): the same entry obj_find
// returns. Falls back to obj_find's linear scan when the index cannot be
// allocated. Valid while the table is not modified.
class obj_index {
public:
    explicit obj_index(const objvec *v);
    ~obj_index();
    obj_index(const obj_index &) = delete;
    obj_index &operator=(const obj_index &) = delete;
    const obj_entry *find(int32_t num) const;

private:
    const objvec *v_;
    int64_t *keys_;  // (num << 32 | index), sorted
};
