// A Flate stream whose decoding does not end cleanly (wrong or missing
// Adler-32, a data fault, data cut short) goes through the job unchanged:
// its bytes in the output file are those of the input, so every reader still
// sees the damage. The same data with an intact end is recompressed.
#include "pdfcore.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string zlib_pack(const std::string &s, int level)
{
    uLongf n = compressBound(uLong(s.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &n, reinterpret_cast<const Bytef *>(s.data()), uLong(s.size()),
              level);
    out.resize(n);
    return out;
}

std::string content_text(int seed)
{
    std::string s;
    for (int i = 0; i < 400; i++)
        s += "BT /F1 " + std::to_string(8 + (i * seed) % 9) + " Tf 20 " + std::to_string(700 - i) +
             " Td (line " + std::to_string(i) + ") Tj ET\n";
    return s;
}

// A one-page PDF whose page has one content stream per entry of `streams`
// (objects 4, 5, ...), each stored as given with /Filter /FlateDecode.
std::string pdf_with_streams(const std::vector<std::string> &streams)
{
    std::string kids;
    for (size_t i = 0; i < streams.size(); i++) kids += std::to_string(4 + i) + " 0 R ";
    std::vector<std::string> objs = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents[" + kids + "]>>",
    };
    for (const std::string &s : streams)
        objs.push_back("<</Length " + std::to_string(s.size()) + "/Filter/FlateDecode>>\nstream\n" + s +
                       "\nendstream");
    std::string f = "%PDF-1.4\n";
    std::vector<size_t> off;
    for (size_t i = 0; i < objs.size(); i++) {
        off.push_back(f.size());
        f += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t xref = f.size();
    f += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    char e[32];
    for (size_t o : off) {
        snprintf(e, sizeof e, "%010zu 00000 n \n", o);
        f += e;
    }
    f += "trailer\n<</Size " + std::to_string(objs.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return f;
}

// The stored bytes of object num in a loaded file.
std::string stream_bytes(const pdf_doc &doc, int32_t num)
{
    const obj_entry *e = obj_find(&doc.objs, num);
    if (!e || !e->has_stream || e->data_off < 0 || e->data_end < e->data_off) return "<no stream>";
    return std::string(reinterpret_cast<const char *>(doc.data) + e->data_off, size_t(e->data_end - e->data_off));
}

TEST(JobDamagedFlate, StreamsThatDoNotEndCleanlyStayByteIdentical)
{
    const std::string text = content_text(3);
    // Stored blocks (level 0): the job's encoder wins on the intact stream.
    const std::string good = zlib_pack(text, 0);
    std::string bad_sum = good;
    bad_sum[bad_sum.size() - 2] ^= 0x10;
    const std::string no_sum = good.substr(0, good.size() - 4);
    const std::string cut = good.substr(0, good.size() / 2);
    // A stored block of the text's first 300 bytes, then the reserved block
    // type 3: a data fault after 300 good bytes.
    std::string fault = "\x78\x01";
    fault += '\0';
    fault += char(300 & 0xff);
    fault += char(300 >> 8);
    fault += char(~300 & 0xff);
    fault += char((~300 >> 8) & 0xff);
    fault += text.substr(0, 300);
    fault += "\x07\x00\x00\x00\x00";
    struct row {
        const char *what;
        const std::string &data;
        bool replaced;
    } rows[] = {
        {"intact", good, true},
        {"Adler-32 differs", bad_sum, false},
        {"Adler-32 missing", no_sum, false},
        {"data fault", fault, false},
        {"cut short", cut, false},
    };
    std::vector<std::string> streams;
    for (const row &r : rows) streams.push_back(r.data);

    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    ASSERT_TRUE(rktest::write_file(in, pdf_with_streams(streams)));
    ASSERT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 1), 0) << pdfcompress_last_error();

    pdf_doc doc{};
    ASSERT_EQ(pdfcore_load(out.c_str(), &doc), 1) << pdfcore_last_error();
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        SCOPED_TRACE(rows[i].what);
        const std::string now = stream_bytes(doc, int32_t(4 + i));
        if (rows[i].replaced) {
            EXPECT_LT(now.size(), rows[i].data.size());
            // Decodes to the whole text.
            std::string back(text.size() + 1, '\0');
            uLongf n = uLongf(back.size());
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(&back[0]), &n,
                                 reinterpret_cast<const Bytef *>(now.data()), uLong(now.size())),
                      Z_OK);
            back.resize(n);
            EXPECT_TRUE(back == text);
        } else {
            EXPECT_TRUE(now == rows[i].data) << now.size() << " bytes now, " << rows[i].data.size() << " before";
        }
    }
    pdfcore_doc_free(&doc);
}

}  // namespace
