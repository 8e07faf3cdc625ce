// The per-object pass on its generic Deflate path: crafted stream objects
// in memory, and every stream the job replaces in the corpus checked
// against qpdf's decoding of input and output.

#include "compress/internal.h"
#include "policy_fixture.inc"
#include "ko_codecs.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace policy_fixture {

crafted::~crafted()
{
    for (pdfcompress::obj_repl &r : repl) {
        free(r.new_dict);
        free(r.new_data);
    }
}

std::unique_ptr<crafted> craft(const std::vector<stream_def> &defs)
{
    std::unique_ptr<crafted> c(new crafted);
    std::string file = "%PDF-1.4\n";
    for (const stream_def &s : defs) {
        obj_entry e;
        memset(&e, 0, sizeof e);
        e.num = s.num;
        e.hdr_off = int32_t(file.size());
        file += std::to_string(s.num) + " 0 obj\n";
        e.dict_off = int32_t(file.size());
        file += s.dict;
        file += "\n";
        e.stream_off = int32_t(file.size());
        file += "stream\r\n";
        e.data_off = int32_t(file.size());
        file += s.data;
        e.data_end = int32_t(file.size());
        file += "\nendstream\n";
        e.endobj_off = int32_t(file.size());
        file += "endobj\n";
        e.end_off = e.endobj_off + 6;
        e.data_len = e.data_end - e.data_off;
        e.has_stream = s.has_stream ? 1 : 0;
        if (!s.has_stream) e.stream_off = e.data_off = e.data_end = e.data_len = -1;
        c->objs.push_back(e);
    }
    c->bytes.assign(file.begin(), file.end());
    memset(&c->doc, 0, sizeof c->doc);
    c->doc.data = c->bytes.data();
    c->doc.size = int32_t(c->bytes.size());
    c->doc.objs.items = c->objs.data();
    c->doc.objs.count = int32_t(c->objs.size());
    c->doc.objs.cap = c->doc.objs.count;
    c->repl.assign(c->objs.size(), pdfcompress::obj_repl{nullptr, nullptr, 0});
    return c;
}

void crafted::run(int32_t level)
{
    pdfcompress::job_settings set;
    set.level = level;
    run(set);
}

void crafted::run(const pdfcompress::job_settings &set)
{
    streams = images = 0;
    pdfcompress::run_object_pass(&doc, repl.data(), set, &streams, &images);
}

std::string zlib_pack(const std::string &raw)
{
    uLongf n = compressBound(uLong(raw.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &n, reinterpret_cast<const Bytef *>(raw.data()),
              uLong(raw.size()), 9);
    out.resize(n);
    return out;
}

std::string zlib_unpack(const uint8_t *data, size_t len)
{
    std::string out;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    inflateInit(&zs);
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = uInt(len);
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// PDF LZW encoder (MSB-first codes, clear code first, EOD last) used to make
// test data with either code-width switching rule.
std::string lzw_encode(const std::string &in, int early_change)
{
    std::string out;
    uint32_t acc = 0;
    int nacc = 0, width = 9;
    auto put = [&](int code) {
        acc = (acc << width) | uint32_t(code);
        nacc += width;
        while (nacc >= 8) {
            out += char((acc >> (nacc - 8)) & 0xff);
            nacc -= 8;
        }
    };
    std::vector<std::pair<std::string, int>> table;
    std::map<std::string, int> dict;
    auto reset = [&] {
        dict.clear();
        for (int i = 0; i < 256; i++) dict[std::string(1, char(i))] = i;
    };
    reset();
    int next = 258;
    put(256);
    std::string w;
    for (char ch : in) {
        std::string wc = w + ch;
        if (dict.count(wc)) {
            w = wc;
            continue;
        }
        put(dict[w]);
        dict[wc] = next++;
        // The decoder adds its entry one code later than the encoder: its
        // table holds next - 1 entries when it reads the following code.
        const int decoder_next = next - 1 + early_change;
        if (decoder_next >= 4094) {
            put(256);
            reset();
            next = 258;
            width = 9;
        } else if (decoder_next >= 2048) {
            width = 12;
        } else if (decoder_next >= 1024) {
            width = 11;
        } else if (decoder_next >= 512) {
            width = 10;
        }
        w = std::string(1, ch);
    }
    if (!w.empty()) put(dict[w]);
    put(257);
    if (nacc > 0) out += char((acc << (8 - nacc)) & 0xff);
    return out;
}

// ASCII base-85 of data, by hand from its 4-byte groups (no "z"
// shorthand), with line ends now and then and the "~>" end.
std::string a85_encode(const std::string &z)
{
    std::string a85;
    for (size_t i = 0; i < z.size(); i += 4) {
        size_t k = std::min<size_t>(4, z.size() - i);
        uint32_t v = 0;
        for (size_t j = 0; j < 4; j++) v = (v << 8) | (j < k ? uint8_t(z[i + j]) : 0);
        char g[5];
        for (int j = 4; j >= 0; j--) {
            g[j] = char('!' + v % 85);
            v /= 85;
        }
        a85.append(g, k + 1);
        if (i % 64 == 0) a85 += "\r\n";
    }
    a85 += "~>";
    return a85;
}

}  // namespace policy_fixture

namespace {

using policy_fixture::craft;
using policy_fixture::zlib_pack;
using policy_fixture::zlib_unpack;

std::string repetitive_text(size_t n)
{
    std::string s;
    while (s.size() < n) s += "BT /F1 12 Tf 72 712 Td (Hello, world) Tj ET\n";
    s.resize(n);
    return s;
}

struct generic_case {
    const char *name;
    std::string dict;
    std::string data;
    bool replaced;
    std::string decoded;  // expected decoded data of the replacement
};

TEST(ObjectPass, GenericPathDecisions)
{
    const std::string text = repetitive_text(10000);
    std::string hex;
    for (unsigned char ch : text) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
        hex += (hex.size() % 64 == 0) ? "\n" : "";
    }
    hex += ">";
    const std::string packed = zlib_pack(text);
    std::string cut = packed.substr(0, packed.size() / 2);

    const generic_case cases[] = {
        {"unfiltered text", "<</Length 10000>>", text, true, text},
        {"three bytes", "<</Length 3>>", "abc", false, ""},
        {"DCT without Width", "<</Filter/DCTDecode/Length 10000>>", text, false, ""},
        {"RunLength", "<</Filter/RunLengthDecode/Length 10000>>", text, false, ""},
        {"ASCIIHex", "<</Filter/ASCIIHexDecode/DecodeParms<</Foo 1>>/Length 1>>", hex, true, text},
        {"Flate cut short", "<</Filter/FlateDecode/Length 1>>", cut, false, ""},
        {"metadata XML", "<</Type/Metadata/Subtype/XML/Length 1>>", text, true, text},
        {"empty filter array", "<</Filter []/Length 1>>", text, true, text},
        {"blank filter array", "<</Filter [ ]/Length 1>>", text, true, text},
        // The decoder cannot reproduce these chains in full: the Flate copy
        // would still carry an encoding its dictionary no longer names.
        {"indirect Filter", "<</Filter 12 0 R/Length 1>>", packed, false, ""},
        {"reference in array", "<</Filter [/FlateDecode 12 0 R]/Length 1>>", zlib_pack(packed),
         false, ""},
        {"fifth filter", "<</Filter [/AHx /AHx /AHx /AHx /FlateDecode]/Length 1>>", text, false,
         ""},
        {"DCT after Flate", "<</Filter [/FlateDecode /DCTDecode]/Length 1>>", zlib_pack(text), false,
         ""},
        {"JPX after Flate", "<</Filter [/FlateDecode /JPXDecode]/Length 1>>", zlib_pack(text), false,
         ""},
        // Well compressed already: a replacement shorter than the decoded
        // data but longer than the stored data would make the file grow.
        {"stored shorter than replacement", "<</Filter/FlateDecode/Length 1>>", packed, false, ""},
    };
    std::vector<policy_fixture::stream_def> defs;
    int num = 1;
    for (const generic_case &c : cases) defs.push_back({num++, c.dict, c.data, true});
    auto doc = craft(defs);
    doc->run(0);
    int expected_count = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const generic_case &c = cases[i];
        SCOPED_TRACE(c.name);
        const pdfcompress::obj_repl &r = doc->repl[i];
        EXPECT_EQ(r.new_dict != nullptr, c.replaced);
        if (!r.new_dict) continue;
        expected_count++;
        std::string dict = r.new_dict;
        EXPECT_NE(dict.find(" /Filter /FlateDecode "), std::string::npos) << dict;
        EXPECT_EQ(dict.find("DecodeParms"), std::string::npos) << dict;
        EXPECT_NE(dict.find(" /Length " + std::to_string(r.new_len) + " "), std::string::npos)
            << dict;
        EXPECT_TRUE(zlib_unpack(r.new_data, size_t(r.new_len)) == c.decoded);
        EXPECT_LT(r.new_len, int32_t(c.data.size()));
    }
    EXPECT_EQ(doc->streams, expected_count);
    EXPECT_EQ(doc->images, 0);
    // The first case is the plain one: the filter is appended at the end.
    std::string first = doc->repl[0].new_dict;
    EXPECT_EQ(first, "<< /Length " + std::to_string(doc->repl[0].new_len) + "  /Filter /FlateDecode >>");
}

TEST(ObjectPass, WellCompressedPredictorImageIsNotEnlarged)
{
    // A smooth 8-bit gradient stored with PNG Up rows (all zero after the
    // first) is tiny; the plain gradient deflates to more than that.
    const int w = 600, h = 400;
    std::string rows, raw;
    for (int y = 0; y < h; y++) {
        rows += char(y == 0 ? 0 : 2);
        for (int x = 0; x < w; x++) {
            uint8_t v = uint8_t((x * 255) / w);
            raw += char(v);
            rows += char(y == 0 ? v : 0);
        }
    }
    const std::string stored = zlib_pack(rows);
    uint8_t *z = nullptr;
    size_t zlen = 0;
    ASSERT_EQ(ko_deflate(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), &z, &zlen), 0);
    free(z);
    ASSERT_GT(zlen, stored.size());  // the case the size rule is about
    ASSERT_LT(zlen, raw.size());
    auto doc = craft({{1, "<</Filter/FlateDecode/DecodeParms<</Predictor 15/Columns 600>>/Length 9>>",
                       stored, true}});
    doc->run(0);
    EXPECT_EQ(doc->repl[0].new_dict, nullptr);
    EXPECT_EQ(doc->streams, 0);
}

std::string zlib_pack_with(const std::string &raw, int level, int strategy)
{
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    deflateInit2(&zs, level, Z_DEFLATED, 15, 8, strategy);
    std::string out(deflateBound(&zs, uLong(raw.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.data()));
    zs.avail_in = uInt(raw.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(ObjectPass, StrongFlateStreamsAreNotRedeflatedAtTheFastEfforts)
{
    // Text that every encoder shrinks well; the stream is stored by zlib in
    // several ways. At efforts 1 and 2 only the weak encodings are worth
    // Deflating again; at effort 4 (near-optimal parsing) every one is.
    std::string text;
    for (int i = 0; text.size() < 60000; i++)
        text += "BT /F1 " + std::to_string(9 + i % 5) + " Tf " + std::to_string(i * 7 % 500) + " 700 Td (line " +
                std::to_string(i) + ") Tj ET\n";
    struct strong_case {
        const char *name;
        std::string data;
        bool strong;
    } cases[] = {
        {"level 6", zlib_pack_with(text, 6, Z_DEFAULT_STRATEGY), true},
        {"level 9", zlib_pack_with(text, 9, Z_DEFAULT_STRATEGY), true},
        {"level 1", zlib_pack_with(text, 1, Z_DEFAULT_STRATEGY), false},
        {"fixed codes", zlib_pack_with(text, 9, Z_FIXED), false},
        {"huffman only", zlib_pack_with(text, 6, Z_HUFFMAN_ONLY), false},
    };
    for (int effort : {1, 2, 4}) {
        for (const strong_case &c : cases) {
            auto doc = craft({{1, "<</Filter/FlateDecode/Length 1>>", c.data, true}});
            pdfcompress::job_settings set;
            set.level = 1;
            set.modern = true;
            set.deflate_effort = effort;
            set.threads = 1;
            doc->run(set);
            const bool kept = effort < 4 && c.strong;
            EXPECT_EQ(doc->repl[0].new_data == nullptr, kept) << c.name << " at effort " << effort;
            if (doc->repl[0].new_data) {
                EXPECT_EQ(zlib_unpack(doc->repl[0].new_data, size_t(doc->repl[0].new_len)), text) << c.name;
                EXPECT_LT(size_t(doc->repl[0].new_len), c.data.size()) << c.name;
            }
        }
    }
}

TEST(ObjectPass, StrongFlateImagesGoOnOnlyForAClearPredictorWin)
{
    // Two CMYK images of 300 KB, long enough to be measured on samples,
    // each stored by zlib at level 6. Noise gains nothing behind the PNG
    // predictor and is left as stored at efforts 1 and 2; a smooth ramp
    // shrinks several times behind it and is replaced at every effort.
    const int w = 256, h = 300;
    std::string noise(size_t(w) * h * 4, '\0'), ramp(noise.size(), '\0');
    uint32_t seed = 12345;
    for (size_t i = 0; i < noise.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        noise[i] = char((seed >> 16) & 0x3F);
        const size_t px = i / 4, x = px % size_t(w), y = px / size_t(w);
        ramp[i] = char((x * (1 + i % 4) + y * 3 + ((seed >> 20) & 1)) & 0xFF);
    }
    const std::string dict = "<</Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " +
                             std::to_string(h) + "/ColorSpace/DeviceCMYK/BitsPerComponent 8/Filter/FlateDecode/Length 1>>";
    for (int effort : {1, 2}) {
        struct image_case {
            const char *name;
            const std::string &raw;
            bool replaced;
        } cases[] = {{"noise", noise, false}, {"ramp", ramp, true}};
        for (const image_case &c : cases) {
            const std::string stored = zlib_pack_with(c.raw, 6, Z_DEFAULT_STRATEGY);
            auto doc = craft({{1, dict, stored, true}});
            pdfcompress::job_settings set;
            set.level = 1;
            set.modern = true;
            set.lossless = true;
            set.deflate_effort = effort;
            set.threads = 1;
            doc->run(set);
            EXPECT_EQ(doc->repl[0].new_data != nullptr, c.replaced) << c.name << " at effort " << effort;
            if (doc->repl[0].new_data) {
                EXPECT_LT(size_t(doc->repl[0].new_len), stored.size()) << c.name;
                const std::string new_dict(doc->repl[0].new_dict, doc->repl[0].new_dict_len);
                EXPECT_NE(new_dict.find("/Predictor 15"), std::string::npos) << new_dict;
            }
        }
    }
}

TEST(ObjectPass, FlateFaultMidDataLeavesTheStreamUnchanged)
{
    // A zlib header, one stored block of 1000 bytes, then a block header
    // with the reserved type 3. Storing the bytes before the fault as a
    // sound stream would hide the damage, so the stream is not replaced;
    // the same data with a correct end is.
    const std::string text = repetitive_text(1000);
    std::string z = "\x78\x01";
    z += '\0';
    z += char(1000 & 0xff);
    z += char(1000 >> 8);
    z += char(~1000 & 0xff);
    z += char((~1000 >> 8) & 0xff);
    z += text;
    std::string faulty = z + '\x06' + std::string(16, '\0');
    auto doc = craft({{1, "<</Filter/FlateDecode/Length 1>>", faulty, true}});
    doc->run(0);
    EXPECT_EQ(doc->repl[0].new_dict, nullptr);

    // An empty final fixed block and the Adler-32 of the text end it cleanly.
    const uint32_t ad = uint32_t(adler32(1, reinterpret_cast<const Bytef *>(text.data()), uInt(text.size())));
    std::string sound = z + '\x03' + '\x00';
    for (int shift = 24; shift >= 0; shift -= 8) sound += char((ad >> shift) & 0xff);
    auto doc2 = craft({{1, "<</Filter/FlateDecode/Length 1>>", sound, true}});
    doc2->run(0);
    ASSERT_NE(doc2->repl[0].new_dict, nullptr);
    EXPECT_TRUE(zlib_unpack(doc2->repl[0].new_data, size_t(doc2->repl[0].new_len)) == text);
}

TEST(ObjectPass, BadInputLeavesStreamsUnchanged)
{
    // A zlib stream that inflates far beyond twenty times its size.
    const std::string bomb = zlib_pack(std::string(4 << 20, 'a'));
    const std::string text = repetitive_text(5000);
    const std::string packed = zlib_pack(text);
    const policy_fixture::stream_def defs[] = {
        {1, "<</Filter/FlateDecode/Length 1>>", bomb, true},
        {2, "<</Filter/LZWDecode/Length 1>>", std::string("\x80\x0b\x60\x50", 4), true},
        {3, "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Colors 33>>/Length 1>>", packed, true},
        {4, "<</Filter/FlateDecode/DecodeParms<</Predictor 2/BitsPerComponent 4>>/Length 1>>", packed,
         true},
        {5, "<</Filter/FlateDecode/DecodeParms<</Predictor 5>>/Length 1>>", packed, true},
        {6, "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 2000000000>>/Length 1>>", packed,
         true},
        {7, "<</Filter/FlateDecode/Length 1", packed, true},  // never closes: no rewrite
        {8, "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 99>>/Length 1>>", packed, true},
        {9, "<</Length 0>>", "", true},
        {11, "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Colors 32/BitsPerComponent 16"
             "/Columns 1000000>>/Length 1>>",
         packed, true},
        {10, "<</Filter/ASCII85Decode/Length 1>>", "~>", true},
    };
    auto doc = craft(std::vector<policy_fixture::stream_def>(std::begin(defs), std::end(defs)));
    doc->run(2);
    for (size_t i = 0; i < doc->repl.size(); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(doc->repl[i].new_dict, nullptr);
    }
    EXPECT_EQ(doc->streams, 0);
}

// ------------------------------------------------------------------ corpus

// qpdf writes the decoded data of every stream of file into prefix-N.
bool qpdf_dump_streams(const std::string &file, const std::string &prefix)
{
    const std::string cmd = "qpdf --json --json-key=qpdf --json-stream-data=file --json-stream-prefix=" +
                            rktest::shell_quote(prefix) + " " + rktest::shell_quote(file) + " " +
                            rktest::shell_quote(prefix + ".json") + " >/dev/null 2>&1";
    const int rc = rktest::run_command(cmd);
    return rc == 0 || rc == 3;  // 3: warnings only
}

// Object numbers whose stream differs between input and output, read with
// the reader: the replaced streams.
std::vector<int> replaced_streams(const std::string &in, const std::string &out)
{
    std::vector<int> nums;
    pdf_doc a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    if (pdfcore_load(in.c_str(), &a) == 1 && pdfcore_load(out.c_str(), &b) == 1) {
        for (int32_t i = 0; i < a.objs.count; i++) {
            const obj_entry &ea = a.objs.items[i];
            if (!ea.has_stream) continue;
            const obj_entry *eb = obj_find(&b.objs, ea.num);
            if (!eb || !eb->has_stream) continue;
            const int32_t la = ea.data_end - ea.data_off, lb = eb->data_end - eb->data_off;
            if (la != lb || memcmp(a.data + ea.data_off, b.data + eb->data_off, size_t(la)) != 0)
                nums.push_back(ea.num);
        }
    }
    pdfcore_doc_free(&a);
    pdfcore_doc_free(&b);
    return nums;
}

TEST(ObjectPassCorpus, ReplacedStreamsDecodeToTheSameData)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    RK_REQUIRE_TOOL("qpdf");
    for (const std::string &in : rktest::corpus_pdfs()) {
        if (in.find("password") != std::string::npos) continue;
        SCOPED_TRACE(in);
        rktest::TempDir dir;
        const std::string out = dir.file("out.pdf");
        if (pdfcompress_file(in.c_str(), out.c_str(), 1) != 0) {
            // Files the reader refuses are not this test's concern.
            EXPECT_EQ(std::string(pdfcompress_last_error()).rfind("pdf parse failed", 0), 0u)
                << pdfcompress_last_error();
            continue;
        }
        std::vector<int> nums = replaced_streams(in, out);
        if (nums.empty()) continue;
        ASSERT_TRUE(qpdf_dump_streams(in, dir.file("in")));
        ASSERT_TRUE(qpdf_dump_streams(out, dir.file("out")));
        pdf_doc o;
        memset(&o, 0, sizeof o);
        ASSERT_EQ(pdfcore_load(out.c_str(), &o), 1);
        for (int num : nums) {
            SCOPED_TRACE(num);
            // Lossy JPEG re-encodings are checked by their dimensions.
            const obj_entry *e = obj_find(&o.objs, num);
            ASSERT_NE(e, nullptr);
            const int32_t end = pdfcompress::dict_span_end(e, o.size);
            if (find_name(o.data, end, e->dict_off, end, "DCTDecode") >= 0) continue;
            const std::string n = std::to_string(num);
            const auto a = rktest::read_file(dir.file("in-" + n));
            const auto b = rktest::read_file(dir.file("out-" + n));
            EXPECT_FALSE(b.empty());
            EXPECT_TRUE(a == b) << a.size() << " vs " << b.size() << " bytes";
        }
        pdfcore_doc_free(&o);
    }
}

}  // namespace
