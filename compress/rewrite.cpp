// Stream dictionary rewriting: the dictionary of a stream whose data were
// replaced is rebuilt as text, entry by entry, naming the new filter and
// length and dropping the decode parameters of the old encoding.

#include "compress/internal.h"
#include "reader/internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pdfcompress {

namespace {

// PDF whitespace, including NUL. Vertical tab (11) is not part of this set.
bool is_ws(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
// C-style whitespace (9 to 13 and space) without NUL. Only the keyword scan in value_end uses it.
bool is_cspace(uint8_t c) { return c == 32 || (c >= 9 && c <= 13); }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// A name ends at any byte outside letters, digits, '_', '+' and '-'. For example, in "/Filter/X"
// the key ends at the second '/'.
bool is_name_char(uint8_t c)
{
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '+' ||
           c == '-';
}
// Digits, signs, the decimal point and an exponent letter, so a number such as "1.5e3" is taken
// whole.
bool is_number_char(uint8_t c)
{
    return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

size_t skip_ws_t(const char *t, size_t p, size_t n)
{
    while (p < n && is_ws(uint8_t(t[p]))) p++;
    return p;
}

// End of a literal string starting at the "(" at p: just after the ")" that
// closes it, or n.
size_t string_end(const char *t, size_t p, size_t n)
{
    int depth = 0;
    while (p < n) {
        char c = t[p];
        if (c == '\\') {
            p += 2;
            continue;
        }
        p++;
        if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (--depth == 0) return p;
        }
    }
    return n;
}

// End of the value that starts at the first non-whitespace byte p.
size_t value_end(const char *t, size_t p, size_t n)
{
    if (p >= n) return n;
    const uint8_t c = uint8_t(t[p]);
    if (c == '/') {
        p++;
        while (p < n && is_name_char(uint8_t(t[p]))) p++;
        return p;
    }
    // Strings are skipped whole, so brackets inside them do not change the nesting depth.
    if (c == '[') {
        int depth = 0;
        while (p < n) {
            char b = t[p];
            if (b == '(') {
                p = string_end(t, p, n);
                continue;
            }
            p++;
            if (b == '[') {
                depth++;
            } else if (b == ']') {
                if (--depth == 0) return p;
            }
        }
        return n;
    }
    // "<<" is checked before a lone "<", so nested dictionaries count towards depth while a hex
    // string is jumped over to its ">".
    if (c == '<' && p + 1 < n && t[p + 1] == '<') {
        int depth = 0;
        while (p < n) {
            if (t[p] == '<' && p + 1 < n && t[p + 1] == '<') {
                depth++;
                p += 2;
            } else if (t[p] == '>' && p + 1 < n && t[p + 1] == '>') {
                p += 2;
                if (--depth == 0) return p;
            } else if (t[p] == '<') {
                const char *gt = static_cast<const char *>(memchr(t + p, '>', n - p));
                if (!gt) return n;
                p = size_t(gt - t) + 1;
            } else if (t[p] == '(') {
                p = string_end(t, p, n);
            } else {
                p++;
            }
        }
        return n;
    }
    if (c == '<') {
        const char *gt = static_cast<const char *>(memchr(t + p, '>', n - p));
        return gt ? size_t(gt - t) + 1 : n;
    }
    if (c == '(') return string_end(t, p, n);
    // Worked example: for "12 0 R" the scan stops after "12", finds the digit "0", skips the
    // spaces and sees 'R', so it returns the position just past 'R'. A number followed by no digit
    // ends where the number ends.
    if (c == '+' || c == '-' || is_digit(c)) {
        while (p < n && is_number_char(uint8_t(t[p]))) p++;
        const size_t after_number = p;
        size_t q = skip_ws_t(t, p, n);
        if (q < n && is_digit(uint8_t(t[q]))) {
            // "12 0 R": an indirect reference is one value.
            while (q < n && is_digit(uint8_t(t[q]))) q++;
            q = skip_ws_t(t, q, n);
            if (q < n && t[q] == 'R') return q + 1;
            return q;
        }
        return after_number;
    }
    // A keyword: true, false, null and the like.
    while (p < n) {
        uint8_t b = uint8_t(t[p]);
        if (is_cspace(b) || b == '(' || b == '/' || b == '<' || b == '>' || b == '[') break;
        p++;
    }
    return p;
}

// Growable buffer that is always NUL-terminated. It owns data and frees it on destruction unless
// data is first set to nullptr.
struct rd_buf {
    char *data = nullptr;
    uint64_t len = 0;
    uint64_t cap = 0;
    ~rd_buf() { free(data); }
    // Append n bytes of s. NUL bytes are data (a binary string in the
    // dictionary): the result travels with its length.
    bool add(const char *s, size_t n)
    {
        if (!reserve(n)) return false;
        memcpy(data + len, s, n);
        len += n;
        data[len] = 0;
        return true;
    }
    bool add(const char *s) { return rd_append(data, len, cap, s) == 1; }
    // The extra byte reserves room for the terminator. Capacity starts at 256 and doubles, and
    // growth is refused once the size passes 2^62. On failure the buffer is left as it was.
    bool reserve(uint64_t n)
    {
        const uint64_t need = len + n + 1;
        if (need <= cap) return true;
        uint64_t size = cap ? cap : 256;
        while (size < need) {
            if (size > (uint64_t(1) << 62)) return false;
            size *= 2;
        }
        char *p = static_cast<char *>(realloc(data, size_t(size)));
        if (!p) return false;
        data = p;
        cap = size;
        return true;
    }
};

// The length must match exactly, so "Length1" is not taken for "Length".
bool key_is(const char *t, size_t s, size_t e, const char *name)
{
    const size_t n = strlen(name);
    return e - s == n && memcmp(t + s, name, n) == 0;
}

// Copies the dictionary byte by byte. At each key, value_end finds the end of its value, and the
// key and value are then replaced, dropped or copied verbatim. Returns nullptr on any allocation
// or parse failure.
char *rewrite(const uint8_t *data, int32_t end, int32_t dict_off, int32_t new_len,
              const char *new_filter, const dict_image_fix *fix, size_t *out_len)
{
    size_t n = 0;
    // The span text is released with free on every return path.
    std::unique_ptr<char, void (*)(void *)> text(dict_text_span(data, end, dict_off, &n), free);
    if (!text) return nullptr;
    const char *t = text.get();
    if (n < 2 || t[0] != '<' || t[1] != '<') return nullptr;

    rd_buf out;
    if (!out.add("<<")) return nullptr;
    bool filter_written = false;
    char num[64];
    size_t p = 2;
    while (p < n) {
        // Whitespace, the closing ">>" and a '/' in the last byte are copied unchanged.
        if (t[p] != '/' || p + 1 == n) {
            if (!out.add(t + p, 1)) return nullptr;
            p++;
            continue;
        }
        const size_t key_start = p;
        size_t k = p + 1;
        while (k < n && is_name_char(uint8_t(t[k]))) k++;
        const size_t v = value_end(t, skip_ws_t(t, k, n), n);
        const size_t ks = key_start + 1;
        bool ok = true;
        // The old filter value is dropped whatever its form, single name or array, and the new
        // filter takes its place.
        if (key_is(t, ks, k, "Filter")) {
            ok = out.add(" /Filter /") && out.add(new_filter) && out.add(" ");
            filter_written = true;
        } else if (key_is(t, ks, k, "Length")) {
            snprintf(num, sizeof num, " /Length %ld ", long(new_len));
            ok = out.add(num);
        } else if (key_is(t, ks, k, "DecodeParms") || key_is(t, ks, k, "Predictor") ||
                   key_is(t, ks, k, "Colors")) {
            // dropped with its value
        } else if (fix && fix->width > 0 && key_is(t, ks, k, "Width")) {
            snprintf(num, sizeof num, " /Width %ld ", long(fix->width));
            ok = out.add(num);
        } else if (fix && fix->height > 0 && key_is(t, ks, k, "Height")) {
            snprintf(num, sizeof num, " /Height %ld ", long(fix->height));
            ok = out.add(num);
        } else if (fix && fix->color_space && key_is(t, ks, k, "ColorSpace")) {
            ok = out.add(" /ColorSpace /") && out.add(fix->color_space) && out.add(" ");
        } else {
            ok = out.add(t + key_start, v - key_start);
        }
        if (!ok) return nullptr;
        p = v;
    }
    // Example: "<</Length 5>>" gives "<< /Length 9 >>". Trailing spaces and ">>" are cut, and "
    // /Filter /name >>" is appended.
    if (!filter_written) {
        while (out.len > 0 && out.data[out.len - 1] == ' ') out.len--;
        if (out.len >= 2 && out.data[out.len - 2] == '>' && out.data[out.len - 1] == '>')
            out.len -= 2;
        // Keeps data a C string after len shrinks.
        out.data[out.len] = 0;
        if (!(out.add(" /Filter /") && out.add(new_filter) && out.add(" >>"))) return nullptr;
    }
    // Ownership passes to the caller, who releases the buffer with free because it came from
    // realloc.
    char *result = out.data;
    if (out_len) *out_len = size_t(out.len);
    out.data = nullptr;
    return result;
}

}  // namespace

// Returns -1 when the name is absent or its value does not start with a digit or '-'. A stored -1
// therefore reads the same as a missing value.
int32_t dict_int(const uint8_t *data, int32_t end, int32_t from, const char *name)
{
    int32_t p = find_name(data, end, from, end, name);
    if (p < 0) return -1;
    int32_t pos = skip_ws(data, p + 1 + int32_t(strlen(name)), end);
    if (pos >= end || !(is_digit(data[pos]) || data[pos] == '-')) return -1;
    return parse_int_at(data, end, &pos);
}

// Returns 1 on success and 0 on failure, leaving buf unchanged when it fails. The copy includes
// text's terminator, so buf stays a C string.
int32_t rd_append(char *&buf, uint64_t &len, uint64_t &cap, const char *text)
{
    const uint64_t n = strlen(text);
    const uint64_t need = len + n + 1;
    if (need > cap) {
        uint64_t size = cap ? cap : 256;
        while (size < need) {
            if (size > (uint64_t(1) << 62)) return 0;
            size *= 2;
        }
        char *p = static_cast<char *>(realloc(buf, size_t(size)));
        if (!p) return 0;
        buf = p;
        cap = size;
    }
    memcpy(buf + len, text, size_t(n) + 1);
    len += n;
    return 1;
}

// Plain stream: no image fix, so Width, Height and ColorSpace are kept as they are.
char *rewrite_dict(const uint8_t *data, int32_t end, int32_t dict_off, int32_t new_len,
                   const char *new_filter, size_t *out_len)
{
    return rewrite(data, end, dict_off, new_len, new_filter, nullptr, out_len);
}

// The image variant passes fix by address, and rewrite reads it only during the call.
char *rewrite_dict_image(const uint8_t *data, int32_t end, int32_t dict_off, int32_t new_len,
                         const char *new_filter, const dict_image_fix &fix, size_t *out_len)
{
    return rewrite(data, end, dict_off, new_len, new_filter, &fix, out_len);
}

}  // namespace pdfcompress
