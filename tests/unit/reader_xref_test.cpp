// Cross-reference and trailer reading, and object-stream unpacking.

#include "reader/internal.h"
#include "reader_test_util.h"

using rdtest::Exact;

namespace {

struct Xref {
    explicit Xref(const std::string &text) : d(text) { parse_xref(d.p, d.len, &x); }
    ~Xref() { xref_free(&x); }
    Exact d;
    xref_info x;
};

TEST(ReaderXref, ClassicTableAndTrailers)
{
    std::string head = "%PDF-1.7\n";
    std::string table = "xref\n0 3\n0000000000 65535 f\r\n0000000017 00000 n\r\n0000000081 00002 n\r\n"
                        "trailer\n<< /Size 9 /Root 1 0 R /Info 2 0 R >>\n";
    std::string text = head + table + "startxref\n" + std::to_string(head.size()) + "\n%%EOF\n";
    {
        Xref r(text);
        EXPECT_EQ(r.x.has_startxref, 1);
        EXPECT_EQ(r.x.startxref, int32_t(head.size()));
        EXPECT_EQ(r.x.has_table, 1);
        EXPECT_EQ(r.x.first, 0);
        ASSERT_EQ(r.x.cap, 3);
        EXPECT_EQ(r.x.offsets[0], -1);
        EXPECT_EQ(r.x.offsets[1], 17);
        EXPECT_EQ(r.x.offsets[2], 81);
        EXPECT_EQ(r.x.gens[2], 2);
        EXPECT_EQ(r.x.in_use[0], 0);
        EXPECT_EQ(r.x.in_use[1], 1);
        EXPECT_EQ(r.x.root, 1);
        EXPECT_EQ(r.x.info, 2);
        EXPECT_EQ(r.x.encrypted, 0);
        EXPECT_EQ(r.x.has_header, 1);
        EXPECT_STREQ(r.x.version, "1.7");
    }
    // A later trailer (incremental update) changes /Root and keeps /Info; the
    // last "startxref" is the one followed.
    {
        std::string upd = text + "trailer\n<< /Root 5 0 R /Encrypt 7 0 R >>\nstartxref\n" +
                          std::to_string(head.size()) + "\n%%EOF\n";
        Xref r(upd);
        EXPECT_EQ(r.x.root, 5);
        EXPECT_EQ(r.x.info, 2);
        EXPECT_EQ(r.x.encrypted, 1);
        std::string two = head + table + "startxref\n3\nstartxref\n" + std::to_string(head.size()) + "\n";
        Xref t(two);
        EXPECT_EQ(t.x.startxref, int32_t(head.size()));
        EXPECT_EQ(t.x.root, 1);
    }
    // An offset equal to the file size is not followed; the header still is.
    {
        std::string s = head + table + "startxref\n";
        s += std::to_string(s.size() + 10) + "\n";  // 10 = the digits and LF
        while (s.size() < size_t(std::stoi(s.substr(s.rfind("startxref\n") + 10)))) s += ' ';
        Xref r(s);
        EXPECT_EQ(r.x.has_startxref, 0);
        EXPECT_EQ(r.x.startxref, -1);
        EXPECT_EQ(r.x.root, -1);
        EXPECT_EQ(r.x.has_header, 1);
    }
}

TEST(ReaderXref, MalformedTablesStopQuietly)
{
    struct {
        const char *name;
        std::string table;
        int32_t has_table, cap, in_use1;
    } cases[] = {
        {"count above 10,000,000", "xref\n0 10000001\n0000000000 65535 f\r\n0000000017 00000 n\r\n", 0, 0, 0},
        {"count larger than the file can hold", "xref\n0 9\n0000000000 65535 f\r\n0000000017 00000 n\r\n", 0, 0, 0},
        {"first number too large", "xref\n8388609 1\n0000000017 00000 n\r\n", 0, 0, 0},
        {"malformed entry is skipped", "xref\n0 3\n0000000000 65535 f\r\n00000x0017 00000 n\r\n0000000081 00000 n\r\n", 1,
         3, 0},
        {"second subsection is not stored", "xref\n0 1\n0000000000 65535 f\r\n1 1\n0000000017 00000 n\r\n", 1, 1, 0},
        {"entry cut by the end of the file", "xref\n0 2\n0000000000 65535 f\r\n0000000017 00000 n", 1, 2, 0},
    };
    for (auto &c : cases) {
        std::string text = "%PDF-1.4\n" + c.table + "\ntrailer\n<</Root 1 0 R>>\nstartxref\n9\n";
        if (c.name == std::string("entry cut by the end of the file"))
            text = "%PDF-1.4\n" + c.table + " ";  // no trailer, no startxref
        Xref r(text);
        if (c.name == std::string("entry cut by the end of the file")) {
            // Without startxref the table is not read at all; read it directly.
            xref_info x{};
            parse_classic_table(r.d.p, r.d.len, 9, &x);
            EXPECT_EQ(x.has_table, c.has_table) << c.name;
            EXPECT_EQ(x.cap, c.cap) << c.name;
            EXPECT_EQ(x.in_use[1], c.in_use1) << c.name;
            xref_free(&x);
            continue;
        }
        EXPECT_EQ(r.x.has_table, c.has_table) << c.name;
        EXPECT_EQ(r.x.cap, c.cap) << c.name;
        if (r.x.cap > 1) {
            EXPECT_EQ(r.x.in_use[1], c.in_use1) << c.name;
        }
        EXPECT_EQ(r.x.root, 1) << c.name;  // the trailer is read either way
    }
}

// A chain of cross-reference stream objects, newest first: section i names
// /Prev to section i + 1; only the last one names /Root.
std::string xref_stream_chain(int sections, bool loop)
{
    std::string out = "%PDF-1.5\n";
    std::vector<size_t> offs;
    std::string body;
    // Written oldest first so that /Prev offsets are known.
    for (int i = sections - 1; i >= 0; i--) {
        offs.insert(offs.begin(), out.size());
        std::string dict = "<</Type/XRef/Size 3";
        if (i == sections - 1) dict += loop ? "/Prev " + std::to_string(out.size()) : "/Root 9 0 R";
        else dict += "/Prev " + std::to_string(offs[1]);
        if (i == 0 && sections > 1) dict += "/Root 3 0 R";
        dict += "/Length 0>>";
        out += std::to_string(100 + i) + " 0 obj\n" + dict + "\nstream\n\nendstream\nendobj\n";
    }
    out += "startxref\n" + std::to_string(offs[0]) + "\n%%EOF\n";
    return out;
}

TEST(ReaderXref, CrossReferenceStreamChains)
{
    {
        Xref r(xref_stream_chain(2, false));  // newest /Root 3 wins over the older /Root 9
        EXPECT_EQ(r.x.root, 3);
        EXPECT_EQ(r.x.has_table, 0);
        EXPECT_STREQ(r.x.version, "1.5");
    }
    {
        Xref r(xref_stream_chain(1, true));  // /Prev pointing at itself stops
        EXPECT_EQ(r.x.root, -1);
    }
    // Only the newest section names /Root in these; the older /Root 9 is
    // reached only within 32 sections.
    for (int n : {32, 33}) {
        std::string t = xref_stream_chain(n, false);
        // Drop /Root 3 from the newest section so that only the oldest names one.
        size_t p = t.find("/Root 3 0 R");
        t.replace(p, 11, "           ");
        Xref r(t);
        EXPECT_EQ(r.x.root, n <= 32 ? 9 : -1) << n;
    }
    {
        std::string t = xref_stream_chain(1, false);
        t.insert(t.find("/Length"), "/Encrypt 5 0 R");
        size_t so = t.rfind("startxref\n") + 10;
        t.replace(so, t.find('\n', so) - so, "9");
        Xref r(t);
        EXPECT_EQ(r.x.encrypted, 1);
    }
}

TEST(ReaderXref, HeaderAndVersion)
{
    struct {
        std::string text;
        int has_header;
        const char *version;
    } cases[] = {
        {"%PDF-1.7\n1 0 obj", 1, "1.7"},
        {"x%PDF-1.7\n1 0 obj", 0, ""},
        {std::string(1023, ' ') + "%PDF-2.0 rest", 1, "2.0"},
        {std::string(1024, ' ') + "%PDF-1.4 rest", 0, ""},
        {"%PDF-1.4", 1, "1.4"},
        {"%PDF-1.", 0, ""},  // shorter than 8 bytes
        {"\n%PDF-17 x", 1, "17"},
        {"%PDF-.5  x", 1, ".5"},
        {"%PDF-x.5 x", 1, ""},
        {"%PDF-1.2345678901234567", 1, "1.2345678901234"},
    };
    for (auto &c : cases) {
        Xref r(c.text);
        EXPECT_EQ(r.x.has_header, c.has_header) << c.text;
        EXPECT_STREQ(r.x.version, c.version) << c.text;
    }
}

// ------------------------------------------------------------ object streams

// A container dictionary and body for the given header and object texts.
struct Container {
    std::string body;   // decoded
    std::string file;   // "1 0 obj <<...>> stream ... endobj"
};

Container container(const std::string &header, const std::string &objects, const std::string &extra_dict,
                    int n, int first, bool flate = true)
{
    Container c;
    c.body = header + objects;
    std::string stored = flate ? rdtest::zlib_compress(c.body) : c.body;
    std::string dict = "/Type/ObjStm/N " + std::to_string(n) + "/First " + std::to_string(first) + extra_dict;
    if (flate) dict += "/Filter/FlateDecode";
    c.file = "1 0 obj\n" + rdtest::stream_body(dict, stored) + "\nendobj\n";
    return c;
}

struct Unpacked {
    explicit Unpacked(const std::string &file) : d(file)
    {
        scan_pass1(d.p, d.len, &objs);
        scan_pass2(d.p, d.len, &objs, 0);
        EXPECT_EQ(extract_all_objstm(d.p, d.len, &objs, &mem), 0);
    }
    ~Unpacked()
    {
        free(objs.items);
        arena_free(&mem);
    }
    std::string text(int32_t num) const
    {
        for (int32_t i = 0; i < objs.count; i++)
            if (objs.items[i].in_objstm && objs.items[i].num == num)
                return std::string(reinterpret_cast<const char *>(objs.items[i].text), size_t(objs.items[i].text_len));
        return "<absent>";
    }
    int unpacked() const
    {
        int n = 0;
        for (int32_t i = 0; i < objs.count; i++) n += objs.items[i].in_objstm;
        return n;
    }
    Exact d;
    objvec objs{};
    arena mem{};
};

TEST(ReaderObjStm, UnpacksContainedObjects)
{
    std::string hdr = "10 0 11 25 12 60\n";  // 17 bytes = /First
    std::string o10 = "<</Type/Catalog/X 1>>    ";  // 25
    std::string o11 = "<</A 2 /B [1 2 3] /C (t)>>         ";  // 35
    std::string o12 = "42";
    ASSERT_EQ(o10.size(), 25u);
    ASSERT_EQ(o11.size(), 35u);
    for (bool flate : {true, false}) {
        Container c = container(hdr, o10 + o11 + o12, "", 3, 17, flate);
        Unpacked u(c.file);
        EXPECT_EQ(u.text(10), o10);
        EXPECT_EQ(u.text(11), o11);
        EXPECT_EQ(u.text(12), o12);
        const obj_entry *e = obj_find(&u.objs, 12);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->gen, 0);
        EXPECT_EQ(e->hdr_off, -1);
        EXPECT_EQ(e->dict_off, -1);
        EXPECT_EQ(e->data_end, -1);
        EXPECT_EQ(e->has_stream, 0);
        EXPECT_EQ(u.mem.count, 1);
    }
}

TEST(ReaderObjStm, BadHeadersAndOffsets)
{
    std::string objs = std::string(25, 'a') + std::string(35, 'b') + "cc";
    struct {
        const char *name;
        std::string header;
        int n, first;
        std::vector<int> present;  // object numbers expected
    } cases[] = {
        {"object 0 skipped", "10 0 0 25 12 60\n", 3, 17, {10, 12}},
        {"repeated offset skipped", "10 0 11 0 12 60\n", 3, 17, {11, 12}},
        {"non-numeric token abandons", "10 0 11 x 12 60\n", 3, 17, {}},
        {"/N 0 abandons", "10 0 11 25 12 60\n", 0, 17, {}},
        {"/N above 100000 abandons", "10 0 11 25 12 60\n", 100001, 17, {}},
        {"/First past the body abandons", "10 0 11 25 12 60\n", 3, 1000, {}},
        // Offsets the body cannot hold: the text would run past the decoded
        // bytes, so the pair is skipped like one with a bad length.
        {"offset past the body", "10 0 11 60 12 75\n", 3, 17, {10}},
        {"offset near the int32 limit", "10 0 13 5 11 2147483640 12 2147483645\n", 4, 17, {10}},
    };
    for (auto &c : cases) {
        int hdr_len = int(c.header.size());
        Container k = container(c.header, objs, "", c.n, c.first == 17 ? hdr_len : c.first);
        Unpacked u(k.file);
        EXPECT_EQ(u.unpacked(), int(c.present.size())) << c.name;
        for (int num : c.present) EXPECT_NE(u.text(num), "<absent>") << c.name << " " << num;
        // Every text lies inside its body (AddressSanitizer checks the copy).
        for (int32_t i = 0; i < u.objs.count; i++)
            if (u.objs.items[i].in_objstm) {
                EXPECT_FALSE(u.text(u.objs.items[i].num).empty()) << c.name;
            }
        if (c.present.empty()) {
            EXPECT_EQ(u.mem.count, 0) << c.name;  // no body kept for nothing
        }
    }
}

// Flate data that do not decode exactly: of data cut short or broken off
// at a fault only the objects whose text was decoded to its end (object k
// ends where k+1 begins; the last one only at the end of complete data) are
// taken; data whose checksum differs give all objects; and every such
// container is recorded as damaged. Stored blocks make the cut points exact.
TEST(ReaderObjStm, DamagedFlateDataGiveOnlyWholeObjects)
{
    const std::string hdr = "10 0 11 25 12 60\n";  // 17 bytes = /First
    const std::string body = hdr + std::string(25, 'a') + std::string(35, 'b') + "cc";
    const size_t end10 = hdr.size() + 25, end11 = end10 + 35;
    const auto stored = rktest::zlib_stored_block;
    const auto adler = rktest::adler32_bytes;
    const std::string whole = stored(body, true) + adler(body);
    const size_t at = 7;  // where the body's bytes begin in the stored data
    std::string bad_sum = whole;
    bad_sum[bad_sum.size() - 1] ^= 1;
    // A stored block up to the end of a given object, then the reserved
    // block type 3.
    auto fault_after = [&](size_t n) { return stored(body.substr(0, n), false) + "\x07\x00\x00\x00\x00"; };

    using F = objstm_fault;
    struct row {
        const char *what;
        std::string data;
        std::string filter;  // the dictionary's /Filter entry
        std::vector<int> present;
        F fault;  // none: no damage recorded
    } rows[] = {
        {"complete", whole, "/Filter/FlateDecode", {10, 11, 12}, F::none},
        {"no checksum", stored(body, true), "/Filter/FlateDecode", {10, 11, 12}, F::none},
        {"checksum differs", bad_sum, "/Filter/FlateDecode", {10, 11, 12}, F::checksum},
        {"cut in the header", whole.substr(0, at + 10), "/Filter/FlateDecode", {}, F::data_cut},
        {"cut inside object 11", whole.substr(0, at + end10 + 5), "/Filter/FlateDecode", {10}, F::data_cut},
        {"cut at the end of object 11", whole.substr(0, at + end11), "/Filter/FlateDecode", {10, 11}, F::data_cut},
        {"cut inside object 12", whole.substr(0, at + end11 + 1), "/Filter/FlateDecode", {10, 11}, F::data_cut},
        {"cut in the checksum", whole.substr(0, whole.size() - 2), "/Filter/FlateDecode", {10, 11, 12}, F::none},
        {"fault after object 11", fault_after(end11), "/Filter/FlateDecode", {10, 11}, F::data_fault},
        {"fault inside object 12", fault_after(end11 + 1), "/Filter/FlateDecode", {10, 11}, F::data_fault},
        {"fault inside object 10", fault_after(end10 - 3), "/Filter/FlateDecode", {}, F::data_fault},
        {"not zlib data", "\x79\x01" + whole.substr(2), "/Filter/FlateDecode", {}, F::no_zlib_header},
        {"another filter", body, "/Filter/ASCIIHexDecode", {}, F::other_filter},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string file =
            "1 0 obj\n" + rdtest::stream_body("/Type/ObjStm/N 3/First 17" + r.filter, r.data) + "\nendobj\n";
        Unpacked u(file);
        EXPECT_EQ(u.unpacked(), int(r.present.size()));
        for (int num : r.present) {
            const size_t from = hdr.size() + (num == 10 ? 0 : num == 11 ? 25 : 60);
            const size_t to = num == 10 ? end10 : num == 11 ? end11 : body.size();
            EXPECT_EQ(u.text(num), body.substr(from, to - from)) << num;
        }
        const objstm_damage &d = last_objstm_damage();
        if (r.fault == F::none) {
            EXPECT_EQ(d.count, 0);
        } else {
            EXPECT_EQ(d.count, 1);
            EXPECT_EQ(d.num, 1);
            EXPECT_EQ(int(d.fault), int(r.fault));
            EXPECT_EQ(d.listed, 3);
            EXPECT_EQ(d.taken, int(r.present.size()));
        }
    }
}

TEST(ReaderObjStm, RetriesLargerBuffersAndSurvivesReallocation)
{
    // 200 KB of spaces compress to a few hundred bytes: 8 x stored + 64 is
    // too small, so decoding is retried with larger buffers.
    std::string big(200000, ' ');
    Container c = container("7 0\n", "<</Big true>>" + big, "", 1, 4);
    {
        Unpacked u(c.file);
        EXPECT_EQ(u.text(7), "<</Big true>>" + big);
        EXPECT_EQ(u.mem.count, 1);  // refused trial buffers are not kept
    }
    // extract_objstm with an entry that points into the table it appends to:
    // the table is full, so the first push moves it.
    Exact d(c.file);
    objvec objs{};
    scan_pass1(d.p, d.len, &objs);
    scan_pass2(d.p, d.len, &objs, 0);
    ASSERT_EQ(objs.count, 1);
    obj_entry filler = objs.items[0];
    filler.num = 99;
    while (objs.count < objs.cap) objvec_push(&objs, &filler);
    arena mem{};
    EXPECT_EQ(extract_objstm(d.p, d.len, &objs.items[0], &objs, &mem), 1);
    EXPECT_EQ(objs.items[objs.count - 1].num, 7);
    free(objs.items);
    arena_free(&mem);
}

}  // namespace
