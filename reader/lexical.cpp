// Lexical scanning primitives. The reader never tokenises a whole file: each
// question is answered by a small bounded search over the file image (or a
// decoded object-stream body). None of these functions reads at or beyond
// the bound it is given.

#include "reader/internal.h"

#include <cstdlib>
#include <cstring>

// Skip a literal string whose "(" is at p, with nesting and backslash
// escapes, below limit. Returns the position after its ")" or -1.
int32_t skip_literal(const uint8_t *data, int32_t p, int32_t limit)
{
    int depth = 0;
    while (p < limit) {
        uint8_t c = data[p];
        if (c == '\\') {
            p += 2;
            continue;
        }
        if (c == '(') depth++;
        else if (c == ')' && --depth == 0) return p + 1;
        p++;
    }
    return -1;
}

// The end of the comment whose "%" is at p: its CR or LF, or end.
static int32_t comment_end(const uint8_t *data, int32_t p, int32_t end)
{
    while (p < end && data[p] != '\r' && data[p] != '\n') p++;
    return p;
}

char *dict_text_span(const uint8_t *data, int32_t size, int32_t pos, size_t *out_len)
{
    if (!data || pos < 0 || int64_t(pos) + 1 >= int64_t(size)) return nullptr;
    if (data[pos] != '<' || data[pos + 1] != '<') return nullptr;
    int depth = 0;
    int32_t p = pos;
    int32_t end = -1;
    // A byte is examined only while the byte after it is inside the data.
    while (p + 1 < size) {
        uint8_t c = data[p];
        if (c == '<') {
            if (data[p + 1] == '<') {
                depth++;
                p += 2;
            } else {
                const void *gt = memchr(data + p + 1, '>', size_t(size - p - 1));
                p = gt ? int32_t(static_cast<const uint8_t *>(gt) - data) + 1 : p + 1;
            }
        } else if (c == '>' && data[p + 1] == '>') {
            if (--depth == 0) {
                end = p + 2;
                break;
            }
            p += 2;
        } else if (c == '(') {
            p = skip_literal(data, p, size);
            if (p < 0) return nullptr;
        } else if (c == '%') {
            // A comment is whitespace: brackets and parentheses in it count for nothing.
            p = comment_end(data, p, size);
        } else {
            p++;
        }
    }
    if (end < 0) return nullptr;
    size_t len = size_t(end - pos);
    char *out = static_cast<char *>(malloc(len + 1));
    if (!out) return nullptr;
    memcpy(out, data + pos, len);
    out[len] = 0;
    *out_len = len;
    return out;
}

int32_t find_endobj(const uint8_t *data, int32_t end, int32_t from)
{
    if (from < 0) from = 0;
    if (int64_t(end) - 6 < int64_t(from)) return -1;
    const int32_t last = end - 6;
    int32_t p = from;
    while (p <= last) {
        const void *hit = memchr(data + p, 'e', size_t(last - p) + 1);
        if (!hit) return -1;
        p = int32_t(static_cast<const uint8_t *>(hit) - data);
        if (memcmp(data + p, "endobj", 6) == 0 && (p == 0 || !pdf_is_alnum(data[p - 1]) ||
                                                   pdf_is_digit(data[p - 1])) &&
            (p + 6 >= end || !pdf_is_alnum(data[p + 6])))
            return p;
        p++;
    }
    return -1;
}

bool header_may_follow(const uint8_t *data, int32_t p)
{
    static const char *const before[] = {"%%EOF", "endobj", "endstream"};
    for (const char *kw : before) {
        const int32_t n = int32_t(strlen(kw));
        if (p >= n && memcmp(data + p - n, kw, size_t(n)) == 0) return true;
    }
    return false;
}

int32_t skip_ws_comments(const uint8_t *data, int32_t pos, int32_t end) { return skip_ws(data, pos, end); }

extern "C" {

int64_t g_dict_text_len = 0;

// A comment ("%" up to CR or LF) stands wherever whitespace may: some
// producers end every dictionary line with "%".
int32_t skip_ws(const uint8_t *data, int32_t pos, int32_t end)
{
    if (pos < 0) return pos;
    while (pos < end) {
        if (pdf_is_ws(data[pos])) pos++;
        else if (data[pos] == '%') pos = comment_end(data, pos, end);
        else break;
    }
    return pos;
}

int32_t kw_at(const uint8_t *data, int32_t pos, int32_t end, const char *kw)
{
    if (pos < 0 || !kw) return 0;
    size_t n = strlen(kw);
    if (n == 0 || int64_t(pos) + int64_t(n) > int64_t(end)) return 0;
    if (memcmp(data + pos, kw, n) != 0) return 0;
    if (pos > 0 && pdf_is_alnum(data[pos - 1])) return 0;
    int64_t after = int64_t(pos) + int64_t(n);
    if (after < end && pdf_is_alnum(data[after])) return 0;
    return 1;
}

int32_t find_kw(const uint8_t *data, int32_t end, int32_t from, const char *kw)
{
    if (!kw || !kw[0]) return -1;
    if (from < 0) from = 0;
    int64_t n = int64_t(strlen(kw));
    if (int64_t(end) - n < int64_t(from)) return -1;
    int32_t last = int32_t(int64_t(end) - n);  // last start position that fits
    const uint8_t first = uint8_t(kw[0]);
    int32_t p = from;
    // memchr finds candidate first bytes; the full test runs only there.
    while (p <= last) {
        const void *hit = memchr(data + p, first, size_t(last - p) + 1);
        if (!hit) return -1;
        p = int32_t(static_cast<const uint8_t *>(hit) - data);
        if (kw_at(data, p, end, kw)) return p;
        p++;
    }
    return -1;
}

int32_t find_name(const uint8_t *data, int32_t size, int32_t from, int32_t limit, const char *name)
{
    if (!name) return -1;
    int32_t bound = size < limit ? size : limit;
    if (from < 0) from = 0;
    int64_t nlen = int64_t(strlen(name));
    // "/" plus the name must end at or before the bound.
    int64_t last64 = int64_t(bound) - 1 - nlen;
    if (last64 < int64_t(from)) return -1;
    int32_t last = int32_t(last64);
    // Bytes that start something other than plain name or number text.
    static const struct table {
        bool stop[256];
        table() : stop()
        {
            stop[uint8_t('/')] = stop[uint8_t('%')] = stop[uint8_t('(')] = stop[uint8_t('<')] = true;
        }
    } k;
    int32_t p = from;
    // A name inside a comment or a string is text, not a key: comments,
    // literal strings and hex strings are stepped over whole. One that does
    // not close below the bound hides the rest.
    while (p <= last) {
        const uint8_t c = data[p];
        if (!k.stop[c]) {
            p++;
        } else if (c == '/') {
            if (memcmp(data + p + 1, name, size_t(nlen)) == 0) {
                int64_t after = int64_t(p) + 1 + nlen;
                if (after >= bound || !pdf_is_name_cont(data[after])) return p;
            }
            p++;
        } else if (c == '%') {
            p = comment_end(data, p, bound);
        } else if (c == '(') {
            p = skip_literal(data, p, bound);
            if (p < 0) return -1;
        } else if (p + 1 < bound && data[p + 1] == '<') {
            p += 2;
        } else {
            const void *gt = memchr(data + p + 1, '>', size_t(bound - p - 1));
            if (!gt) return -1;
            p = int32_t(static_cast<const uint8_t *>(gt) - data) + 1;
        }
    }
    return -1;
}

int32_t parse_int_at(const uint8_t *data, int32_t end, int32_t *pos)
{
    if (!pos) return -1;
    int32_t p = *pos;
    if (p < 0) return -1;
    p = skip_ws(data, p, end);
    if (p >= end) return -1;
    bool neg = false;
    if (data[p] == '-') {
        neg = true;
        p++;
    }
    // Wrapping 32-bit accumulation, done unsigned to stay well defined.
    uint32_t v = 0;
    int32_t start = p;
    while (p < end && pdf_is_digit(data[p])) {
        v = v * 10u + uint32_t(data[p] - '0');
        p++;
    }
    if (p == start) return -1;
    *pos = p;
    return int32_t(neg ? 0u - v : v);
}

// Shared body of the object-stream header readers; `num_rule` selects the
// read_num_adv variant of where a failed read leaves the position.
static int32_t read_adv(const uint8_t *data, int32_t end, int32_t *pos, bool num_rule)
{
    if (!pos) return -1;
    int32_t p = *pos;
    if (p >= end) return -1;
    if (p < 0) p = 0;
    p = skip_ws(data, p, end);
    if (p >= end) {
        *pos = end;
        return -1;
    }
    bool neg = false;
    if (data[p] == '+' || data[p] == '-') {
        neg = data[p] == '-';
        p++;
        if (p >= end) {
            *pos = num_rule ? end + 1 : end;
            return -1;
        }
    }
    uint32_t v = 0;
    int32_t start = p;
    while (p < end && pdf_is_digit(data[p])) {
        v = v * 10u + uint32_t(data[p] - '0');
        p++;
    }
    if (p > start) {
        *pos = p;
        return int32_t(neg ? 0u - v : v);
    }
    // No digit: step past the offending byte, except that read_int_adv stays
    // on an "R" so that the caller sees the reference keyword.
    *pos = (!num_rule && data[p] == 'R') ? p : p + 1;
    return -1;
}

int32_t read_int_adv(const uint8_t *data, int32_t end, int32_t *pos) { return read_adv(data, end, pos, false); }

int32_t read_num_adv(const uint8_t *data, int32_t end, int32_t *pos) { return read_adv(data, end, pos, true); }

int32_t find_dict_close(const uint8_t *data, int32_t size, int32_t start, int32_t limit)
{
    (void)size;
    if (start < 0) return -1;
    int depth = 0;
    int32_t p = start;
    while (p < limit) {
        uint8_t c = data[p];
        if (c == '<') {
            if (p + 1 >= limit) return -1;
            if (data[p + 1] == '<') {
                depth++;
                p += 2;
            } else {
                // A hex string: resume after its ">". Without one no ">>"
                // follows either.
                const void *gt = memchr(data + p + 1, '>', size_t(limit - p - 1));
                if (!gt) return -1;
                p = int32_t(static_cast<const uint8_t *>(gt) - data) + 1;
            }
        } else if (c == '>') {
            if (p + 1 >= limit) return -1;
            if (data[p + 1] == '>') {
                if (--depth == 0) return p;
                p += 2;
            } else {
                p++;
            }
        } else if (c == '(') {
            p = skip_literal(data, p, limit);
            if (p < 0) return -1;
        } else if (c == '%') {
            p = comment_end(data, p, limit);
        } else {
            p++;
        }
    }
    return -1;
}

int32_t dict_stream_kw(const uint8_t *data, int32_t size, int32_t dict)
{
    int32_t close = find_dict_close(data, size, dict, size);
    if (close < 0) return -1;
    // A comment may stand between the dictionary and its "stream".
    int32_t p = skip_ws_comments(data, close + 2, size);
    return kw_at(data, p, size, "stream") ? p : -1;
}

char *dict_text_at(const uint8_t *data, int32_t size, int32_t pos)
{
    size_t len = 0;
    char *out = dict_text_span(data, size, pos, &len);
    if (out) g_dict_text_len = int64_t(len);
    return out;
}

int32_t parse_box_array(const uint8_t *data, int32_t size, int32_t pos, double *x0, double *y0,
                        double *x1, double *y1)
{
    if (!data || pos < 0 || pos >= size || data[pos] != '[') return 0;
    int32_t p = skip_ws(data, pos + 1, size);
    if (p >= size) return 0;
    double v[4];
    int count = 0;
    while (count < 4 && p < size) {
        uint8_t c = data[p];
        if (c == ']') return 0;
        bool neg = false;
        if (c == '+' || c == '-') {
            neg = c == '-';
            p++;
        } else if (!pdf_is_digit(c)) {
            // Only a sign or a digit starts a number; anything else is
            // passed over with the whitespace after it (a comment whole).
            p = skip_ws(data, c == '%' ? p : p + 1, size);
            continue;
        }
        double value = 0.0;
        while (p < size && pdf_is_digit(data[p])) {
            value = value * 10 + (data[p] - '0');
            p++;
        }
        if (p < size && data[p] == '.') {
            p++;
            double f = 0.1;
            while (p < size && pdf_is_digit(data[p])) {
                value += (data[p] - '0') * f;
                f *= 0.1;
                p++;
            }
        }
        v[count++] = neg ? -value : value;
        p = skip_ws(data, p, size);
    }
    if (count != 4 || !(v[2] > 0) || !(v[3] > 0)) return 0;
    *x0 = v[0];
    *y0 = v[1];
    *x1 = v[2];
    *y1 = v[3];
    return 1;
}

}  // extern "C"

int32_t find_name_top(const uint8_t *data, int32_t size, int32_t from, int32_t limit)
{
    int32_t e = size < limit ? size : limit;
    if (from < 0) from = 0;
    int depth = 0;
    int32_t p = from;
    while (p < e) {
        uint8_t c = data[p];
        if (c == '%') {
            while (p < e && data[p] != '\r' && data[p] != '\n') p++;
            if (p >= e) return -1;
        } else if (c == '(') {
            if (p + 1 >= e) return -1;
            p = skip_literal(data, p, e);
            if (p < 0) return -1;
        } else if (c == '<') {
            if (p + 1 >= e) return -1;
            if (data[p + 1] == '<') {
                depth++;
                p += 2;
            } else {
                const void *gt = memchr(data + p + 1, '>', size_t(e - p - 1));
                if (!gt) return -1;
                p = int32_t(static_cast<const uint8_t *>(gt) - data) + 1;
            }
        } else if (c == '>') {
            if (p + 1 >= e) return -1;
            if (data[p + 1] == '>') {
                if (depth > 0) depth--;
                p += 2;
            } else {
                p++;
            }
        } else if (c == '/' && depth <= 1) {
            if (int64_t(p) + 5 <= int64_t(e) && memcmp(data + p + 1, "Type", 4) == 0 &&
                (p + 5 == e || !pdf_is_name_cont(data[p + 5])))
                return p;
            p++;
        } else {
            p++;
        }
    }
    return -1;
}
