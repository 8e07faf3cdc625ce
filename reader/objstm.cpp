// Object streams: documents written with compressed object streams keep most
// objects inside /Type /ObjStm containers, where scanning the file cannot see
// them. Each container is decoded (FlateDecode only; other data is used as
// stored), its header of object numbers and offsets is read, and one entry
// per contained object is appended; the entry's text points into the decoded
// body, which the document's arena owns.
//
// Flate data are decoded with the strict inflater, which says how decoding
// ended. A container whose data stop early or break off at a fault yields
// only the objects whose text lies wholly in the bytes decoded before that
// point; one whose Adler-32 does not match yields all its objects, since
// decoding completed, but cannot be trusted. Either is recorded (see
// last_objstm_damage) so that the compression job refuses to rewrite the
// document instead of storing partial or altered objects as sound ones.

#include "codecs/inflate_internal.h"
#include "ko_codecs.h"
#include "reader/internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Largest container data (256 MiB) and largest decode capacity tried: the
// most the inflater accepts (1 GiB).
constexpr int64_t k_max_container = 268435456;
constexpr int64_t k_max_decode_cap = int64_t(1) << 30;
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

// How a container's data decoded.
enum class body_end {
    whole,        // every byte of the data: clean Flate data, or stored as is
    unchecked,    // Flate data complete, but no Adler-32 follows to check them
    altered,      // Flate data complete, Adler-32 differs
    cut,          // Flate data stop before their end (bytes decoded so far kept)
    faulty,       // Flate data break off at a fault (bytes before it kept)
    too_large,    // decodes to more than k_max_decode_cap (the first bytes kept)
    unreadable,   // the zlib header is refused: nothing decoded
    other_filter, // a /Filter without FlateDecode: not decoded
};

// Decodes the container's data into a new arena block; null when nothing
// could be decoded or memory ran out (*oom set: a block could not be
// allocated, as opposed to data that do not decode). *body_len receives the
// decoded length and *how how decoding ended; only `whole` and `unchecked`
// bodies are the container's complete content.
uint8_t *decode_body(const uint8_t *data, int32_t size, const obj_entry &c, int32_t dict_end,
                     arena *mem, int64_t *body_len, body_end *how, bool *oom)
{
    int64_t len = int64_t(c.data_end) - c.data_off;
    const uint8_t *src = data + c.data_off;
    *how = body_end::whole;
    if (find_name(data, size, c.dict_off, dict_end, "FlateDecode") < 0) {
        if (find_name(data, size, c.dict_off, dict_end, "Filter") >= 0) {
            *how = body_end::other_filter;
            return nullptr;
        }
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
    // 8 x the stored size first, then 4 x more on each refusal, up to what
    // the inflater accepts.
    int64_t cap = 8 * len + 64;
    for (;;) {
        if (cap > k_max_decode_cap) cap = k_max_decode_cap;
        uint8_t *body = static_cast<uint8_t *>(arena_alloc(mem, size_t(cap)));
        if (!body) {
            *oom = true;
            return nullptr;
        }
        size_t produced = 0;
        const flate::inflate_end end = flate::inflate_zlib_checked(src, size_t(len), body, size_t(cap), &produced);
        if (end == flate::inflate_end::output_full && cap < k_max_decode_cap) {
            arena_drop_last(mem);
            cap *= 4;
            continue;
        }
        switch (end) {
        case flate::inflate_end::clean: *how = body_end::whole; break;
        case flate::inflate_end::checksum_missing: *how = body_end::unchecked; break;
        case flate::inflate_end::checksum_mismatch: *how = body_end::altered; break;
        case flate::inflate_end::input_ended: *how = body_end::cut; break;
        case flate::inflate_end::data_fault: *how = body_end::faulty; break;
        case flate::inflate_end::output_full: *how = body_end::too_large; break;
        case flate::inflate_end::refused: *how = body_end::unreadable; break;
        }
        if (produced == 0) {
            arena_drop_last(mem);
            *body_len = 0;
            return nullptr;
        }
        // Keep only what was produced: the arena holds about the decoded
        // size of each container rather than the trial capacity.
        *body_len = int64_t(produced);
        return arena_shrink_last(mem, produced);
    }
}

// What unpacking one container gave.
struct container_result {
    int32_t listed = -1;    // objects its /N lists; -1: no usable /N
    int32_t taken = 0;      // entries appended
    body_end how = body_end::whole;
};

// Unpacks one container into *res; *oom is set when memory ran out (for its
// body, its header arrays or an entry), so that the caller does not go on
// with a table that silently lacks the container's objects.
//
// Object k's text runs from its offset to object k+1's (the header lists
// them in increasing order), the last one's to the end of the body. Of a
// body that is not the container's complete content (its data stop early or
// break off at a fault) only the objects whose text ends inside the decoded
// bytes are taken: the last object's end is not known there, and a text cut
// short would be read as a different, smaller object.
void extract_one(const uint8_t *data, int32_t size, const obj_entry *entry, objvec *objs, arena *mem,
                 container_result *res, bool *oom)
{
    // entry may point into objs, which the pushes below reallocate.
    const obj_entry c = *entry;
    if (c.dict_off < 0 || c.dict_off >= size) return;
    int32_t dict_end = c.stream_off > 0 && c.stream_off <= size ? c.stream_off : size;

    // /N and /First are read before decoding so that a container that is
    // refused anyway costs no decoding; the outcome is the same.
    int32_t n = first_int_of(data, size, c.dict_off, dict_end, "N", 1);
    int32_t first = first_int_of(data, size, c.dict_off, dict_end, "First", 0);
    // "/N 0" is an empty container; a missing or negative /N leaves the
    // count unknown.
    res->listed = n > 0 ? n : first_int_of(data, size, c.dict_off, dict_end, "N", 0) == 0 ? 0 : -1;
    if (c.data_off < 0 || c.data_end < c.data_off || c.data_off > size || c.data_end > size) return;
    int64_t len = int64_t(c.data_end) - c.data_off;
    if (len > k_max_container) {
        res->how = body_end::too_large;
        return;
    }
    if (first < 0 || n < 1 || n > k_max_objects) return;

    int64_t body_len = 0;
    uint8_t *body = decode_body(data, size, c, dict_end, mem, &body_len, &res->how, oom);
    if (!body) return;
    const bool complete = res->how == body_end::whole || res->how == body_end::unchecked ||
                          res->how == body_end::altered;
    if (first > body_len) {
        arena_drop_last(mem);  // no entry points into this body
        return;
    }
    int32_t *nums = static_cast<int32_t *>(malloc(size_t(n) * sizeof(int32_t)));
    int32_t *offs = nums ? static_cast<int32_t *>(malloc(size_t(n) * sizeof(int32_t))) : nullptr;
    if (!offs) {
        free(nums);
        arena_drop_last(mem);
        *oom = true;
        return;
    }
    int32_t blen = int32_t(body_len);
    int32_t pos = 0;
    bool ok = true;
    for (int32_t j = 0; j < n && ok; j++) {
        nums[j] = read_int_adv(body, blen, &pos);
        offs[j] = read_int_adv(body, blen, &pos);
        ok = nums[j] >= 0 && offs[j] >= 0;
    }
    if (ok) {
        for (int32_t j = 0; j < n; j++) {
            if (j + 1 == n && !complete) break;  // its end was not decoded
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
            res->taken++;
        }
    }
    free(nums);
    free(offs);
    if (res->taken == 0) arena_drop_last(mem);  // no entry points into this body
}

// The damaged containers of this thread's last extract_all_objstm_at call.
thread_local objstm_damage t_damage;

// Records a container that did not give every object it lists exactly as
// stored; the first one is described.
void note_damage(int32_t num, const container_result &r)
{
    if (t_damage.count++ > 0) return;
    t_damage.num = num;
    t_damage.listed = r.listed > 0 ? r.listed : 0;
    t_damage.taken = r.taken;
    switch (r.how) {
    case body_end::altered: t_damage.fault = objstm_fault::checksum; break;
    case body_end::cut: t_damage.fault = objstm_fault::data_cut; break;
    case body_end::faulty: t_damage.fault = objstm_fault::data_fault; break;
    case body_end::too_large: t_damage.fault = objstm_fault::too_large; break;
    case body_end::unreadable: t_damage.fault = objstm_fault::no_zlib_header; break;
    case body_end::other_filter: t_damage.fault = objstm_fault::other_filter; break;
    default:
        t_damage.fault = r.listed < 0                ? objstm_fault::no_count
                         : r.listed > k_max_objects ? objstm_fault::too_many
                                                     : objstm_fault::bad_table;
        break;
    }
}

}  // namespace

extern "C" {

int32_t extract_objstm(const uint8_t *data, int32_t size, const obj_entry *entry, objvec *objs, arena *mem)
{
    if (!data || !entry || !objs || !mem) return 0;
    bool oom = false;
    container_result res;
    extract_one(data, size, entry, objs, mem, &res, &oom);
    return res.taken > 0 ? 1 : 0;
}

int32_t extract_all_objstm(const uint8_t *data, int32_t size, objvec *objs, arena *mem)
{
    return extract_all_objstm_at(data, size, objs, mem, nullptr, nullptr);
}

}  // extern "C"

const objstm_damage &last_objstm_damage() { return t_damage; }

int32_t extract_all_objstm_at(const uint8_t *data, int32_t size, objvec *objs, arena *mem,
                              int32_vec *origins, int32_vec *containers)
{
    t_damage = objstm_damage();
    if (!data || !objs || !mem) return 0;
    // count is re-read each time: appended entries are visited and skipped.
    for (int32_t i = 0; i < objs->count; i++) {
        if (!is_objstm_container(data, size, &objs->items[i])) continue;
        const int32_t where = objs->items[i].hdr_off;
        const int32_t num = objs->items[i].num;
        const int32_t before = objs->count;
        bool oom = false;
        container_result res;
        extract_one(data, size, &objs->items[i], objs, mem, &res, &oom);
        if (oom) return -1;
        for (int32_t k = before; k < objs->count; k++) {
            if (origins && !origins->push(where)) return -1;
            if (containers && !containers->push(num)) return -1;
        }
        // Complete Flate data without their checksum are taken as decoded
        // (the final block was reached; some writers leave the checksum
        // out), with a warning. Anything else short of every listed object,
        // exactly as stored, is damage.
        if (res.how == body_end::unchecked) note_warning();
        if (res.how == body_end::altered || res.taken < res.listed || res.listed < 0) {
            note_damage(num, res);
            note_warning();
        }
    }
    return 0;
}
