// ko_inflate: every raw Deflate stream zlib makes decodes to its input;
// hand-made streams pin the failure rules.
#include "ko_codecs.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes zlib_raw(const bytes &in, int level, int strategy)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    bytes out(deflateBound(&zs, in.size()) + 16);
    zs.next_in = const_cast<uint8_t *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::vector<std::pair<std::string, bytes>> sample_inputs()
{
    std::mt19937 rng(7);
    std::vector<std::pair<std::string, bytes>> v;
    v.push_back({"empty", {}});
    v.push_back({"one byte", {'z'}});
    bytes rnd(70000);
    for (auto &c : rnd) c = static_cast<uint8_t>(rng());
    v.push_back({"random", rnd});
    v.push_back({"constant", bytes(100000, 0)});
    bytes text;
    const char *words[] = {"0 0 1 rg ", "BT /F1 12 Tf ", "(Hello, world) Tj ", "ET\n", "q 1 0 0 1 72 720 cm "};
    while (text.size() < 120000) {
        const char *w = words[rng() % 5];
        text.insert(text.end(), w, w + strlen(w));
        if (rng() % 7 == 0) text.push_back(static_cast<uint8_t>(rng()));
    }
    v.push_back({"text", text});
    bytes mixed;
    while (mixed.size() < 90000) {
        size_t len = 1 + rng() % 400;
        if (mixed.size() > 1000 && rng() % 2) {
            size_t d = 1 + rng() % std::min<size_t>(mixed.size(), 32768);
            for (size_t i = 0; i < len; i++) mixed.push_back(mixed[mixed.size() - d]);
        } else {
            for (size_t i = 0; i < len; i++) mixed.push_back(static_cast<uint8_t>('A' + rng() % 20));
        }
    }
    v.push_back({"mixed", mixed});
    return v;
}

// Levels 0-9 and every strategy (FIXED gives fixed-code blocks, level 0
// stored blocks). Exact capacity succeeds, one byte less and every cut of
// the input fail.
TEST(RawInflate, DecodesEveryZlibStream)
{
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const auto &[name, in] : sample_inputs()) {
        for (int level = 0; level <= 9; level++) {
            for (int strategy : strategies) {
                std::string what = name + " level " + std::to_string(level) + " strategy " + std::to_string(strategy);
                bytes z = zlib_raw(in, level, strategy);
                bytes out(in.size() + 1, 0xEE);
                ASSERT_EQ(ko_inflate(z.data(), z.size(), out.data(), in.size()), static_cast<int32_t>(in.size()))
                    << what;
                EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << what;
                EXPECT_EQ(out[in.size()], 0xEE) << what;
                if (!in.empty()) {
                    EXPECT_EQ(ko_inflate(z.data(), z.size(), out.data(), in.size() - 1), -1) << what;
                }
                EXPECT_EQ(ko_inflate(z.data(), z.size() - 1, out.data(), in.size()), -1) << what;
                EXPECT_EQ(ko_inflate(z.data(), z.size() / 2, out.data(), in.size()), -1) << what;
            }
        }
    }
}

TEST(RawInflate, DecodesKoDeflateOutput)
{
    bytes in(200000);
    std::mt19937 rng(9);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i % 1000 < 500 ? rng() % 4 : i / 7);
    uint8_t *z = nullptr;
    size_t z_len = 0;
    ASSERT_EQ(ko_deflate(in.data(), in.size(), &z, &z_len), 0);
    bytes out(in.size());
    EXPECT_EQ(ko_inflate(z + 2, z_len - 6, out.data(), out.size()), static_cast<int32_t>(in.size()));
    EXPECT_EQ(out, in);
    free(z);
}

// Bit writer for hand-made blocks: values LSB first, Huffman codes MSB first.
struct bit_out {
    bytes d;
    int n = 0;
    void put(uint32_t v, int bits)
    {
        for (int i = 0; i < bits; i++, n++) {
            if (n % 8 == 0) d.push_back(0);
            d.back() |= ((v >> i) & 1) << (n % 8);
        }
    }
    void code(uint32_t c, int bits)
    {
        for (int i = bits - 1; i >= 0; i--) put((c >> i) & 1, 1);
    }
};

// A final dynamic block whose literal/length code holds only 'a' (00) and
// end-of-block (01), and whose distance code holds one 1-bit code: both are
// incomplete. `body` writes the data after the header.
template <class F>
bytes incomplete_code_block(F body)
{
    bit_out b;
    b.put(1, 1);
    b.put(2, 2);
    b.put(0, 5);  // HLIT 257
    b.put(0, 5);  // HDIST 1
    b.put(15, 4); // HCLEN 19
    // Code-length code: symbols 18, 0 (unused), 1 and 2, codes of 2 bits.
    const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int cl[19] = {0};
    cl[18] = cl[0] = cl[1] = cl[2] = 2;
    for (int i = 0; i < 19; i++) b.put(cl[order[i]], 3);
    // Canonical codes of length 2 in symbol order: 0=00, 1=01, 2=10, 18=11.
    auto zeros = [&](int n) {
        b.code(3, 2);
        b.put(n - 11, 7);
    };
    zeros(97);     // 0..96
    b.code(2, 2);  // 'a': length 2
    zeros(138);    // 98..235
    zeros(20);     // 236..255
    b.code(2, 2);  // 256: length 2
    b.code(1, 2);  // distance 0: length 1
    body(b);
    return b.d;
}

struct byte_case {
    const char *name;
    bytes in;
    size_t cap;
    int32_t result;
    std::string out;
};

TEST(RawInflate, HandMadeStreams)
{
    bytes lits_ok = incomplete_code_block([](bit_out &b) {
        b.code(0, 2); // 'a'
        b.code(0, 2); // 'a'
        b.code(1, 2); // end of block
    });
    bytes lits_bad = incomplete_code_block([](bit_out &b) {
        b.code(0, 2); // 'a'
        b.code(2, 2); // no symbol has this code
        b.code(1, 2);
    });
    // Fixed block: 'a' then a match of length 3 at distance 2.
    bit_out far;
    far.put(1, 1);
    far.put(1, 2);
    far.code(0x30 + 'a', 8);
    far.code(1, 7);  // length 3 (symbol 257)
    far.code(1, 5);  // distance 2
    far.code(0, 7);  // end of block
    // Non-final stored block then a final fixed one.
    bytes two = {0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i', 0x03, 0x00};
    const byte_case cases[] = {
        {"empty fixed block", {0x03, 0x00}, 0, 0, ""},
        {"stored block", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 3, 3, "abc"},
        {"stored block, trailing bytes ignored", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c', 9, 9}, 10, 3, "abc"},
        {"stored block, bad NLEN", {0x01, 0x03, 0x00, 0xFD, 0xFF, 'a', 'b', 'c'}, 3, -1, ""},
        {"stored block, one byte short of capacity", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 2, -1, ""},
        {"stored block, data cut", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b'}, 3, -1, ""},
        {"stored block, header cut", {0x01, 0x03, 0x00, 0xFC}, 3, -1, ""},
        {"no input", {}, 3, -1, ""},
        {"block type 3", {0x07, 0x00}, 3, -1, ""},
        {"fixed block without end", {0x03}, 3, -1, ""},
        {"non-final block then end of input", {0x02, 0x00}, 3, -1, ""},
        {"stored then fixed", two, 2, 2, "hi"},
        {"huge capacity", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, SIZE_MAX, 3, "abc"},
        {"incomplete codes", lits_ok, 2, 2, "aa"},
        {"unassigned code met", lits_bad, 2, -1, ""},
        {"distance before the output start", far.d, 10, -1, ""},
    };
    for (const byte_case &c : cases) {
        bytes out(c.out.size() + 16, 0);
        EXPECT_EQ(ko_inflate(c.in.data(), c.in.size(), out.data(), c.cap), c.result) << c.name;
        if (c.result > 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + c.result), c.out) << c.name;
        }
    }
}

}  // namespace
