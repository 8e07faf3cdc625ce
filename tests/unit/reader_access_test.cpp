// Page content and resources access: single, array and inline /Contents,
// decoding limits, resource dictionaries, the library-owned decode buffer,
// and page contents of the real files against qpdf's decoded streams.

#include "reader/internal.h"
#include "reader_test_util.h"

#include <sstream>

using rdtest::Loaded;
using rdtest::make_pdf;
using rdtest::stream_body;
using rdtest::zlib_compress;

namespace {

const char *k_catalog = "<</Type/Catalog/Pages 2 0 R>>";

// Page content as a string; *into_file tells whether the result points into
// the file image (then it is not freed).
bool content(const pdf_doc &d, int32_t index, std::string *out, bool *into_file = nullptr)
{
    char *p = nullptr;
    int32_t n = -1;
    int32_t ok = pdfcore_page_content(&d, index, &p, &n);
    if (!ok) {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(n, 0);
        return false;
    }
    out->assign(p, size_t(n));
    bool in_file = reinterpret_cast<uint8_t *>(p) >= d.data && reinterpret_cast<uint8_t *>(p) < d.data + d.size;
    if (into_file) *into_file = in_file;
    if (!in_file) free(p);
    return true;
}

TEST(ReaderAccess, PageContents)
{
    std::string plain(120, 'p');
    std::string flat = "BT /F1 12 Tf (flate) Tj ET\n";
    std::string inl = "0 0 m 1 1 l S";
    std::string big(7000, 'x');  // stored as 100-ish bytes: more than 20 x + 4096
    std::string big_z = zlib_compress(big);
    ASSERT_LT(big_z.size() * 20 + 4096, big.size());
    std::string text = make_pdf({
        {1, k_catalog},
        {2, "<</Type/Pages/Kids[3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 14 0 R 15 0 R 16 0 R]>>"},
        {3, "<</Type/Page/Contents 10 0 R>>"},
        {4, "<</Type/Page/Contents 11 0 R>>"},
        {5, "<</Type/Page/Contents [10 0 R 11 0 R 99 0 R 13 0 R]>>"},
        {6, "<</Type/Page/Contents []>>"},
        {7, "<</Type/Page/Contents 12 0 R>>"},
        {8, "<</Type/Page/Contents <</Length 13>> stream\r\n" + inl + " endstream>>"},
        {9, "<</Type/Page>>"},
        {10, stream_body("", plain)},
        {11, stream_body("/Filter/FlateDecode", zlib_compress(flat))},
        {12, stream_body("/Filter/FlateDecode", big_z)},
        {13, "[10 0 R]"},
        {14, "<</Type/Page/Contents [12 0 R 99 0 R]>>"},
        {15, "<</Type/Page/Contents 13 0 R>>"},
        // An inline annotation's own /Contents text comes first.
        {16, "<</Type/Page/Annots[<</Subtype/Text/Contents(see 11 0 R)>> <</Contents<FEFF>>>]/Contents 10 0 R>>"},
    });
    Loaded l(text);
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 10);
    std::string s;
    bool in_file = false;
    ASSERT_TRUE(content(l.doc, 0, &s, &in_file));
    EXPECT_EQ(s, plain);
    EXPECT_TRUE(in_file);
    ASSERT_TRUE(content(l.doc, 1, &s, &in_file));
    EXPECT_EQ(s, flat);
    EXPECT_FALSE(in_file);
    ASSERT_TRUE(content(l.doc, 2, &s, &in_file));  // missing and non-stream elements are skipped
    EXPECT_EQ(s, plain + flat);
    EXPECT_FALSE(in_file);
    EXPECT_FALSE(content(l.doc, 3, &s));
    EXPECT_FALSE(content(l.doc, 4, &s));  // inflates beyond 20 x stored + 4096
    ASSERT_TRUE(content(l.doc, 5, &s, &in_file));
    EXPECT_EQ(s, inl);
    EXPECT_FALSE(in_file);
    EXPECT_FALSE(content(l.doc, 6, &s));
    EXPECT_FALSE(content(l.doc, 7, &s));  // every element fails
    EXPECT_FALSE(content(l.doc, 8, &s));  // an indirect array is not a stream
    ASSERT_TRUE(content(l.doc, 9, &s));
    EXPECT_EQ(s, plain);

    // Failures of get_page_content set no message; bad indexes do.
    pdfcore_set_error("before");
    EXPECT_FALSE(content(l.doc, 3, &s));
    EXPECT_STREQ(pdfcore_last_error(), "before");
    for (int32_t bad : {-1, 10}) {
        pdfcore_set_error("before");
        EXPECT_FALSE(content(l.doc, bad, &s));
        EXPECT_STREQ(pdfcore_last_error(), "page index out of range");
    }
}

TEST(ReaderAccess, DecodedStreamsUseTheLibraryBuffer)
{
    std::string a = "first stream's data", b = "second";
    Loaded l(make_pdf({{1, k_catalog}, {2, "<</Type/Pages/Kids[3 0 R]>>"}, {3, "<</Type/Page>>"},
                       {4, stream_body("/Filter/FlateDecode", zlib_compress(a))},
                       {5, stream_body("/Filter /FlateDecode", zlib_compress(b))},
                       {6, stream_body("/Filter/ASCIIHexDecode", "414243>")},
                       {7, "<</Filter/FlateDecode>>"}}));
    ASSERT_EQ(l.ok, 1) << l.err;
    const pdf_doc &d = l.doc;
    int32_t n1 = 0, n2 = 0, n3 = 0, n4 = -5;
    const uint8_t *p1 = pdfcore_decoded_stream(obj_find(&d.objs, 4), d.data, d.size, &n1);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p1), size_t(n1)), a);
    const uint8_t *p2 = pdfcore_decoded_stream(obj_find(&d.objs, 5), d.data, d.size, &n2);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p2), size_t(n2)), b);
    // Other filters are handed out as stored, pointing into the file image.
    const uint8_t *p3 = pdfcore_decoded_stream(obj_find(&d.objs, 6), d.data, d.size, &n3);
    ASSERT_NE(p3, nullptr);
    EXPECT_TRUE(p3 >= d.data && p3 < d.data + d.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p3), size_t(n3)), "414243>");
    EXPECT_EQ(pdfcore_decoded_stream(obj_find(&d.objs, 7), d.data, d.size, &n4), nullptr);
    EXPECT_EQ(n4, -5);

    // decoded_stream appends to the caller's buffer.
    byte_buf buf{};
    buf_str(&buf, "ab");
    int32_t n = 0;
    const uint8_t *p = decoded_stream(obj_find(&d.objs, 5), d.data, d.size, &buf, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, buf.data + 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf.data), size_t(buf.len)), "ab" + b);
    EXPECT_EQ(buf.data[buf.len], 0);
    buf_free(&buf);
}

TEST(ReaderAccess, ResourceDictionaries)
{
    std::string hdr = "20 0 21 30 ";
    std::string o20 = "<</Type/Page/Resources 21 0 R>>";  // 30 bytes... padded below
    o20.resize(30, ' ');
    std::string o21 = "  <</Font<</F9 5 0 R>>>>";
    std::string stm = zlib_compress(hdr + o20 + o21);
    Loaded l(make_pdf({
        {1, k_catalog},
        {2, "<</Type/Pages/Resources<</Font<</F0 5 0 R>>>>/Kids[3 0 R 4 0 R 6 0 R 20 0 R]>>"},
        {3, "<</Type/Page/Resources << /Font << /F1 4 0 R >> >>>>"},
        {4, "<</Type/Page/Resources 9 0 R>>"},
        {6, "<</Type/Page>>"},
        {9, "<</ProcSet[/PDF]>>"},
        {10, rdtest::stream_body("/Type/ObjStm/N 2/First " + std::to_string(hdr.size()) + "/Filter/FlateDecode", stm)},
    }));
    ASSERT_EQ(l.ok, 1) << l.err;
    ASSERT_EQ(l.doc.pages.count, 4);
    struct {
        int32_t index;
        const char *want;  // null: none
    } cases[] = {
        {0, "<< /Font << /F1 4 0 R >> >>"},
        {1, "<</ProcSet[/PDF]>>"},
        {2, nullptr},  // the parent's resources are not inherited
        {3, "<</Font<</F9 5 0 R>>>>"},
        {4, nullptr},
        {-1, nullptr},
    };
    for (auto &c : cases) {
        char *r = pdfcore_page_resources(&l.doc, c.index);
        if (c.want) {
            ASSERT_NE(r, nullptr) << c.index;
            EXPECT_STREQ(r, c.want) << c.index;
            EXPECT_EQ(g_dict_text_len, int64_t(strlen(c.want))) << c.index;
        } else {
            EXPECT_EQ(r, nullptr) << c.index;
        }
        free(r);
    }
    char *r = pdfcore_obj_resources(&l.doc, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "<</Font<</F0 5 0 R>>>>");
    free(r);
    EXPECT_EQ(pdfcore_obj_resources(&l.doc, 77), nullptr);
}

// ------------------------------------------------------------- real files

std::string qpdf_out(const std::string &args)
{
    std::string out;
    rktest::run_command("qpdf " + args + " 2>/dev/null", &out);
    return out;
}

// The content objects of each page as qpdf lists them.
std::vector<std::vector<int>> qpdf_page_contents(const std::string &path)
{
    std::vector<std::vector<int>> pages;
    std::istringstream in(qpdf_out("--show-pages " + rktest::shell_quote(path)));
    std::string line;
    while (std::getline(in, line)) {
        int n, g;
        if (line.compare(0, 5, "page ") == 0) pages.emplace_back();
        else if (!pages.empty() && sscanf(line.c_str(), " %d %d R", &n, &g) == 2) pages.back().push_back(n);
    }
    return pages;
}

TEST(ReaderAccess, PageContentsMatchQpdf)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    RK_REQUIRE_TOOL("qpdf");
    // Up to this many pages per file, spread over the document, keep the
    // number of qpdf runs (two per content stream) small.
    const int32_t k_pages_per_file = 5;
    int compared = 0;
    for (const std::string &path : rktest::corpus_pdfs()) {
        pdf_doc d;
        if (!pdfcore_load(path.c_str(), &d)) {
            pdfcore_doc_free(&d);
            continue;  // the encrypted and the damaged sample (see the load tests)
        }
        if (load_pages_rebuilt() > 0) {
            pdfcore_doc_free(&d);
            continue;  // qpdf finds no page tree there (see the load tests)
        }
        std::vector<std::vector<int>> pages = qpdf_page_contents(path);
        ASSERT_EQ(int32_t(pages.size()), d.pages.count) << path;
        int32_t step = d.pages.count > k_pages_per_file ? d.pages.count / k_pages_per_file : 1;
        for (int32_t i = 0; i < d.pages.count; i += step) {
            std::string expected;
            bool usable = !pages[size_t(i)].empty();
            for (int num : pages[size_t(i)]) {
                // Only unfiltered and plain FlateDecode streams are decoded
                // by the reader; the filter is read from the stream's own
                // dictionary (a misread filter shows as a mismatch below).
                const obj_entry *e = obj_find(&d.objs, num);
                if (!e || !e->has_stream || e->dict_off < 0) {
                    usable = false;
                    break;
                }
                std::string dict(reinterpret_cast<const char *>(d.data) + e->dict_off, size_t(e->stream_off - e->dict_off));
                bool plain = dict.find("/Filter") == std::string::npos;
                bool flate = dict.find("/FlateDecode") != std::string::npos && dict.find("/DecodeParms") == std::string::npos &&
                             dict.find("/Filter[") == std::string::npos && dict.find("/Filter [") == std::string::npos;
                if (!plain && !flate) {
                    usable = false;
                    break;
                }
                expected += qpdf_out("--show-object=" + std::to_string(num) + " --filtered-stream-data " +
                                     rktest::shell_quote(path));
            }
            if (!usable) continue;
            std::string got;
            ASSERT_TRUE(content(d, i, &got)) << path << " page " << i;
            EXPECT_TRUE(got == expected) << path << " page " << i << ": " << got.size() << " vs " << expected.size()
                                         << " bytes";
            compared++;
        }
        pdfcore_doc_free(&d);
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
