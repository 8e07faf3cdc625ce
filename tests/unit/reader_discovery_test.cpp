// Object discovery: object headers, /Length reading, stream measuring, the
// final clean-up, and discovery over real files against qpdf's table.

#include "reader/internal.h"
#include "reader_test_util.h"

#include <map>
#include <random>
#include <sstream>

using rdtest::Exact;

namespace {

// Runs both passes (final clean-up included) over an exact copy of text.
struct Scanned {
    explicit Scanned(const std::string &text, bool final = true) : d(text)
    {
        EXPECT_EQ(scan_pass1(d.p, d.len, &objs), 0);
        scan_pass2(d.p, d.len, &objs, 0);
        if (final) scan_pass2(d.p, d.len, &objs, 1);
    }
    ~Scanned() { free(objs.items); }
    const obj_entry *find(int32_t num) const { return obj_find(&objs, num); }
    std::string data_of(const obj_entry *e) const
    {
        if (!e || e->data_off < 0 || e->data_end < e->data_off) return "<unmeasured>";
        return std::string(reinterpret_cast<const char *>(d.p) + e->data_off, size_t(e->data_end - e->data_off));
    }
    Exact d;
    objvec objs{};
};

TEST(ReaderDiscovery, ObjectHeaders)
{
    struct {
        const char *text;  // the last "obj" keyword is the one examined
        int32_t hdr, num, gen;
    } cases[] = {
        {"12 0 obj", 0, 12, 0},        {"0 0 obj", -1, 0, 0},       {"x12 0 obj", -1, 0, 0},
        {"a 7\r\n3\tobj", 2, 7, 3},    {"0 obj", -1, 0, 0},         {" 0 obj", -1, 0, 0},
        {"-12 0 obj", 1, 12, 0},       {"12 x obj", -1, 0, 0},      {"120obj", -1, 0, 0},
        {"4294967297 5 obj", 0, 1, 5}, {"\x0b" "9\x0b" "1\x0bobj", 1, 9, 1},  // VT is C whitespace
    };
    for (auto &c : cases) {
        std::string t = c.text;
        Exact d(t);
        int32_t num = -7, gen = -7;
        int32_t hdr = parse_obj_head(d.p, int32_t(t.rfind("obj")), &num, &gen);
        EXPECT_EQ(hdr, c.hdr) << t;
        if (c.hdr >= 0) {
            EXPECT_EQ(num, c.num) << t;
            EXPECT_EQ(gen, c.gen) << t;
        }
    }
    Exact d("3 0 obj");
    EXPECT_EQ(parse_obj_head(d.p, 4, nullptr, nullptr), 0);
}

TEST(ReaderDiscovery, LengthEntries)
{
    struct {
        const char *dict;
        int32_t len, ref;
    } cases[] = {
        {"<</Length 10>>", 10, -1},          {"<</Length 7 0 R>>", -1, 7},
        {"<</Length [ 1 2 3 ]>>", 3, -1},    {"<</Length -5 /Length 4>>", 4, -1},
        {"<</Length1 9/Length 6>>", 6, -1},  {"<</Length 7 0 Rx>>", 7, -1},
        {"<</Length /X /Length 2>>", 2, -1}, {"<</Length [-1]/Length 8>>", 8, -1},
        {"<</Filter/X>>", -1, -1},           {"<</Length 5 0>>", 5, -1},
    };
    for (auto &c : cases) {
        Exact d(c.dict);
        int32_t len = -9, ref = -9;
        parse_length(d.p, d.len, 0, d.len, &len, &ref);
        EXPECT_EQ(len, c.len) << c.dict;
        EXPECT_EQ(ref, c.ref) << c.dict;
    }
}

TEST(ReaderDiscovery, StreamDataIsMeasured)
{
    struct {
        const char *name;
        std::string text;
        std::string data;  // expected stream data of object 1
        int32_t no_endstream;
    } cases[] = {
        {"declared length, CR LF", "1 0 obj\n<</Length 10>>stream\r\n0123456789\r\nendstream\nendobj\n",
         "0123456789", 0},
        {"length too short: next endstream, LF excluded",
         "1 0 obj\n<</Length 10>>\nstream\n0123456789ab\nendstream\nendobj\n", "0123456789ab", 0},
        {"CR LF excluded before endstream", "1 0 obj<</Length 99>>stream\nabc\r\nendstream endobj", "abc", 0},
        {"CR excluded before endstream", "1 0 obj<</Length 99>>stream\nabc\rendstream endobj", "abc", 0},
        {"blanks then CR", "1 0 obj<</Length 3>>stream  \rxyz endstream endobj", "xyz", 0},
        {"data right after keyword", "1 0 obj<</Length 3>>stream<xyz endstream endobj", "xyz", 0},
        {"indirect length", "1 0 obj<</Length 5 0 R>>stream\nhello\nendstream endobj 5 0 obj 5 endobj",
         "hello", 0},
        {"indirect length to missing object: up to endstream",
         "1 0 obj<</Length 6 0 R>>stream\nhello\nendstream endobj", "hello", 0},
        {"no length: up to endstream", "1 0 obj<<>>stream\nhello\r\nendstream endobj", "hello", 0},
        {"empty data", "1 0 obj<</Length 0>>stream\nendstream endobj", "", 0},
    };
    for (auto &c : cases) {
        Scanned s(c.text, false);
        const obj_entry *e = s.find(1);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->has_stream, 1) << c.name;
        EXPECT_EQ(s.data_of(e), c.data) << c.name;
        EXPECT_EQ(e->no_endstream, c.no_endstream) << c.name;
        if (e->data_end >= 0) {
            EXPECT_EQ(e->data_len, e->data_end - e->data_off) << c.name;
            EXPECT_EQ(e->end_off, e->endobj_off + 6) << c.name;
            EXPECT_EQ(memcmp(s.d.p + e->endobj_off, "endobj", 6), 0) << c.name;
        }
    }
}

TEST(ReaderDiscovery, ObjectsWithoutEndobjAndEmbeddedHeaders)
{
    // A dictionary object without "endobj" ends just past its ">>".
    {
        std::string t = "3 0 obj << /A 1 >>\n4 0 obj (x) endobj";
        Scanned s(t);
        const obj_entry *e = s.find(3);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->endobj_off, int32_t(t.find(">>") + 2));
        EXPECT_EQ(e->end_off, e->endobj_off + 6);
        ASSERT_NE(s.find(4), nullptr);
        EXPECT_EQ(s.find(4)->endobj_off, int32_t(t.rfind("endobj")));
    }
    // ... also at the end of the file; a non-dictionary without "endobj" is dropped.
    {
        Scanned s("1 0 obj (x) 2 0 obj <</A 1>>");
        EXPECT_EQ(s.find(1), nullptr);
        ASSERT_NE(s.find(2), nullptr);
        EXPECT_EQ(s.find(2)->endobj_off, 28);
        EXPECT_EQ(s.objs.count, 1);
    }
    // "obj" inside stream data is found by the first pass and removed by the
    // clean-up; the other entries keep their order (which of two definitions
    // is the newer one is read from it).
    {
        std::string t = "1 0 obj<</Length 20>>stream\n5 0 obj (fake) endobj\nendstream endobj\n"
                        "2 0 obj 2 endobj 3 0 obj 3 endobj";
        Scanned pass1(t, false);
        ASSERT_EQ(pass1.objs.count, 4);
        EXPECT_EQ(pass1.objs.items[1].num, 5);
        Scanned s(t);
        ASSERT_EQ(s.objs.count, 3);
        EXPECT_EQ(s.objs.items[0].num, 1);
        EXPECT_EQ(s.objs.items[1].num, 2);
        EXPECT_EQ(s.objs.items[2].num, 3);
    }
    // A stream that never closes runs to the end of the file and takes every
    // later header with it.
    {
        std::string t = "1 0 obj 1 endobj 2 0 obj<</Length 999>>stream\nabc 3 0 obj 3 endobj";
        Scanned measured(t, false);
        ASSERT_NE(measured.find(2), nullptr);
        EXPECT_EQ(measured.find(2)->no_endstream, 1);
        EXPECT_EQ(measured.find(2)->data_end, int32_t(t.size()));
        Scanned s(t);
        EXPECT_EQ(s.objs.count, 1);
        EXPECT_NE(s.find(1), nullptr);
    }
    // A stream whose /Length names a missing object, or that has none, runs
    // up to its "endstream" and is kept.
    for (const char *t : {"1 0 obj<</Length 9 0 R>>stream\nabc\nendstream endobj 2 0 obj 2 endobj",
                          "1 0 obj<<>>stream\nabc\nendstream endobj 2 0 obj 2 endobj"}) {
        Scanned s(t);
        ASSERT_NE(s.find(1), nullptr) << t;
        EXPECT_EQ(s.data_of(s.find(1)), "abc") << t;
        EXPECT_NE(s.find(2), nullptr) << t;
    }
    // A stream closed by "endstream" without "endobj" at the end of a file
    // ends with its "endstream".
    {
        Scanned s("1 0 obj 1 endobj 2 0 obj<</Length 3>>stream\nabc\nendstream");
        ASSERT_NE(s.find(2), nullptr);
        EXPECT_EQ(s.data_of(s.find(2)), "abc");
    }
    // Headers glued to the keyword before them, and values glued to
    // "endobj", as appended updates and some writers leave them.
    {
        Scanned s("1 0 obj 1 endobj\n%%EOF2 0 obj 44endobj 3 0 obj<</A 1>>endobj4 0 obj 4 endobj");
        for (int32_t n = 1; n <= 4; n++) EXPECT_NE(s.find(n), nullptr) << n;
        ASSERT_NE(s.find(2), nullptr);
        EXPECT_EQ(s.find(2)->endobj_off, 32);
    }
    // A comment between the dictionary and "stream" keeps the stream.
    {
        Scanned s("1 0 obj<</Length 3>> % image\nstream\nabc\nendstream endobj");
        ASSERT_NE(s.find(1), nullptr);
        EXPECT_EQ(s.find(1)->has_stream, 1);
        EXPECT_EQ(s.data_of(s.find(1)), "abc");
    }
}

TEST(ReaderDiscovery, RangeComparisonUsesStartOnly)
{
    int32_t a[2] = {5, 100}, b[2] = {5, 1}, c[2] = {6, 0};
    EXPECT_EQ(ko_rng_cmp(a, b), 0);
    EXPECT_EQ(ko_rng_cmp(a, c), -1);
    EXPECT_EQ(ko_rng_cmp(c, b), 1);
}

// Header offsets of every "obj" keyword with a readable header, testing
// every byte offset: what the first pass finds when no object is dropped.
std::vector<int32_t> headers_at_every_offset(const uint8_t *d, int32_t size)
{
    std::vector<int32_t> out;
    for (int32_t p = 0; p <= size - 4; p++)
        if (kw_at(d, p, size, "obj")) {
            int32_t h = parse_obj_head(d, p, nullptr, nullptr);
            if (h >= 0) out.push_back(h);
        }
    return out;
}

std::vector<int32_t> headers_found(const objvec &objs)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < objs.count; i++) out.push_back(objs.items[i].hdr_off);
    return out;
}

TEST(ReaderDiscovery, FirstPassFindsEveryKeywordPosition)
{
    // Keywords at the very start and end, adjacent to each other, and bytes
    // of the keyword where candidates are searched from.
    const char *texts[] = {
        "1 0 obj<<>>2 0 obj<<>>",
        "j1 0 obj (x) endobj objobj 2 0 obj (y)endobj 3 0 obj<</A 1>>",
        "bj 4 0\nobj 5 endobj\n7 0 obj<< >>x 8 0 obj<<>>",
        "9 9 obj<<>>",
    };
    for (const char *t : texts) {
        Exact d(t);
        objvec objs{};
        ASSERT_EQ(scan_pass1(d.p, d.len, &objs), 0);
        EXPECT_EQ(headers_found(objs), headers_at_every_offset(d.p, d.len)) << t;
        free(objs.items);
    }
}

// The first pass written plainly, one keyword and bracket search per
// question and no remembered results: the oracle for the scanner's shortcuts
// (memchr candidates, remembered keyword searches and bracket walks).
std::vector<obj_entry> plain_first_pass(const uint8_t *d, int32_t size)
{
    std::vector<obj_entry> out;
    for (int32_t p = 0; p <= size - 4; p++) {
        if (!kw_at(d, p, size, "obj")) continue;
        obj_entry e{};
        int32_t hdr = parse_obj_head(d, p, &e.num, &e.gen);
        if (hdr < 0) continue;
        e.hdr_off = hdr;
        e.dict_off = e.stream_off = e.data_off = e.data_end = e.endobj_off = e.end_off = e.data_len = -1;
        int32_t q = skip_ws(d, p + 3, size);
        if (!(q + 1 < size && d[q] == '<' && d[q + 1] == '<')) {
            int32_t c = find_endobj(d, size, p + 3);
            if (c < 0) continue;
            e.endobj_off = c;
            e.end_off = c + 6;
            out.push_back(e);
            continue;
        }
        e.dict_off = q;
        int32_t s = dict_stream_kw(d, size, q);
        if (s >= 0) {
            e.has_stream = 1;
            e.stream_off = s;
            int32_t k = s + 6, b = k;
            while (b < size && (d[b] == ' ' || d[b] == '\t')) b++;
            if (k >= size) e.data_off = k;
            else if (b < size && d[b] == '\r') e.data_off = (b + 1 < size && d[b + 1] == '\n') ? b + 2 : b + 1;
            else if (b < size && d[b] == '\n') e.data_off = b + 1;
            else e.data_off = k + 1;
            out.push_back(e);
            continue;
        }
        int32_t c = find_endobj(d, size, q);
        if (c < 0) {
            int32_t x = find_dict_close(d, size, q, size);
            if (x <= 0) continue;
            e.endobj_off = x + 2;
            e.end_off = x + 8;
        } else {
            int32_t x = find_dict_close(d, size, q, c);
            int32_t o = x > 0 ? find_kw(d, size, x, "obj") : -1;
            if (x > 0 && o > 0 && o < c) {
                e.endobj_off = x + 2;
                e.end_off = x + 8;
            } else {
                e.endobj_off = c;
                e.end_off = c + 6;
            }
        }
        out.push_back(e);
    }
    return out;
}

// Compares the first pass with the plain one; returns false on a mismatch.
bool first_pass_matches_plain(const std::string &text, const std::string &what)
{
    Exact d(text);
    objvec objs{};
    EXPECT_EQ(scan_pass1(d.p, d.len, &objs), 0);
    std::vector<obj_entry> want = plain_first_pass(d.p, d.len);
    bool same = objs.count == int32_t(want.size());
    for (int32_t i = 0; same && i < objs.count; i++) same = memcmp(&objs.items[i], &want[size_t(i)], sizeof(obj_entry)) == 0;
    EXPECT_TRUE(same) << what << ": " << objs.count << " entries against " << want.size();
    free(objs.items);
    return same;
}

TEST(ReaderDiscovery, FirstPassEqualsThePlainMethod)
{
    // Nested, unclosed and bounded-by-endobj dictionaries, strings, hex
    // strings and brackets at the end of the data.
    const char *texts[] = {
        "1 0 obj<<2 0 obj<<3 0 obj<<",
        "1 0 obj<<2 0 obj<<>>3 0 obj<<>>>>endobj",
        "1 0 obj<</A(>>)2 0 obj<</B<3E>>>3 0 obj<<>>endobj>>",
        "1 0 obj<</A<</B 2 0 obj<<>> >> >> stream\nxx endstream endobj",
        "1 0 obj<<<<2 0 obj<<>endobj>>",
        "1 0 obj<</A(unclosed 2 0 obj<<>> endobj",
        "1 0 obj<<>endobj 2 0 obj<< >> endobj 3 0 obj<",
        "1 0 obj<</A <2 0 obj<<>>> endobj",
        "1 0 obj<</A 1>>\n2 0 obj 5 endobj 3 0 obj<</B 2>>endobj",
    };
    for (const char *t : texts) first_pass_matches_plain(t, t);

    RK_REQUIRE_SHARED(rktest::corpus_dir());
    // Real files, and small real files with random damage of the kinds that
    // change bracket and keyword structure (bounded: a few hundred runs).
    std::mt19937 rng(12345);
    const char *pieces[] = {"<<", ">>", "<", ">", "(", ")", "\\", "endobj", "obj", " 0 obj<<", "stream\n", "\n"};
    for (const std::string &path : rktest::corpus_pdfs()) {
        std::vector<unsigned char> file = rktest::read_file(path);
        std::string text(file.begin(), file.end());
        if (!first_pass_matches_plain(text, path)) continue;
        if (text.size() > 200000) continue;
        for (int round = 0; round < 20; round++) {
            std::string t = text;
            for (int k = 0; k < 8; k++) {
                size_t pos = rng() % t.size();
                if (rng() % 3 == 0) t.erase(pos, rng() % 64);
                else t.insert(pos, pieces[rng() % (sizeof pieces / sizeof *pieces)]);
            }
            if (!first_pass_matches_plain(t, path + " damaged, round " + std::to_string(round))) break;
        }
    }
}

// qpdf's cross-reference listing: object number -> offset of every
// uncompressed object.
std::map<int, long> qpdf_uncompressed(const std::string &path)
{
    std::map<int, long> out;
    std::string text;
    rktest::run_command("qpdf --show-xref " + rktest::shell_quote(path) + " 2>/dev/null", &text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int num, gen;
        long off;
        if (sscanf(line.c_str(), "%d/%d: uncompressed; offset = %ld", &num, &gen, &off) == 3) out[num] = off;
    }
    return out;
}

TEST(ReaderDiscovery, FindsEveryObjectQpdfListsInRealFiles)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    RK_REQUIRE_TOOL("qpdf");
    for (const std::string &path : rktest::corpus_pdfs()) {
        if (path.find("password") != std::string::npos) continue;  // qpdf needs the password
        std::vector<unsigned char> file = rktest::read_file(path);
        ASSERT_FALSE(file.empty()) << path;
        Exact d(std::string(file.begin(), file.end()));
        objvec objs{};
        ASSERT_EQ(scan_pass1(d.p, d.len, &objs), 0);
        // No object of these files is dropped: the first pass agrees with a
        // keyword test at every offset.
        EXPECT_EQ(headers_found(objs), headers_at_every_offset(d.p, d.len)) << path;
        std::map<long, int> found;  // header offset -> number
        for (int32_t i = 0; i < objs.count; i++) found[objs.items[i].hdr_off] = objs.items[i].num;
        std::map<int, long> listed = qpdf_uncompressed(path);
        EXPECT_FALSE(listed.empty()) << path;
        for (auto &kv : listed) {
            auto it = found.find(kv.second);
            EXPECT_TRUE(it != found.end() && it->second == kv.first)
                << path << ": object " << kv.first << " at offset " << kv.second;
        }
        free(objs.items);
    }
}

}  // namespace
