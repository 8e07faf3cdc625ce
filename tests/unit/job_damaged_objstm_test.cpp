// A document whose object stream does not decode exactly never comes out of
// the job as a success: objects the stream lists but that cannot be read
// would be missing from the output, and objects of a stream whose checksum
// fails would be stored as sound ones. The job fails with a message naming
// the object stream and writes nothing. Complete data (with or without
// their checksum) are rewritten, every object as qpdf sees it in the input.
#include "pdfcore.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The objects the object stream holds: a font the page uses, a graphics
// state the page uses and the information dictionary.
const int k_nums[3] = {5, 6, 9};
const char *const k_objects[3] = {
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /ExtGState /CA 0.5 /ca 0.5 >>",
    "<< /Title (Damaged object stream fixture) /Producer (job_damaged_objstm_test) >>",
};

// The object stream's decoded data: the table of numbers and offsets, then
// the objects, each followed by a line break. *first receives the table's
// length (/First), ends[k] the end of object k in the data.
std::string objstm_body(size_t *first, size_t ends[3])
{
    std::string table, objects;
    for (int k = 0; k < 3; k++) {
        table += std::to_string(k_nums[k]) + " " + std::to_string(objects.size()) + " ";
        objects += std::string(k_objects[k]) + "\n";
        ends[k] = objects.size();
    }
    *first = table.size();
    for (int k = 0; k < 3; k++) ends[k] += table.size();
    return table + objects;
}

std::string stream_obj(const std::string &dict, const std::string &data)
{
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A one-page PDF 1.5 whose objects 5, 6 and 9 live in object stream 10
// (stored as `objstm_data`), with a cross-reference stream (object 11).
std::string pdf_with_objstm(const std::string &objstm_data, size_t first)
{
    const std::string content = "q /GS1 gs BT /F1 18 Tf 20 370 Td (Text drawn with the font) Tj ET Q\n";
    std::vector<std::string> body(12);
    body[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    body[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    body[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 4 0 R"
              " /Resources << /Font << /F1 5 0 R >> /ExtGState << /GS1 6 0 R >> >> >>";
    body[4] = stream_obj("", content);
    body[10] = stream_obj("/Type /ObjStm /N 3 /First " + std::to_string(first) + " /Filter /FlateDecode",
                          objstm_data);
    std::string f = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> off(12, 0);
    for (int n : {1, 2, 3, 4, 10}) {
        off[size_t(n)] = f.size();
        f += std::to_string(n) + " 0 obj\n" + body[size_t(n)] + "\nendobj\n";
    }
    off[11] = f.size();
    // Rows of /W [1 4 2]: free, in the file at an offset, or in stream 10.
    std::string rows;
    auto row = [&](int type, size_t a, int b) {
        rows += char(type);
        for (int s = 24; s >= 0; s -= 8) rows += char((a >> s) & 0xff);
        rows += char(b >> 8);
        rows += char(b & 0xff);
    };
    for (int n = 0; n < 12; n++) {
        int k = 0;
        while (k < 3 && k_nums[k] != n) k++;
        if (k < 3) row(2, 10, k);
        else if (off[size_t(n)]) row(1, off[size_t(n)], 0);
        else row(0, 0, n == 0 ? 65535 : 0);
    }
    f += "11 0 obj\n" + stream_obj("/Type /XRef /Size 12 /W [1 4 2] /Root 1 0 R /Info 9 0 R", rows) +
         "\nendobj\nstartxref\n" + std::to_string(off[11]) + "\n%%EOF\n";
    return f;
}

// Object num as qpdf shows it (3: shown, with warnings about the file).
std::string qpdf_object(const std::string &pdf, int num)
{
    std::string out;
    const int rc = rktest::run_command("qpdf --show-object=" + std::to_string(num) + " " +
                                           rktest::shell_quote(pdf) + " 2>/dev/null",
                                       &out);
    return rc == 0 || rc == 3 ? out : "<qpdf failed>";
}

struct ctx_owner {
    pdfcompress_ctx *p = pdfcompress_ctx_new();
    ~ctx_owner() { pdfcompress_ctx_free(p); }
};

TEST(JobDamagedObjStm, NoSuccessLosesOrHidesAnObject)
{
    size_t first = 0, ends[3];
    const std::string body = objstm_body(&first, ends);
    const size_t at = 7;  // where the body's bytes begin in the stored data
    const std::string whole = rktest::zlib_stored_block(body, true) + rktest::adler32_bytes(body);
    std::string bad_sum = whole;
    // "Damaged" becomes "damaged" in the title: the data decode completely
    // to other text than was stored, which only the checksum shows.
    const size_t title = whole.find("Damaged");
    ASSERT_NE(title, std::string::npos);
    bad_sum[title] ^= 0x20;
    // Zlib's own encoding of the data, cut inside its table of objects.
    uLongf zn = compressBound(uLong(body.size()));
    std::string packed(zn, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &zn, reinterpret_cast<const Bytef *>(body.data()),
              uLong(body.size()), 9);
    packed.resize(zn);

    struct row {
        const char *what;
        std::string data;
        int32_t code;
        std::string message;  // the whole error text; empty for a success
        int min_warnings;     // on success
    } rows[] = {
        {"sound", whole, PDFCOMPRESS_OK, "", 0},
        {"no checksum", rktest::zlib_stored_block(body, true), PDFCOMPRESS_OK, "", 1},
        {"checksum differs", bad_sum, PDFCOMPRESS_E_DAMAGED,
         "object stream 10 is damaged: its data do not match their checksum, so its 3 objects cannot be trusted", 0},
        {"early end inside the second object", whole.substr(0, at + ends[0] + 4), PDFCOMPRESS_E_DAMAGED,
         "object stream 10 is damaged: 2 of 3 objects cannot be read (its data end early)", 0},
        {"early end in the table", packed.substr(0, 6), PDFCOMPRESS_E_DAMAGED,
         "object stream 10 is damaged: 3 of 3 objects cannot be read (its data end early)", 0},
        {"data fault inside the last object",
         rktest::zlib_stored_block(body.substr(0, ends[1] + 10), false) + "\x07\x00\x00\x00\x00",
         PDFCOMPRESS_E_DAMAGED, "object stream 10 is damaged: 1 of 3 objects cannot be read (its data break off at a fault)",
         0},
    };

    rktest::TempDir dir;
    ctx_owner ctx;
    ASSERT_NE(ctx.p, nullptr);
    pdfcompress_options opts;
    pdfcompress_options_init(&opts);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        remove(out.c_str());
        ASSERT_TRUE(rktest::write_file(in, pdf_with_objstm(r.data, first)));
        for (int level : {0, 2}) {
            SCOPED_TRACE(level);
            opts.level = level;
            const int32_t rc = pdfcompress_ctx_file(ctx.p, in.c_str(), out.c_str(), &opts);
            EXPECT_EQ(rc, r.code) << pdfcompress_ctx_error(ctx.p);
            EXPECT_EQ(pdfcompress_ctx_error_code(ctx.p), r.code);
            EXPECT_EQ(pdfcompress_ctx_error(ctx.p), r.message);
            if (r.code != PDFCOMPRESS_OK) {
                EXPECT_FALSE(rktest::path_exists(out));
                continue;
            }
            const std::string stats = pdfcompress_ctx_stats(ctx.p);
            const size_t w = stats.find("\"warnings\":");
            ASSERT_NE(w, std::string::npos) << stats;
            EXPECT_GE(atoi(stats.c_str() + w + 11), r.min_warnings) << stats;
            // Every object of the stream is in the output (the classic
            // structure keeps the numbers) as qpdf reads it in the input.
            if (rktest::have_tool("qpdf")) {
                for (int num : k_nums) {
                    const std::string before = qpdf_object(in, num);
                    EXPECT_NE(before, "<qpdf failed>") << num;
                    EXPECT_EQ(qpdf_object(out, num), before) << num;
                }
            }
        }
    }
}

}  // namespace
