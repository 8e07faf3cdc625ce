// Small helpers shared by the reader's units: dictionary spans, container
// recognition, indirect integers and a lookup index by object number.

#include "reader/internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Finds the byte range holding an entry's dictionary. For an object-stream entry this is its
// unpacked text. Otherwise it runs from dict_off to the stream keyword, or else to endobj, or else
// to the file end. Returns false when the text or offset is out of range.
bool obj_dict_span(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t **buf,
                   int32_t *start, int32_t *end)
{
    if (e->in_objstm) {
        if (!e->text || e->text_len < 0) return false;
        *buf = e->text;
        *start = 0;
        *end = e->text_len;
        return true;
    }
    if (e->dict_off < 0 || e->dict_off >= size) return false;
    int32_t stop = size;
    // A stream_off or endobj_off of zero counts as absent, the same as a negative one.
    if (e->stream_off > 0) stop = e->stream_off;
    else if (e->endobj_off > 0) stop = e->endobj_off;
    if (stop > size) stop = size;
    *buf = data;
    *start = e->dict_off;
    *end = stop;
    return true;
}

bool is_objstm_container(const uint8_t *data, int32_t size, const obj_entry *e)
{
    if (!e->has_stream || e->in_objstm || e->dict_off < 0) return false;
    // The name ObjStm is looked for only in the dictionary, stopping at the stream start, or at
    // the file end when stream_off is not positive.
    int32_t stop = e->stream_off > 0 ? e->stream_off : size;
    return find_name(data, size, e->dict_off, stop, "ObjStm") >= 0;
}

// Reads an object whose whole value is one integer, or -1 when it has a stream or no header. For
// "12 0 obj 345 endobj" the parse passes 12, then 0, then obj, and returns 345.
int32_t indirect_int_value(const uint8_t *data, int32_t size, const obj_entry *e)
{
    if (e->in_objstm) {
        if (!e->text) return -1;
        int32_t p = 0;
        return parse_int_at(e->text, e->text_len, &p);
    }
    if (e->has_stream || e->hdr_off < 0) return -1;
    // "N G obj value": the number, an optional generation, the keyword.
    int32_t p = e->hdr_off;
    if (parse_int_at(data, size, &p) < 0 && p == e->hdr_off) return -1;
    p = skip_ws(data, p, size);
    if (p < size && pdf_is_digit(data[p])) {
        parse_int_at(data, size, &p);
        p = skip_ws(data, p, size);
    }
    if (int64_t(p) + 3 <= int64_t(size) && memcmp(data + p, "obj", 3) == 0)
        p = skip_ws(data, p + 3, size);
    return parse_int_at(data, size, &p);
}

obj_index::obj_index(const objvec *v) : v_(v), keys_(nullptr)
{
    if (!v || !v->items || v->count <= 0) return;
    keys_ = static_cast<int64_t *>(malloc(size_t(v->count) * sizeof(int64_t)));
    if (!keys_) return;
    for (int32_t i = 0; i < v->count; i++)
        keys_[i] = int64_t(uint64_t(uint32_t(v->items[i].num)) << 32 | uint32_t(i));
    // Unsigned order of the number does not matter: lookups use the same key.
    std::sort(keys_, keys_ + v->count, [](int64_t a, int64_t b) { return uint64_t(a) < uint64_t(b); });
}

obj_index::~obj_index() { free(keys_); }

const obj_entry *obj_index::find(int32_t num) const
{
    // With no keys (an empty table or a failed allocation), the lookup falls back to the linear
    // search.
    if (!keys_) return obj_find(v_, num);
    uint64_t key = uint64_t(uint32_t(num)) << 32;
    const int64_t *hit = std::lower_bound(keys_, keys_ + v_->count, int64_t(key),
                                          [](int64_t a, int64_t b) { return uint64_t(a) < uint64_t(b); });
    if (hit == keys_ + v_->count || uint64_t(*hit) >> 32 != uint32_t(num)) return nullptr;
    return &v_->items[uint32_t(*hit)];
}
