// The output writer over small documents built by hand: object forms, the
// cross-reference table with its free-entry links, the trailer, the order of
// objects and the failures.

#include "compress/internal.h"
#include "pdfcore.h"
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using pdfcompress::obj_repl;

// A file image and the object table a loader would have built for it.
struct doc_builder {
    std::string file = "%PDF-1.4\n";
    std::vector<obj_entry> objs;
    std::vector<std::string> texts;  // bodies of objects from object streams
    int32_t root = 1, info = -1;

    static obj_entry blank(int32_t num, int32_t gen)
    {
        obj_entry e;
        memset(&e, 0, sizeof e);
        e.num = num;
        e.gen = gen;
        e.hdr_off = e.dict_off = e.stream_off = e.data_off = e.data_end = -1;
        e.endobj_off = e.end_off = e.data_len = -1;
        return e;
    }

    // "N G obj" + body + "endobj"; a dictionary when body starts (after
    // blanks) with "<<".
    doc_builder &plain(int32_t num, const std::string &body, int32_t gen = 0)
    {
        obj_entry e = blank(num, gen);
        e.hdr_off = int32_t(file.size());
        file += std::to_string(num) + " " + std::to_string(gen) + " obj";
        size_t body_at = file.size();
        file += body;
        size_t lt = file.find_first_not_of(" \r\n", body_at);
        if (lt != std::string::npos && file.compare(lt, 2, "<<") == 0) e.dict_off = int32_t(lt);
        e.endobj_off = int32_t(file.size());
        e.end_off = e.endobj_off + 6;
        file += "endobj\n";
        objs.push_back(e);
        return *this;
    }

    doc_builder &stream(int32_t num, const std::string &dict, const std::string &data, int32_t gen = 0)
    {
        obj_entry e = blank(num, gen);
        e.hdr_off = int32_t(file.size());
        file += std::to_string(num) + " " + std::to_string(gen) + " obj\n";
        e.dict_off = int32_t(file.size());
        file += dict + "\n";
        e.stream_off = int32_t(file.size());
        file += "stream\r\n";
        e.data_off = int32_t(file.size());
        file += data;
        e.data_end = int32_t(file.size());
        e.data_len = e.data_end - e.data_off;
        file += "\r\nendstream\n";
        e.endobj_off = int32_t(file.size());
        e.end_off = e.endobj_off + 6;
        file += "endobj\n";
        e.has_stream = 1;
        objs.push_back(e);
        return *this;
    }

    doc_builder &objstm(int32_t num, const std::string &text)
    {
        texts.push_back(text);
        obj_entry e = blank(num, 0);
        e.in_objstm = 1;
        e.text_len = int32_t(text.size());
        objs.push_back(e);
        return *this;
    }

    // Pads the file image (the range test compares the highest number with
    // the file size).
    doc_builder &pad(size_t n)
    {
        file.append(n, ' ');
        return *this;
    }

    pdf_doc doc()
    {
        // Text pointers are taken once the table is complete.
        size_t t = 0;
        for (obj_entry &e : objs)
            if (e.in_objstm) e.text = reinterpret_cast<const uint8_t *>(texts[t++].data());
        pdf_doc d;
        memset(&d, 0, sizeof d);
        d.data = reinterpret_cast<uint8_t *>(&file[0]);
        d.size = int32_t(file.size());
        d.objs.items = objs.data();
        d.objs.count = int32_t(objs.size());
        d.objs.cap = d.objs.count;
        d.root_obj = root;
        d.info_obj = info;
        for (const obj_entry &e : objs) d.max_obj = std::max(d.max_obj, e.num);
        return d;
    }
};

struct write_result {
    int32_t rc;
    std::string out;
    std::string err;
};

write_result run_writer(const pdf_doc &d, const std::vector<obj_repl> &repl = {},
                        uint64_t cap_limit = UINT64_MAX)
{
    std::vector<obj_repl> r = repl;
    r.resize(size_t(d.objs.count));
    byte_buf b{};
    pdfcompress::g_err[0] = 0;
    write_result w;
    w.rc = pdfcompress::write_document_limited(&d, r.data(), &b, cap_limit);
    if (w.rc == 0) {
        EXPECT_NE(b.data, nullptr);
        w.out.assign(reinterpret_cast<const char *>(b.data), size_t(b.len));
    } else {
        EXPECT_EQ(b.data, nullptr) << "a failed write leaves no buffer behind";
        EXPECT_EQ(b.len, 0u);
    }
    w.err = pdfcompress::g_err;
    buf_free(&b);
    return w;
}

// Checks the table and trailer structure of a written file: the xref offset
// named by startxref, 20-byte entries, every in-use offset at the first digit
// of "N G obj" with the entry's generation, free entries linked upward.
void check_structure(const std::string &out)
{
    ASSERT_EQ(out.compare(0, 15, std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n")), 0);
    size_t sx = out.rfind("startxref ");
    ASSERT_NE(sx, std::string::npos);
    long xref_off = strtol(out.c_str() + sx + 10, nullptr, 10);
    ASSERT_EQ(out.compare(size_t(xref_off), 7, "xref\n0 "), 0);
    char *end = nullptr;
    long n = strtol(out.c_str() + xref_off + 7, &end, 10);
    ASSERT_EQ(*end, '\n');
    size_t table = size_t(end - out.c_str()) + 1;
    ASSERT_EQ(out.compare(table + size_t(n) * 20, 8, "trailer\n"), 0);
    std::vector<long> free_nums;
    for (long i = 0; i < n; i++) {
        std::string entry = out.substr(table + size_t(i) * 20, 20);
        SCOPED_TRACE("entry " + std::to_string(i) + ": " + entry);
        ASSERT_EQ(entry[10], ' ');
        ASSERT_EQ(entry.substr(16), (entry[17] == 'n' ? " n \n" : " f \n"));
        long off = strtol(entry.substr(0, 10).c_str(), nullptr, 10);
        long gen = strtol(entry.substr(11, 5).c_str(), nullptr, 10);
        if (entry[17] == 'n') {
            std::string head = std::to_string(i) + " " + std::to_string(gen) + " obj\n";
            EXPECT_EQ(out.compare(size_t(off), head.size(), head), 0);
            EXPECT_EQ(out[size_t(off) - 1], '\n');
        } else {
            EXPECT_EQ(gen, 65535);
            free_nums.push_back(i);
            (void)off;
        }
    }
    ASSERT_FALSE(free_nums.empty());
    EXPECT_EQ(free_nums[0], 0);
    for (size_t k = 0; k < free_nums.size(); k++) {
        long link = strtol(out.substr(table + size_t(free_nums[k]) * 20, 10).c_str(), nullptr, 10);
        EXPECT_EQ(link, k + 1 < free_nums.size() ? free_nums[k + 1] : 0) << "free entry " << free_nums[k];
    }
}

std::string header15() { return std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"); }

std::string entry(long off, const char *tail)
{
    char b[32];
    snprintf(b, sizeof b, "%010ld %s", off, tail);
    return b;
}

TEST(Writer, WholeFileOfEveryObjectForm)
{
    // Objects 1, 2, 4 and 5: one of each form, with 3 missing. The expected
    // file is assembled independently, byte for byte.
    doc_builder b;
    b.plain(1, " <</Type/Catalog/Pages 2 0 R>> % trailing comment\n")
        .objstm(2, "<</A 1>>")
        .stream(4, "<</Length 5>>", "hello")
        .plain(5, " 42 ")
        .pad(40);
    b.info = 4;
    pdf_doc d = b.doc();
    write_result w = run_writer(d);
    ASSERT_EQ(w.rc, 0) << w.err;

    std::string objs[] = {
        "1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n",
        "2 0 obj\n<</A 1>>\nendobj\n",
        "4 0 obj\n<</Length 5>>\nstream\nhello\nendstream\nendobj\n",
        "5 0 obj\n 42 \nendobj\n",
    };
    std::string expected = header15();
    long off[6] = {};
    for (int i = 0, n = 1; i < 4; i++, n += n == 2 ? 2 : 1) {
        off[n] = long(expected.size());
        expected += objs[i];
    }
    long xref_off = long(expected.size());
    expected += "xref\n0 6\n";
    expected += entry(3, "65535 f \n");
    expected += entry(off[1], "00000 n \n");
    expected += entry(off[2], "00000 n \n");
    expected += entry(0, "65535 f \n");
    expected += entry(off[4], "00000 n \n");
    expected += entry(off[5], "00000 n \n");
    expected += "trailer\n<</Size 6/Root 1 0 R/Info 4 0 R>>\nstartxref " + std::to_string(xref_off) +
                "\n%%EOF\n";
    EXPECT_EQ(w.out, expected);
    EXPECT_EQ(off[1], 15);
    check_structure(w.out);
}

TEST(Writer, TableAndTrailerShapes)
{
    struct shape_case {
        const char *name;
        std::vector<int32_t> nums;  // table order
        int32_t root, info;
        const char *table;          // entries' status letters and free links
        const char *trailer_dict;
    };
    const shape_case cases[] = {
        // No gaps: entry 0 is the only free one and links to 0.
        {"dense", {1, 2, 3}, 1, -1, "f0 n n n", "<</Size 4/Root 1 0 R>>"},
        // Table order does not matter; the highest number is free at the top.
        {"unsorted_gaps", {6, 2, 4}, 2, 6, "f1 f3 n f5 n f0 n", "<</Size 7/Root 2 0 R/Info 6 0 R>>"},
        // /Root names an object that is not there: written as given.
        {"absent_root", {2}, 9, -1, "f1 f0 n", "<</Size 3/Root 9 0 R>>"},
        // info_obj 0 still counts as present.
        {"info_zero", {1}, 1, 0, "f0 n", "<</Size 2/Root 1 0 R/Info 0 0 R>>"},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        doc_builder b;
        for (int32_t n : c.nums) b.plain(n, " null ");
        b.pad(64);
        b.root = c.root;
        b.info = c.info;
        write_result w = run_writer(b.doc());
        ASSERT_EQ(w.rc, 0) << w.err;
        check_structure(w.out);
        size_t x = w.out.rfind("xref\n0 ");
        size_t t = w.out.find('\n', x + 5) + 1;
        std::string got;
        for (size_t p = t; w.out.compare(p, 7, "trailer") != 0; p += 20) {
            if (!got.empty()) got += ' ';
            if (w.out[p + 17] == 'n') got += 'n';
            else got += "f" + std::to_string(strtol(w.out.substr(p, 10).c_str(), nullptr, 10));
        }
        EXPECT_EQ(got, c.table);
        size_t tr = w.out.find("trailer\n");
        std::string tail = w.out.substr(tr);
        EXPECT_EQ(tail, std::string("trailer\n") + c.trailer_dict + "\nstartxref " + std::to_string(x) +
                            "\n%%EOF\n");
    }
}

TEST(Writer, ObjectBodies)
{
    struct body_case {
        const char *name;
        void (*build)(doc_builder &);
        std::vector<obj_repl> repl;
        std::string expected;  // the object's text in the output
    };
    static char dict7[] = "<</Length 3/Filter/FlateDecode>>";
    static uint8_t data7[] = {'x', 0, 'y'};
    const body_case cases[] = {
        {"other_object", [](doc_builder &b) { b.plain(7, " 42 "); }, {}, "7 0 obj\n 42 \nendobj\n"},
        {"other_keeps_comments",
         [](doc_builder &b) { b.plain(7, "\r\n[1 2] % note\r\n"); }, {},
         "7 0 obj\n\r\n[1 2] % note\r\n\nendobj\n"},
        {"dictionary_drops_tail",
         [](doc_builder &b) { b.plain(3, " <</Type/Catalog/Pages 2 0 R>> junk "); }, {},
         "3 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n"},
        {"nested_dictionary",
         [](doc_builder &b) { b.plain(3, "<</A<</B(>>)>>/C 1>>"); }, {},
         "3 0 obj\n<</A<</B(>>)>>/C 1>>\nendobj\n"},
        {"from_object_stream", [](doc_builder &b) { b.objstm(9, "<</A 1>>"); }, {},
         "9 0 obj\n<</A 1>>\nendobj\n"},
        // An unchanged stream states the length of the data written: a
        // wrong, indirect or missing /Length is corrected, nothing else.
        {"unchanged_stream_keeps_a_right_length",
         [](doc_builder &b) { b.stream(7, "<</Length 3 /X (a\\)b)>>", "abc"); }, {},
         "7 0 obj\n<</Length 3 /X (a\\)b)>>\nstream\nabc\nendstream\nendobj\n"},
        {"unchanged_stream_length_corrected",
         [](doc_builder &b) { b.stream(7, "<</Length 99/Type/X>>", "abc"); }, {},
         "7 0 obj\n<</Length 3/Type/X>>\nstream\nabc\nendstream\nendobj\n"},
        {"unchanged_stream_indirect_length_made_direct",
         [](doc_builder &b) { b.stream(7, "<</Length 8 0 R>>", "abc"); }, {},
         "7 0 obj\n<</Length 3>>\nstream\nabc\nendstream\nendobj\n"},
        {"empty_stream", [](doc_builder &b) { b.stream(7, "<<>>", ""); }, {},
         "7 0 obj\n<< /Length 0>>\nstream\n\nendstream\nendobj\n"},
        {"replaced_stream", [](doc_builder &b) { b.stream(7, "<</Length 5>>", "hello"); },
         {{dict7, data7, 3}},
         std::string("7 0 obj\n<</Length 3/Filter/FlateDecode>>\nstream\nx\0y\nendstream\nendobj\n", 69)},
        // A replacement is used only for streams.
        {"replacement_ignored_for_non_stream", [](doc_builder &b) { b.plain(7, " 42 "); },
         {{dict7, data7, 3}}, "7 0 obj\n 42 \nendobj\n"},
    };
    for (const body_case &c : cases) {
        SCOPED_TRACE(c.name);
        doc_builder b;
        c.build(b);
        b.pad(32);
        b.root = 7;
        write_result w = run_writer(b.doc(), c.repl);
        ASSERT_EQ(w.rc, 0) << w.err;
        EXPECT_EQ(w.out.substr(15, w.out.find("xref\n") - 15), c.expected);
        check_structure(w.out);
    }
}

TEST(Writer, NonZeroGenerationsStayReachable)
{
    // An object rewritten by an incremental update carries generation 1; the
    // catalog's references elsewhere say "12 1 R". The entry and the trailer
    // must carry the same generation as the header.
    doc_builder b;
    b.plain(12, " <</Type/Catalog/Pages 3 0 R>> ", 1)
        .plain(3, " <</Type/Pages/Kids[]/Count 0>> ")
        .plain(4, " <</Producer(x)>> ", 2)
        .plain(5, " 70000 ", 70000)  // no generation a table entry can hold
        .pad(64);
    b.root = 12;
    b.info = 4;
    write_result w = run_writer(b.doc());
    ASSERT_EQ(w.rc, 0) << w.err;
    check_structure(w.out);
    EXPECT_NE(w.out.find("12 1 obj\n"), std::string::npos);
    EXPECT_NE(w.out.find("4 2 obj\n"), std::string::npos);
    EXPECT_NE(w.out.find("5 0 obj\n 70000 \n"), std::string::npos);
    size_t x = w.out.rfind("xref\n0 13\n");
    ASSERT_NE(x, std::string::npos);
    EXPECT_EQ(w.out.substr(x + 10 + 12 * 20 + 11, 5), "00001");
    EXPECT_EQ(w.out.substr(x + 10 + 4 * 20 + 11, 5), "00002");
    EXPECT_NE(w.out.find("<</Size 13/Root 12 1 R/Info 4 2 R>>"), std::string::npos);
}

TEST(Writer, Failures)
{
    struct fail_case {
        const char *name;
        void (*build)(doc_builder &);
        void (*spoil)(pdf_doc &);
        const char *message;
    };
    const fail_case cases[] = {
        {"range_above_size",
         [](doc_builder &b) {
             b.plain(1, " 1 ");
             b.file.resize(200, ' ');
         },
         [](pdf_doc &d) { d.max_obj = 300; }, "object number 300 out of range for a 200-byte file"},
        {"range_above_table_limit",
         [](doc_builder &b) {
             b.plain(1, " 1 ");
             b.file.resize(9000000, ' ');
         },
         [](pdf_doc &d) { d.max_obj = 8388609; },
         "object number 8388609 out of range for a 9000000-byte file"},
        {"stream_without_dictionary", [](doc_builder &b) { b.stream(4, "<</Length 1>>", "x"); },
         [](pdf_doc &d) { d.objs.items[0].dict_off++; }, "dict text failed for obj 4"},
        {"unclosed_dictionary", [](doc_builder &b) { b.plain(6, " <</A (1>> "); }, nullptr,
         "dict text failed for obj 6"},
        {"other_without_endobj", [](doc_builder &b) { b.plain(8, " 1 "); },
         [](pdf_doc &d) { d.objs.items[0].endobj_off = -1; }, "bad object 8"},
        {"endobj_inside_keyword", [](doc_builder &b) { b.plain(8, " 1 "); },
         [](pdf_doc &d) { d.objs.items[0].endobj_off = d.objs.items[0].hdr_off + 5; }, "bad object 8"},
        {"no_obj_keyword", [](doc_builder &b) { b.plain(8, " 1 "); },
         [](pdf_doc &d) { d.objs.items[0].hdr_off = d.objs.items[0].endobj_off; }, "bad object 8"},
        // The stages below would read or write outside the file image or the
        // offset table; a loaded document never has them.
        {"stream_data_outside_file", [](doc_builder &b) { b.stream(4, "<<>>", "x"); },
         [](pdf_doc &d) { d.objs.items[0].data_end = d.size + 10; }, "bad object 4"},
        {"unmeasured_stream", [](doc_builder &b) { b.stream(4, "<<>>", "x"); },
         [](pdf_doc &d) { d.objs.items[0].data_end = -1; }, "bad object 4"},
        {"number_above_max_obj", [](doc_builder &b) { b.plain(3, " 1 ").plain(2, " 1 ").pad(10); },
         [](pdf_doc &d) { d.max_obj = 2; }, "bad object 3"},
        {"number_zero", [](doc_builder &b) { b.plain(1, " 1 ").pad(10); },
         [](pdf_doc &d) { d.objs.items[0].num = 0; }, "bad object 0"},
    };
    for (const fail_case &c : cases) {
        SCOPED_TRACE(c.name);
        doc_builder b;
        c.build(b);
        pdf_doc d = b.doc();
        if (c.spoil) c.spoil(d);
        write_result w = run_writer(d);
        EXPECT_EQ(w.rc, -1);
        EXPECT_EQ(w.err, c.message);
    }
}

TEST(Writer, FailedBufferGrowthFailsTheWrite)
{
    // A 3 MiB replacement needs the 1 MiB buffer to grow to 4 MiB; with the
    // allocator refusing anything above 2 MiB the growth fails. The writer
    // must notice instead of going on into an emptied buffer and handing out
    // a file with the start missing.
    std::vector<uint8_t> big(3u << 20, 'z');
    char dict[] = "<</Length 3145728>>";
    doc_builder b;
    b.plain(1, " <</Type/Catalog>> ").stream(2, "<</Length 1>>", "a").plain(3, " 1 ").pad(16);
    pdf_doc d = b.doc();
    std::vector<obj_repl> repl(3);
    repl[1] = {dict, big.data(), int32_t(big.size())};
    write_result w = run_writer(d, repl, 2u << 20);
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.err, "out of memory");

    // The table itself can be the append that fails.
    doc_builder t;
    t.plain(1, " 1 ").plain(60000, " 2 ").pad(60000);
    w = run_writer(t.doc(), {}, 1u << 20);
    EXPECT_EQ(w.rc, -1);
    EXPECT_EQ(w.err, "out of memory");

    // With room to grow, the same documents are written whole.
    w = run_writer(d, repl);
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_GT(w.out.size(), big.size());
    check_structure(w.out);
    w = run_writer(t.doc());
    ASSERT_EQ(w.rc, 0) << w.err;
    check_structure(w.out);
}

// The order of the original exchange sort, run literally.
std::vector<int32_t> exchange_order(const std::vector<int32_t> &nums)
{
    std::vector<int32_t> a(nums.size());
    for (size_t i = 0; i < a.size(); i++) a[i] = int32_t(i);
    for (size_t i = 0; i + 1 < a.size(); i++)
        for (size_t j = i + 1; j < a.size(); j++)
            if (nums[size_t(a[j])] < nums[size_t(a[i])]) std::swap(a[i], a[j]);
    return a;
}

TEST(Writer, EqualNumbersWriteTheEntryTheExchangeSortPlacesFirst)
{
    // Table order 5, 3, 5, 1: the exchange sort carries the first 5 behind
    // the second, so the second definition is the one written.
    doc_builder b;
    b.plain(5, " (first) ").plain(3, " 3 ").plain(5, " (second) ").plain(1, " 1 ").pad(16);
    write_result w = run_writer(b.doc());
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_NE(w.out.find("5 0 obj\n (second) \nendobj\n"), std::string::npos);
    EXPECT_EQ(w.out.find("(first)"), std::string::npos);
    check_structure(w.out);

    // The order itself against the literal exchange sort on random tables
    // with many repeats: same numbers in the same sequence, and the same
    // entry first among each run of equal numbers.
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 3000; iter++) {
        int n = int(rng() % 40) + 1;
        int range = int(rng() % 12) + 1;
        std::vector<int32_t> nums(static_cast<size_t>(n));
        for (int32_t &x : nums) x = int32_t(rng() % unsigned(range)) + 1;
        std::vector<obj_entry> items(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) items[size_t(i)].num = nums[size_t(i)];
        std::vector<int32_t> got(static_cast<size_t>(n));
        ASSERT_EQ(pdfcompress::writing_order(items.data(), n, got.data()), 0);
        std::vector<int32_t> want = exchange_order(nums);
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(nums[size_t(got[size_t(i)])], nums[size_t(want[size_t(i)])]) << "position " << i;
            if (i == 0 || nums[size_t(want[size_t(i)])] != nums[size_t(want[size_t(i - 1)])]) {
                ASSERT_EQ(got[size_t(i)], want[size_t(i)]) << "first of number " << nums[size_t(want[size_t(i)])];
            }
        }
    }
}

TEST(Writer, OutputIsAValidPdfForQpdf)
{
    RK_REQUIRE_TOOL("qpdf");
    // A one-page document with a catalog from an object stream, a content
    // stream, an unchanged font dictionary and a generation-1 page.
    doc_builder b;
    b.objstm(1, "<</Type/Catalog/Pages 2 0 R>>")
        .plain(2, " <</Type/Pages/Kids[3 1 R]/Count 1>> ")
        .plain(3, " <</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 5 0 R"
                  "/Resources<</Font<</F1 6 0 R>>>>>> ", 1)
        .stream(5, "<</Length 37>>", "BT /F1 24 Tf 20 100 Td (Hello) Tj ET\n")
        .plain(6, " <</Type/Font/Subtype/Type1/BaseFont/Helvetica>> ")
        .pad(64);
    write_result w = run_writer(b.doc());
    ASSERT_EQ(w.rc, 0) << w.err;
    rktest::TempDir dir;
    std::string path = dir.file("out.pdf");
    ASSERT_TRUE(rktest::write_file(path, w.out));
    std::string report;
    int rc = rktest::run_command("qpdf --check " + rktest::shell_quote(path) + " 2>&1", &report);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find("No syntax or stream encoding errors"), std::string::npos) << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
}

}  // namespace
