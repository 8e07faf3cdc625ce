// PDF values: parsing from object syntax and writing back; see value.h.

#include "serializer/value.h"

#include <cstring>

namespace pdfser {

// Scans keys in order and returns the item at the same index, so with a repeated key only the
// first entry is found; any kind other than dict answers nullptr.
const value *value::get(const char *key) const
{
    if (kind != vk::dict) return nullptr;
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

// Reuses the const lookup; the const_cast only removes the const that the static_cast added on
// this same object.
value *value::get(const char *key)
{
    return const_cast<value *>(static_cast<const value *>(this)->get(key));
}

// Replaces the value of the first matching key in place, keeping its position; an unknown key is
// appended, so key order follows insertion order.
void value::set(const char *key, value v)
{
    if (value *old = get(key)) {
        *old = std::move(v);
        return;
    }
    keys.emplace_back(key);
    items.push_back(std::move(v));
}

// Removes every occurrence, not just the first. The index advances only when nothing was erased,
// because erasing shifts the next entry into slot i; for keys [A, B, A], erasing A leaves [B] and
// returns true.
bool value::erase(const char *key)
{
    bool found = false;
    for (size_t i = 0; i < keys.size();) {
        if (keys[i] == key) {
            keys.erase(keys.begin() + long(i));
            items.erase(items.begin() + long(i));
            found = true;
        } else {
            i++;
        }
    }
    return found;
}

value value::make_int(int64_t v)
{
    value r;
    r.kind = vk::integer;
    r.ival = v;
    return r;
}

// A ref keeps its object number in ival and its generation in gen, the same fields parse_token
// fills for "N G R".
value value::make_ref(int32_t num, int32_t gen)
{
    value r;
    r.kind = vk::ref;
    r.ival = num;
    r.gen = gen;
    return r;
}

value value::make_name(const char *name)
{
    value r;
    r.kind = vk::name;
    r.text = name;
    return r;
}

namespace {

bool parse_token(lexer &lx, token &t, value &out, int depth);

// After an integer: "G R" makes it a reference. The lexer is left after
// the "R", or right after the integer when no reference follows.
void maybe_ref(lexer &lx, const token &n, value &out)
{
    // Saved so the two look-ahead tokens can be taken back when they do not complete a reference.
    const int32_t save = lx.pos();
    // Only an integer in 1..INT32_MAX can start a reference, so "0 0 R" stays the integer 0, with
    // "0" and "R" read later as separate values.
    if (n.overflow || n.ival <= 0 || n.ival > INT32_MAX) return;
    token g = lx.next(false);
    // The generation must be a non-overflowed integer in 0..65535; anything else rewinds.
    if (g.kind == tok::integer && !g.overflow && g.ival >= 0 && g.ival <= 65535) {
        token r = lx.next(false);
        if (r.kind == tok::keyword && r.text == "R") {
            // The object number is already in out.ival, set by parse_token before this call.
            out.kind = vk::ref;
            out.gen = int32_t(g.ival);
            return;
        }
    }
    // Rewinds so "[1 2 3]" still yields three integers: the 2 and 3 taken as look-ahead are read
    // again as elements.
    lx.seek(save);
}

bool parse_token(lexer &lx, token &t, value &out, int depth)
{
    // Top level is depth 0 and each array or dictionary adds one, so an element at depth 513 is
    // refused and false propagates up through every enclosing level.
    if (depth > k_max_depth) return false;
    switch (t.kind) {
    case tok::integer:
        out.kind = vk::integer;
        out.ival = t.ival;
        // An integer too long for 64 bits keeps its spelling in text and is never tried as a
        // reference; put writes that text back unchanged.
        if (t.overflow) out.text = std::move(t.text);
        else maybe_ref(lx, t, out);
        return true;
    case tok::real:
        out.kind = vk::real;
        out.text = std::move(t.text);
        return true;
    case tok::name:
        out.kind = vk::name;
        out.text = std::move(t.text);
        return true;
    case tok::string:
    case tok::hexstring:
        out.kind = vk::string;
        // Both string forms hold decoded bytes; the flag only chooses how put_string writes them
        // back.
        out.hex = t.kind == tok::hexstring;
        out.text = std::move(t.text);
        return true;
    case tok::keyword:
        // Only true, false and null get their own kinds; any other bare word, such as a lone "R",
        // is kept as a keyword with its text.
        if (t.text == "true" || t.text == "false") {
            out.kind = vk::boolean;
            out.bval = t.text == "true";
        } else if (t.text == "null") {
            out.kind = vk::null;
        } else {
            out.kind = vk::keyword;
            out.text = std::move(t.text);
        }
        return true;
    case tok::array_open:
        out.kind = vk::array;
        for (;;) {
            token u = lx.next();
            if (u.kind == tok::array_close) return true;
            // A ">>", end of input or a lexer error where an element or "]" is expected makes the
            // whole array fail.
            if (u.kind == tok::end || u.kind == tok::error || u.kind == tok::dict_close) return false;
            // The element is appended before it is parsed so the recursive call fills it in place;
            // on failure it stays in the array, partly filled.
            out.items.emplace_back();
            if (!parse_token(lx, u, out.items.back(), depth + 1)) return false;
        }
    case tok::dict_open:
        out.kind = vk::dict;
        for (;;) {
            token k = lx.next();
            if (k.kind == tok::dict_close) return true;
            // Every key must be a name token; a number or string in key position fails the
            // dictionary.
            if (k.kind != tok::name) return false;
            token u = lx.next();
            if (u.kind == tok::dict_close) {
                // A key without a value reads as null.
                out.keys.push_back(std::move(k.text));
                out.items.emplace_back();
                return true;
            }
            // A "]" where a dictionary value is expected fails, just as ">>" does inside an array.
            if (u.kind == tok::end || u.kind == tok::error || u.kind == tok::array_close) return false;
            out.keys.push_back(std::move(k.text));
            out.items.emplace_back();
            if (!parse_token(lx, u, out.items.back(), depth + 1)) return false;
        }
    // Closing brackets, end of input and lexer errors cannot begin a value.
    default:
        return false;
    }
}

// What a serialized value begins and ends with, for the blank rule.
bool starts_regular(const value &v)
{
    // Kinds written as numbers or bare words start with a regular character; strings, names,
    // arrays and dictionaries open with a delimiter and need no blank before them.
    switch (v.kind) {
    case vk::null: case vk::boolean: case vk::integer: case vk::real: case vk::ref: case vk::keyword:
        return true;
    default:
        return false;
    }
}

// Names start with '/' but end in regular characters, so "/Length" followed by 8 needs a blank:
// "/Length 8".
bool ends_regular(const value &v) { return starts_regular(v) || v.kind == vk::name; }

void put_name(const std::string &n, std::string &out)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '/';
    for (unsigned char c : n) {
        // Bytes outside printable ASCII, '#' and delimiters are written as #XX with uppercase hex;
        // a space becomes "#20", keeping the name one token.
        if (c < 0x21 || c > 0x7E || c == '#' || is_delim(c)) {
            out += '#';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
}

void put_string(const value &v, std::string &out)
{
    if (v.hex) {
        static const char hex[] = "0123456789abcdef";
        out += '<';
        for (unsigned char c : v.text) {
            // Two lowercase hex digits per byte, so byte 0x0A is written "0a".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        out += '>';
        return;
    }
    out += '(';
    for (char c : v.text) {
        // A raw CR would read back as LF; parentheses and backslashes are
        // escaped so that the string needs no balancing.
        if (c == '\\' || c == '(' || c == ')') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    out += ')';
}

void put_int(int64_t v, std::string &out)
{
    char tmp[24];
    char *e = tmp + sizeof tmp;
    char *p = e;
    // The magnitude is taken in unsigned arithmetic so INT64_MIN works: 0 - uint64_t(v) gives
    // 2^63, which has no int64_t form.
    uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    // Digits are written backwards from the buffer's end; 24 bytes hold the 20 digits of 2^63 plus
    // a sign.
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    out.append(p, size_t(e - p));
}

// Declared ahead because put and put_seq call each other for nested arrays and dictionaries.
void put(const value &v, std::string &out, int depth);

void put_seq(const std::vector<value> &items, const std::vector<std::string> *keys, std::string &out,
             int depth)
{
    // A blank is written only between two regular characters. The dictionary {Length: 8, Filter:
    // /FlateDecode} becomes "/Length 8/Filter/FlateDecode", and the array [1 0 R, /N, 3] becomes
    // "1 0 R/N 3".
    bool prev_regular = false;
    for (size_t i = 0; i < items.size(); i++) {
        if (keys) {
            put_name((*keys)[i], out);
            // A key is a name, and names end regular, so a value that starts regular needs a blank
            // after it.
            prev_regular = true;
        }
        if (prev_regular && starts_regular(items[i])) out += ' ';
        put(items[i], out, depth + 1);
        prev_regular = ends_regular(items[i]);
    }
}

void put(const value &v, std::string &out, int depth)
{
    switch (v.kind) {
    case vk::null: out += "null"; break;
    case vk::boolean: out += v.bval ? "true" : "false"; break;
    case vk::integer:
        // Non-empty text marks an integer kept as spelled; make_int leaves text empty, so its
        // value is printed from ival.
        if (!v.text.empty()) out += v.text;
        else put_int(v.ival, out);
        break;
    case vk::real: out += v.text; break;
    case vk::keyword: out += v.text; break;
    case vk::name: put_name(v.text, out); break;
    case vk::string: put_string(v, out); break;
    case vk::ref:
        put_int(v.ival, out);
        out += ' ';
        put_int(v.gen, out);
        out += " R";
        break;
    case vk::array:
        out += '[';
        put_seq(v.items, nullptr, out, depth);
        out += ']';
        break;
    case vk::dict:
        out += "<<";
        put_seq(v.items, &v.keys, out, depth);
        out += ">>";
        break;
    }
}

}  // namespace

bool parse_value(lexer &lx, value &out)
{
    // Clears out first so a reused value carries no keys or items from an earlier parse.
    out = value();
    token t = lx.next();
    return parse_token(lx, t, out, 0);
}

bool parse_at(const uint8_t *data, int32_t pos, int32_t end, value &out, int32_t *stop)
{
    lexer lx(data, pos, end);
    const bool ok = parse_value(lx, out);
    // The stop position is reported on failure too, where it lies somewhere after the value's
    // start.
    if (stop) *stop = lx.pos();
    return ok;
}

void serialize(const value &v, std::string &out) { put(v, out, 0); }

std::string serialize(const value &v)
{
    std::string s;
    put(v, s, 0);
    return s;
}

}  // namespace pdfser
