// The recompressibility check on small PDF files written for each case.

#include "pdfcore.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A one-page PDF whose extra objects are the given stream dictionaries
// (each with a few bytes of data) and non-stream objects, with a correct
// cross-reference table.
std::string make_pdf(const std::vector<std::string> &stream_dicts, bool page_has_content = true)
{
    // Objects 1 to 3 are the catalog, page tree and page, so the first stream dictionary becomes
    // object 4, the one /Contents names.
    std::vector<std::string> bodies;
    bodies.push_back("<</Type/Catalog/Pages 2 0 R>>");
    bodies.push_back("<</Type/Pages/Kids[3 0 R]/Count 1>>");
    bodies.push_back(std::string("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]") +
                     (page_has_content && !stream_dicts.empty() ? "/Contents 4 0 R" : "") + ">>");
    // Every stream holds the 8 bytes "abcdefgh", matching the "/Length 8" the cases use.
    for (const std::string &d : stream_dicts) bodies.push_back(d + "\nstream\nabcdefgh\nendstream");
    std::string file = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); i++) {
        // The offset is taken before "N 0 obj" is appended, since the table must point at the
        // object header.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = file.size();
    // The subsection starts at 0 and counts bodies+1 entries, the extra one being the free head
    // entry.
    file += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each entry is exactly 20 bytes: a 10-digit offset, a 5-digit generation, 'n', a space
        // and a newline.
        snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        file += line;
    }
    file += "trailer\n<</Size " + std::to_string(bodies.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return file;
}

// Only the first filter of each stream matters. An unfiltered stream, ASCII85, ASCIIHex (short
// name included) or LZW first, an empty filter array, or a filter by reference makes the answer 1.
// FlateDecode or DCTDecode first, an unrecognized filter, or no streams gives 0.
TEST(Check, AnswersByTheFirstFilterOfEachStream)
{
    struct {
        const char *name;
        std::vector<std::string> streams;
        int32_t expected;
    } const cases[] = {
        {"no filter", {"<</Length 8>>"}, 1},
        {"all flate and dct", {"<</Length 8/Filter/FlateDecode>>", "<</Length 8/Filter/DCTDecode>>"}, 0},
        {"a85 then flate", {"<</Length 8/Filter[/ASCII85Decode/FlateDecode]>>"}, 1},
        {"flate then a85", {"<</Length 8/Filter[/FlateDecode/ASCII85Decode]>>"}, 0},
        {"lzw", {"<</Length 8/Filter/FlateDecode>>", "<</Length 8/Filter/LZWDecode>>"}, 1},
        {"ahx short name", {"<</Length 8/Filter/AHx>>"}, 1},
        {"unknown filter", {"<</Length 8/Filter/RunLengthDecode>>"}, 0},
        {"indirect filter", {"<</Length 8/Filter 9 0 R>>"}, 1},
        {"empty filter array", {"<</Length 8/Filter[]>>"}, 1},
        {"no streams", {}, 0},
    };
    rktest::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One path is overwritten for each case, so only the current case's file is checked.
        const std::string path = dir.file("in.pdf");
        ASSERT_TRUE(rktest::write_file(path, make_pdf(c.streams)));
        EXPECT_EQ(pdfcompress_check(path.c_str()), c.expected) << pdfcore_last_error();
    }
}

TEST(Check, FailuresAnswerZero)
{
    // Init runs before each part so the error text starts out empty.
    pdfcompress_init();
    EXPECT_EQ(pdfcompress_check(nullptr), 0);
    EXPECT_STREQ(pdfcompress_last_error(), "NULL path argument");

    // A load failure leaves the family's text as it was.
    pdfcompress_init();
    rktest::TempDir dir;
    // A file that cannot be loaded answers 0; the reason goes only to the pdfcore text.
    EXPECT_EQ(pdfcompress_check(dir.file("missing.pdf").c_str()), 0);
    EXPECT_STREQ(pdfcompress_last_error(), "");
    EXPECT_STRNE(pdfcore_last_error(), "");
    const std::string text = dir.file("text.pdf");
    ASSERT_TRUE(rktest::write_file(text, "just some text, not a PDF file at all\n"));
    EXPECT_EQ(pdfcompress_check(text.c_str()), 0);
    EXPECT_STREQ(pdfcompress_last_error(), "");
}

TEST(CheckCorpus, KnownFiles)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    struct {
        const char *file;
        int32_t expected;
    } const cases[] = {
        {"generated/text-uncompressed-117p.pdf", 1},
        {"generated/image-lzw-rgb.pdf", 1},
        {"imagemagick-ASCII85Decode.pdf", 1},
        {"generated/photo-dct-3000x2000.pdf", 0},
        {"libreoffice-writer-password.pdf", 0},  // refused: encrypted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(pdfcompress_check((rktest::corpus_dir() + "/" + c.file).c_str()), c.expected);
    }
}

}  // namespace
