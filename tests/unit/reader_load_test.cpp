// Document loading: the loader's messages, one definition per object number,
// the catalog choice, and every real file against qpdf (page counts, objects
// inside object streams), plus truncated copies of every real file.

#include "reader/internal.h"
#include "reader_test_util.h"

#include <map>
#include <set>
#include <sstream>

using rdtest::Loaded;
using rdtest::make_pdf;

namespace {

const char *k_catalog = "<</Type/Catalog/Pages 2 0 R>>";
const char *k_pages = "<</Type/Pages/Kids[3 0 R]/Count 1>>";
const char *k_page = "<</Type/Page/Parent 2 0 R>>";
const char *k_encrypt = "<</Filter/Standard/V 1/R 2/O(o)/U(u)/P -4>>";

std::string simple_pdf(const std::string &trailer = "/Root 1 0 R")
{
    return make_pdf({{1, k_catalog}, {2, k_pages}, {3, k_page}}, trailer);
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

TEST(ReaderLoad, MessagesForEveryFailure)
{
    const std::string em = "\xE2\x80\x94";  // U+2014
    struct {
        const char *name;
        std::string text;
        std::string message;  // "{path}" stands for the file's path
    } cases[] = {
        {"empty file", "", "empty input file: {path}"},
        {"no object", "just some text\nwith no headers\n", "no PDF objects found " + em + " not a PDF: {path}"},
        {"trailer /Encrypt", simple_pdf("/Root 1 0 R /Encrypt <</Filter/Standard>>"),
         "encrypted PDFs are not supported: {path}"},
        {"/Encrypt near a trailer keyword, no trailer dictionary",
         "%PDF-1.4\n1 0 obj\n" + std::string(k_catalog) + "\nendobj\n2 0 obj\n" + k_pages + "\nendobj\n3 0 obj\n" +
             k_page + "\nendobj\n4 0 obj\n" + k_encrypt + "\nendobj\ntrailer\n% comment\n/Encrypt 4 0 R\n",
         "encrypted PDFs are not supported: {path}"},
        {"no catalog, no object 1", make_pdf({{2, k_pages}, {3, k_page}}, ""),
         "catalog (obj 1) has no /Pages reference"},
        {"catalog without /Pages, no page object", make_pdf({{1, "<</Type/Catalog>>"}, {3, "<</Type/Font>>"}}),
         "catalog (obj 1) has no /Pages reference"},
        {"/Root names a missing object and no /Catalog", make_pdf({{2, k_pages}, {3, k_page}}, "/Root 7 0 R"),
         "catalog (obj 1) has no /Pages reference"},
        {"inline page dictionaries",
         make_pdf({{1, k_catalog}, {2, "<</Type/Pages/Kids[<</Type/Page>>]>>"}}),
         "page tree uses inline page dictionaries in /Kids " + em + " pages must be indirect objects"},
        {"broken tree", make_pdf({{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Font>>"}}),
         "could not resolve the page tree (obj 2 is not a /Pages or /Page object, or tree is broken)"},
        {"/Pages names a font", make_pdf({{1, k_catalog}, {2, "<</Type/Font>>"}}),
         "could not resolve the page tree (obj 2 is not a /Pages or /Page object, or tree is broken)"},
        {"no pages", make_pdf({{1, k_catalog}, {2, "<</Type/Pages/Kids[]>>"}}), "document has no pages"},
        // Many dictionaries that never close, with and without a distant
        // "endobj": each object's bracket walk would reach the end of the file.
        {"unclosed dictionaries", repeat("1 0 obj<<", 100000), "no PDF objects found " + em + " not a PDF: {path}"},
        {"unclosed dictionaries, endobj at the end", repeat("1 0 obj<<", 100000) + "endobj",
         "catalog (obj 1) has no /Pages reference"},
    };
    for (auto &c : cases) {
        Loaded l(c.text);
        std::string want = c.message;
        size_t p = want.find("{path}");
        if (p != std::string::npos) want.replace(p, 6, l.path);
        EXPECT_EQ(l.ok, 0) << c.name;
        EXPECT_EQ(l.err, want) << c.name;
    }

    pdf_doc d;
    EXPECT_EQ(pdfcore_load(nullptr, &d), 0);
    EXPECT_STREQ(pdfcore_last_error(), "NULL path argument");
    EXPECT_EQ(doc_load(nullptr, &d), -1);
    pdfcore_doc_free(&d);
    rktest::TempDir dir;
    std::string missing = dir.file("missing.pdf");
    EXPECT_EQ(pdfcore_load(missing.c_str(), &d), 0);
    EXPECT_EQ(std::string(pdfcore_last_error()), "cannot open " + missing);
    pdfcore_doc_free(&d);

    // Success leaves the previous text alone.
    Loaded ok(simple_pdf());
    EXPECT_EQ(ok.ok, 1);
    EXPECT_EQ(ok.err, "cannot open " + missing);
    EXPECT_EQ(ok.doc.loaded, 1);
    EXPECT_EQ(doc_load(ok.path.c_str(), &d), 0);
    pdfcore_doc_free(&d);
}

TEST(ReaderLoad, CommentsInDictionariesAndArrays)
{
    // Every line ends with "%", a comment stands before the catalog's "<<",
    // and comments and strings hold decoy keys and references.
    Loaded l(make_pdf({
        {1, "% the catalog\n<</Type/Catalog %\n/Lang (/Pages 8 0 R) % /Pages 7 0 R\n/Pages 2 0 R %\n>>"},
        {2, "<</Type %\n/Pages %\n/Kids [3 0 R % 9 0 R\n4 0 R %\n] %\n/Count 2>>"},
        {3, "<</Type/Page %\n/MediaBox [0 0 % 999\n300 400] %\n/Rotate % 180\n90>>"},
        {4, "<</Type % /Pages\n/Page>>"},
        {7, "<</Type/Pages/Kids[4 0 R]>>"},
        {8, "<</Type/Pages/Kids[4 0 R]>>"},
        {9, "<</Type/Page>>"},
    }));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 2);
    EXPECT_EQ(l.doc.pages.items[0].obj, 3);
    EXPECT_EQ(l.doc.pages.items[0].x1, 300);
    EXPECT_EQ(l.doc.pages.items[0].y1, 400);
    EXPECT_EQ(l.doc.pages.items[0].rotate, 90);
    EXPECT_EQ(l.doc.pages.items[1].obj, 4);
    EXPECT_EQ(l.doc.pages.items[1].parent, 2);
}

TEST(ReaderLoad, PageListRebuiltFromPageObjects)
{
    // A catalog that leads to no page tree: the file's /Type /Page objects
    // are the pages, in file order, and the load says how many it listed.
    const std::string pages = "<</Type/Pages/Kids[6 0 R 3 0 R]/Count 2>>";
    const std::string rotated = "<</Type/Page/Parent 2 0 R/Rotate 90/MediaBox[0 0 30 40]>>";
    struct {
        const char *name;
        std::vector<std::pair<int, std::string>> objs;
        std::string trailer;
        std::string error;  // empty: loads with pages 3 then 6
    } cases[] = {
        {"catalog without /Pages", {{1, "<</Type/Catalog>>"}, {3, rotated}, {6, k_page}}, "/Root 1 0 R", ""},
        {"/Pages names a missing object", {{1, "<</Type/Catalog/Pages 9 0 R>>"}, {3, rotated}, {6, k_page}},
         "/Root 1 0 R", ""},
        {"/Pages names a font",
         {{1, "<</Type/Catalog/Pages 5 0 R>>"}, {3, rotated}, {5, "<</Type/Font>>"}, {6, k_page}}, "/Root 1 0 R",
         ""},
        {"every kid missing", {{1, k_catalog}, {2, "<</Type/Pages/Kids[7 0 R]>>"}, {3, rotated}, {6, k_page}},
         "/Root 1 0 R", ""},
        {"catalog found by scanning", {{1, "<</Type/Catalog/Pages 9 0 R>>"}, {3, rotated}, {6, k_page}}, "", ""},
        {"no catalog at all", {{2, pages}, {3, rotated}, {6, k_page}}, "/Root 8 0 R",
         "catalog (obj 1) has no /Pages reference"},
        {"no catalog, object 1 is a font", {{1, "<</Type/Font>>"}, {3, rotated}, {6, k_page}}, "/Root 8 0 R",
         "catalog (obj 1) has no /Pages reference"},
        {"inline page dictionaries are not replaced",
         {{1, k_catalog}, {2, "<</Type/Pages/Kids[<</Type/Page>>]>>"}, {3, rotated}, {6, k_page}}, "/Root 1 0 R",
         "page tree uses inline page dictionaries in /Kids \xE2\x80\x94 pages must be indirect objects"},
    };
    for (auto &c : cases) {
        Loaded l(make_pdf(c.objs, c.trailer));
        if (!c.error.empty()) {
            EXPECT_EQ(l.ok, 0) << c.name;
            EXPECT_EQ(l.err, c.error) << c.name;
            EXPECT_EQ(load_pages_rebuilt(), 0) << c.name;
            continue;
        }
        ASSERT_EQ(l.ok, 1) << c.name << ": " << l.err;
        EXPECT_EQ(load_pages_rebuilt(), 2) << c.name;
        ASSERT_EQ(l.doc.pages.count, 2) << c.name;
        EXPECT_EQ(l.doc.pages.items[0].obj, 3) << c.name;
        EXPECT_EQ(l.doc.pages.items[0].rotate, 90) << c.name;
        EXPECT_EQ(l.doc.pages.items[0].y1, 40) << c.name;
        EXPECT_EQ(l.doc.pages.items[1].obj, 6) << c.name;
        // A new /Pages node lists them and the catalog's copy names it, so
        // a writer emits a tree that walks to the same pages.
        const int32_t node = l.doc.max_obj;
        EXPECT_EQ(l.doc.pages.items[0].parent, node) << c.name;
        const obj_entry *cat = obj_find(&l.doc.objs, 1);
        ASSERT_NE(cat, nullptr) << c.name;
        EXPECT_EQ(parse_pages_ref(l.doc.data, l.doc.size, cat), node) << c.name;
        pagevec again{};
        std::vector<uint8_t> visited(size_t(node) + 1, 0);
        EXPECT_EQ(resolve_pages(l.doc.data, l.doc.size, &l.doc.objs, node, node, &again, visited.data(), 0), 2)
            << c.name;
        if (again.count == 2) {
            EXPECT_EQ(again.items[0].obj, 3) << c.name;
            EXPECT_EQ(again.items[1].obj, 6) << c.name;
        }
        free(again.items);
    }
    // A good tree is used as it stands (its order, not the file's).
    Loaded good(make_pdf({{1, k_catalog}, {2, pages}, {3, rotated}, {6, k_page}}));
    ASSERT_EQ(good.ok, 1) << good.err;
    EXPECT_EQ(load_pages_rebuilt(), 0);
    ASSERT_EQ(good.doc.pages.count, 2);
    EXPECT_EQ(good.doc.pages.items[0].obj, 6);
}

TEST(ReaderLoad, EncryptionIsWhatTheTrailerInUseSays)
{
    // An update appended to simple_pdf(): catalog 1 again, a classic table
    // for it and a trailer with /Prev and the given entries.
    auto update = [](const std::string &base, const std::string &entries) {
        std::string f = base;
        const size_t prev = f.rfind("xref\n");
        const size_t obj = f.size();
        f += "1 0 obj\n" + std::string(k_catalog) + "\nendobj\n";
        const size_t xref = f.size();
        char line[32];
        snprintf(line, sizeof line, "%010zu 00000 n\r\n", obj);
        f += "xref\n1 1\n" + std::string(line) + "trailer\n<</Size 4/Root 1 0 R/Prev " + std::to_string(prev) + " " +
             entries + ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return f;
    };
    // Objects 1 to 3 and object 9 with the given value.
    auto with9 = [](const std::string &value, const std::string &trailer = "/Root 1 0 R /Encrypt 9 0 R") {
        return make_pdf({{1, k_catalog}, {2, k_pages}, {3, k_page}, {9, value}}, trailer);
    };
    // Object 8 inside the object stream 9.
    const std::string in_objstm = with9(rdtest::stream_body("/Type/ObjStm/N 1/First 4", std::string("8 0 ") + k_encrypt),
                                        "/Root 1 0 R /Encrypt 8 0 R");
    // A newest section cut off inside its trailer, after an older trailer
    // that names /Encrypt.
    const std::string cut = [] {
        std::string f = simple_pdf("/Root 1 0 R /Encrypt 9 0 R");
        const size_t obj = f.size();
        char line[32];
        snprintf(line, sizeof line, "%010zu 00000 n\r\n", obj);
        return f + "1 0 obj\n" + k_catalog + "\nendobj\nxref\n1 1\n" + line + "trailer\n<</Size 4/Root 1 ";
    }();
    // "startxref" leads to a cross-reference stream whose dictionary does
    // not parse (a stray "]"), with /Encrypt naming object enc.
    auto broken_xref_stream = [](int enc) {
        std::string f = std::string("%PDF-1.5\n1 0 obj\n") + k_catalog + "\nendobj\n2 0 obj\n" + k_pages +
                        "\nendobj\n3 0 obj\n" + k_page + "\nendobj\n4 0 obj\n" + k_encrypt + "\nendobj\n";
        const size_t at = f.size();
        return f + "5 0 obj\n<</Type/XRef/Encrypt " + std::to_string(enc) +
               " 0 R/W ]/Length 0>>stream\n\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    };
    struct {
        const char *name;
        std::string text;
        bool encrypted;
    } cases[] = {
        {"trailer /Encrypt", with9(k_encrypt), true},
        {"unreadable cross-reference stream /Encrypt", broken_xref_stream(4), true},
        {"unreadable cross-reference stream /Encrypt naming a missing object", broken_xref_stream(6), false},
        {"trailer /Encrypt, a dictionary in an object stream", in_objstm, true},
        {"trailer /Encrypt, a direct dictionary", simple_pdf("/Root 1 0 R /Encrypt <</Filter/Standard>>"), true},
        {"trailer /Encrypt, a stream", with9(rdtest::stream_body("/Filter/Standard", "x")), true},
        {"trailer /Encrypt, a dictionary above the number cap",
         simple_pdf("/Root 1 0 R /Encrypt 9000000 0 R") + "9000000 0 obj\n" + k_encrypt + "\nendobj\n", true},
        {"an /Encrypt the newest trailer dropped", update(with9(k_encrypt), ""), false},
        {"newest trailer /Encrypt", update(with9(k_encrypt, "/Root 1 0 R"), "/Encrypt 9 0 R"), true},
        {"/Encrypt null", simple_pdf("/Root 1 0 R /Encrypt null"), false},
        // An /Encrypt whose value is no dictionary: qpdf ("not encrypted" or
        // an error), poppler ("Encrypted: no") and mupdf open these.
        {"/Encrypt naming a missing object", simple_pdf("/Root 1 0 R /Encrypt 9 0 R"), false},
        {"/Encrypt naming a null object", with9("null"), false},
        {"/Encrypt naming an integer", with9("42"), false},
        {"/Encrypt an integer", simple_pdf("/Root 1 0 R /Encrypt 7"), false},
        {"newest trailer cut off, an older one names a missing /Encrypt", cut, false},
        {"/Encrypt near a trailer keyword, no trailer dictionary, naming a missing object",
         std::string("%PDF-1.4\n1 0 obj\n") + k_catalog + "\nendobj\n2 0 obj\n" + k_pages + "\nendobj\n3 0 obj\n" +
             k_page + "\nendobj\ntrailer\n% comment\n/Encrypt 4 0 R\n",
         false},
        {"/Encrypt in a trailer string", simple_pdf("/Root 1 0 R /Note (trailer /Encrypt 9 0 R)"), false},
        {"/Encrypt in a nested dictionary", simple_pdf("/Root 1 0 R /X <</Encrypt 9 0 R>>"), false},
        {"a stray trailer keyword and /Encrypt after the end",
         simple_pdf() + "trailer\n% comment\n/Encrypt 4 0 R\n", false},
        {"trailer and /Encrypt inside a content string",
         make_pdf({{1, k_catalog}, {2, k_pages}, {3, "<</Type/Page/Parent 2 0 R/Contents 4 0 R>>"},
                   {4, rdtest::stream_body("", "BT (trailer /Encrypt 5 0 R) Tj ET")}}),
         false},
    };
    for (auto &c : cases) {
        Loaded l(c.text);
        if (c.encrypted) {
            EXPECT_EQ(l.ok, 0) << c.name;
            EXPECT_EQ(l.err, "encrypted PDFs are not supported: " + l.path) << c.name;
            EXPECT_EQ(l.doc.xref.encrypted, 1) << c.name;
        } else {
            EXPECT_EQ(l.ok, 1) << c.name << ": " << l.err;
            EXPECT_EQ(l.doc.xref.encrypted, 0) << c.name;
        }
    }
}

TEST(ReaderLoad, ErrorTextFormatting)
{
    pdfcore_set_error("x %ld %s", long(-5), "y");
    EXPECT_STREQ(pdfcore_last_error(), "x -5 y");
    EXPECT_EQ(pdfcore_last_error(), g_err);
    std::string long_arg(3000, 'a');
    set_error("%s", long_arg.c_str());
    EXPECT_EQ(strlen(g_err), 1023u);
    pdfcore_set_error("%s", "");
    EXPECT_STREQ(g_err, "");
}

TEST(ReaderLoad, OneDefinitionPerObjectNumber)
{
    // Object 4 twice (an incremental update appends the later one), object 7
    // plainly and inside an object stream, object 8 only inside it, and an
    // object numbered above 8,388,607.
    std::string hdr = "7 0 8 10 ";
    std::string body = hdr + "(instream)(only8)";
    std::string stm = rdtest::zlib_compress(body);
    std::string text = make_pdf({
        {1, "<</Type/Catalog/Pages 2 0 R>>"},
        {2, "<</Type/Pages/Kids[3 0 R]>>"},
        {3, "<</Type/Page>>"},
        {4, "(old)"},
        {7, "(plain)"},
        {9, rdtest::stream_body("/Type/ObjStm/N 2/First " + std::to_string(hdr.size()) + "/Filter/FlateDecode", stm)},
    }, "/Root 1 0 R /Info 99 0 R");
    // Appended without a cross-reference section of their own: the table
    // still names the first object 4, as every reader sees it.
    text += "4 0 obj\n(new)\nendobj\n8388608 0 obj\n(too large)\nendobj\n";
    Loaded l(text);
    ASSERT_EQ(l.ok, 1) << l.err;
    std::map<int32_t, int> seen;
    for (int32_t i = 0; i < l.doc.objs.count; i++) seen[l.doc.objs.items[i].num]++;
    for (auto &kv : seen) EXPECT_EQ(kv.second, 1) << kv.first;
    EXPECT_EQ(seen.count(9), 0u);  // the container
    EXPECT_EQ(seen.count(8388608), 0u);
    EXPECT_EQ(l.doc.max_obj, 8);
    const obj_entry *o4 = obj_find(&l.doc.objs, 4);
    ASSERT_NE(o4, nullptr);
    EXPECT_EQ(memcmp(l.doc.data + o4->hdr_off, "4 0 obj\n(old)", 13), 0);
    const obj_entry *o7 = obj_find(&l.doc.objs, 7);
    ASSERT_NE(o7, nullptr);
    EXPECT_EQ(o7->in_objstm, 0);
    const obj_entry *o8 = obj_find(&l.doc.objs, 8);
    ASSERT_NE(o8, nullptr);
    EXPECT_EQ(o8->in_objstm, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(o8->text), size_t(o8->text_len)), "(only8)");
    EXPECT_EQ(l.doc.root_obj, 1);
    EXPECT_EQ(l.doc.info_obj, -1);  // /Info names a missing object
}

// Objects numbered above 8,388,607 cannot enter the object table. A
// document that needs one (the cross-reference in use defines it, the
// trailer names it, or a reference from the catalog, the information
// dictionary or a page reaches it) is refused with its number; before, the
// load went on without it and a page or a font vanished from the output. A
// header only found by the scan that nothing uses, or one that is only text
// inside stream data, changes nothing.
TEST(ReaderLoad, ObjectsAboveTheNumberCapAreNeverDroppedSilently)
{
    // A file of the given objects, with a classic table of one subsection
    // per object when xref is set (a dense table up to 9,000,000 would be
    // 180 MB), else with a trailer only.
    auto file = [](const std::vector<std::pair<int32_t, std::string>> &objs, const std::string &trailer,
                   bool xref) {
        std::string f = "%PDF-1.4\n";
        std::string table = "xref\n0 1\n0000000000 65535 f\r\n";
        char line[64];
        for (const auto &o : objs) {
            snprintf(line, sizeof line, "%ld 1\n%010zu 00000 n\r\n", long(o.first), f.size());
            table += line;
            f += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
        }
        const size_t at = f.size();
        if (xref) f += table;
        return f + "trailer\n<<" + trailer + ">>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    };
    const std::string page = "<</Type/Page/Parent 2 0 R>>";
    // A cross-reference stream numbered 9,000,000 that lists itself.
    const std::string xref_stream_above = [&] {
        std::string f = "%PDF-1.5\n", rows;
        auto row = [&](int type, size_t off) {
            rows += char(type);
            for (int s = 24; s >= 0; s -= 8) rows += char((off >> s) & 0xFF);
            rows += std::string(2, '\0');
        };
        row(0, 0);
        for (const auto &o : std::vector<std::pair<int, std::string>>{{1, k_catalog}, {2, k_pages}, {3, page}}) {
            row(1, f.size());
            f += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
        }
        const size_t at = f.size();
        row(1, at);
        f += "9000000 0 obj\n" +
             rdtest::stream_body("/Type/XRef/W[1 4 2]/Index[0 4 9000000 1]/Size 9000001/Root 1 0 R", rows) +
             "\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
        return f;
    }();
    const std::string two_kids = "<</Type/Pages/Kids[3 0 R 9000000 0 R]/Count 2>>";
    const std::string embedded = "9000000 0 obj\n<</Type/Page/Parent 2 0 R>>\nendobj\n";
    struct {
        const char *name;
        std::string text;
        int32_t refused;  // the number in the message; 0: loads with one page
    } cases[] = {
        {"second page above the cap, in the table",
         file({{1, k_catalog}, {2, two_kids}, {3, page}, {9000000, page}}, "/Root 1 0 R", true), 9000000},
        {"second page above the cap, no table",
         file({{1, k_catalog}, {2, two_kids}, {3, page}, {9000000, page}}, "/Root 1 0 R", false), 9000000},
        {"font above the cap, no table",
         file({{1, k_catalog}, {2, k_pages}, {3, "<</Type/Page/Parent 2 0 R/Resources<</Font<</F1 9000005 0 R>>>>>>"},
               {9000005, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"}},
              "/Root 1 0 R", false),
         9000005},
        {"catalog above the cap",
         file({{9000001, "<</Type/Catalog/Pages 2 0 R>>"}, {2, k_pages}, {3, page}}, "/Root 9000001 0 R", false),
         9000001},
        {"unused object above the cap, in the table",
         file({{1, k_catalog}, {2, k_pages}, {3, page}, {2000000000, "(unused)"}}, "/Root 1 0 R", true),
         2000000000},
        {"page above the cap where the page list is rebuilt",
         file({{1, "<</Type/Catalog>>"}, {3, page}, {9000000, page}}, "/Root 1 0 R", false), 9000000},
        {"cross-reference stream above the cap", xref_stream_above, 0},
        {"unused object above the cap, no table",
         file({{1, k_catalog}, {2, k_pages}, {3, page}, {9000000, "(unused)"}}, "/Root 1 0 R", false), 0},
        {"a header above the cap inside stream data, with a reference to it",
         file({{1, k_catalog}, {2, k_pages}, {3, "<</Type/Page/Parent 2 0 R/Contents 4 0 R/X 9000000 0 R>>"},
               {4, rdtest::stream_body("", embedded)}},
              "/Root 1 0 R", true),
         0},
    };
    for (auto &c : cases) {
        Loaded l(c.text);
        if (c.refused) {
            EXPECT_EQ(l.ok, 0) << c.name;
            EXPECT_EQ(l.err, "object number " + std::to_string(c.refused) +
                                 " out of range (numbers above 8388607 are not supported)")
                << c.name;
            EXPECT_EQ(load_error_fault(), load_fault::unsupported) << c.name;
        } else {
            EXPECT_EQ(l.ok, 1) << c.name << ": " << l.err;
            EXPECT_EQ(l.doc.pages.count, 1) << c.name;
        }
    }
}

TEST(ReaderLoad, WithoutCrossReferenceTheLaterDefinitionWins)
{
    // No usable cross-reference (startxref leads nowhere): object 4 is
    // defined plainly, then again in a later object stream; object 7 in an
    // object stream, then again plainly. The later one wins either way.
    std::string hdr = "4 0 ";
    std::string stm = rdtest::stream_body("/Type/ObjStm/N 1/First " + std::to_string(hdr.size()) + "/Filter/FlateDecode",
                                          rdtest::zlib_compress(hdr + "(new4)"));
    std::string hdr7 = "7 0 ";
    std::string stm7 = rdtest::stream_body("/Type/ObjStm/N 1/First " + std::to_string(hdr7.size()),
                                           hdr7 + "(old7)");
    std::string text = "%PDF-1.5\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                       "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                       "3 0 obj<</Type/Page>>endobj\n"
                       "8 0 obj " + stm7 + " endobj\n"
                       "4 0 obj (old4) endobj\n"
                       "9 0 obj " + stm + " endobj\n"
                       "7 0 obj (new7) endobj\n"
                       "trailer<</Root 1 0 R>>\nstartxref\n999999\n%%EOF\n";
    Loaded l(text);
    ASSERT_EQ(l.ok, 1) << l.err;
    const obj_entry *o4 = obj_find(&l.doc.objs, 4);
    ASSERT_NE(o4, nullptr);
    ASSERT_EQ(o4->in_objstm, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(o4->text), size_t(o4->text_len)), "(new4)");
    const obj_entry *o7 = obj_find(&l.doc.objs, 7);
    ASSERT_NE(o7, nullptr);
    EXPECT_EQ(o7->in_objstm, 0);
    EXPECT_EQ(memcmp(l.doc.data + o7->hdr_off, "7 0 obj (new7)", 14), 0);
}

TEST(ReaderLoad, CatalogIsFoundByScanningWithoutRoot)
{
    Loaded l(make_pdf({{1, "<</Type/Font>>"}, {5, "<</Type /Catalog /Pages 6 0 R>>"}, {6, "<</Type/Pages/Kids[7 0 R]>>"},
                       {7, "<</Type/Page>>"}, {8, "<</Title(x)>>"}},
                      "/Info 8 0 R"));
    ASSERT_EQ(l.ok, 1) << l.err;
    EXPECT_EQ(l.doc.root_obj, 5);
    EXPECT_EQ(l.doc.info_obj, 8);
    EXPECT_EQ(l.doc.pages.count, 1);
}

// ------------------------------------------------------------- real files

std::string qpdf_out(const std::string &args)
{
    std::string out;
    rktest::run_command("qpdf " + args + " 2>/dev/null", &out);
    return out;
}

// Files where this reader and qpdf disagree on the page count, with the
// reader's outcome.
struct Difference {
    const char *file;
    int qpdf_pages;
    int our_pages;  // listed from the file's page objects
};
// unreadablemetadata.pdf: the tail of the file that held the /Pages node
// (object 172), the metadata, the info dictionary and the main
// cross-reference table is overwritten with zero bytes. The catalog (176)
// names /Pages 172 0 R, which no longer exists anywhere in the file, so
// there is no page tree to walk: qpdf --show-npages prints 0 and mutool
// reports a malformed page tree; poppler reports 4 (the linearization
// dictionary's /N) and draws them blank. The fourth page object lay in the
// lost tail; the loader lists the three that remain (objects 178, 1, 43).
const Difference k_differences[] = {
    {"unreadablemetadata.pdf", 0, 3},
};

const Difference *difference_for(const std::string &path)
{
    for (auto &d : k_differences)
        if (path.size() >= strlen(d.file) && path.compare(path.size() - strlen(d.file), std::string::npos, d.file) == 0)
            return &d;
    return nullptr;
}

bool is_encrypted_sample(const std::string &path) { return path.find("libreoffice-writer-password.pdf") != std::string::npos; }

TEST(ReaderLoad, EveryCorpusFileLoadsWithQpdfsPageCount)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    RK_REQUIRE_TOOL("qpdf");
    for (const std::string &path : rktest::corpus_pdfs()) {
        pdf_doc d;
        int32_t ok = pdfcore_load(path.c_str(), &d);
        if (is_encrypted_sample(path)) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(std::string(pdfcore_last_error()), "encrypted PDFs are not supported: " + path);
            pdfcore_doc_free(&d);
            continue;
        }
        int qpdf_pages = atoi(qpdf_out("--show-npages " + rktest::shell_quote(path)).c_str());
        if (const Difference *diff = difference_for(path)) {
            EXPECT_EQ(qpdf_pages, diff->qpdf_pages) << path;
            EXPECT_EQ(ok, 1) << path << ": " << pdfcore_last_error();
            EXPECT_EQ(d.pages.count, diff->our_pages) << path;
            EXPECT_EQ(load_pages_rebuilt(), diff->our_pages) << path;
        } else {
            EXPECT_EQ(ok, 1) << path << ": " << pdfcore_last_error();
            EXPECT_EQ(d.pages.count, qpdf_pages) << path;
            EXPECT_EQ(d.loaded, 1) << path;
            EXPECT_EQ(d.xref.has_header, 1) << path;
        }
        pdfcore_doc_free(&d);
    }
}

TEST(ReaderLoad, ObjectsOnlyInsideObjectStreamsAreResolved)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    RK_REQUIRE_TOOL("qpdf");
    const char *files[] = {"minimal-document.pdf", "pdflatex-4-pages.pdf", "pdflatex-forms.pdf", "pdflatex-image.pdf",
                           "pdflatex-outline.pdf", "multicolumn.pdf"};
    for (const char *name : files) {
        std::string path = rktest::corpus_dir() + "/" + name;
        RK_REQUIRE_SHARED(path);
        std::istringstream in(qpdf_out("--show-xref " + rktest::shell_quote(path)));
        std::set<int> compressed;
        std::string line;
        while (std::getline(in, line)) {
            int num, gen, stm, idx;
            if (sscanf(line.c_str(), "%d/%d: compressed; stream = %d, index = %d", &num, &gen, &stm, &idx) == 4)
                compressed.insert(num);
        }
        EXPECT_FALSE(compressed.empty()) << name;
        int checked = 0;
        Loaded l(std::string(reinterpret_cast<const char *>(rktest::read_file(path).data()),
                             rktest::read_file(path).size()));
        ASSERT_EQ(l.ok, 1) << name << ": " << l.err;
        for (int num : compressed) {
            const obj_entry *e = obj_find(&l.doc.objs, num);
            ASSERT_NE(e, nullptr) << name << " object " << num;
            EXPECT_EQ(e->in_objstm, 1) << name << " object " << num;
            ASSERT_GT(e->text_len, 0) << name << " object " << num;
            // The text is the object's value: a dictionary or an array as
            // qpdf shows it (checked on a few objects per file to keep the
            // number of qpdf runs small).
            if (++checked > 4) continue;
            std::string shown = qpdf_out("--show-object=" + std::to_string(num) + " " + rktest::shell_quote(path));
            std::string mine(reinterpret_cast<const char *>(e->text), size_t(e->text_len));
            mine = mine.substr(size_t(skip_ws(e->text, 0, e->text_len)));
            if (shown.compare(0, 2, "<<") == 0) {
                EXPECT_EQ(mine.compare(0, 2, "<<"), 0) << name << " " << num;
            } else if (!shown.empty() && shown[0] == '[') {
                EXPECT_EQ(mine[0], '[') << name << " " << num;
            }
        }
        // The catalog and the page objects of these files live in object streams.
        const obj_entry *root = obj_find(&l.doc.objs, l.doc.root_obj);
        ASSERT_NE(root, nullptr) << name;
        EXPECT_EQ(root->in_objstm, 1) << name;
        EXPECT_EQ(l.doc.xref.has_table, 0) << name;
    }
}

// The loader's messages for a file that exists and is not empty.
bool is_loader_message(const std::string &err, const std::string &path)
{
    const std::string em = "\xE2\x80\x94";
    if (err == "no PDF objects found " + em + " not a PDF: " + path) return true;
    if (err == "encrypted PDFs are not supported: " + path) return true;
    if (err == "out of memory" || err == "document has no pages") return true;
    if (err == "page tree uses inline page dictionaries in /Kids " + em + " pages must be indirect objects") return true;
    long n;
    char tail[256];
    if (sscanf(err.c_str(), "catalog (obj %ld) has no /Pages reference%255s", &n, tail) == 1 &&
        err == "catalog (obj " + std::to_string(n) + ") has no /Pages reference")
        return true;
    if (sscanf(err.c_str(), "could not resolve the page tree (obj %ld", &n) == 1 &&
        err == "could not resolve the page tree (obj " + std::to_string(n) +
                   " is not a /Pages or /Page object, or tree is broken)")
        return true;
    return false;
}

TEST(ReaderLoad, TruncatedCorpusFilesLoadOrFailWithAMessage)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    rktest::TempDir dir;
    std::string cut_path = dir.file("cut.pdf");
    for (const std::string &path : rktest::corpus_pdfs()) {
        std::vector<unsigned char> file = rktest::read_file(path);
        ASSERT_FALSE(file.empty());
        for (int k = 1; k <= 10; k++) {
            size_t len = file.size() * size_t(k) / 11;
            if (len == 0) continue;
            rktest::write_file(cut_path, file.data(), len);
            pdf_doc d;
            int32_t ok = pdfcore_load(cut_path.c_str(), &d);
            if (ok) {
                EXPECT_GT(d.pages.count, 0) << path << " cut at " << len;
                for (int32_t i = 0; i < d.pages.count && i < 3; i++) {
                    char *out = nullptr;
                    int32_t out_len = 0;
                    if (pdfcore_page_content(&d, i, &out, &out_len) && out &&
                        !(reinterpret_cast<uint8_t *>(out) >= d.data && reinterpret_cast<uint8_t *>(out) < d.data + d.size))
                        free(out);
                    free(pdfcore_page_resources(&d, i));
                }
            } else {
                EXPECT_TRUE(is_loader_message(pdfcore_last_error(), cut_path))
                    << path << " cut at " << len << ": " << pdfcore_last_error();
            }
            pdfcore_doc_free(&d);
        }
    }
}

}  // namespace
