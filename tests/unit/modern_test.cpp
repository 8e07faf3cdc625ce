// The options entry point and the modern output structure: reachable
// objects only, renumbered densely, duplicates once, object streams and a
// cross-reference stream; never larger than the input when asked; the
// classic structure when the document cannot be renumbered safely.

#include "e2e_support.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A PDF from numbered object bodies, with a correct classic table.
std::string build_pdf(const std::map<int, std::string> &objs, const std::string &trailer)
{
    std::string f = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, size_t> off;
    int max = 0;
    for (const auto &o : objs) {
        off[o.first] = f.size();
        f += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
        max = std::max(max, o.first);
    }
    const size_t xref = f.size();
    f += "xref\n0 " + std::to_string(max + 1) + "\n";
    char e[32];
    for (int i = 0; i <= max; i++) {
        if (off.count(i)) snprintf(e, sizeof e, "%010zu 00000 n \n", off[i]);
        else snprintf(e, sizeof e, "0000000000 %05d f \n", i == 0 ? 65535 : 0);
        f += e;
    }
    f += "trailer\n<</Size " + std::to_string(max + 1) + trailer + ">>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
    return f;
}

std::string stream_obj(const std::string &dict, const std::string &data)
{
    return "<<" + dict + "/Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream";
}

pdfcompress_options modern_options()
{
    pdfcompress_options o;
    pdfcompress_options_init(&o);
    o.structure = PDFCOMPRESS_STRUCTURE_MODERN;
    o.lossless = 1;
    return o;
}

// The fidelity checker's verdict on an output ("" when it finds nothing).
std::string fidelity(const std::string &in, const std::string &out)
{
    std::string report;
    const int rc = rktest::run_command("/usr/bin/python3 " + rktest::shell_quote(rktest::source_dir() + "/tests/fidelity/check_fidelity.py") +
                                           " " + rktest::shell_quote(in) + " " + rktest::shell_quote(out),
                                       &report);
    return rc == 0 ? "" : report;
}

// The highest object number and the number of objects qpdf sees.
void qpdf_objects(const std::string &pdf, int *max, int *count)
{
    std::string out;
    rktest::run_command("qpdf --show-xref " + rktest::shell_quote(pdf), &out);
    *max = *count = 0;
    for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
        const std::string line = out.substr(p, e - p);
        int num = 0, gen = 0;
        if (sscanf(line.c_str(), "%d/%d:", &num, &gen) == 2 && line.find("free") == std::string::npos) {
            *max = std::max(*max, num);
            ++*count;
        }
    }
}

}  // namespace

TEST(Options, DefaultsAreTheClassicJobAndRecordsAreChecked)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), a = dir.file("a.pdf"), b = dir.file("b.pdf");
    ASSERT_TRUE(rktest::write_file(in, rktest::tiny_pdf(std::string(500, ' ') + "0 0 m\n")));
    pdfcompress_options o;
    pdfcompress_options_init(&o);
    EXPECT_EQ(o.struct_size, sizeof o);
    EXPECT_EQ(o.structure, PDFCOMPRESS_STRUCTURE_CLASSIC);
    ASSERT_EQ(pdfcompress_file(in.c_str(), a.c_str(), 0), 0);
    const std::string classic_stats = pdfcompress_stats();
    ASSERT_EQ(pdfcompress_file_opts(in.c_str(), b.c_str(), &o), 0) << pdfcompress_last_error();
    EXPECT_EQ(rktest::read_file(a), rktest::read_file(b));
    EXPECT_EQ(std::string(pdfcompress_stats()),
              classic_stats.substr(0, classic_stats.size() - 1) + ",\"structure\":\"classic\",\"input_kept\":false}");
    ASSERT_EQ(pdfcompress_file_opts(in.c_str(), b.c_str(), nullptr), 0);
    EXPECT_EQ(rktest::read_file(a), rktest::read_file(b));

    // A record of the first version's size is read; others are refused.
    pdfcompress_options small = o;
    small.struct_size = 24;
    EXPECT_EQ(pdfcompress_file_opts(in.c_str(), b.c_str(), &small), 0);
    struct {
        const char *name;
        void (*spoil)(pdfcompress_options *);
    } bad[] = {
        {"size too small", [](pdfcompress_options *x) { x->struct_size = 8; }},
        {"size too large", [](pdfcompress_options *x) { x->struct_size += 4; }},
        {"structure", [](pdfcompress_options *x) { x->structure = 7; }},
        {"effort", [](pdfcompress_options *x) { x->deflate_effort = 8; }},
        {"lossless", [](pdfcompress_options *x) { x->lossless = 2; }},
    };
    for (auto &c : bad) {
        pdfcompress_options x = o;
        c.spoil(&x);
        EXPECT_EQ(pdfcompress_file_opts(in.c_str(), b.c_str(), &x), -1) << c.name;
        EXPECT_STREQ(pdfcompress_last_error(), "bad options") << c.name;
    }
}

TEST(Modern, ReachableRenumberedDeduplicated)
{
    RK_REQUIRE_TOOL("qpdf");
    // Objects numbered up to 8000, two identical images and fonts, two
    // identical pages (which stay two), an unreachable object, a reference
    // to a missing object, a dictionary that refers to itself.
    const std::string img(3000, '\x7f');
    const std::string content = "q 10 0 0 10 0 0 cm /I1 Do Q q 10 0 0 10 20 0 cm /I2 Do Q BT /F1 12 Tf (Hi) Tj ET\n";
    const std::string page = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 40 0 R"
                             "/Resources<</XObject<</I1 500 0 R/I2 8000 0 R>>/Font<</F1 60 0 R/F2 61 0 R>>>>>>";
    std::map<int, std::string> objs = {
        {1, "<</Type/Catalog/Pages 2 0 R/Extra 77 0 R/Loop 9 0 R>>"},
        {2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>"},
        {3, page},
        {4, page},
        {9, "<</Self 9 0 R/Other 1 0 R>>"},
        {40, stream_obj("", content)},
        {60, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"},
        {61, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"},
        {500, stream_obj("/Type/XObject/Subtype/Image/Width 30/Height 100/ColorSpace/DeviceGray/BitsPerComponent 8", img)},
        {700, "(unreachable)"},
        {8000, stream_obj("/Type/XObject/Subtype/Image/Width 30/Height 100/ColorSpace/DeviceGray/BitsPerComponent 8", img)},
    };
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    ASSERT_TRUE(rktest::write_file(in, build_pdf(objs, "/Root 1 0 R")));
    const pdfcompress_options o = modern_options();
    ASSERT_EQ(pdfcompress_file_opts(in.c_str(), out.c_str(), &o), 0) << pdfcompress_last_error();
    EXPECT_NE(std::string(pdfcompress_stats()).find("\"structure\":\"modern\""), std::string::npos);

    std::string report;
    EXPECT_EQ(rktest::qpdf_check(out, &report), 0) << report;
    EXPECT_EQ(rktest::qpdf_pages(out), 2);
    int max = 0, count = 0;
    qpdf_objects(out, &max, &count);
    // Catalog, page tree, two pages, the loop, content, one font, one image,
    // the object stream(s) and the cross-reference stream; the missing
    // object 77 stays a dangling reference above all of them.
    EXPECT_EQ(count, 10) << "objects written";
    EXPECT_LE(max, 12);
    const std::vector<unsigned char> b = rktest::read_file(out);
    const std::string text(b.begin(), b.end());
    EXPECT_EQ(text.compare(0, 8, "%PDF-1.5"), 0);
    EXPECT_NE(text.find("/Type/ObjStm"), std::string::npos);
    EXPECT_NE(text.find("/Type/XRef"), std::string::npos);
    EXPECT_EQ(text.find("unreachable"), std::string::npos);
    if (rktest::path_exists("/usr/bin/python3")) {
        EXPECT_EQ(fidelity(in, out), "");
    }
}

TEST(Modern, NeverLargerKeepsTheInput)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), once = dir.file("once.pdf"), twice = dir.file("twice.pdf");
    ASSERT_TRUE(rktest::write_file(in, rktest::tiny_pdf(std::string(3000, ' ') + "0 0 m\n")));
    pdfcompress_options o = modern_options();
    o.never_larger = 1;
    ASSERT_EQ(pdfcompress_file_opts(in.c_str(), once.c_str(), &o), 0) << pdfcompress_last_error();
    EXPECT_NE(std::string(pdfcompress_stats()).find("\"input_kept\":false"), std::string::npos);
    EXPECT_LT(rktest::read_file(once).size(), rktest::read_file(in).size());
    // The result cannot shrink again: the output is the input, byte for byte.
    ASSERT_EQ(pdfcompress_file_opts(once.c_str(), twice.c_str(), &o), 0) << pdfcompress_last_error();
    EXPECT_NE(std::string(pdfcompress_stats()).find("\"input_kept\":true"), std::string::npos) << pdfcompress_stats();
    EXPECT_EQ(rktest::read_file(once), rktest::read_file(twice));
}

TEST(Modern, UnparsableObjectFallsBackToClassic)
{
    std::map<int, std::string> objs = {
        {1, "<</Type/Catalog/Pages 2 0 R/Odd 5 0 R>>"},
        {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
        {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>"},
        {5, "[1 2 >> 3]"},
    };
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    ASSERT_TRUE(rktest::write_file(in, build_pdf(objs, "/Root 1 0 R")));
    const pdfcompress_options o = modern_options();
    ASSERT_EQ(pdfcompress_file_opts(in.c_str(), out.c_str(), &o), 0) << pdfcompress_last_error();
    EXPECT_NE(std::string(pdfcompress_stats()).find("\"structure\":\"classic\""), std::string::npos);
    EXPECT_EQ(rktest::qpdf_pages(out), 1);
}

TEST(Options, HeaderAfterLeadingBytesAndSparseNumbers)
{
    rktest::TempDir dir;
    const std::string out = dir.file("out.pdf");
    pdfcompress_options o;
    pdfcompress_options_init(&o);

    // A mail header saved before the PDF, a byte-order mark: the options
    // entry point finds "%PDF-" within the first 1024 bytes; pdfcompress_file
    // keeps its rule (the header first).
    for (const std::string &junk : {std::string("\xEF\xBB\xBF"), std::string("Content-Type: application/pdf\r\n\r\n")}) {
        const std::string in = dir.file("junk.pdf");
        ASSERT_TRUE(rktest::write_file(in, junk + rktest::tiny_pdf()));
        EXPECT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), -1);
        EXPECT_EQ(std::string(pdfcompress_last_error()), "not a PDF file (missing %PDF header): " + in);
        ASSERT_EQ(pdfcompress_file_opts(in.c_str(), out.c_str(), &o), 0) << pdfcompress_last_error();
        EXPECT_EQ(rktest::qpdf_pages(out), 1);
    }

    // Object numbers far above what the file could hold: the classic
    // structure keeps its limit, the modern one renumbers.
    std::map<int, std::string> objs = {
        {1, "<</Type/Catalog/Pages 2 0 R>>"},
        {2, "<</Type/Pages/Kids[156341 0 R]/Count 1>>"},
        {156341, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>"},
    };
    std::string pdf = build_pdf({{1, objs[1]}, {2, objs[2]}}, "/Root 1 0 R");
    // The high object, with no table entry (as sparse files often have).
    pdf.insert(pdf.find("xref"), "156341 0 obj\n" + objs[156341] + "\nendobj\n");
    const std::string in = dir.file("sparse.pdf");
    ASSERT_TRUE(rktest::write_file(in, pdf));
    EXPECT_EQ(pdfcompress_file_opts(in.c_str(), out.c_str(), &o), -1);
    EXPECT_NE(std::string(pdfcompress_last_error()).find("object number 156341 out of range"), std::string::npos)
        << pdfcompress_last_error();
    o.structure = PDFCOMPRESS_STRUCTURE_MODERN;
    ASSERT_EQ(pdfcompress_file_opts(in.c_str(), out.c_str(), &o), 0) << pdfcompress_last_error();
    EXPECT_EQ(rktest::qpdf_pages(out), 1);
    EXPECT_LT(rktest::read_file(out).size(), 2000u);
}
