// The compression family's entry points and the input stage of a job, driven
// through the exported API.

#include "rk_pdfcompress.h"
#include "test_support.h"

#include <string>

namespace {

struct InputCase {
    const char *name;
    const char *content;  // nullptr: the input file does not exist
    size_t len;
    const char *expected_prefix;  // the error text starts with this, then the input path
    bool path_follows;
};

TEST(Frame, InputStageFailuresHaveExactTexts)
{
    rktest::TempDir dir;
    const InputCase cases[] = {
        {"missing", nullptr, 0, "cannot open ", true},
        {"empty", "", 0, "not a PDF file (missing %PDF header): ", true},
        {"seven", "%PDF-1.", 7, "not a PDF file (missing %PDF header): ", true},
        {"no_dash", "%PDF1.4\n", 8, "not a PDF file (missing %PDF header): ", true},
        {"not_pdf", "hello world, this is text", 25, "not a PDF file (missing %PDF header): ", true},
        // Passes the header test; the later stages refuse it.
        {"eight", "%PDF-1.4", 8, "pdf parse failed: ", false},
    };
    for (const InputCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir.file(std::string(c.name) + ".pdf");
        if (c.content) {
            ASSERT_TRUE(rktest::write_file(in, c.content, c.len));
        }
        std::string out = dir.file(std::string(c.name) + ".out.pdf");
        EXPECT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), -1);
        std::string err = pdfcompress_last_error();
        EXPECT_EQ(err.compare(0, strlen(c.expected_prefix), c.expected_prefix), 0) << err;
        if (c.path_follows) {
            EXPECT_EQ(err, c.expected_prefix + in);
        }
        EXPECT_FALSE(rktest::path_exists(out));
    }
}

TEST(Frame, NullPathsFailAtOnceAndLeaveStatsAlone)
{
    rktest::TempDir dir;
    std::string in = dir.file("a.pdf");
    ASSERT_TRUE(rktest::write_file(in, "%PDF-1.4\n"));
    const char *const ins[] = {nullptr, in.c_str(), nullptr};
    const char *const outs[] = {"out.pdf", nullptr, nullptr};
    for (int i = 0; i < 3; i++) {
        pdfcompress_init();
        EXPECT_EQ(pdfcompress_file(ins[i], outs[i], 1), -1);
        EXPECT_STREQ(pdfcompress_last_error(), "NULL path argument");
        EXPECT_STREQ(pdfcompress_stats(), "");
    }
}

TEST(Frame, InitAndCleanupEmptyBothTexts)
{
    EXPECT_EQ(pdfcompress_file(nullptr, nullptr, 0), -1);
    EXPECT_STRNE(pdfcompress_last_error(), "");
    EXPECT_EQ(pdfcompress_init(), 1);
    EXPECT_STREQ(pdfcompress_last_error(), "");
    EXPECT_STREQ(pdfcompress_stats(), "");
    EXPECT_EQ(pdfcompress_file(nullptr, nullptr, 0), -1);
    pdfcompress_cleanup();
    EXPECT_STREQ(pdfcompress_last_error(), "");
    EXPECT_STREQ(pdfcompress_stats(), "");
}

TEST(Frame, FailingJobKeepsEarlierErrorUntilOverwritten)
{
    // A job does not empty the error text when it starts: a new failure
    // replaces the text, it is never appended to.
    rktest::TempDir dir;
    pdfcompress_init();
    std::string missing = dir.file("none.pdf");
    EXPECT_EQ(pdfcompress_file(missing.c_str(), dir.file("o.pdf").c_str(), 0), -1);
    EXPECT_EQ(std::string(pdfcompress_last_error()), "cannot open " + missing);
    std::string empty = dir.file("empty.pdf");
    ASSERT_TRUE(rktest::write_file(empty, "", 0));
    EXPECT_EQ(pdfcompress_file(empty.c_str(), dir.file("o.pdf").c_str(), 0), -1);
    EXPECT_EQ(std::string(pdfcompress_last_error()),
              "not a PDF file (missing %PDF header): " + empty);
}

}  // namespace
