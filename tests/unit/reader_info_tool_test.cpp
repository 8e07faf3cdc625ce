// The pdfcore-info tool: JSON facts, a page's content, the reader's error.

#include "reader_test_util.h"

namespace {

TEST(ReaderInfoTool, ReportsDocumentPagesAndErrors)
{
    // The tool sits under the build tree's tools folder, so the test is skipped rather than failed
    // when it has not been built.
    std::string tool = rktest::binary_dir() + "/tools/pdfcore-info";
    if (!rktest::path_exists(tool)) GTEST_SKIP() << "needs the pdfcore-info tool built at " << tool;
    rktest::TempDir dir;
    std::string pdf = dir.file("t.pdf");
    // Page 3 carries no /Rotate of its own, so the expected "rotate": 90 must come from its /Pages
    // parent, and the trailer's /Info names object 9, which does not exist, so "info" is expected
    // as null.
    rktest::write_file(pdf, rdtest::make_pdf({{1, "<</Type/Catalog/Pages 2 0 R>>"},
                                              {2, "<</Type/Pages/Rotate 90/Kids[3 0 R]>>"},
                                              {3, "<</Type/Page/MediaBox[0 0 612.5 792]/Contents 4 0 R>>"},
                                              {4, rdtest::stream_body("", "0 0 m S")}},
                                             "/Root 1 0 R /Info 9 0 R"));
    std::string out;  // run_command appends: cleared before each run
    EXPECT_EQ(rktest::run_command(rktest::shell_quote(tool) + " " + rktest::shell_quote(pdf), &out), 0);
    for (const char *part : {"\"version\": \"1.4\"", "\"objects\": 4", "\"root\": 1", "\"info\": null",
                             "\"encrypted\": false", "\"page_count\": 1",
                             "{\"page\": 1, \"obj\": 3, \"box\": [0, 0, 612.5, 792], \"rotate\": 90}"})
        EXPECT_NE(out.find(part), std::string::npos) << part << " in\n" << out;
    out.clear();

    // A page number as second argument makes the tool print that page's content stream bytes
    // exactly, with no JSON around them.
    EXPECT_EQ(rktest::run_command(rktest::shell_quote(tool) + " " + rktest::shell_quote(pdf) + " 1", &out), 0);
    EXPECT_EQ(out, "0 0 m S");
    out.clear();
    // The document has one page, so page 2 must fail; stderr is thrown away because only the exit
    // status is checked.
    EXPECT_NE(rktest::run_command(rktest::shell_quote(tool) + " " + rktest::shell_quote(pdf) + " 2 2>/dev/null", &out), 0);

    out.clear();
    // The quotes in this file name check that the error is written as an escaped JSON string.
    std::string missing = dir.file("missing \"x\".pdf");
    EXPECT_NE(rktest::run_command(rktest::shell_quote(tool) + " " + rktest::shell_quote(missing), &out), 0);
    EXPECT_NE(out.find("\"error\": \"cannot open " + dir.path() + "/missing \\\"x\\\".pdf: No such file or directory\""),
              std::string::npos)
        << out;
    out.clear();
    // A folder, and output that cannot be written: the system's reason.
    EXPECT_NE(rktest::run_command(rktest::shell_quote(tool) + " " + rktest::shell_quote(dir.path()), &out), 0);
    EXPECT_NE(out.find(": Is a directory\""), std::string::npos) << out;
    out.clear();
    // Both the JSON form and the page-content form write to /dev/full, so each must exit with 1
    // and name the system's reason on stderr.
    for (const char *page : {"", " 1"}) {
        const std::string err = dir.file("err.txt");
        EXPECT_EQ(rktest::run_command(rktest::shell_quote(tool) + " " + rktest::shell_quote(pdf) + page +
                                      " >/dev/full 2>" + rktest::shell_quote(err)),
                  1)
            << page;
        const std::vector<unsigned char> e = rktest::read_file(err);
        EXPECT_EQ(std::string(e.begin(), e.end()), "pdfcore-info: write error: No space left on device\n") << page;
    }
    EXPECT_EQ(rktest::run_command(rktest::shell_quote(tool) + " --help", &out), 0);
    EXPECT_NE(out.find("usage: pdfcore-info FILE [PAGE]"), std::string::npos);
}

}  // namespace
