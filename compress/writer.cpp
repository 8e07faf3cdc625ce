// The output writer: a fresh PDF 1.4 file holding every kept object once, in
// increasing object-number order, as plain indirect objects, then one classic
// cross-reference table, the trailer, "startxref" and the end-of-file marker.

#include "compress/internal.h"
#include "reader/internal.h"
#include "serializer/value.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace pdfcompress {

namespace {

// Highest object number the offset table may be sized for.
constexpr int32_t k_max_table_obj = 8388608;

// Cross-reference offsets and the output size of the statistics are signed
// 32-bit: the output may not grow beyond this many bytes.
constexpr uint64_t k_max_output = uint64_t(INT32_MAX);

// Each cross-reference entry is exactly 20 bytes.
constexpr size_t k_xref_entry = 20;

const uint8_t k_header[] = {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n',
                            0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A};

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
template <class T> using malloc_ptr = std::unique_ptr<T, free_deleter>;

// Appends to the output buffer. The first failed append (the buffer could
// not grow, or the output would pass the 32-bit offset range) empties the
// buffer, as a failed growth does, and every later append is refused, so the
// writer never hands on a file with a hole in it.
class sink {
public:
    enum state { ok, no_memory, too_large };

    sink(byte_buf *b, uint64_t cap_limit) : b_(b), cap_limit_(cap_limit) {}

    state status() const { return state_; }
    bool failed() const { return state_ != ok; }
    uint64_t len() const { return b_->len; }

    // Room for n more bytes at the end; nullptr after a failure. The caller
    // fills exactly n bytes and then calls commit(n).
    uint8_t *room(size_t n)
    {
        if (state_ != ok) return nullptr;
        if (!b_->data) return fail(no_memory);
        if (uint64_t(n) > k_max_output - b_->len) return fail(too_large);
        // cap_limit stands for the largest block the allocator will give;
        // needing more is a failed growth.
        if (b_->len + uint64_t(n) + 1 > cap_limit_) return fail(no_memory);
        if (!buf_reserve(b_, n) || !b_->data) return fail(no_memory);
        return b_->data + b_->len;
    }
    void commit(size_t n)
    {
        b_->len += n;
        b_->data[b_->len] = 0;
    }

    void bytes(const void *p, size_t n)
    {
        uint8_t *dst = room(n);
        if (!dst) return;
        if (n) memcpy(dst, p, n);
        commit(n);
    }
    void str(const char *s) { bytes(s, strlen(s)); }
    void num(int32_t v)
    {
        // Plain decimal as "%ld" prints it: a "-" for negatives, no padding.
        char tmp[16];
        char *e = tmp + sizeof tmp;
        char *p = e;
        uint32_t u = v < 0 ? 0u - uint32_t(v) : uint32_t(v);
        do {
            *--p = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) *--p = '-';
        bytes(p, size_t(e - p));
    }

private:
    uint8_t *fail(state s)
    {
        state_ = s;
        buf_free(b_);
        return nullptr;
    }

    byte_buf *b_;
    uint64_t cap_limit_;
    state state_ = ok;
};

// Fixed-width decimal with leading zeros, as "%0*ld" prints a value that fits.
inline void put_digits(uint8_t *p, uint32_t v, int width)
{
    for (int i = width - 1; i >= 0; i--) {
        p[i] = uint8_t('0' + v % 10);
        v /= 10;
    }
}

// The generation an object is written with. A cross-reference entry has five
// digits for it; a value outside 0..65535 cannot be expressed there, so such
// an object is written as generation 0 throughout.
inline int32_t written_gen(const obj_entry &e)
{
    return e.gen >= 0 && e.gen <= 65535 ? e.gen : 0;
}

// Count of marked indexes, a Fenwick tree over the entries of objs.
class index_counter {
public:
    explicit index_counter(int32_t *tree, int32_t n) : t_(tree), n_(n) { memset(t_, 0, sizeof(int32_t) * size_t(n + 1)); }
    void mark(int32_t i)
    {
        for (int32_t k = i + 1; k <= n_; k += k & -k) t_[k]++;
    }
    // Marked indexes in 0..i (i may be -1).
    int32_t upto(int32_t i) const
    {
        int32_t s = 0;
        for (int32_t k = i + 1; k > 0; k -= k & -k) s += t_[k];
        return s;
    }

private:
    int32_t *t_;
    int32_t n_;
};

}  // namespace

int32_t writing_order(const obj_entry *items, int32_t count, int32_t *order)
{
    if (count <= 0) return 0;
    for (int32_t i = 0; i < count; i++) order[i] = i;
    std::sort(order, order + count, [items](int32_t a, int32_t b) {
        return items[a].num != items[b].num ? items[a].num < items[b].num : a < b;
    });
    bool dup = false;
    for (int32_t i = 1; i < count && !dup; i++) dup = items[order[i]].num == items[order[i - 1]].num;
    if (!dup) return 0;

    // Equal numbers. The reference order is an exchange sort that, for each
    // position i and each later position j in turn, swaps when the entry at j
    // has a strictly smaller number. It is not stable: while smaller numbers
    // are being placed, the first entry of a number v is carried behind its
    // equals. Seen from the entries of v, in table order, they form a queue:
    // an entry of v joins at the back when it is reached, and every smaller
    // entry that comes after the first entry of v turns the queue by one
    // (front to back). The entry at the front when the table ends is the one
    // placed first. Only the count of smaller entries between two entries of
    // v matters, so the queue is replayed backwards from its front, with the
    // counts taken from a Fenwick tree of the entries already placed.
    malloc_ptr<int32_t> tree(static_cast<int32_t *>(malloc(sizeof(int32_t) * (size_t(count) + 1))));
    if (!tree) return -1;
    index_counter placed(tree.get(), count);
    for (int32_t g = 0; g < count;) {
        int32_t h = g + 1;
        while (h < count && items[order[h]].num == items[order[g]].num) h++;
        if (h - g > 1) {
            // order[g..h) holds the table indexes of this number, ascending.
            int32_t t = 0;  // position in the final queue, from its front
            int32_t pick = g;
            for (int32_t j = h - 1; j >= g; j--) {
                int32_t next = j + 1 < h ? order[j + 1] : count;
                int32_t turns = placed.upto(next - 1) - placed.upto(order[j]);
                int32_t size = j - g + 1;
                t = int32_t((int64_t(t) + turns) % size);
                if (t == size - 1) {  // the entry that joined at the back
                    pick = j;
                    break;
                }
            }
            std::swap(order[g], order[pick]);
        }
        for (int32_t k = g; k < h; k++) placed.mark(order[k]);
        g = h;
    }
    return 0;
}

namespace {

// The dictionary text t (n bytes, "<<" to ">>") with its /Length stating
// data_len: a direct integer that differs, an indirect length, or a missing
// one is replaced or added; everything else keeps its bytes. An input whose
// /Length was wrong (the data were measured up to "endstream") would
// otherwise be copied with a length that every reader must repair. Returns
// false, with *out untouched, when the text already states data_len or
// cannot be read as a dictionary (it is then written as it is).
bool with_length(const char *t, size_t n, int64_t data_len, std::string *out)
{
    const uint8_t *d = reinterpret_cast<const uint8_t *>(t);
    const int32_t end = int32_t(n);
    pdfser::lexer lx(d, 0, end);
    if (lx.next().kind != pdfser::tok::dict_open) return false;
    int32_t v_start = -1, v_stop = -1, close = -1;
    for (;;) {
        pdfser::token k = lx.next();
        if (k.kind == pdfser::tok::dict_close) {
            close = k.start;
            break;
        }
        if (k.kind != pdfser::tok::name) return false;
        const int32_t at = lx.skip_space();
        pdfser::value v;
        if (!pdfser::parse_value(lx, v)) return false;
        if (k.text == "Length" && v_start < 0) {
            if (v.is(pdfser::vk::integer) && v.text.empty() && v.ival == data_len) return false;
            v_start = at;
            v_stop = lx.pos();
        }
    }
    std::string num = std::to_string(data_len);
    if (v_start >= 0) {
        out->assign(t, size_t(v_start));
        out->append(num);
        out->append(t + v_stop, n - size_t(v_stop));
    } else {
        out->assign(t, size_t(close));
        out->append(" /Length ");
        out->append(num);
        out->append(t + close, n - size_t(close));
    }
    return true;
}

}  // namespace

// The identifier stays with the document through every rewrite.
std::string input_trailer_id(const pdf_doc *doc)
{
    int32_t s, e;
    if (!effective_trailer(doc, &s, &e)) return std::string();
    pdfser::value t;
    if (!pdfser::parse_at(doc->data, s, e, t) || !t.is(pdfser::vk::dict)) return std::string();
    const pdfser::value *id = t.get("ID");
    if (!id || !id->is(pdfser::vk::array) || id->items.empty()) return std::string();
    for (const pdfser::value &x : id->items)
        if (!x.is(pdfser::vk::string)) return std::string();
    return pdfser::serialize(*id);
}

std::string input_trailer_info_dict(const pdf_doc *doc, bool *refs)
{
    *refs = false;
    if (doc->info_obj >= 0) return std::string();
    int32_t s, e;
    if (!effective_trailer(doc, &s, &e)) return std::string();
    pdfser::value t;
    if (!pdfser::parse_at(doc->data, s, e, t) || !t.is(pdfser::vk::dict)) return std::string();
    const pdfser::value *info = t.get("Info");
    if (!info || !info->is(pdfser::vk::dict)) return std::string();
    pdfser::for_each_ref_in(*info, [refs](int32_t) { *refs = true; });
    return pdfser::serialize(*info);
}

namespace {

int32_t fail_append(const sink &s)
{
    if (s.status() == sink::too_large) set_error(PDFCOMPRESS_E_UNSUPPORTED, "output larger than %ld bytes", long(k_max_output));
    else set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
    return -1;
}

// Writes everything into out; returns 0 or -1 after set_error.
int32_t write_all(const pdf_doc *doc, const obj_repl *repl, byte_buf *out, uint64_t cap_limit)
{
    const uint8_t *data = doc->data;
    const int32_t size = doc->size;
    const int32_t max_obj = doc->max_obj;
    const obj_entry *items = doc->objs.items;
    const int32_t count = doc->objs.count > 0 && items ? doc->objs.count : 0;

    if (max_obj > k_max_table_obj || max_obj > size || max_obj < 0) {
        set_error(PDFCOMPRESS_E_UNSUPPORTED, "object number %ld out of range for a %ld-byte file", long(max_obj), long(size));
        return -1;
    }
    // Every number indexes the offset table.
    for (int32_t i = 0; i < count; i++) {
        if (items[i].num < 1 || items[i].num > max_obj) {
            set_error(PDFCOMPRESS_E_DAMAGED, "bad object %ld", long(items[i].num));
            return -1;
        }
    }

    const int32_t n_entries = max_obj + 1;
    malloc_ptr<int32_t> offsets(static_cast<int32_t *>(malloc(sizeof(int32_t) * size_t(n_entries))));
    malloc_ptr<int32_t> order(static_cast<int32_t *>(malloc(sizeof(int32_t) * (size_t(count) + 1))));
    if (!offsets || !order) {
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    memset(offsets.get(), 0xFF, sizeof(int32_t) * size_t(n_entries));
    if (writing_order(items, count, order.get()) != 0) {
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }

    if (!buf_init(out)) {
        set_error(PDFCOMPRESS_E_OUT_OF_MEMORY, "out of memory");
        return -1;
    }
    sink s(out, cap_limit);
    s.bytes(k_header, sizeof k_header);

    int32_t root_gen = 0, info_gen = 0;
    for (int32_t k = 0; k < count && !s.failed(); k++) {
        const obj_entry &e = items[order.get()[k]];
        const obj_repl *r = repl ? &repl[order.get()[k]] : nullptr;
        if (offsets.get()[e.num] != -1) continue;
        const int32_t gen = written_gen(e);
        offsets.get()[e.num] = int32_t(s.len());
        if (e.num == doc->root_obj) root_gen = gen;
        if (e.num == doc->info_obj) info_gen = gen;

        s.num(e.num);
        s.str(" ");
        s.num(gen);
        s.str(" obj\n");

        if (e.in_objstm == 1) {
            if (e.text_len < 0 || (e.text_len > 0 && !e.text)) {
                set_error(PDFCOMPRESS_E_DAMAGED, "bad object %ld", long(e.num));
                return -1;
            }
            s.bytes(e.text, size_t(e.text_len));
            s.str("\nendobj\n");
        } else if (e.has_stream == 1 && r && r->new_dict) {
            if (r->new_len < 0 || (r->new_len > 0 && !r->new_data)) {
                set_error(PDFCOMPRESS_E_DAMAGED, "bad object %ld", long(e.num));
                return -1;
            }
            s.bytes(r->new_dict, r->new_dict_len ? r->new_dict_len : strlen(r->new_dict));
            s.str("\nstream\n");
            s.bytes(r->new_data, size_t(r->new_len));
            s.str("\nendstream\nendobj\n");
        } else if (e.has_stream == 1) {
            int32_t span_end = e.stream_off > 0 ? e.stream_off : e.endobj_off > 0 ? e.endobj_off : size;
            if (span_end > size) span_end = size;
            size_t dict_len = 0;
            malloc_ptr<char> dict(dict_text_span(data, span_end, e.dict_off, &dict_len));
            if (!dict) {
                set_error(PDFCOMPRESS_E_DAMAGED, "dict text failed for obj %ld", long(e.num));
                return -1;
            }
            // The data must lie inside the file image.
            if (e.data_off < 0 || e.data_end < e.data_off || e.data_end > size) {
                set_error(PDFCOMPRESS_E_DAMAGED, "bad object %ld", long(e.num));
                return -1;
            }
            std::string fixed;
            if (with_length(dict.get(), dict_len, e.data_end - e.data_off, &fixed))
                s.bytes(fixed.data(), fixed.size());
            else
                s.bytes(dict.get(), dict_len);
            s.str("\nstream\n");
            s.bytes(data + e.data_off, size_t(e.data_end - e.data_off));
            s.str("\nendstream\nendobj\n");
        } else if (e.dict_off >= 0) {
            int32_t span_end = e.endobj_off > 0 ? e.endobj_off : size;
            if (span_end > size) span_end = size;
            size_t dict_len = 0;
            malloc_ptr<char> dict(dict_text_span(data, span_end, e.dict_off, &dict_len));
            if (!dict) {
                set_error(PDFCOMPRESS_E_DAMAGED, "dict text failed for obj %ld", long(e.num));
                return -1;
            }
            s.bytes(dict.get(), dict_len);
            s.str("\nendobj\n");
        } else {
            int32_t kw = data ? find_kw(data, size, e.hdr_off, "obj") : -1;
            if (kw < 0 || e.endobj_off < 0 || e.endobj_off < kw + 3 || e.endobj_off > size) {
                set_error(PDFCOMPRESS_E_DAMAGED, "bad object %ld", long(e.num));
                return -1;
            }
            s.bytes(data + kw + 3, size_t(e.endobj_off - (kw + 3)));
            s.str("\nendobj\n");
        }
    }
    if (s.failed()) return fail_append(s);

    // Cross-reference table. The entries are filled in place from the top
    // down, so that each free entry learns the next higher free number in
    // the same pass.
    const int32_t xref_off = int32_t(s.len());
    s.str("xref\n0 ");
    s.num(n_entries);
    s.str("\n");
    const size_t table_len = size_t(n_entries) * k_xref_entry;
    uint8_t *table = s.room(table_len);
    if (!table) return fail_append(s);
    int32_t next_free = 0;
    for (int32_t n = n_entries - 1; n >= 0; n--) {
        uint8_t *p = table + size_t(n) * k_xref_entry;
        int32_t off = offsets.get()[n];
        if (off >= 0) {
            put_digits(p, uint32_t(off), 10);
            p[10] = ' ';
            // Generation filled in below: each entry carries its object's
            // own, so that "N G R" references elsewhere keep resolving.
            put_digits(p + 11, 0, 5);
            memcpy(p + 16, " n \n", 4);
        } else {
            put_digits(p, uint32_t(next_free), 10);
            memcpy(p + 10, " 65535 f \n", 10);
            next_free = n;
        }
    }
    s.commit(table_len);
    // Generations of the in-use entries: the first entry of each number in
    // the order is the one that was written.
    for (int32_t k = 0; k < count; k++) {
        const obj_entry &e = items[order.get()[k]];
        if (k > 0 && items[order.get()[k - 1]].num == e.num) continue;
        put_digits(table + size_t(e.num) * k_xref_entry + 11, uint32_t(written_gen(e)), 5);
    }

    s.str("trailer\n<</Size ");
    s.num(n_entries);
    s.str("/Root ");
    s.num(doc->root_obj);
    s.str(" ");
    s.num(root_gen);
    s.str(" R");
    if (doc->info_obj >= 0) {
        s.str("/Info ");
        s.num(doc->info_obj);
        s.str(" ");
        s.num(info_gen);
        s.str(" R");
    } else {
        // An information dictionary written inside the trailer goes along
        // as it is: every object it may name keeps its number here.
        bool refs = false;
        const std::string info = input_trailer_info_dict(doc, &refs);
        if (!info.empty()) {
            s.str("/Info ");
            s.bytes(info.data(), info.size());
        }
    }
    const std::string id = input_trailer_id(doc);
    if (!id.empty()) {
        s.str("/ID ");
        s.bytes(id.data(), id.size());
    }
    s.str(">>\nstartxref ");
    s.num(xref_off);
    s.str("\n%%EOF\n");
    return s.failed() ? fail_append(s) : 0;
}

}  // namespace

int32_t write_document_limited(const pdf_doc *doc, const obj_repl *repl, byte_buf *out,
                               uint64_t cap_limit)
{
    buf_free(out);
    if (write_all(doc, repl, out, cap_limit) == 0) return 0;
    buf_free(out);
    return -1;
}

int32_t write_document(const pdf_doc *doc, const obj_repl *repl, byte_buf *out)
{
    return write_document_limited(doc, repl, out, UINT64_MAX);
}

}  // namespace pdfcompress
