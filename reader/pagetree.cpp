// Page tree: classifies /Page and /Pages nodes, reads /Kids, /Rotate and page
// boxes, and flattens the tree into the document's page table in document
// order. Only /Rotate is inherited; boxes come from the page itself.

#include "reader/internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// The span searched for an entry: text/text_len for an entry from an object
// stream (as the caller passes them), the file dictionary span otherwise.
bool span_of(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t *text, int32_t text_len,
             const uint8_t **buf, int32_t *start, int32_t *end)
{
    if (!e) return false;
    if (e->in_objstm) {
        if (!text || text_len < 0) return false;
        *buf = text;
        *start = 0;
        *end = text_len;
        return true;
    }
    if (!data) return false;
    return obj_dict_span(data, size, e, buf, start, end);
}

// ((r rem 360) + 360) rem 360: any integer into 0..359.
int32_t norm_rotation(int32_t r) { return ((r % 360) + 360) % 360; }

const double k_default_box[4] = {0, 0, 595, 842};

// Number of kid slots offered to parse_kids for node e.
int64_t kid_room(const obj_entry *e)
{
    if (e->in_objstm) return int64_t(e->text_len) / 4 + 4096;
    if (e->endobj_off > e->hdr_off) return (int64_t(e->endobj_off) - e->hdr_off) / 4 + 4096;
    return 4096;
}

// Set by the last walk of this thread when it failed for lack of memory
// rather than because of the tree, so that the loader can say which.
thread_local bool t_walk_oom = false;

// Kids the last walk of this thread passed over: missing objects, objects
// that are neither /Page nor /Pages, and nodes met a second time.
thread_local int32_t t_walk_skipped = 0;

// Set when the last walk of this thread failed on inline page dictionaries.
thread_local bool t_walk_inline = false;

// One /Pages node being walked: its kids are kids.items[base, base + count).
struct walk_frame {
    int32_t node;
    int32_t r;  // rotation passed down to child /Pages nodes (not normalised)
    int32_t h;  // normalised rotation inherited by child pages
    int64_t base, count, next;
};

// A growable array for the walk (malloc based: no exceptions cross the C
// boundary). It starts at `First` slots and doubles; a failed allocation is
// recorded as running out of memory.
template <typename T, int64_t First>
struct walk_array {
    T *items = nullptr;
    int64_t count = 0, cap = 0;
    walk_array() = default;
    walk_array(const walk_array &) = delete;
    walk_array &operator=(const walk_array &) = delete;
    ~walk_array() { free(items); }
    bool reserve(int64_t n)
    {
        if (n <= cap) return true;
        int64_t c = cap ? cap : First;
        while (c < n) c *= 2;
        if (uint64_t(c) > SIZE_MAX / sizeof(T)) return false;
        void *p = realloc(items, size_t(c) * sizeof(T));
        if (!p) {
            t_walk_oom = true;
            return false;
        }
        items = static_cast<T *>(p);
        cap = c;
        return true;
    }
    bool push(const T &v)
    {
        if (!reserve(count + 1)) return false;
        items[count++] = v;
        return true;
    }
};

using int_stack = walk_array<int32_t, 4096>;
using frame_stack = walk_array<walk_frame, 64>;

bool push_page(const uint8_t *data, int32_t size, const obj_entry *e, int32_t num, int32_t parent,
               int32_t inh, pagevec *pages)
{
    page_info pi;
    memset(&pi, 0, sizeof pi);
    pi.obj = num;
    pi.parent = parent;
    pi.inh_rotate = inh;
    fill_pageinfo(data, size, e, &pi);
    if (pagevec_push(pages, &pi) == 1) return true;
    t_walk_oom = true;
    return false;
}

// Outcome of entering a node: either a final result or a new frame.
enum enter_kind { k_result, k_frame };

// Whether node was visited (a loop, a shared node or a page listed twice).
// Without a visited set every node counts as new.
bool seen(const uint8_t *visited, int32_t max_obj, int32_t node)
{
    return visited && max_obj >= 0 && node >= 0 && node <= max_obj && visited[node];
}

// Marks node visited; false when it was already.
bool first_visit(uint8_t *visited, int32_t max_obj, int32_t node)
{
    if (seen(visited, max_obj, node)) return false;
    if (visited && max_obj >= 0 && node >= 0 && node <= max_obj) visited[node] = 1;
    return true;
}

// Enters node `node` of type /Pages (already checked) with rotation inh:
// marks it visited, reads its kids onto `kids` and pushes its frame.
enter_kind enter_pages(const uint8_t *data, int32_t size, const obj_entry *e, int32_t node, int32_t max_obj,
                       uint8_t *visited, int32_t inh, int_stack &kids, frame_stack &frames,
                       int32_t *result)
{
    if (!first_visit(visited, max_obj, node)) {
        *result = -1;
        return k_result;
    }
    int64_t room = kid_room(e);
    if (room > INT32_MAX || !kids.reserve(kids.count + room)) {
        *result = -1;
        return k_result;
    }
    int32_t k = parse_kids(data, size, e, e->text, e->text_len, kids.items + kids.count, int32_t(room));
    if (k == -2) {
        *result = -2;
        return k_result;
    }
    if (k <= 0) {
        *result = 0;
        return k_result;
    }
    int32_t r = obj_rotate_own(data, size, e, e->text, e->text_len);
    if (r < 0) r = inh;
    walk_frame f{node, r, norm_rotation(r), kids.count, k, 0};
    if (!frames.push(f)) {
        *result = -1;
        return k_result;
    }
    kids.count += k;
    return k_frame;
}

}  // namespace

extern "C" {

int32_t obj_type(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t *text, int32_t text_len)
{
    const uint8_t *buf;
    int32_t start, end;
    if (!span_of(data, size, e, text, text_len, &buf, &start, &end)) return 0;
    for (int32_t at = find_name_top(buf, end, start, end); at >= 0; at = find_name_top(buf, end, at + 1, end)) {
        int32_t q = skip_ws(buf, at + 5, end);
        if (!(int64_t(q) + 5 <= int64_t(end) && memcmp(buf + q, "/Page", 5) == 0)) continue;
        int32_t r = q + 5;
        if (r == end || !pdf_is_alnum(buf[r])) return 1;
        if (buf[r] == 's') return (r + 1 == end || !pdf_is_alnum(buf[r + 1])) ? 2 : 0;
        return 0;
    }
    return 0;
}

int32_t parse_kids(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t *text, int32_t text_len,
                   int32_t *out, int32_t max_out)
{
    const uint8_t *buf;
    int32_t start, end;
    if (!span_of(data, size, e, text, text_len, &buf, &start, &end)) return -1;
    for (int32_t at = find_name(buf, end, start, end, "Kids"); at >= 0; at = find_name(buf, end, at + 1, end, "Kids")) {
        int32_t p = skip_ws(buf, at + 5, end);
        if (p >= end || buf[p] != '[') continue;
        // The array is read token by token; only "N G R" with integers N > 0
        // and G >= 0 is a kid. Anything else (null, a name, a string, a lone
        // number, a comment) is passed over without taking a reference apart.
        p++;
        int32_t count = 0;
        int64_t num = -1, gen = -1;  // the two tokens before: integers, or -1
        for (;;) {
            p = skip_ws(buf, p, end);
            if (p >= end || buf[p] == ']') break;
            const uint8_t c = buf[p];
            if (c == '<' && p + 1 < end && buf[p + 1] == '<') return -2;
            if (c == 'R' && (p + 1 >= end || !pdf_is_alnum(buf[p + 1]))) {
                if (num > 0 && gen >= 0 && count < max_out && out) out[count++] = int32_t(num);
                num = gen = -1;
                p++;
                continue;
            }
            int64_t v = -1;
            if (c == '(') {
                p = skip_literal(buf, p, end);
                if (p < 0) break;
            } else if (c == '<') {
                const void *gt = memchr(buf + p + 1, '>', size_t(end - p - 1));
                if (!gt) break;
                p = int32_t(static_cast<const uint8_t *>(gt) - buf) + 1;
            } else if (pdf_is_digit(c)) {
                v = 0;
                while (p < end && pdf_is_digit(buf[p])) {
                    if (v <= INT32_MAX) v = v * 10 + (buf[p] - '0');
                    p++;
                }
                if (v > INT32_MAX) v = -1;
                // A real number is no part of a reference.
                if (p < end && buf[p] == '.') v = -1;
                while (p < end && (pdf_is_digit(buf[p]) || buf[p] == '.')) p++;
            } else {
                // A name, a keyword, a signed number or a stray delimiter:
                // up to the next whitespace or delimiter.
                p++;
                while (p < end && !pdf_is_ws(buf[p]) && !strchr("()<>[]{}/%", buf[p])) p++;
            }
            num = gen;
            gen = v;
        }
        return count;
    }
    return -1;
}

int32_t obj_rotate_own(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t *text,
                       int32_t text_len)
{
    const uint8_t *buf;
    int32_t start, end;
    if (!span_of(data, size, e, text, text_len, &buf, &start, &end)) return -1;
    int32_t at = find_name(buf, end, start, end, "Rotate");
    if (at < 0) return -1;
    int32_t p = at + 7;
    int32_t v = parse_int_at(buf, end, &p);
    return v < 0 ? -1 : v;
}

int32_t parse_pages_ref(const uint8_t *data, int32_t size, const obj_entry *e)
{
    if (!e) return -1;
    const uint8_t *buf;
    int32_t start, end;
    if (e->in_objstm) {
        if (!e->text) return -1;
        buf = e->text;
        start = 0;
        end = e->text_len;
    } else {
        if (!data || e->dict_off < 0 || e->dict_off >= size) return -1;
        buf = data;
        start = e->dict_off;
        end = e->endobj_off > 0 && e->endobj_off <= size ? e->endobj_off : size;
    }
    for (int32_t at = find_name(buf, end, start, end, "Pages"); at >= 0;
         at = find_name(buf, end, at + 1, end, "Pages")) {
        int32_t p = at + 6;
        int32_t v = parse_int_at(buf, end, &p);
        if (v > 0) return v;
    }
    return -1;
}

int32_t obj_box(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t *text, int32_t text_len,
                double *x0, double *y0, double *x1, double *y1)
{
    const uint8_t *buf;
    int32_t start, end;
    if (!span_of(data, size, e, text, text_len, &buf, &start, &end)) return 0;
    static const char *const names[2] = {"CropBox", "MediaBox"};
    for (const char *name : names) {
        int32_t nlen = int32_t(strlen(name));
        for (int32_t at = find_name(buf, end, start, end, name); at >= 0;
             at = find_name(buf, end, at + 1, end, name)) {
            int32_t p = skip_ws(buf, at + 1 + nlen, end);
            if (p < end && buf[p] == '[' && parse_box_array(buf, end, p, x0, y0, x1, y1)) return 1;
        }
    }
    return 0;
}

int32_t page_box(const uint8_t *data, int32_t size, const obj_entry *e, const uint8_t *text, int32_t text_len,
                 double *x0, double *y0, double *x1, double *y1)
{
    if (obj_box(data, size, e, text, text_len, x0, y0, x1, y1)) return 1;
    *x0 = k_default_box[0];
    *y0 = k_default_box[1];
    *x1 = k_default_box[2];
    *y1 = k_default_box[3];
    return 0;
}

void fill_pageinfo(const uint8_t *data, int32_t size, const obj_entry *e, page_info *page)
{
    if (!e || !page) return;
    if (!obj_box(data, size, e, e->text, e->text_len, &page->x0, &page->y0, &page->x1, &page->y1)) {
        page->x0 = k_default_box[0];
        page->y0 = k_default_box[1];
        page->x1 = k_default_box[2];
        page->y1 = k_default_box[3];
    }
    int32_t r = obj_rotate_own(data, size, e, e->text, e->text_len);
    if (r >= 0) {
        page->rotate = r % 360;
    } else {
        int32_t h = page->inh_rotate % 360;
        page->rotate = h < 0 ? h + 360 : h;
    }
}

// Depth-first walk with an explicit stack, so that a deeply nested tree
// cannot overflow the machine stack. A /Pages node reads its kids and
// rotation when entered and pages are appended in kid order. A damaged tree
// yields every page it still reaches, each once: a kid that is missing, of
// another type, or already visited (a loop, a shared node, a page listed
// twice) is passed over. An inline dictionary in the /Kids of node fails the
// walk with -2, one further down with -1 (those pages cannot be kept). The
// result is the total page count; -1 when kids were passed over and no page
// was found.
int32_t resolve_pages(const uint8_t *data, int32_t size, const objvec *objs, int32_t node, int32_t max_obj,
                      pagevec *pages, uint8_t *visited, int32_t inh)
{
    t_walk_oom = false;
    t_walk_skipped = 0;
    t_walk_inline = false;
    if (!objs || !pages) return -1;
    obj_index index(objs);
    const obj_entry *e = index.find(node);
    if (!e) return -1;
    int32_t t = obj_type(data, size, e, e->text, e->text_len);
    if (t == 1) {
        first_visit(visited, max_obj, node);
        return push_page(data, size, e, node, -1, norm_rotation(inh), pages) ? 1 : -1;
    }
    if (t != 2) return -1;

    int_stack kids;
    frame_stack frames;
    int32_t result;
    if (enter_pages(data, size, e, node, max_obj, visited, inh, kids, frames, &result) == k_result) {
        t_walk_inline = result == -2;
        return result;
    }
    while (frames.count > 0) {
        walk_frame &f = frames.items[frames.count - 1];
        if (f.next == f.count) {
            kids.count = f.base;
            frames.count--;
            continue;
        }
        int32_t n = kids.items[f.base + f.next++];
        const obj_entry *k = index.find(n);
        int32_t kt = k ? obj_type(data, size, k, k->text, k->text_len) : 0;
        if (kt == 1) {
            if (!first_visit(visited, max_obj, n)) {
                t_walk_skipped++;
                continue;
            }
            if (!push_page(data, size, k, n, f.node, f.h, pages)) return -1;
        } else if (kt == 2) {
            // Without a visited set (max_obj < 0) a reference loop would nest
            // forever; a path longer than the object table must repeat a node.
            if (frames.count > objs->count) return -1;
            if (seen(visited, max_obj, n)) {
                t_walk_skipped++;
                continue;
            }
            int32_t r = f.r;
            if (enter_pages(data, size, k, n, max_obj, visited, r, kids, frames, &result) == k_result &&
                result < 0) {
                t_walk_inline = result == -2;
                return -1;
            }
        } else {
            t_walk_skipped++;
        }
    }
    if (pages->count == 0 && t_walk_skipped > 0) return -1;
    return pages->count;
}

}  // extern "C"

bool page_walk_ran_out_of_memory() { return t_walk_oom; }

int32_t page_walk_skipped_kids() { return t_walk_skipped; }

bool page_walk_met_inline() { return t_walk_inline; }
