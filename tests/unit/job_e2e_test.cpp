// The compression job end to end: the statistics record, the failures of the
// later stages, and every corpus file rewritten and checked with qpdf and by
// rendering each page of input and output.

#include "compress/internal.h"
#include "e2e_support.h"
#include "reader/internal.h"
#include "pdfcore.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Job, StatisticsRecord)
{
    struct stats_case {
        int32_t in, out, streams, images;
        const char *expected;
    };
    const stats_case cases[] = {
        {1000, 750, 3, 1,
         "{\"input_size\":1000,\"output_size\":750,\"ratio\":75.00,\"saved_bytes\":250,"
         "\"streams_recompressed\":3,\"images_reencoded\":1}"},
        // A file that grew: ratio above 100, negative saving.
        {1000, 1010, 0, 0,
         "{\"input_size\":1000,\"output_size\":1010,\"ratio\":101.00,\"saved_bytes\":-10,"
         "\"streams_recompressed\":0,\"images_reencoded\":0}"},
        // Rounding of the percentage to two places.
        {3, 2, 0, 0,
         "{\"input_size\":3,\"output_size\":2,\"ratio\":66.67,\"saved_bytes\":1,"
         "\"streams_recompressed\":0,\"images_reencoded\":0}"},
        {2147483647, 1, 7, 2,
         "{\"input_size\":2147483647,\"output_size\":1,\"ratio\":0.00,\"saved_bytes\":2147483646,"
         "\"streams_recompressed\":7,\"images_reencoded\":2}"},
        {1, 2147483647, 0, 0,
         "{\"input_size\":1,\"output_size\":2147483647,\"ratio\":214748364700.00,"
         "\"saved_bytes\":-2147483646,\"streams_recompressed\":0,\"images_reencoded\":0}"},
    };
    for (const stats_case &c : cases) {
        char buf[512];
        pdfcompress::format_stats(buf, sizeof buf, c.in, c.out, c.streams, c.images);
        EXPECT_STREQ(buf, c.expected);
        rktest::job_stats st;
        EXPECT_TRUE(rktest::parse_stats(buf, &st)) << buf;
    }
    // The format check used on real jobs refuses near misses.
    rktest::job_stats st;
    for (const char *bad : {"{\"input_size\":1,\"output_size\":1,\"ratio\":100.0,\"saved_bytes\":0,"
                            "\"streams_recompressed\":0,\"images_reencoded\":0}",
                            "{\"input_size\": 1,\"output_size\":1,\"ratio\":100.00,\"saved_bytes\":0,"
                            "\"streams_recompressed\":0,\"images_reencoded\":0}",
                            "{\"input_size\":1,\"output_size\":1,\"ratio\":100.00,\"saved_bytes\":0,"
                            "\"streams_recompressed\":0,\"images_reencoded\":0}\n"})
        EXPECT_FALSE(rktest::parse_stats(bad, &st)) << bad;
}

// The record matches its format and agrees with the two files' sizes.
void expect_stats_match_files(const std::string &in, const std::string &out)
{
    std::string stats = pdfcompress_stats();
    rktest::job_stats st;
    ASSERT_TRUE(rktest::parse_stats(stats, &st)) << stats;
    long in_size = long(rktest::read_file(in).size());
    long out_size = long(rktest::read_file(out).size());
    EXPECT_EQ(st.input_size, in_size);
    EXPECT_EQ(st.output_size, out_size);
    char ratio[32];
    snprintf(ratio, sizeof ratio, "%.2f", double(out_size) * 100.0 / double(in_size));
    EXPECT_EQ(st.ratio, ratio);
    EXPECT_EQ(st.saved_bytes, in_size - out_size);
}

TEST(Job, RewritesAndReportsFailuresOfTheLaterStages)
{
    rktest::TempDir dir;
    std::string in = dir.file("tiny.pdf");
    ASSERT_TRUE(rktest::write_file(in, rktest::tiny_pdf()));

    // After a failed job, a successful one empties the error text.
    ASSERT_EQ(pdfcompress_file(dir.file("missing.pdf").c_str(), dir.file("x.pdf").c_str(), 0), -1);
    ASSERT_STRNE(pdfcompress_last_error(), "");
    std::string out = dir.file("tiny.out.pdf");
    ASSERT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), 0) << pdfcompress_last_error();
    EXPECT_STREQ(pdfcompress_last_error(), "");
    expect_stats_match_files(in, out);
    std::string stats = pdfcompress_stats();
    EXPECT_NE(stats.find("\"streams_recompressed\":0,\"images_reencoded\":0}"), std::string::npos);

    // The output holds every object once, renumbered nowhere.
    std::vector<unsigned char> bytes = rktest::read_file(out);
    std::string text(bytes.begin(), bytes.end());
    for (int n = 1; n <= 6; n++) {
        std::string head = "\n" + std::to_string(n) + " 0 obj\n";
        size_t at = text.find(head);
        EXPECT_NE(at, std::string::npos) << head;
        EXPECT_EQ(text.find(head, at + 1), std::string::npos) << head;
    }
    EXPECT_EQ(text.compare(text.size() - 6, 6, "%%EOF\n"), 0);

    struct out_case {
        const char *name;
        std::string out_path;
        std::string message;
    };
    std::vector<out_case> cases = {
        {"missing_folder", dir.file("no/such/folder/out.pdf"), "cannot write "},
        {"folder_as_file", dir.path(), "cannot write "},
    };
    // A full device takes the data into the C library's buffer; the failure
    // only shows when the file is closed.
    if (rktest::path_exists("/dev/full")) cases.push_back({"full_device", "/dev/full", "write error on "});
    for (const out_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pdfcompress_file(in.c_str(), c.out_path.c_str(), 1), -1);
        EXPECT_EQ(pdfcompress_last_error(), c.message + c.out_path);
        EXPECT_EQ(pdfcompress_stats(), stats) << "a failed job keeps the last record";
    }

    // A large file written to the full device fails in the write itself.
    if (rktest::path_exists("/dev/full")) {
        std::string big = dir.file("big.pdf");
        ASSERT_TRUE(rktest::write_file(big, rktest::tiny_pdf(std::string(200000, ' ') + "\n")));
        EXPECT_EQ(pdfcompress_file(big.c_str(), "/dev/full", 0), -1);
        EXPECT_STREQ(pdfcompress_last_error(), "write error on /dev/full");
    }

    // Parse failures carry the reader's text.
    std::string eight = dir.file("eight.pdf");
    ASSERT_TRUE(rktest::write_file(eight, "%PDF-1.4"));
    EXPECT_EQ(pdfcompress_file(eight.c_str(), out.c_str(), 0), -1);
    pdf_doc d;
    memset(&d, 0, sizeof d);
    EXPECT_EQ(pdfcore_load(eight.c_str(), &d), 0);
    pdfcore_doc_free(&d);
    EXPECT_EQ(pdfcompress_last_error(), "pdf parse failed: " + std::string(pdfcore_last_error()));
}

TEST(Job, RewriteThatWouldNotLoadFailsAndLeavesNoFile)
{
    // Object 2 names itself /Pcges; a second /Type between its ">>" and
    // "endobj" says /Pages, which the reader takes as its type. The rewrite
    // keeps only object 2's own dictionary and would have no page: the job
    // must fail, not hand it on.
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
        "2 0 obj<</Type/Pcges/Kids[3 0 R]/Count 1>>/Type/Pages endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>endobj\n"
        "4 0 obj<</Length 20>>stream\nBT (hi) Tj ET 0 0 m\nendstream endobj\n"
        "trail<</Root 1 0 R/Size 5>>\n%%EOF\n";
    rktest::TempDir dir;
    const std::string in = dir.file("glued.pdf"), out = dir.file("glued.out.pdf");
    ASSERT_TRUE(rktest::write_file(in, pdf));
    pdf_doc d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(pdfcore_load(in.c_str(), &d), 1) << pdfcore_last_error();
    EXPECT_EQ(d.pages.count, 1);
    pdfcore_doc_free(&d);

    EXPECT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), -1);
    EXPECT_EQ(std::string(pdfcompress_last_error()).rfind("rewritten file does not load: ", 0), 0u)
        << pdfcompress_last_error();
    EXPECT_FALSE(rktest::path_exists(out));
}

TEST(Job, PagesListedFromPageObjectsGetATreeAndAreReported)
{
    // The catalog names a /Pages node the file lost: the job lists the two
    // page objects, writes a tree over them and says how many it listed.
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 9 0 R>>endobj\n"
        "3 0 obj<</Type/Page/Parent 9 0 R/MediaBox[0 0 200 200]>>endobj\n"
        "4 0 obj<</Type/Page/Parent 9 0 R/MediaBox[0 0 300 300]>>endobj\n"
        "trailer<</Root 1 0 R/Size 5>>\n%%EOF\n";
    rktest::TempDir dir;
    const std::string in = dir.file("lost.pdf"), out = dir.file("lost.out.pdf");
    ASSERT_TRUE(rktest::write_file(in, pdf));
    ASSERT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), 0) << pdfcompress_last_error();
    rktest::job_stats st;
    ASSERT_TRUE(rktest::parse_stats(pdfcompress_stats(), &st)) << pdfcompress_stats();
    EXPECT_EQ(st.pages_rebuilt, 2);
    pdf_doc d;
    memset(&d, 0, sizeof d);
    ASSERT_EQ(pdfcore_load(out.c_str(), &d), 1) << pdfcore_last_error();
    EXPECT_EQ(load_pages_rebuilt(), 0);
    ASSERT_EQ(d.pages.count, 2);
    EXPECT_EQ(d.pages.items[1].x1, 300);
    pdfcore_doc_free(&d);
    if (rktest::have_tool("qpdf")) {
        EXPECT_EQ(rktest::qpdf_pages(out), 2);
    }

    // A sound file's record has no such key.
    const std::string good = dir.file("good.pdf");
    ASSERT_TRUE(rktest::write_file(good, rktest::tiny_pdf()));
    ASSERT_EQ(pdfcompress_file(good.c_str(), out.c_str(), 0), 0) << pdfcompress_last_error();
    EXPECT_EQ(std::string(pdfcompress_stats()).find("pages_rebuilt"), std::string::npos);
}

// ---------------------------------------------------------------- corpus

std::string test_name(const ::testing::TestParamInfo<std::string> &info)
{
    std::string path = info.param;
    std::string base = path.substr(path.rfind('/') + 1);
    std::string parent = path.substr(0, path.rfind('/'));
    parent = parent.substr(parent.rfind('/') + 1);
    std::string n = (parent == "generated" ? "generated_" : "") + base.substr(0, base.size() - 4);
    for (char &c : n)
        if (!isalnum(uint8_t(c))) c = '_';
    return n;
}

class CorpusJob : public ::testing::TestWithParam<std::string> {};

TEST(CorpusJobSetup, CorpusPresent)
{
    if (rktest::corpus_pdfs().empty())
        GTEST_SKIP() << "needs " << rktest::corpus_dir() << " (the shared corpus beside the repository)";
}

// The least PSNR in dB each page of the output must reach against the same
// page of the input. Without re-encoded images the rewrite is lossless and
// every page must be identical. JPEG re-encoding at the level's quality, and
// scaling at level 2, cost a little; at the coarse resolution used here the
// corpus pages stay above 45 dB at level 0 and 38 dB at level 2, and a wrong
// colour space, channel order, orientation or size falls far below 30 dB.
double page_psnr_bound(int32_t level, long images_reencoded)
{
    if (images_reencoded == 0) return rktest::k_identical;
    return level >= 2 ? 32.0 : 35.0;
}

// Page rendering resolution: enough to see an image or a glyph misplaced,
// cheap enough for 117-page files in both test builds.
constexpr int k_render_dpi = 20;

// The input's pages as one renderer draws them.
struct input_rendering {
    rktest::renderer which;
    std::vector<rktest::raster> pages;
};

// What is known about the input before any job runs.
struct input_facts {
    int32_t reader_pages = 0;
    std::vector<input_rendering> renderings;
    bool images_known = false;    // pdfimages answered
    std::vector<int> image_pages;  // 1-based pages that show an image
};

bool page_has_image(const input_facts &in, size_t page_index)
{
    if (!in.images_known) return true;  // no oracle: allow the image bound everywhere
    return std::find(in.image_pages.begin(), in.image_pages.end(), int(page_index + 1)) !=
           in.image_pages.end();
}

// One job on a file the reader loads, and everything checked about its
// output. An output identical to the level-0 output (the level only changes
// image settings) has been checked already and is not checked again.
void check_job(const std::string &in, int32_t level, const input_facts &facts,
               const rktest::TempDir &dir, std::vector<unsigned char> *level0_output)
{
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string out = dir.file("out" + std::to_string(level) + ".pdf");
    if (pdfcompress_file(in.c_str(), out.c_str(), level) != 0) {
        ADD_FAILURE() << pdfcompress_last_error();
        return;
    }
    expect_stats_match_files(in, out);
    rktest::job_stats st;
    rktest::parse_stats(pdfcompress_stats(), &st);
    std::vector<unsigned char> bytes = rktest::read_file(out);
    if (level == 0) {
        *level0_output = bytes;
    } else if (bytes == *level0_output) {
        std::remove(out.c_str());
        return;
    }

    if (rktest::have_tool("qpdf")) {
        std::string in_report, out_report;
        int in_check = rktest::qpdf_check(in, &in_report);
        int out_check = rktest::qpdf_check(out, &out_report);
        if (in_check == 0) {
            EXPECT_EQ(out_check, 0) << out_report;
        } else if (in_check == 3) {
            EXPECT_TRUE(out_check == 0 || out_check == 3) << out_report;
        }
        int in_count = rktest::qpdf_pages(in);
        int out_count = rktest::qpdf_pages(out);
        EXPECT_EQ(out_count, facts.reader_pages) << "pages found by the reader in the input";
        if (in_count > 0) {
            EXPECT_EQ(out_count, in_count);
        }
    }

    for (const input_rendering &r : facts.renderings) {
        SCOPED_TRACE(rktest::renderer_tool(r.which));
        std::vector<rktest::raster> b;
        std::string why;
        EXPECT_TRUE(rktest::render_pages(out, k_render_dpi, dir.path(), "out", &b, &why, r.which)) << why;
        EXPECT_EQ(r.pages.size(), b.size());
        for (size_t p = 0; p < r.pages.size() && p < b.size(); p++) {
            // Pages without images are never touched by lossy coding.
            const double bound = page_has_image(facts, p) ? page_psnr_bound(level, st.images_reencoded)
                                                          : rktest::k_identical;
            double q = rktest::psnr(r.pages[p], b[p]);
            EXPECT_GE(q, bound) << "page " << p + 1 << ": PSNR " << q << " dB";
        }
    }
    std::remove(out.c_str());
}

TEST_P(CorpusJob, RewritesLoadableFilesFaithfully)
{
    const std::string in = GetParam();
    RK_REQUIRE_SHARED(in);
    rktest::TempDir dir;
    const std::string out = dir.file("out.pdf");

    pdf_doc d;
    memset(&d, 0, sizeof d);
    const bool loads = pdfcore_load(in.c_str(), &d) == 1;
    const std::string load_error = pdfcore_last_error();
    input_facts facts;
    facts.reader_pages = d.pages.count;
    const bool rebuilt = loads && load_pages_rebuilt() > 0;
    pdfcore_doc_free(&d);

    if (in.find("libreoffice-writer-password.pdf") != std::string::npos) {
        EXPECT_FALSE(loads);
        EXPECT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), -1);
        EXPECT_EQ(pdfcompress_last_error(), "pdf parse failed: encrypted PDFs are not supported: " + in);
        EXPECT_FALSE(rktest::path_exists(out));
        return;
    }
    if (!loads) {
        EXPECT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), -1);
        EXPECT_EQ(pdfcompress_last_error(), "pdf parse failed: " + load_error);
        EXPECT_FALSE(rktest::path_exists(out));
        return;
    }

    for (rktest::renderer which : {rktest::renderer::poppler, rktest::renderer::mupdf}) {
        if (!rktest::have_tool(rktest::renderer_tool(which))) continue;
        // Without a page tree in the input no renderer's pages are a
        // reference (unreadablemetadata.pdf: poppler makes four blank 1x1
        // pages from the linearization dictionary, mupdf draws nothing); the
        // output's pages are still checked with qpdf against the reader's.
        if (rebuilt) break;
        input_rendering r{which, {}};
        std::string why;
        if (rktest::render_pages(in, k_render_dpi, dir.path(), "in", &r.pages, &why, which))
            facts.renderings.push_back(std::move(r));
        else
            GTEST_LOG_(INFO) << "the input does not render (" << why << "); pages not compared";
    }
    if (rktest::have_tool("pdfimages")) facts.image_pages = rktest::pages_with_images(in, &facts.images_known);

    std::vector<unsigned char> level0_output;
    for (int32_t level : {0, 1, 2}) check_job(in, level, facts, dir, &level0_output);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusJob, ::testing::ValuesIn(rktest::corpus_pdfs()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CorpusJob);

TEST(E2eSupport, PsnrOfKnownDifferences)
{
    rktest::raster a;
    a.width = 4;
    a.height = 2;
    a.channels = 1;
    a.pixels.assign(8, 100);
    rktest::raster b = a;
    EXPECT_EQ(rktest::psnr(a, b), rktest::k_identical);
    b.pixels[0] = 110;  // MSE 100 / 8 = 12.5
    EXPECT_NEAR(rktest::psnr(a, b), 10.0 * std::log10(65025.0 / 12.5), 1e-9);
    b.width = 8;
    b.height = 1;
    EXPECT_EQ(rktest::psnr(a, b), -1);
}

}  // namespace
