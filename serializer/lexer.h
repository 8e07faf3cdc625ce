// Tokens of PDF object syntax over a bounded byte range.
//
// The reader's scanning primitives answer single questions ("where is
// /Length") without knowing about strings or comments. Whenever a value must
// be understood or rewritten as a whole (a trailer's /ID, the parameters of
// a filter, the references an object holds, a dictionary written again with
// a new /Length) it goes through this lexer instead: comments count as
// whitespace, strings and names are read with their escapes, and nothing at
// or beyond the bound is ever read.
#pragma once

#include <cstdint>
#include <string>

namespace pdfser {

enum class tok : uint8_t {
    end,          // the bound was reached
    array_open,   // [
    array_close,  // ]
    dict_open,    // <<
    dict_close,   // >>
    brace,        // { or } (PostScript calculator functions)
    name,         // /Name; text holds the decoded bytes without the "/"
    string,       // (literal); text holds the decoded bytes
    hexstring,    // <hex>; text holds the decoded bytes
    integer,      // 123, -4, +5; ival holds the value
    real,         // 1.5, -.25, 3.; text holds the token as written
    keyword,      // true, false, null, R, obj, stream, ... or any other regular token
    error,        // an unterminated string, a stray ">" and the like
};

struct token {
    tok kind = tok::end;
    int32_t start = 0;  // offset of the token's first byte
    int32_t stop = 0;   // offset just past the token
    int64_t ival = 0;
    bool overflow = false;  // an integer too long for 64 bits (kept as text)
    std::string text;
};

// PDF whitespace and delimiters.
inline bool is_white(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool is_delim(uint8_t c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
inline bool is_regular(uint8_t c) { return !is_white(c) && !is_delim(c); }

class lexer {
public:
    lexer(const uint8_t *data, int32_t pos, int32_t end) : d_(data), pos_(pos), end_(end) {}

    int32_t pos() const { return pos_; }
    void seek(int32_t p) { pos_ = p; }
    int32_t end() const { return end_; }

    // Skips whitespace and comments; returns the next position (or end).
    int32_t skip_space();

    // Reads the next token. With text false, string, hexstring and name
    // tokens are measured but their decoded bytes are not collected (for
    // scans that need only positions).
    token next(bool text = true);

private:
    void read_literal(token &t, bool text);
    void read_hex(token &t, bool text);
    void read_name(token &t, bool text);
    void read_regular(token &t);

    const uint8_t *d_;
    int32_t pos_;
    int32_t end_;
};

// Skips whitespace and comments in [pos, end); the first other position.
int32_t skip_space(const uint8_t *data, int32_t pos, int32_t end);

}  // namespace pdfser
