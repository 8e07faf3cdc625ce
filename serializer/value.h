// PDF values in memory, read from object syntax and written back.
//
// Used where a value must be understood or rewritten as a whole: trailer
// entries carried into a new file, filter parameters given by reference,
// references followed from an object, objects renumbered into a new file.
// Strings and names keep their exact bytes (escapes decoded on reading,
// written back escaped), reals keep their spelling, dictionaries their key
// order. Allocation failures throw std::bad_alloc; callers catch it at the
// library's boundary or per object.
#pragma once

#include "serializer/lexer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pdfser {

enum class vk : uint8_t { null, boolean, integer, real, string, name, array, dict, ref, keyword };

struct value {
    vk kind = vk::null;
    bool hex = false;      // string: written as <hex> in the input
    bool bval = false;     // boolean
    int64_t ival = 0;      // integer; ref: object number
    int32_t gen = 0;       // ref: generation
    std::string text;      // string/name: decoded bytes; real/keyword: as written;
                           // integer: as written when too long for 64 bits
    std::vector<std::string> keys;  // dict: decoded key names, in order
    std::vector<value> items;       // array elements; dict: the value of keys[i]

    bool is(vk k) const { return kind == k; }
    // The value of a dictionary key (first occurrence), or nullptr.
    const value *get(const char *key) const;
    value *get(const char *key);
    // Sets or adds a dictionary entry.
    void set(const char *key, value v);
    // Removes every entry of the key; true when one was there.
    bool erase(const char *key);

    static value make_int(int64_t v);
    static value make_ref(int32_t num, int32_t gen);
    static value make_name(const char *name);
};

// Nesting deeper than this is refused (arrays and dictionaries together).
constexpr int k_max_depth = 512;

// Reads one value at the lexer's position. "N G R" becomes a ref. Returns
// false on a syntax error, an unterminated value, or nesting beyond the
// limit; the lexer then stands somewhere after the value's start.
bool parse_value(lexer &lx, value &out);

// Parses the value that starts at or after pos (after whitespace and
// comments) in [pos, end). false when there is none or it is malformed.
bool parse_at(const uint8_t *data, int32_t pos, int32_t end, value &out, int32_t *stop = nullptr);

// Appends the value in PDF syntax, with the fewest blanks that keep tokens
// apart.
void serialize(const value &v, std::string &out);
std::string serialize(const value &v);

// Calls fn(num, gen) for every reference in the object syntax of
// [pos, end) (strings, names and comments are skipped, so "1 0 R" inside a
// string is not a reference). Works on tokens only: malformed text never
// stops the scan before end.
template <class Fn> void for_each_ref(const uint8_t *data, int32_t pos, int32_t end, Fn fn)
{
    lexer lx(data, pos, end);
    // The last two tokens, for "N G R".
    token a, b;
    for (;;) {
        token t = lx.next(false);
        if (t.kind == tok::end) break;
        if (t.kind == tok::keyword && t.text.size() == 1 && t.text[0] == 'R' &&
            a.kind == tok::integer && b.kind == tok::integer && !a.overflow && !b.overflow &&
            a.ival > 0 && a.ival <= INT32_MAX && b.ival >= 0 && b.ival <= 65535) {
            fn(int32_t(a.ival), int32_t(b.ival));
        }
        a = std::move(b);
        b = std::move(t);
    }
}

// Calls fn(num) for every reference inside a parsed value (the entries of
// a stream's dictionary, say), however deeply nested.
template <class Fn> void for_each_ref_in(const value &v, Fn fn)
{
    std::vector<const value *> stack{&v};
    while (!stack.empty()) {
        const value *x = stack.back();
        stack.pop_back();
        if (x->is(vk::ref)) fn(int32_t(x->ival));
        for (const value &c : x->items) stack.push_back(&c);
    }
}

}  // namespace pdfser
