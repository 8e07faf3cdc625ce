// Record storage of the reader: the growable object, page and block arrays,
// the cross-reference arrays, the byte buffer, and document release.

#include "pdfcore.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Grow a record array to hold one more element: `first` slots when empty,
// else twice the capacity. Returns false (array untouched) when the new size
// cannot be represented or allocated.
template <typename T>
bool grow_for_push(T *&items, int32_t count, int32_t &cap, int32_t first)
{
    if (count < cap) return true;
    int64_t new_cap = cap == 0 ? first : int64_t(cap) * 2;
    if (new_cap > INT32_MAX) return false;
    if (uint64_t(new_cap) > SIZE_MAX / sizeof(T)) return false;
    void *p = realloc(items, size_t(new_cap) * sizeof(T));
    if (!p) return false;
    items = static_cast<T *>(p);
    cap = int32_t(new_cap);
    return true;
}

// Initial capacity of a byte_buf, and of each doubling step's base.
constexpr uint64_t k_buf_initial = 1048576;

}  // namespace

extern "C" {

int32_t objvec_push(objvec *v, const obj_entry *e)
{
    if (!v || !e || v->count < 0) return 0;
    if (!grow_for_push(v->items, v->count, v->cap, 128)) return 0;
    v->items[v->count++] = *e;
    return 1;
}

obj_entry *obj_find(const objvec *v, int32_t num)
{
    if (!v || !v->items) return nullptr;
    for (int32_t i = 0; i < v->count; i++)
        if (v->items[i].num == num) return &v->items[i];
    return nullptr;
}

int32_t pagevec_push(pagevec *v, const page_info *p)
{
    if (!v || !p || v->count < 0) return 0;
    if (!grow_for_push(v->items, v->count, v->cap, 64)) return 0;
    v->items[v->count++] = *p;
    return 1;
}

void *arena_alloc(arena *a, size_t n)
{
    if (!a || a->count < 0) return nullptr;
    // The caller's block first, then room for it in the list; if the list
    // cannot grow the block goes back and the arena stays as it was.
    void *block = malloc(n ? n : 1);
    if (!block) return nullptr;
    if (!grow_for_push(a->blocks, a->count, a->cap, 4)) {
        free(block);
        return nullptr;
    }
    a->blocks[a->count++] = block;
    return block;
}

void arena_free(arena *a)
{
    if (!a) return;
    for (int32_t i = 0; i < a->count; i++) free(a->blocks[i]);
    free(a->blocks);
    a->blocks = nullptr;
    a->count = 0;
    a->cap = 0;
}

int32_t xref_grow(xref_info *x, int32_t n)
{
    if (!x) return 0;
    if (x->cap >= n) return 1;
    if (n <= 0) return 1;
    size_t bytes = size_t(n) * sizeof(int32_t);
    // All three arrays or none: allocate the new ones first, copy, then swap.
    int32_t *off = static_cast<int32_t *>(malloc(bytes));
    int32_t *gen = static_cast<int32_t *>(malloc(bytes));
    int32_t *use = static_cast<int32_t *>(malloc(bytes));
    if (!off || !gen || !use) {
        free(off);
        free(gen);
        free(use);
        return 0;
    }
    int32_t old = x->cap > 0 ? x->cap : 0;
    if (old > 0) {
        memcpy(off, x->offsets, size_t(old) * sizeof(int32_t));
        memcpy(gen, x->gens, size_t(old) * sizeof(int32_t));
        memcpy(use, x->in_use, size_t(old) * sizeof(int32_t));
    }
    for (int32_t i = old; i < n; i++) {
        off[i] = -1;
        gen[i] = 0;
        use[i] = 0;
    }
    free(x->offsets);
    free(x->gens);
    free(x->in_use);
    x->offsets = off;
    x->gens = gen;
    x->in_use = use;
    x->cap = n;
    return 1;
}

void xref_free(xref_info *x)
{
    if (!x) return;
    free(x->offsets);
    free(x->gens);
    free(x->in_use);
    x->offsets = nullptr;
    x->gens = nullptr;
    x->in_use = nullptr;
}

void doc_free(pdf_doc *d)
{
    if (!d) return;
    free(d->data);
    arena_free(&d->objstm_mem);
    free(d->objs.items);
    free(d->pages.items);
    xref_free(&d->xref);
    memset(d, 0, sizeof *d);
}

void pdfcore_doc_free(pdf_doc *d) { doc_free(d); }

int32_t buf_init(byte_buf *b)
{
    if (!b) return 0;
    b->cap = k_buf_initial;
    b->len = 0;
    b->data = static_cast<uint8_t *>(malloc(size_t(k_buf_initial)));
    if (!b->data) {
        b->cap = 0;
        return 0;
    }
    b->data[0] = 0;
    return 1;
}

void buf_free(byte_buf *b)
{
    if (!b) return;
    free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

int32_t buf_reserve(byte_buf *b, size_t n)
{
    if (!b) return 0;
    if (!b->data && !buf_init(b)) return 0;
    // need = len + n + 1, in unsigned 64-bit without wrapping.
    if (uint64_t(n) > UINT64_MAX - 1 - b->len) {
        buf_free(b);
        return 0;
    }
    uint64_t need = b->len + uint64_t(n) + 1;
    if (need <= b->cap) return 1;
    uint64_t cap = b->cap ? b->cap : k_buf_initial;
    while (cap < need) {
        if (cap > UINT64_MAX / 2) {
            buf_free(b);
            return 0;
        }
        cap *= 2;
    }
    void *p = cap <= SIZE_MAX ? realloc(b->data, size_t(cap)) : nullptr;
    if (!p) {
        // The buffer becomes empty: its contents are lost and callers can see
        // the failure through the result or through data being NULL.
        buf_free(b);
        return 0;
    }
    b->data = static_cast<uint8_t *>(p);
    b->cap = cap;
    return 1;
}

int32_t buf_bytes(byte_buf *b, const void *src, size_t n)
{
    if (!buf_reserve(b, n)) return 0;
    if (n) memcpy(b->data + b->len, src, n);
    b->len += n;
    b->data[b->len] = 0;
    return 1;
}

int32_t buf_str(byte_buf *b, const char *s) { return buf_bytes(b, s, s ? strlen(s) : 0); }

int32_t buf_int(byte_buf *b, int32_t v)
{
    char tmp[32];
    int n = snprintf(tmp, sizeof tmp, "%ld", long(v));
    if (n < 0) return 0;
    return buf_bytes(b, tmp, size_t(n));
}

}  // extern "C"
