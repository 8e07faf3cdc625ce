// Lexical scanning primitives: boundary rules, integer and box reading,
// dictionary matching, and bounds (every primitive runs over buffers
// allocated exactly to the bound, so AddressSanitizer sees any overread).

#include "pdfcore.h"
#include "reader/internal.h"
#include "test_support.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A heap copy of exactly the text's bytes, without terminator.
struct Exact {
    // Copies the text into a buffer with no spare byte after it, so any read at index len or
    // beyond falls outside the allocation.
    explicit Exact(const std::string &s) : len(int32_t(s.size()))
    {
        // An empty text still gets one byte because malloc(0) may return null; len stays 0, so
        // that byte is never inside the bound.
        p = static_cast<uint8_t *>(malloc(s.size() ? s.size() : 1));
        memcpy(p, s.data(), s.size());
    }
    ~Exact() { free(p); }
    // Owned heap buffer, released by the destructor.
    uint8_t *p;
    // The text's size as int32_t, the bound handed to every primitive.
    int32_t len;
};

// Keywords must not be preceded or followed by regular characters, and names must end at a
// delimiter or the bound.
TEST(Lexical, KeywordsAndNamesObeyBoundaries)
{
    {
        Exact d("endobj 1 0 obj");
        // The "obj" inside "endobj" at offset 3 is rejected, so the first match is the standalone
        // keyword at offset 11.
        EXPECT_EQ(find_kw(d.p, d.len, 0, "obj"), 11);
        // A negative start is searched from 0; starting at 1 skips the only "endobj".
        EXPECT_EQ(find_kw(d.p, d.len, -5, "endobj"), 0);
        EXPECT_EQ(find_kw(d.p, d.len, 1, "endobj"), -1);
    }
    {
        Exact d("stream\r\nxx");
        // kw_at answers 1 or 0: "\r" after the keyword ends it, while a following letter
        // ("streams"), a bound cutting it short, a negative position or a preceding letter
        // ("xstream") all give 0.
        EXPECT_EQ(kw_at(d.p, 0, d.len, "stream"), 1);
        Exact e("streams");
        EXPECT_EQ(kw_at(e.p, 0, e.len, "stream"), 0);
        Exact f("stream");  // ends exactly at the bound
        EXPECT_EQ(kw_at(f.p, 0, f.len, "stream"), 1);
        EXPECT_EQ(kw_at(f.p, 0, 5, "stream"), 0);
        EXPECT_EQ(kw_at(f.p, -1, f.len, "stream"), 0);
        Exact g("xstream");
        EXPECT_EQ(kw_at(g.p, 1, g.len, "stream"), 0);
    }
    struct {
        const char *text;
        int32_t expected;
    } names[] = {
        {"/Length1 5", -1}, {"/Length-x", -1}, {"/Length_2", -1}, {"/Length+", -1},
        {"/Length 5", 0},   {"/Length[5]", 0}, {"/Length", 0},    {"<</Type/Page", 2},
        {"/Lengt", -1},     {"x/Length)", 1},
    };
    for (auto &c : names) {
        Exact d(c.text);
        const char *name = strstr(c.text, "Type") ? "Type" : "Length";
        // The result is the offset of the slash: digits, "-", "_" and "+" extend the name, while a
        // space, "[", the bound or ")" end it; a letter before the slash does not matter.
        EXPECT_EQ(find_name(d.p, d.len, 0, d.len, name), c.expected) << c.text;
    }
    Exact d("/Length 5");
    // "/Length" spans 7 bytes, so a limit of 6 cuts it off and a limit of 7 just holds it.
    EXPECT_EQ(find_name(d.p, d.len, 0, 6, "Length"), -1);  // does not fit the limit
    EXPECT_EQ(find_name(d.p, d.len, 0, 7, "Length"), 0);   // ends at the limit
}

// find_name_top looks for /Type only outside nested dictionaries, strings, hex strings and
// comments.
TEST(Lexical, TopLevelTypeSkipsNestingStringsAndComments)
{
    struct {
        const char *text;
        int32_t expected;
    } cases[] = {
        {"<</Resources<</Type/X>>/Type/Page>>", 23},
        {"<</A(/Type)>>", -1},
        {"<</A<2F54797065>/Type/Page>>", 16},
        {"<</A %/Type\n/Type/Page>>", 12},
        {"<</A %/Type", -1},
        {"<</A (unclosed", -1},
        {"<</Types 1/Type/Page>>", 10},
        {"/Type", 0},
    };
    for (auto &c : cases) {
        Exact d(c.text);
        // In the first case the /Type inside the inner dictionary is passed over and the match is
        // the outer one at 23; an unclosed string or a comment running to the bound leaves no
        // match.
        EXPECT_EQ(find_name_top(d.p, d.len, 0, d.len), c.expected) << c.text;
    }
}

// skip_ws and skip_ws_comments must agree on every text.
TEST(Lexical, CommentsStandForWhitespace)
{
    // Where whitespace may stand, so may a comment ("%" up to CR or LF);
    // "%" inside a string is data. Each text is searched with the bound at
    // its end.
    struct {
        const char *text;
        int32_t skip;      // skip_ws from 0
        int32_t int_value; // parse_int_at from 0
        int32_t pages_at;  // find_name "Pages" from 0
    } cases[] = {
        {"%\n3 0 R", 2, 3, -1},
        {"% 9 0 R\r 3 0 R", 9, 3, -1},
        {" %a\n %b\r\n 7", 10, 7, -1},
        {"% runs to the bound", 19, -1, -1},
        {"%/Pages 9 0 R\n/Pages 2 0 R", 14, -1, 14},
        {"/A (/Pages 9 0 R) /Pages 2 0 R", 0, -1, 18},
        {"/A (a(b)c\\)/Pages) /Pages 2", 0, -1, 19},
        {"/A <2F5061676573> /Pages 2", 0, -1, 18},
        {"/A (100%) /Pages 2", 0, -1, 10},
        {"/A (unclosed /Pages 2", 0, -1, -1},
        {"/A <2F /Pages 2", 0, -1, -1},
        {"<</Pages 2>>", 0, -1, 2},
        {"/Type/Catalog%\n/Pages 2 0 R%\n", 0, -1, 15},
    };
    for (auto &c : cases) {
        Exact d(c.text);
        EXPECT_EQ(skip_ws(d.p, 0, d.len), c.skip) << c.text;
        EXPECT_EQ(skip_ws_comments(d.p, 0, d.len), c.skip) << c.text;
        int32_t pos = 0;
        // parse_int_at skips leading comments, e.g. "%\n3 0 R" reads 3 after skipping two bytes.
        EXPECT_EQ(parse_int_at(d.p, d.len, &pos), c.int_value) << c.text;
        EXPECT_EQ(find_name(d.p, d.len, 0, d.len, "Pages"), c.pages_at) << c.text;
    }
    {
        // The bound ends a comment: nothing past it is read or skipped.
        Exact d("%ab\n1");
        // A bound of 2 falls inside the comment, so skipping stops at the bound rather than
        // running to the newline.
        EXPECT_EQ(skip_ws(d.p, 0, 2), 2);
        int32_t pos = 0;
        EXPECT_EQ(parse_int_at(d.p, 3, &pos), -1);
        // On failure parse_int_at leaves *pos where it was.
        EXPECT_EQ(pos, 0);
        pos = 0;
        EXPECT_EQ(read_int_adv(d.p, d.len, &pos), 1);
        // With the full bound the comment and its newline are skipped and pos ends after the digit
        // at 5.
        EXPECT_EQ(pos, 5);
    }

    // Brackets, parentheses and ">>" inside a comment do not delimit.
    struct {
        const char *text;
        int32_t close;
    } closes[] = {
        {"<</A 1 % >>\n>>", 12},
        {"<</A 1 % (\n/B 2>>", 15},
        {"<</A (%) >>", 9},
        {"<</A 1 % <<\r>>", 12},
        {"<</A 1 %>>", -1},
    };
    for (auto &c : closes) {
        Exact d(c.text);
        // The result is the offset of the first ">" of the closing ">>", so the copy below is
        // close + 2 bytes long.
        EXPECT_EQ(find_dict_close(d.p, d.len, 0, d.len), c.close) << c.text;
        // Returns a heap copy of the dictionary text, or null when it never closes; free accepts
        // both.
        char *t = dict_text_at(d.p, d.len, 0);
        if (c.close < 0) {
            EXPECT_EQ(t, nullptr) << c.text;
        } else {
            ASSERT_NE(t, nullptr) << c.text;
            EXPECT_EQ(std::string(t), std::string(c.text, size_t(c.close) + 2)) << c.text;
        }
        free(t);
    }
    Exact st("<</Length 3 % >>\n>> % c\nstream\nabc");
    // The comment between ">>" and "stream" is skipped, so the keyword is found at 24.
    EXPECT_EQ(dict_stream_kw(st.p, st.len, 0), 24);

    // Digits in a comment are not box numbers.
    Exact box("[0 0 % 999\n300 %8\r400]");
    double v[4];
    ASSERT_EQ(parse_box_array(box.p, box.len, 0, &v[0], &v[1], &v[2], &v[3]), 1);
    // 999 and 8 sit in comments, so the third and fourth numbers are 300 and 400.
    EXPECT_EQ(v[2], 300);
    EXPECT_EQ(v[3], 400);
}

TEST(Lexical, IntegerReaders)
{
    struct {
        const char *text;
        int32_t value;
        int32_t pos_after;  // expected *pos after the call (from 0)
    } ints[] = {
        {"  -42 0 R", -42, 5}, {"+7", -1, 0},          {"", -1, 0},     {"   ", -1, 0},
        {"-", -1, 0},          {"007x", 7, 3},         {"-1", -1, 2},   {"4294967297", 1, 10},
        {"2147483648", INT32_MIN, 10},
    };
    for (auto &c : ints) {
        Exact d(c.text);
        int32_t pos = 0;
        // Only "-" is accepted as a sign; values wrap modulo 2^32, e.g. 4294967297 = 2^32 + 1
        // reads as 1 and 2147483648 as INT32_MIN. "-1" reads as -1, which only pos_after tells
        // apart from a failure.
        EXPECT_EQ(parse_int_at(d.p, d.len, &pos), c.value) << c.text;
        EXPECT_EQ(pos, c.pos_after) << c.text;
    }

    struct {
        const char *text;
        int32_t int_value, int_pos, num_value, num_pos;
    } adv[] = {
        {"x", -1, 1, -1, 1},    {"R", -1, 0, -1, 1},    {" 12 ", 12, 3, 12, 3},
        {"-", -1, 1, -1, 2},    {"+5", 5, 2, 5, 2},     {"   ", -1, 3, -1, 3},
        {"-R", -1, 1, -1, 2},
    };
    for (auto &c : adv) {
        Exact d(c.text);
        int32_t p1 = 0, p2 = 0;
        // read_int_adv accepts "+" and steps over one unusable byte, but stops without moving at
        // "R"; read_num_adv steps over "R" too.
        EXPECT_EQ(read_int_adv(d.p, d.len, &p1), c.int_value) << c.text;
        EXPECT_EQ(p1, c.int_pos) << c.text;
        EXPECT_EQ(read_num_adv(d.p, d.len, &p2), c.num_value) << c.text;
        EXPECT_EQ(p2, c.num_pos) << c.text;
    }
    Exact d("9");
    int32_t at_end = 1;
    // At the bound nothing is read and the position stays put.
    EXPECT_EQ(read_int_adv(d.p, d.len, &at_end), -1);
    EXPECT_EQ(at_end, 1);
}

TEST(Lexical, DictionaryBounds)
{
    struct {
        const char *text;
        int32_t close;
    } closes[] = {
        {"<</A<</B 1>>/C(>>)>>", 18}, {"<</A (unclosed>>", -1}, {"<</A 1>", -1},
        {"<</A <41> /B (a\\)b) >>", 20}, {"<</A >x>>", 7}, {"<</A <", -1},
    };
    for (auto &c : closes) {
        Exact d(c.text);
        // A ">>" inside a nested dictionary or a string, even after an escaped parenthesis, does
        // not close the outer one; a lone ">" never closes.
        EXPECT_EQ(find_dict_close(d.p, d.len, 0, d.len), c.close) << c.text;
    }

    std::string s = "<</Length 5>>\r\nstream\r\nhello";
    Exact ok(s);
    // "<</Length 5>>" is 13 bytes and CR LF follows, so "stream" starts at 15; "endstream" and
    // "streamx" are not the keyword.
    EXPECT_EQ(dict_stream_kw(ok.p, ok.len, 0), 15);
    Exact no1("<</Length 5>>\r\nendstream\r\n");
    EXPECT_EQ(dict_stream_kw(no1.p, no1.len, 0), -1);
    Exact no2("<</Length 5>>\r\nstreamx\r\n");
    EXPECT_EQ(dict_stream_kw(no2.p, no2.len, 0), -1);

    // Reset first, so the 8 checked below can only come from this call.
    g_dict_text_len = 0;
    Exact t("<</A 1>>trailing");
    char *text = dict_text_at(t.p, t.len, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "<</A 1>>");
    EXPECT_EQ(g_dict_text_len, 8);
    free(text);
    Exact single("<x>>");
    EXPECT_EQ(dict_text_at(single.p, single.len, 0), nullptr);
    // The failed calls return null and leave the length from the last success.
    EXPECT_EQ(g_dict_text_len, 8);
    Exact open("<</A (b>>");
    EXPECT_EQ(dict_text_at(open.p, open.len, 0), nullptr);
    Exact nested("<</A<</B(x)>>>>");
    text = dict_text_at(nested.p, nested.len, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "<</A<</B(x)>>>>");
    free(text);
}

TEST(Lexical, BoxArrays)
{
    struct {
        const char *text;
        int ok;
        double x0, y0, x1, y1;
    } cases[] = {
        {"[0 0 612 792]", 1, 0, 0, 612, 792},
        {"[0 0 612]", 0, 0, 0, 0, 0},
        {"[0 0 0 792]", 0, 0, 0, 0, 0},
        {"[-.5 0 1.25 2]", 1, -0.5, 0, 1.25, 2},
        {"[0 0 612 792 9]", 1, 0, 0, 612, 792},
        {"[ 0 0 0.3 595.276 ]", 1, 0, 0, 3 * 0.1, 595 + 2 * 0.1 + 7 * (0.1 * 0.1) + 6 * (0.1 * 0.1 * 0.1)},
        {"[/a 1 2 3 4]", 1, 1, 2, 3, 4},
        {"12 0 R", 0, 0, 0, 0, 0},
        {"[1 2 3 -", 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        Exact d(c.text);
        double v[4] = {-9, -9, -9, -9};
        // The outputs start at -9 so a failure can be seen to leave them unwritten.
        int r = parse_box_array(d.p, d.len, 0, &v[0], &v[1], &v[2], &v[3]);
        EXPECT_EQ(r, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v[0], c.x0) << c.text;
            EXPECT_EQ(v[1], c.y0) << c.text;
            EXPECT_EQ(v[2], c.x1) << c.text;
            EXPECT_EQ(v[3], c.y1) << c.text;
        } else {
            // Fewer than four numbers, a zero width, a reference instead of an array or a cut-off
            // array all give 0; extra numbers are ignored and a leading name is skipped.
            EXPECT_EQ(v[0], -9) << c.text;
        }
    }
    // The fraction is accumulated digit by digit, not rounded to nearest.
    Exact d("[0 0 0.3 1]");
    double a, b, x, y;
    ASSERT_EQ(parse_box_array(d.p, d.len, 0, &a, &b, &x, &y), 1);
    // 3 * 0.1 in doubles is 0.30000000000000004, one step above the literal 0.3, which is what
    // adding the tenths digit produces.
    EXPECT_EQ(x, 0.30000000000000004);
    Exact e("[0 0 595.276 1]");
    ASSERT_EQ(parse_box_array(e.p, e.len, 0, &a, &b, &x, &y), 1);
    EXPECT_EQ(x, 595.2760000000001);
}

TEST(Lexical, NoPrimitiveReadsPastItsBound)
{
    // Random byte soup drawn from the characters the scanners care about;
    // each buffer is allocated to exactly its length.
    const char alphabet[] = "<>()[]/\\%0123456789 -+.\r\nRobjstreamendTypeLength\0";
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 3000; iter++) {
        std::string s;
        int n = int(rng() % 40);
        // sizeof alphabet - 1 drops the implicit terminator but keeps the explicit NUL, so NUL
        // bytes can appear; n ranges 0..39, so empty buffers occur too.
        for (int i = 0; i < n; i++) s += alphabet[rng() % (sizeof alphabet - 1)];
        Exact d(s);
        // pos runs up to and including len so each primitive is also called with its start exactly
        // at the bound.
        for (int32_t pos = 0; pos <= d.len; pos++) {
            skip_ws(d.p, pos, d.len);
            kw_at(d.p, pos, d.len, "obj");
            find_kw(d.p, d.len, pos, "endobj");
            find_name(d.p, d.len, pos, d.len, "Type");
            find_name_top(d.p, d.len, pos, d.len);
            int32_t p = pos;
            parse_int_at(d.p, d.len, &p);
            p = pos;
            while (p < d.len) {
                int32_t before = p;
                read_int_adv(d.p, d.len, &p);
                // read_int_adv stays put at "R", so the loop forces a step; the read_num_adv loop
                // below has no such step and ends only because every call moves p forward.
                if (p == before) p++;
            }
            p = pos;
            while (p < d.len) read_num_adv(d.p, d.len, &p);
            find_dict_close(d.p, d.len, pos, d.len);
            dict_stream_kw(d.p, d.len, pos);
            free(dict_text_at(d.p, d.len, pos));
            double a, b, c, e;
            parse_box_array(d.p, d.len, pos, &a, &b, &c, &e);
        }
    }
}

}  // namespace
