// Stream dictionary rewriting.

#include "compress/internal.h"
#include "test_support.h"

#include <cstring>
#include <string>

namespace {

// Views a C string as the byte pointer the rewrite functions take; the bytes are not copied.
const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// One rewrite: the dictionary text, the new /Length value, the filter name to write, and the exact
// output text expected.
struct rewrite_case {
    const char *dict;
    int32_t len;
    const char *filter;
    const char *expected;  // nullptr: no result
};

// The cases show which entries the rewrite replaces or drops. /Length and /Filter are rewritten in
// place. /DecodeParms, /Predictor and /Colors are removed. An indirect length such as 12 0 R, or a
// value like -1.5e3, is replaced as a whole. Text inside strings, hex strings and nested values is
// kept byte for byte.
TEST(RewriteDict, ValueRulesAndKeyClasses)
{
    const rewrite_case cases[] = {
        {"<</Length 100/Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 5>>>>", 456,
         "FlateDecode", "<< /Length 456  /Filter /FlateDecode >>"},
        {"<</Type/XObject/Subtype/Image/Width 100/Height 50/ColorSpace/DeviceRGB/BitsPerComponent 8/"
         "Length 9000>>",
         3000, "DCTDecode",
         "<</Type/XObject/Subtype/Image/Width 100/Height 50/ColorSpace/DeviceRGB/BitsPerComponent 8 "
         "/Length 3000  /Filter /DCTDecode >>"},
        {"<</Length 12 0 R>>", 40, "FlateDecode", "<< /Length 40  /Filter /FlateDecode >>"},
        {"<</Filter[/ASCII85Decode/FlateDecode]/Length 9>>", 456, "FlateDecode",
         "<< /Filter /FlateDecode  /Length 456 >>"},
        {"<</Subtype/XML/Length 30>>", 7, "FlateDecode",
         "<</Subtype/XML /Length 7  /Filter /FlateDecode >>"},
        {"<</Foo (a)b)>>", 5, "FlateDecode", "<</Foo (a)b) /Filter /FlateDecode >>"},
        // Keys inside nested values are never taken for the stream's own.
        {"<</A<</Length 1/Filter/X>>/B[/Predictor (x]) 3]/Length 2>>", 9, "FlateDecode",
         "<</A<</Length 1/Filter/X>>/B[/Predictor (x]) 3] /Length 9  /Filter /FlateDecode >>"},
        {"<</Colors 3/Predictor 2/Length 5/Flag true/N null>>", 1, "FlateDecode",
         "<< /Length 1 /Flag true/N null /Filter /FlateDecode >>"},
        {"<</S (a\\)b(c)d)/H <48 49>/Length 3>>", 2, "FlateDecode",
         "<</S (a\\)b(c)d)/H <48 49> /Length 2  /Filter /FlateDecode >>"},
        {"<</Length -1.5e3 /K 1>>", 4, "FlateDecode", "<< /Length 4  /K 1 /Filter /FlateDecode >>"},
        {"<</Length 5", 1, "FlateDecode", nullptr},  // never closes
        {"< /Length 5>>", 1, "FlateDecode", nullptr},
    };
    for (const rewrite_case &c : cases) {
        SCOPED_TRACE(c.dict);
        // Offset 0 is where the dictionary starts in the buffer. A non-null result is a heap text
        // that the caller frees.
        char *out = pdfcompress::rewrite_dict(bytes(c.dict), int32_t(strlen(c.dict)), 0, c.len,
                                              c.filter);
        // A null expectation means the rewrite must refuse: the dictionary never closes, or it
        // does not open with two '<' characters.
        if (!c.expected) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.expected);
        free(out);
    }
}

TEST(RewriteDict, ImageVariantDescribesTheJpeg)
{
    const char *dict =
        "<</Subtype/Image/Width 3000/Height 2000/ColorSpace /DeviceGray/BitsPerComponent 8/"
        "Length 6000000>>";
    // Here width 1536, height 1024 and DeviceRGB replace 3000, 2000 and DeviceGray.
    // /BitsPerComponent and the other entries stay as written.
    pdfcompress::dict_image_fix fix{1536, 1024, "DeviceRGB"};
    char *out = pdfcompress::rewrite_dict_image(bytes(dict), int32_t(strlen(dict)), 0, 1234,
                                                "DCTDecode", fix);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out,
                 "<</Subtype/Image /Width 1536  /Height 1024  /ColorSpace /DeviceRGB "
                 "/BitsPerComponent 8 /Length 1234  /Filter /DCTDecode >>");
    free(out);
    // Nothing to fix: the same text as the plain rewrite.
    pdfcompress::dict_image_fix none{0, 0, nullptr};
    out = pdfcompress::rewrite_dict_image(bytes(dict), int32_t(strlen(dict)), 0, 1234, "DCTDecode",
                                          none);
    char *plain = pdfcompress::rewrite_dict(bytes(dict), int32_t(strlen(dict)), 0, 1234, "DCTDecode");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(out, plain);
    free(out);
    free(plain);
}

// dict_int returns -1 in these cases: the key is absent, the value is not a number, the value
// starts with '+', or the input ends early. A longer key such as /Widths does not count as /Width.
// 7.5 reads as 7, and 12 0 R reads as 12.
TEST(DictInt, Values)
{
    struct {
        const char *text;
        int32_t expected;
    } const cases[] = {
        {"<</Width -5>>", -5}, {"<</Width /W>>", -1},    {"<</Height 5>>", -1},
        {"<</Widths 5>>", -1}, {"<</Width 7.5>>", 7},    {"<</Width +7>>", -1},
        {"<</Width 12 0 R>>", 12}, {"<</Width\n\t300>>", 300}, {"<</Width", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pdfcompress::dict_int(bytes(c.text), int32_t(strlen(c.text)), 0, "Width"),
                  c.expected);
    }
}

// The first append of 300 bytes makes the capacity 512. The second brings the total to 599 bytes
// plus the terminator, which is more than 512, so the capacity doubles once to 1024. An empty
// append leaves the capacity unchanged.
TEST(RdAppend, GrowsByDoubling)
{
    char *buf = nullptr;
    uint64_t len = 0, cap = 0;
    const std::string a(300, 'a'), b(299, 'b');
    ASSERT_EQ(pdfcompress::rd_append(buf, len, cap, a.c_str()), 1);
    EXPECT_EQ(cap, 512u);
    EXPECT_EQ(len, 300u);
    ASSERT_EQ(pdfcompress::rd_append(buf, len, cap, b.c_str()), 1);  // needs 600
    EXPECT_EQ(cap, 1024u);
    EXPECT_EQ(std::string(buf), a + b);
    ASSERT_EQ(pdfcompress::rd_append(buf, len, cap, ""), 1);
    EXPECT_EQ(cap, 1024u);
    free(buf);
}

}  // namespace
