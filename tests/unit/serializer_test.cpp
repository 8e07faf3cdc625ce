// The PDF object lexer, parser and serializer: tricky objects survive a
// round trip with their meaning, and references are found only where they
// are references.

#include "serializer/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pdfser::value;
using pdfser::vk;

// Views the string's bytes as the unsigned buffer the parser reads; the pointer is only valid
// while the string lives.
const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

bool parse(const std::string &text, value *v)
{
    // Starts at offset 0 and bounds the parse by the string's own length, so nothing past the text
    // can be read.
    return pdfser::parse_at(bytes_of(text), 0, int32_t(text.size()), *v);
}

// Values equal in meaning (reals by their text, which is kept).
bool same(const value &a, const value &b)
{
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case vk::boolean: return a.bval == b.bval;
    // Integers must agree on both the parsed value and the stored text, so equal values spelled
    // differently do not count as the same.
    case vk::integer: return a.ival == b.ival && a.text == b.text;
    // A reference means only its object number and generation.
    case vk::ref: return a.ival == b.ival && a.gen == b.gen;
    case vk::real: case vk::keyword: case vk::name: case vk::string: return a.text == b.text;
    case vk::array:
    case vk::dict:
        // Dictionaries need the same keys in the same order and pairwise-equal items; arrays take
        // the same path with their key lists compared as well.
        if (a.items.size() != b.items.size() || a.keys != b.keys) return false;
        for (size_t i = 0; i < a.items.size(); i++)
            if (!same(a.items[i], b.items[i])) return false;
        return true;
    // Kinds not listed carry nothing compared here, so equal kinds are enough.
    default: return true;
    }
}

}  // namespace

TEST(Serializer, TrickyObjectsRoundTrip)
{
    // Two hundred levels of nesting must parse, while the 600-level case in MalformedAndBounded
    // must fail, so the depth bound lies between them.
    const std::string deep = std::string(200, '[') + "1" + std::string(200, ']');
    struct {
        const char *name;
        std::string text;
        std::string written;  // the serializer's output
    } cases[] = {
        {"balanced parentheses", "(a (b) c)", "(a \\(b\\) c)"},
        {"escaped parentheses and backslash", "(a\\)b\\(c\\\\d)", "(a\\)b\\(c\\\\d)"},
        {"escapes decoded", "(\\n\\r\\t\\b\\f\\101\\7x\\q)", std::string("(\n\\r\t\b\fA\x07xq)", 12)},
        {"line continuation", "(ab\\\ncd)", "(abcd)"},
        {"raw CR LF reads as LF", "(a\r\nb\rc)", "(a\nb\nc)"},
        {"binary string with NUL", std::string("(\x00\xff\x01)", 5), std::string("(\x00\xff\x01)", 5)},
        {"hex string kept as hex", "<48 65 6C6c 6>", "<48656c6c60>"},
        {"name escapes", "/A#20B#23C", "/A#20B#23C"},
        {"name with delimiters", "/a#28#29#2F", "/a#28#29#2F"},
        {"reals keep their spelling", "[-.5 1. +3 007 -0]", "[-.5 1. 3 7 0]"},
        {"reference", "[1 0 R 2 5 R 3 -1 R]", "[1 0 R 2 5 R 3 -1 R]"},
        {"R inside a string is text", "<</A(1 0 R)/B 2 0 R>>", "<</A(1 0 R)/B 2 0 R>>"},
        {"comments are blanks", "<</A 1%c\n/B[2 %x ]\n3]>>", "<</A 1/B[2 3]>>"},
        {"nested dictionaries", "<</A<</B<</C[true false null]>>>>>>", "<</A<</B<</C[true false null]>>>>>>"},
        {"deeply nested arrays", deep, deep},
        {"key without value", "<</A>>", "<</A null>>"},
        {"keyword kept", "[/a foo 1]", "[/a foo 1]"},
        {"huge integer kept as written", "[123456789012345678901234567890]", "[123456789012345678901234567890]"},
    };
    // Each case is parsed, serialized and checked against the exact expected bytes. The output is
    // then parsed again, which proves the serializer writes text its own parser accepts with the
    // same meaning.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        value v;
        ASSERT_TRUE(parse(c.text, &v));
        const std::string out = pdfser::serialize(v);
        EXPECT_EQ(out, c.written);
        value again;
        ASSERT_TRUE(parse(out, &again));
        EXPECT_TRUE(same(v, again));
    }
}

TEST(Serializer, MalformedAndBounded)
{
    // The inputs are an unclosed string, an unclosed dictionary, an unclosed array, a wrong
    // closing bracket, a non-hex digit, a stray closing parenthesis and nesting deeper than the
    // bound.
    const std::vector<std::string> bad = {"(unclosed", "<</A 1", "[1 2", "<</A 1]>>", "<4G>", ")",
                                          std::string(600, '[') + std::string(600, ']')};
    for (const std::string &b : bad) {
        value v;
        EXPECT_FALSE(parse(b, &v)) << b.substr(0, 20);
    }
    // Nothing beyond the bound is read: the string closes after it.
    const std::string text = "(abc)";
    value v;
    // With bound 4 the closing parenthesis at index 4 lies outside the range, so the string is
    // unterminated; bound 5 includes it.
    EXPECT_FALSE(pdfser::parse_at(bytes_of(text), 0, 4, v));
    EXPECT_TRUE(pdfser::parse_at(bytes_of(text), 0, 5, v));
}

TEST(Serializer, ReferencesAreTokens)
{
    // Only 1, 3, 4 and 7 are references. The 2 is inside a string, the 5 is in a comment, the 6 is
    // inside a name, and the 8 is followed by "Rx", a different keyword. The 7 still counts even
    // though a line break separates it from R.
    const std::string text = "<</A 1 0 R/B(2 0 R)/C[3 0 R 4 0 R]%5 0 R\n/D/6#200#20R/E 7 0\nR/F 8 0 Rx>>";
    std::vector<int32_t> got;
    // The callback's second argument is ignored here.
    pdfser::for_each_ref(bytes_of(text), 0, int32_t(text.size()), [&](int32_t n, int32_t) { got.push_back(n); });
    EXPECT_EQ(got, (std::vector<int32_t>{1, 3, 4, 7}));
}
