// Tokens of PDF object syntax; see lexer.h.

#include "serializer/lexer.h"

#include <cstring>

namespace pdfser {

namespace {

// Gives the value of one hexadecimal digit in either case, for example 'c' and 'C' both give 12;
// any other byte gives -1, which callers use to reject the byte.
int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The numeric forms of PDF: an optional sign, then digits with at most one
// period somewhere among them (at least one digit). Sets *is_int when there
// is no period.
bool numeric(const uint8_t *p, int32_t n, bool *is_int)
{
    int32_t i = 0;
    // A lone sign or a lone period has no digits and is not numeric. For example, "-.25" counts 2
    // digits and 1 period, so it is numeric and not an integer, while "1.2.3" fails on its second
    // period.
    if (i < n && (p[i] == '+' || p[i] == '-')) i++;
    int digits = 0, dots = 0;
    for (; i < n; i++) {
        if (p[i] >= '0' && p[i] <= '9') digits++;
        else if (p[i] == '.') dots++;
        else return false;
    }
    *is_int = dots == 0;
    return digits > 0 && dots <= 1;
}

}  // namespace

// A comment runs up to the next CR or LF. That byte is left in place and consumed as whitespace on
// the next pass of the loop.
int32_t skip_space(const uint8_t *d, int32_t p, int32_t end)
{
    while (p < end) {
        const uint8_t c = d[p];
        if (is_white(c)) {
            p++;
        } else if (c == '%') {
            while (p < end && d[p] != '\r' && d[p] != '\n') p++;
        } else {
            break;
        }
    }
    return p;
}

// Stores the skipped-to position back into pos_, so the next read starts there.
int32_t lexer::skip_space() { return pos_ = pdfser::skip_space(d_, pos_, end_); }

token lexer::next(bool text)
{
    token t;
    // Whitespace and comments are skipped first, so start is the token's own first byte; at the
    // bound, start and stop are equal.
    skip_space();
    t.start = pos_;
    if (pos_ >= end_) {
        t.kind = tok::end;
        t.stop = pos_;
        return t;
    }
    const uint8_t c = d_[pos_];
    switch (c) {
    case '[':
        t.kind = tok::array_open;
        pos_++;
        break;
    case ']':
        t.kind = tok::array_close;
        pos_++;
        break;
    case '{':
    case '}':
        t.kind = tok::brace;
        pos_++;
        break;
    case '(':
        read_literal(t, text);
        break;
    case '/':
        read_name(t, text);
        break;
    case '<':
        // "<<" opens a dictionary, while a single '<' starts a hex string.
        if (pos_ + 1 < end_ && d_[pos_ + 1] == '<') {
            t.kind = tok::dict_open;
            pos_ += 2;
        } else {
            read_hex(t, text);
        }
        break;
    case '>':
        if (pos_ + 1 < end_ && d_[pos_ + 1] == '>') {
            t.kind = tok::dict_close;
            pos_ += 2;
        } else {
            // A '>' not followed by another one is an error token that still consumes its byte, so
            // the next call moves on.
            t.kind = tok::error;
            pos_++;
        }
        break;
    case ')':
        t.kind = tok::error;
        pos_++;
        break;
    default:
        read_regular(t);
        break;
    }
    t.stop = pos_;
    return t;
}

void lexer::read_literal(token &t, bool text)
{
    // Nested parentheses balance; a backslash escapes the next byte. An end
    // of line inside the string (CR, LF or CR LF) reads as one LF.
    int depth = 0;
    // p starts on the opening '(' itself, so the first pass raises depth to 1 and skips that byte
    // without adding it to the text.
    int32_t p = pos_;
    while (p < end_) {
        uint8_t c = d_[p];
        if (c == '\\') {
            // A backslash as the last byte leaves the loop, and the token ends as unterminated.
            if (p + 1 >= end_) break;
            const uint8_t e = d_[p + 1];
            p += 2;
            // Without text, escapes are still stepped over two bytes at a time, so an escaped
            // parenthesis never changes the depth.
            if (!text) continue;
            switch (e) {
            case 'n': t.text += '\n'; break;
            case 'r': t.text += '\r'; break;
            case 't': t.text += '\t'; break;
            case 'b': t.text += '\b'; break;
            case 'f': t.text += '\f'; break;
            case '\r':
                // A backslash before an end of line continues the string.
                if (p < end_ && d_[p] == '\n') p++;
                break;
            case '\n': break;
            default:
                // Takes up to three octal digits, keeping the low 8 bits: "\101" gives 65, and
                // "\777" gives 511 & 0xFF = 255.
                if (e >= '0' && e <= '7') {
                    int v = e - '0';
                    for (int k = 0; k < 2 && p < end_ && d_[p] >= '0' && d_[p] <= '7'; k++, p++)
                        v = v * 8 + (d_[p] - '0');
                    t.text += char(uint8_t(v & 0xFF));
                } else {
                    t.text += char(e);  // \( \) \\ and unknown escapes
                }
            }
            continue;
        }
        if (c == '(') {
            depth++;
            if (depth == 1) {
                p++;
                continue;
            }
        } else if (c == ')') {
            // Only the parenthesis that brings depth back to zero ends the string; inner ones are
            // kept in the text.
            if (--depth == 0) {
                pos_ = p + 1;
                t.kind = tok::string;
                return;
            }
        }
        if (text) {
            // A CR, or a CR LF pair, becomes one LF; a lone LF is copied as is.
            if (c == '\r') {
                t.text += '\n';
                if (p + 1 < end_ && d_[p + 1] == '\n') p++;
            } else {
                t.text += char(c);
            }
        }
        p++;
    }
    t.kind = tok::error;  // unterminated
    // Jumping to the end makes the following next() return an end token.
    pos_ = end_;
}

void lexer::read_hex(token &t, bool text)
{
    int32_t p = pos_ + 1;
    int hi = -1;
    while (p < end_) {
        const uint8_t c = d_[p];
        if (c == '>') {
            // With an odd count of digits, the last one gets a zero low half: "<A>" gives the byte
            // 0xA0.
            if (text && hi >= 0) t.text += char(uint8_t(hi << 4));
            pos_ = p + 1;
            t.kind = tok::hexstring;
            return;
        }
        const int v = hex_value(c);
        if (v >= 0) {
            if (hi < 0) {
                hi = v;
            } else {
                if (text) t.text += char(uint8_t(hi << 4 | v));
                hi = -1;
            }
        } else if (!is_white(c)) {
            t.kind = tok::error;
            pos_ = p;
            return;
        }
        p++;
    }
    t.kind = tok::error;
    pos_ = end_;
}

void lexer::read_name(token &t, bool text)
{
    int32_t p = pos_ + 1;
    while (p < end_ && is_regular(d_[p])) {
        // A '#' followed by two hex digits decodes to one byte, so "/A#20B" gives "A B"; a '#'
        // without two hex digits is kept as it is.
        if (d_[p] == '#' && p + 2 < end_ && hex_value(d_[p + 1]) >= 0 && hex_value(d_[p + 2]) >= 0) {
            if (text) t.text += char(uint8_t(hex_value(d_[p + 1]) << 4 | hex_value(d_[p + 2])));
            p += 3;
            continue;
        }
        if (text) t.text += char(d_[p]);
        p++;
    }
    t.kind = tok::name;
    pos_ = p;
}

void lexer::read_regular(token &t)
{
    int32_t p = pos_;
    while (p < end_ && is_regular(d_[p])) p++;
    const int32_t n = p - pos_;
    bool is_int = false;
    // Tokens that pass numeric() become integers or reals; every other regular token, true and R
    // included, becomes a keyword.
    if (numeric(d_ + pos_, n, &is_int)) {
        if (is_int) {
            int32_t i = pos_;
            bool neg = false;
            if (d_[i] == '+' || d_[i] == '-') neg = d_[i++] == '-';
            uint64_t v = 0;
            for (; i < p; i++) {
                const uint64_t digit = uint64_t(d_[i] - '0');
                // Stops before v * 10 + digit would pass INT64_MAX. ival then holds only the
                // digits read so far, and the token keeps its written text with overflow set.
                if (v > (uint64_t(INT64_MAX) - digit) / 10) {
                    t.overflow = true;
                    break;
                }
                v = v * 10 + digit;
            }
            t.kind = tok::integer;
            t.ival = neg ? -int64_t(v) : int64_t(v);
            if (t.overflow) t.text.assign(reinterpret_cast<const char *>(d_ + pos_), size_t(n));
        } else {
            t.kind = tok::real;
            // Reals are kept as written and are not converted.
            t.text.assign(reinterpret_cast<const char *>(d_ + pos_), size_t(n));
        }
    } else {
        t.kind = tok::keyword;
        t.text.assign(reinterpret_cast<const char *>(d_ + pos_), size_t(n));
    }
    pos_ = p;
}

}  // namespace pdfser
