// Object discovery: every indirect object is found by scanning the file
// image for the keyword "obj" (cross-reference offsets are not trusted), its
// dictionary, stream keyword and "endobj" are located, and stream data is
// measured from /Length when "endstream" really follows, else up to the next
// "endstream". A final clean-up drops streams that never close and "objects"
// that are only text inside another stream's data.

#include "reader/internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Where stream data begins after the "stream" keyword at s: after CR LF, CR
// or LF, possibly preceded by blanks (SPACE/TAB only); one byte after the
// keyword when anything else follows.
int32_t stream_data_start(const uint8_t *data, int32_t size, int32_t s)
{
    int32_t k = s + 6;
    if (k >= size) return k;
    int32_t p = k;
    while (p < size && (data[p] == ' ' || data[p] == '\t')) p++;
    if (p < size) {
        if (data[p] == '\r') return (p + 1 < size && data[p + 1] == '\n') ? p + 2 : p + 1;
        if (data[p] == '\n') return p + 1;
    }
    return k + 1;
}

// A keyword search that remembers its last answer. The first match at or
// after `from` does not depend on where an earlier search started, so a
// search from a later position is answered without scanning when the last
// result lies at or after it (or when there was none). Files with many
// objects and no (or one distant) "endobj"/"endstream" would otherwise cost
// a scan to that keyword per object.
struct kw_memo {
    const char *kw;
    int32_t from = -1, result = -1;
    explicit kw_memo(const char *k) : kw(k) {}
    int32_t find(const uint8_t *data, int32_t end, int32_t at)
    {
        if (from >= 0 && at >= from && (result < 0 || result >= at)) return result;
        from = at < 0 ? 0 : at;
        // "endobj" may touch the value before it ("44endobj").
        result = strcmp(kw, "endobj") == 0 ? find_endobj(data, end, from) : find_kw(data, end, from, kw);
        return result;
    }
};

// find_dict_close(data, size, q, size) for the dictionaries of the first
// pass, remembering the bracket structure of the last walk: a walk from q2
// that the last walk passed through as a "<<" token is that walk from there
// on, so its answer is the ">>" that matched that "<<" in the last walk, or
// -1 when none did. Nested or unclosed "<<" of many objects (truncated or
// hostile files) would otherwise each cost a walk to the end of the file.
class dict_close_memo {
public:
    ~dict_close_memo()
    {
        free(open_);
        free(match_);
    }
    int32_t find(const uint8_t *data, int32_t size, int32_t q)
    {
        if (count_ > 0 && q >= open_[0] && q <= open_[count_ - 1]) {
            int32_t lo = 0, hi = count_;
            while (lo < hi) {
                int32_t mid = lo + (hi - lo) / 2;
                if (open_[mid] < q) lo = mid + 1;
                else hi = mid;
            }
            if (lo < count_ && open_[lo] == q) return match_[lo];
        }
        return walk(data, size, q);
    }

private:
    // The walk of find_dict_close from a "<<" at start below size, recording
    // every "<<" token with the position of its matching ">>" (-1 if none).
    int32_t walk(const uint8_t *data, int32_t size, int32_t start)
    {
        count_ = 0;
        // Records are capped at one file's worth of memory; beyond that the
        // walk goes on unrecorded and later queries walk again.
        const int64_t max_records = int64_t(size) / 8 + 64;
        bool recording = true;
        int32_t stack_top = -1;  // index of the innermost open record, chained
        int depth = 0;
        int32_t result = -1;
        int32_t p = start;
        while (p < size) {
            uint8_t c = data[p];
            if (c == '<') {
                if (p + 1 >= size) break;
                if (data[p + 1] == '<') {
                    depth++;
                    if (recording && !push(p, stack_top, max_records)) recording = false;
                    if (recording) stack_top = count_ - 1;
                    p += 2;
                } else {
                    const void *gt = memchr(data + p + 1, '>', size_t(size - p - 1));
                    p = gt ? int32_t(static_cast<const uint8_t *>(gt) - data) + 1 : p + 1;
                }
            } else if (c == '>') {
                if (p + 1 >= size) break;
                if (data[p + 1] == '>') {
                    if (recording && stack_top >= 0) {
                        int32_t outer = match_[stack_top];  // the chain link
                        match_[stack_top] = p;
                        stack_top = outer;
                    }
                    if (--depth == 0) {
                        result = p;
                        break;
                    }
                    p += 2;
                } else {
                    p++;
                }
            } else if (c == '(') {
                p = skip_literal(data, p, size);
                if (p < 0) break;
            } else if (c == '%') {
                while (p < size && data[p] != '\r' && data[p] != '\n') p++;
            } else {
                p++;
            }
        }
        // "<<" tokens still open never closed: their answer is -1.
        while (recording && stack_top >= 0) {
            int32_t outer = match_[stack_top];
            match_[stack_top] = -1;
            stack_top = outer;
        }
        if (!recording) count_ = 0;
        return result;
    }

    // A new open record; match_ holds the enclosing record's index until
    // the record is matched (indices are below the count, positions are
    // written only when matched, and every record is resolved by the end).
    bool push(int32_t pos, int32_t outer, int64_t max_records)
    {
        if (count_ == cap_) {
            int64_t n = cap_ ? int64_t(cap_) * 2 : 256;
            if (n > max_records) n = max_records;
            if (n <= cap_) return false;
            void *a = realloc(open_, size_t(n) * sizeof(int32_t));
            if (!a) return false;
            open_ = static_cast<int32_t *>(a);
            void *b = realloc(match_, size_t(n) * sizeof(int32_t));
            if (!b) return false;
            match_ = static_cast<int32_t *>(b);
            cap_ = int32_t(n);
        }
        open_[count_] = pos;
        match_[count_] = outer;
        count_++;
        return true;
    }

    int32_t *open_ = nullptr;
    int32_t *match_ = nullptr;
    int32_t count_ = 0, cap_ = 0;
};

struct scan_memos {
    kw_memo endobj{"endobj"};
    dict_close_memo close;
};

// Builds the entry for the "obj" keyword at p; false when the header cannot
// be read or the object is dropped (no "endobj" for a non-dictionary, no
// closing ">>" for a dictionary without "endobj").
bool scan_object_at(const uint8_t *data, int32_t size, int32_t p, obj_entry *out, scan_memos &m)
{
    int32_t num, gen;
    int32_t hdr = parse_obj_head(data, p, &num, &gen);
    if (hdr < 0) return false;
    obj_entry e;
    memset(&e, 0, sizeof e);
    e.num = num;
    e.gen = gen;
    e.hdr_off = hdr;
    e.dict_off = e.stream_off = e.data_off = e.data_end = -1;
    e.endobj_off = e.end_off = e.data_len = -1;

    int32_t q = skip_ws(data, p + 3, size);
    if (!(q + 1 < size && data[q] == '<' && data[q + 1] == '<')) {
        int32_t c = m.endobj.find(data, size, p + 3);
        if (c < 0) return false;
        e.endobj_off = c;
        e.end_off = c + 6;
        *out = e;
        return true;
    }
    e.dict_off = q;
    // One walk answers all three bracket questions of the object: whether
    // "stream" follows the dictionary, where it closes when no "endobj"
    // follows, and where it closes below the "endobj". A walk bounded by
    // the "endobj" at c takes the same steps as the unbounded one up to the
    // first token that reaches c, and from there finds no close below c; so
    // it yields the unbounded close r when r + 1 < c, else -1.
    int32_t r = m.close.find(data, size, q);
    if (r >= 0) {
        int32_t s = skip_ws_comments(data, r + 2, size);
        if (kw_at(data, s, size, "stream")) {
            e.has_stream = 1;
            e.stream_off = s;
            e.data_off = stream_data_start(data, size, s);
            *out = e;
            return true;
        }
    }
    int32_t c = m.endobj.find(data, size, q);
    if (c < 0) {
        if (r <= 0) return false;
        e.endobj_off = r + 2;
        e.end_off = r + 8;
    } else {
        int32_t d = (r >= 0 && int64_t(r) + 1 < c) ? r : -1;
        // Another object's header between the dictionary and this "endobj"
        // means the object lost its own "endobj": it ends with its ">>".
        // Bounding the keyword search at c + 3 keeps the boundary test of any
        // "obj" before c exactly as with the whole file as bound.
        int32_t o = d > 0 ? find_kw(data, c + 3, d, "obj") : -1;
        if (d > 0 && o > 0 && o < c) {
            e.endobj_off = d + 2;
            e.end_off = d + 8;
        } else {
            e.endobj_off = c;
            e.end_off = c + 6;
        }
    }
    *out = e;
    return true;
}

// Removes the entries whose flag is set, keeping the order of the others:
// which of two definitions of a number is the newer one is read from that
// order later, so removal must not move an entry past another.
void remove_flagged(objvec *objs, const uint8_t *drop)
{
    int32_t w = 0;
    for (int32_t i = 0; i < objs->count; i++)
        if (!drop[i]) objs->items[w++] = objs->items[i];
    objs->count = w;
}

struct range_pair {
    int32_t start, end;
};

// The clean-up of scan_pass2's final run.
void final_cleanup(objvec *objs)
{
    int32_t n = objs->count;
    range_pair *ranges = static_cast<range_pair *>(malloc((size_t(n) + 1) * sizeof(range_pair)));
    int32_t *run_max = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    uint8_t *drop = static_cast<uint8_t *>(malloc(size_t(n) + 1));
    if (ranges && run_max && drop) {
        int32_t r = 0;
        for (int32_t i = 0; i < n; i++) {
            const obj_entry &e = objs->items[i];
            if (e.has_stream && e.data_off >= 0 && e.data_off < e.data_end)
                ranges[r++] = range_pair{e.data_off, e.data_end};
        }
        qsort(ranges, size_t(r), sizeof(range_pair), ko_rng_cmp);
        int32_t m = -1;
        for (int32_t i = 0; i < r; i++) {
            if (ranges[i].end > m) m = ranges[i].end;
            run_max[i] = m;
        }
        for (int32_t i = 0; i < n; i++) {
            const obj_entry &e = objs->items[i];
            bool d = e.has_stream && e.endobj_off == -1;
            if (!d && e.hdr_off >= 0 && r > 0) {
                // Last pair whose start is <= hdr_off.
                int32_t lo = 0, hi = r;  // answer in [lo - 1, hi)
                while (lo < hi) {
                    int32_t mid = lo + (hi - lo) / 2;
                    if (ranges[mid].start <= e.hdr_off) lo = mid + 1;
                    else hi = mid;
                }
                if (lo > 0 && e.hdr_off < run_max[lo - 1]) d = true;
            }
            drop[i] = d ? 1 : 0;
            if (e.has_stream && e.endobj_off == -1) note_warning();  // never closes
        }
        remove_flagged(objs, drop);
    } else {
        // Short of memory: test each header against every stream still in
        // the table, compacting in place as the walk goes.
        int32_t w = 0;
        for (int32_t i = 0; i < n; i++) {
            const obj_entry &e = objs->items[i];
            bool d = e.has_stream && e.endobj_off == -1;
            for (int32_t j = 0; !d && e.hdr_off >= 0 && j < n; j++) {
                if (j >= w && j <= i && j != i) continue;  // removed already
                const obj_entry &s = objs->items[j];
                if (j != i && s.has_stream && s.data_off >= 0 && s.data_off <= e.hdr_off &&
                    e.hdr_off < s.data_end)
                    d = true;
            }
            if (!d) objs->items[w++] = objs->items[i];
        }
        objs->count = w;
    }
    free(ranges);
    free(run_max);
    free(drop);
}

}  // namespace

extern "C" {

int32_t parse_obj_head(const uint8_t *data, int32_t objpos, int32_t *num, int32_t *gen)
{
    if (!data || objpos <= 0) return -1;
    int32_t p = objpos - 1;
    while (p >= 0 && pdf_is_cspace(data[p])) p--;
    if (p < 0 || !pdf_is_digit(data[p])) return -1;
    int32_t g_last = p;
    while (p >= 0 && pdf_is_digit(data[p])) p--;
    int32_t g_first = p + 1;
    if (p < 0 || !pdf_is_cspace(data[p])) return -1;
    while (p >= 0 && pdf_is_cspace(data[p])) p--;
    if (p < 0 || !pdf_is_digit(data[p])) return -1;
    int32_t n_last = p;
    while (p >= 0 && pdf_is_digit(data[p])) p--;
    int32_t n_first = p + 1;
    if (p >= 0 && pdf_is_alnum(data[p]) && !header_may_follow(data, n_first)) return -1;
    // Wrapping 32-bit values, computed unsigned to stay well defined.
    uint32_t n = 0, g = 0;
    for (int32_t i = n_first; i <= n_last; i++) n = n * 10u + uint32_t(data[i] - '0');
    for (int32_t i = g_first; i <= g_last; i++) g = g * 10u + uint32_t(data[i] - '0');
    if (int32_t(n) <= 0) return -1;
    if (num) *num = int32_t(n);
    if (gen) *gen = int32_t(g);
    return n_first;
}

void parse_length(const uint8_t *data, int32_t size, int32_t start, int32_t limit, int32_t *len,
                  int32_t *ref)
{
    int32_t dummy_len, dummy_ref;
    if (!len) len = &dummy_len;
    if (!ref) ref = &dummy_ref;
    *len = -1;
    *ref = -1;
    if (!data) return;
    if (limit > size) limit = size;
    for (int32_t at = find_name(data, size, start, limit, "Length"); at >= 0;
         at = find_name(data, size, at + 1, limit, "Length")) {
        // The byte right after the name is passed over unexamined.
        int32_t p = skip_ws(data, at + 8, limit);
        if (p >= limit) return;
        uint8_t c = data[p];
        if (c == '[') {
            int32_t last = -1;
            p++;
            while (p < limit && data[p] != ']') {
                int32_t q = p;
                int32_t v = parse_int_at(data, limit, &q);
                if (q == p) {
                    p++;  // no integer starts here
                    continue;
                }
                if (v >= 0) last = v;
                p = q;
            }
            if (last >= 0) {
                *len = last;
                return;
            }
            continue;
        }
        if (pdf_is_digit(c) || c == '-') {
            int32_t n = parse_int_at(data, size, &p);
            if (n < 0) continue;
            int32_t q = skip_ws(data, p, limit);
            if (q < limit && pdf_is_digit(data[q])) {
                parse_int_at(data, size, &q);
                q = skip_ws(data, q, limit);
                if (q < limit && data[q] == 'R' && (q + 1 >= limit || !pdf_is_alnum(data[q + 1]))) {
                    *ref = n;
                    return;
                }
            }
            *len = n;
            return;
        }
    }
}

int32_t scan_pass1(const uint8_t *data, int32_t size, objvec *objs)
{
    if (!data || !objs || size < 4) return 0;
    // Candidates are found with memchr on the rarest byte of "obj" ('j');
    // the full keyword and header tests run only there. Measured on the
    // 4.9 MB text-uncompressed-117p.pdf: 2.5 GB/s against 240 MB/s for the
    // keyword test at every offset (bench_reader).
    const int32_t last = size - 4;  // last keyword position examined
    scan_memos memos;
    int32_t p = 0;
    while (p <= last) {
        const void *hit = memchr(data + p + 2, 'j', size_t(last - p) + 1);
        if (!hit) break;
        int32_t j = int32_t(static_cast<const uint8_t *>(hit) - data);
        p = j - 2;
        if (data[p] == 'o' && data[p + 1] == 'b' && kw_at(data, p, size, "obj")) {
            obj_entry e;
            if (scan_object_at(data, size, p, &e, memos) && !objvec_push(objs, &e)) return -1;
        }
        p++;
    }
    return 0;
}

void scan_pass2(const uint8_t *data, int32_t size, objvec *objs, int32_t final)
{
    if (!data || !objs || !objs->items) return;
    {
        obj_index index(objs);
        kw_memo endstream("endstream"), endobj("endobj");
        for (int32_t i = 0; i < objs->count; i++) {
            obj_entry *e = &objs->items[i];
            if (e->has_stream != 1 || e->data_off < 0 || e->stream_off < 0 || e->dict_off < 0) continue;
            int32_t len, ref;
            parse_length(data, size, e->dict_off, e->stream_off, &len, &ref);
            if (len < 0 && ref >= 0) {
                const obj_entry *r = index.find(ref);
                if (r) len = indirect_int_value(data, size, r);
            }
            // Without a usable length (no /Length, or one that names a
            // missing object) the data runs up to "endstream", as it does
            // when the declared length is wrong: leaving the stream
            // unmeasured would drop it and everything that needs it.

            int64_t end = int64_t(e->data_off) + len;
            int32_t es = -1;  // the "endstream" keyword that closes the data
            if (len >= 0 && end >= 0 && end < size) {
                int32_t q = int32_t(end);
                while (q < size && pdf_is_cspace(data[q])) q++;
                if (int64_t(q) + 9 <= int64_t(size) && memcmp(data + q, "endstream", 9) == 0) es = q;
            }
            const bool by_length = es >= 0;
            if (es < 0) {
                int32_t q = endstream.find(data, size, e->data_off + 1);
                if (q < 0) {
                    end = size;
                    e->no_endstream = 1;
                } else {
                    es = q;
                    // One end-of-line before "endstream" belongs to the keyword.
                    end = q;
                    if (q > 0 && data[q - 1] == '\n') {
                        end = q - 1;
                        if (end > e->data_off && data[end - 1] == '\r') end = q - 2;
                    } else if (q > 0 && data[q - 1] == '\r') {
                        end = q - 1;
                    }
                }
            }
            e->data_end = int32_t(end > e->data_off ? end : e->data_off);
            e->data_len = e->data_end - e->data_off;
            // A length that had to be found by "endstream" is a repair.
            if (final && !by_length) note_warning();
            e->endobj_off = e->data_end < size ? endobj.find(data, size, e->data_end + 1) : -1;
            // A stream closed by "endstream" but never by "endobj" (the last
            // object of a file cut short, or a writer that forgot it) is
            // complete: it ends with its "endstream".
            if (e->endobj_off < 0 && es >= 0) e->endobj_off = es + 9;
            if (e->endobj_off >= 0) e->end_off = e->endobj_off + 6;
        }
    }
    if (final) final_cleanup(objs);
}

int ko_rng_cmp(const void *a, const void *b)
{
    int32_t x = static_cast<const int32_t *>(a)[0];
    int32_t y = static_cast<const int32_t *>(b)[0];
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // extern "C"
