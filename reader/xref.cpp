// Cross-reference and trailer reading. Objects are found by scanning, so the
// cross-reference data is only a guide for what scanning cannot tell: the
// catalog (/Root), the information dictionary (/Info), encryption and the
// header version. Nothing here fails: what cannot be read stays unset.

#include "reader/internal.h"

#include <cstring>

namespace {

// Cross-reference stream sections followed through /Prev before giving up;
// enough for any real chain of incremental updates, and a loop stops here.
constexpr int k_max_xref_sections = 32;

// Largest entry count accepted for one classic table subsection.
constexpr int32_t k_max_subsection = 10000000;

// Reads the integer after the name at `at` (name length nlen), first passing
// over the byte right after the name; -1 when there is none.
int32_t int_after_name_skip1(const uint8_t *data, int32_t size, int32_t at, int32_t nlen)
{
    int32_t p = at + 1 + nlen + 1;
    if (p > size) return -1;
    return parse_int_at(data, size, &p);
}

// First non-negative integer after any occurrence of /name in [from, limit).
int32_t first_ref_of(const uint8_t *data, int32_t size, int32_t from, int32_t limit, const char *name)
{
    int32_t nlen = int32_t(strlen(name));
    for (int32_t at = find_name(data, size, from, limit, name); at >= 0;
         at = find_name(data, size, at + 1, limit, name)) {
        int32_t v = int_after_name_skip1(data, size, at, nlen);
        if (v >= 0) return v;
    }
    return -1;
}

// Reads one cross-reference stream section whose object header starts at c.
// Returns the /Prev offset to follow next, or -1 to stop.
int32_t read_xref_stream_section(const uint8_t *data, int32_t size, int32_t c, xref_info *xref,
                                 int *sections)
{
    int32_t p = c;
    while (p < size && pdf_is_digit(data[p])) p++;
    p = skip_ws(data, p, size);
    if (p < size && pdf_is_digit(data[p])) {
        parse_int_at(data, size, &p);
        p = skip_ws(data, p, size);
    }
    ++*sections;
    if (!kw_at(data, p, size, "obj")) return -1;
    p = skip_ws(data, p + 3, size);
    int32_t limit = size;
    if (p < size && data[p] == '<') {
        int32_t s = dict_stream_kw(data, size, p);
        if (s >= 0) limit = s;
    }
    int32_t next = -1;
    int32_t at = find_name(data, size, p, limit, "Prev");
    if (at >= 0) {
        int32_t q = at + 5;
        int32_t v = parse_int_at(data, size, &q);
        if (v >= 0 && v < size) next = v;
    }
    if (xref->root == -1) {
        at = find_name(data, size, p, limit, "Root");
        if (at >= 0) {
            int32_t v = int_after_name_skip1(data, size, at, 4);
            if (v >= 0) xref->root = v;
        }
    }
    if (find_name(data, size, p, limit, "Encrypt") >= 0) xref->encrypted = 1;
    return next;
}

}  // namespace

extern "C" {

void parse_pdf_version(const uint8_t *data, int32_t size, int32_t pos, char *out)
{
    if (!out) return;
    out[0] = 0;
    if (!data || pos < 0 || pos >= size) return;
    if (!pdf_is_digit(data[pos]) && data[pos] != '.') return;
    int n = 0;
    int32_t p = pos;
    if (pdf_is_digit(data[p])) out[n++] = char(data[p++]);
    if (p < size && data[p] == '.') out[n++] = char(data[p++]);
    while (p < size && n < 15 && pdf_is_digit(data[p])) out[n++] = char(data[p++]);
    out[n] = 0;
}

void parse_classic_table(const uint8_t *data, int32_t size, int32_t pos, xref_info *xref)
{
    if (!data || !xref || pos < 0) return;
    int32_t cur = skip_ws(data, pos + 4, size);
    for (int k = 0;; k++) {
        if (cur >= size || kw_at(data, cur, size, "trailer")) return;
        int32_t f = parse_int_at(data, size, &cur);
        int32_t n = parse_int_at(data, size, &cur);
        if (n < 1 || n > k_max_subsection) return;
        if (n > (size - cur) / 18 + 1) return;  // the rest cannot hold n entries
        if (f < 0 || f > 8388608) return;
        if (k == 0) {
            xref->has_table = 1;
            xref->first = f;
            xref_grow(xref, f + n);
        }
        int32_t q = skip_ws(data, cur, size);
        for (int32_t j = f; j < f + n; j++, q += 20) {
            if (int64_t(q) + 19 >= int64_t(size)) return;
            if (k != 0 || j >= xref->cap) continue;
            const uint8_t *t = data + q;
            bool ok = pdf_is_cspace(t[10]) && pdf_is_cspace(t[16]) && (t[17] == 'n' || t[17] == 'f');
            uint32_t off = 0, gen = 0;
            for (int i = 0; ok && i < 10; i++) {
                ok = pdf_is_digit(t[i]);
                off = off * 10u + uint32_t(t[i] - '0');
            }
            for (int i = 11; ok && i < 16; i++) {
                ok = pdf_is_digit(t[i]);
                gen = gen * 10u + uint32_t(t[i] - '0');
            }
            if (ok && t[17] == 'n') {
                xref->offsets[j] = int32_t(off);
                xref->gens[j] = int32_t(gen);
                xref->in_use[j] = 1;
            }
        }
        cur = skip_ws(data, q, size);
    }
}

void parse_trailer_dict(const uint8_t *data, int32_t size, int32_t pos, xref_info *xref)
{
    if (!data || !xref || pos < 0) return;
    int32_t p = skip_ws(data, pos + 7, size);
    if (p >= size) return;
    int32_t limit = find_kw(data, size, p, "startxref");
    if (limit <= 0) limit = size;
    if (p >= limit || data[p] != '<') return;
    int32_t v = first_ref_of(data, size, p, limit, "Root");
    if (v >= 0) xref->root = v;
    v = first_ref_of(data, size, p, limit, "Info");
    if (v >= 0) xref->info = v;
    if (find_name(data, size, p, limit, "Encrypt") >= 0) xref->encrypted = 1;
}

void parse_xref(const uint8_t *data, int32_t size, xref_info *xref)
{
    if (!xref) return;
    memset(xref, 0, sizeof *xref);
    xref->startxref = -1;
    xref->root = -1;
    xref->info = -1;
    if (!data || size <= 0) return;

    int32_t last = -1;
    for (int32_t at = find_kw(data, size, 0, "startxref"); at >= 0;
         at = find_kw(data, size, at + 9, "startxref"))
        last = at;
    if (last >= 0) {
        int32_t p = last + 9;
        int32_t c = parse_int_at(data, size, &p);
        if (c >= 0 && c < size) {
            xref->startxref = c;
            xref->has_startxref = 1;
            int sections = 0;
            for (;;) {
                int32_t q = skip_ws(data, c, size);
                if (q >= size) break;
                if (kw_at(data, q, size, "xref")) {
                    parse_classic_table(data, size, q, xref);
                    for (int32_t t = find_kw(data, size, q + 4, "trailer"); t >= 0;
                         t = find_kw(data, size, t + 1, "trailer"))
                        parse_trailer_dict(data, size, t, xref);
                    break;
                }
                if (!pdf_is_digit(data[q])) break;
                int32_t next = read_xref_stream_section(data, size, q, xref, &sections);
                if (next < 0 || sections >= k_max_xref_sections) break;
                c = next;
            }
        }
    }

    for (int32_t i = 0; i < 1024 && int64_t(i) + 8 <= int64_t(size); i++) {
        if (data[i] == '%' && memcmp(data + i, "%PDF-", 5) == 0 && (i == 0 || !pdf_is_alnum(data[i - 1]))) {
            xref->has_header = 1;
            parse_pdf_version(data, size, i + 5, xref->version);
            break;
        }
    }
}

}  // extern "C"
