// Object streams: documents written with compressed object streams keep most
// objects inside /Type /ObjStm containers, where scanning the file cannot see
// them. Each container is decoded (FlateDecode only; other data is used as
// stored), its header of object numbers and offsets is read, and one entry
// per contained object is appended; the entry's text points into the decoded
// body, which the document's arena owns.

#include "ko_codecs.h"
#include "reader/internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Largest container data and largest decode capacity tried (256 MiB).
constexpr int64_t k_max_container = 268435456;
constexpr int64_t k_max_retry_cap = 268435455;
// Most objects one container may hold. An object's text may be as long as
// the body allows: a 1.3 MB annotation dictionary is real, and skipping it
// would drop it from the document.
constexpr int32_t k_max_objects = 100000;

// Releases the arena's newest block (one that turned out to be useless).
void arena_drop_last(arena *mem)
{
    if (mem->count <= 0) return;
    free(mem->blocks[mem->count - 1]);
    mem->blocks[--mem->count] = nullptr;
}

// Shrinks the arena's newest block to n bytes; returns its (possibly moved)
// address. The caller has not handed out pointers into it yet.
uint8_t *arena_shrink_last(arena *mem, size_t n)
{
    void *&slot = mem->blocks[mem->count - 1];
    void *p = realloc(slot, n ? n : 1);
    if (p) slot = p;
    return static_cast<uint8_t *>(slot);
}

// First value of /name in [from, limit) that is at least `min`, reading the
// integer after whitespace right after the name; -1 when none.
int32_t first_int_of(const uint8_t *data, int32_t size, int32_t from, int32_t limit, const char *name,
                     int32_t min)
{
    int32_t nlen = int32_t(strlen(name));
    for (int32_t at = find_name(data, size, from, limit, name); at >= 0;
         at = find_name(data, size, at + 1, limit, name)) {
        int32_t p = at + 1 + nlen;
        int32_t v = parse_int_at(data, size, &p);
        if (v >= min) return v;
    }
    return -1;
}

// Decodes the container's data into a new arena block; null on failure.
// *body_len receives the decoded length; *oom is set when a block could not
// be allocated (as opposed to data that does not decode).
uint8_t *decode_body(const uint8_t *data, int32_t size, const obj_entry &c, int32_t dict_end,
                     arena *mem, int64_t *body_len, bool *oom)
{
    int64_t len = int64_t(c.data_end) - c.data_off;
    const uint8_t *src = data + c.data_off;
    if (find_name(data, size, c.dict_off, dict_end, "FlateDecode") < 0) {
        // Stored as is: the body is a copy of the stream bytes.
        uint8_t *body = static_cast<uint8_t *>(arena_alloc(mem, size_t(len) + 1));
        if (!body) {
            *oom = true;
            return nullptr;
        }
        memcpy(body, src, size_t(len));
        *body_len = len;
        return body;
    }
    // 8 x the stored size first, then 4 x more on each refusal.
    int64_t cap = 8 * len + 64;
    for (;;) {
        uint8_t *body = static_cast<uint8_t *>(arena_alloc(mem, size_t(cap)));
        if (!body) {
            *oom = true;
            return nullptr;
        }
        size_t produced = 0;
        if (inflate_decompress(src, size_t(len), body, size_t(cap), &produced) == 0) {
            // Keep only what was produced: the arena holds about the decoded
            // size of each container rather than the trial capacity.
            *body_len = int64_t(produced);
            return arena_shrink_last(mem, produced);
        }
        arena_drop_last(mem);
        if (cap > k_max_retry_cap) return nullptr;
        cap *= 4;
    }
}

// Unpacks one container; *oom is set when memory ran out (for its body, its
// header arrays or an entry), so that the caller does not go on with a table
// that silently lacks the container's objects.
int32_t extract_one(const uint8_t *data, int32_t size, const obj_entry *entry, objvec *objs, arena *mem,
                    bool *oom)
{
    // entry may point into objs, which the pushes below reallocate.
    const obj_entry c = *entry;
    if (c.dict_off < 0 || c.data_off < 0 || c.data_off > size || c.data_end > size) return 0;
    int32_t dict_end = c.stream_off > 0 ? c.stream_off : size;
    int64_t len = int64_t(c.data_end) - c.data_off;
    if (len < 0 || len > k_max_container) return 0;

    // /N and /First are read before decoding so that a container that is
    // refused anyway costs no decoding; the outcome is the same.
    int32_t n = first_int_of(data, size, c.dict_off, dict_end, "N", 1);
    int32_t first = first_int_of(data, size, c.dict_off, dict_end, "First", 0);
    if (first < 0 || n < 1 || n > k_max_objects) return 0;

    int64_t body_len = 0;
    uint8_t *body = decode_body(data, size, c, dict_end, mem, &body_len, oom);
    if (!body) return 0;
    if (first > body_len) {
        arena_drop_last(mem);  // no entry points into this body
        return 0;
    }
    int32_t *nums = static_cast<int32_t *>(malloc(size_t(n) * sizeof(int32_t)));
    int32_t *offs = nums ? static_cast<int32_t *>(malloc(size_t(n) * sizeof(int32_t))) : nullptr;
    if (!offs) {
        free(nums);
        arena_drop_last(mem);
        *oom = true;
        return 0;
    }
    int32_t blen = int32_t(body_len);
    int32_t pos = 0;
    bool ok = true;
    for (int32_t j = 0; j < n && ok; j++) {
        nums[j] = read_int_adv(body, blen, &pos);
        offs[j] = read_int_adv(body, blen, &pos);
        ok = nums[j] >= 0 && offs[j] >= 0;
    }
    int32_t appended = 0;
    if (ok) {
        for (int32_t j = 0; j < n; j++) {
            int64_t start = int64_t(first) + offs[j];
            int64_t text_len = j + 1 < n ? int64_t(offs[j + 1]) - offs[j] : body_len - start;
            if (nums[j] <= 0 || text_len < 1) continue;
            // Offsets are not checked against the body by the header itself:
            // a text that would run past the decoded bytes is skipped.
            if (start + text_len > body_len) continue;
            obj_entry e;
            memset(&e, 0, sizeof e);
            e.num = nums[j];
            e.hdr_off = e.dict_off = e.stream_off = e.data_off = e.data_end = -1;
            e.endobj_off = e.end_off = e.data_len = -1;
            e.in_objstm = 1;
            e.text = body + start;
            e.text_len = int32_t(text_len);
            if (!objvec_push(objs, &e)) {
                *oom = true;
                break;
            }
            appended++;
        }
    }
    free(nums);
    free(offs);
    if (appended == 0) arena_drop_last(mem);  // no entry points into this body
    return appended > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t extract_objstm(const uint8_t *data, int32_t size, const obj_entry *entry, objvec *objs, arena *mem)
{
    if (!data || !entry || !objs || !mem) return 0;
    bool oom = false;
    return extract_one(data, size, entry, objs, mem, &oom);
}

int32_t extract_all_objstm(const uint8_t *data, int32_t size, objvec *objs, arena *mem)
{
    return extract_all_objstm_at(data, size, objs, mem, nullptr, nullptr);
}

}  // extern "C"

int32_t extract_all_objstm_at(const uint8_t *data, int32_t size, objvec *objs, arena *mem,
                              int32_vec *origins, int32_vec *containers)
{
    if (!data || !objs || !mem) return 0;
    // count is re-read each time: appended entries are visited and skipped.
    for (int32_t i = 0; i < objs->count; i++) {
        if (!is_objstm_container(data, size, &objs->items[i])) continue;
        const int32_t where = objs->items[i].hdr_off;
        const int32_t num = objs->items[i].num;
        const int32_t before = objs->count;
        bool oom = false;
        extract_one(data, size, &objs->items[i], objs, mem, &oom);
        if (oom) return -1;
        for (int32_t k = before; k < objs->count; k++) {
            if (origins && !origins->push(where)) return -1;
            if (containers && !containers->push(num)) return -1;
        }
    }
    return 0;
}
