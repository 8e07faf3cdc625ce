// Reader functions that are not part of the exported interface.
#pragma once

#include "pdfcore.h"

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

// True for a file object that is an object-stream container: a stream whose
// dictionary (dict_off up to stream_off, or the end of the file) names /ObjStm.
bool is_objstm_container(const uint8_t *data, int32_t size, const obj_entry *e);

// The integer value of an object used as an indirect /Length: the integer at
// the start of an object-stream text, or the one after "N G obj" in the file.
// -1 when it is a stream or no integer is there.
int32_t indirect_int_value(const uint8_t *data, int32_t size, const obj_entry *e);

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
