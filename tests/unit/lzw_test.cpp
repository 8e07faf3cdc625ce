// LZW decoder: byte-exact examples, round trips through a small encoder for
// both code-widening rules, real LZWDecode data checked against qpdf, and
// randomly damaged data against a plain prefix-chain decoder.
#include "codecs/lzw_internal.h"
#include "ko_codecs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Codes packed most significant bit first, each with its own width.
bytes pack(const std::vector<std::pair<unsigned, int>> &codes)
{
    bytes out;
    uint32_t acc = 0;
    int n = 0;
    for (auto &c : codes) {
        for (int i = c.second - 1; i >= 0; i--) {
            acc = acc << 1 | ((c.first >> i) & 1);
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    if (n) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

struct lzw_result {
    int32_t ret;
    bytes out;
};

lzw_result decode(const bytes &in, size_t cap, int early_change = 0)
{
    bytes out(cap + 1, 0xEE);
    size_t len = 999999;
    lzw_result r;
    r.ret = early_change < 0 ? lzw_decompress(in.data(), in.size(), out.data(), cap, &len)
                             : lzw_decompress_ec(in.data(), in.size(), out.data(), cap, &len, early_change);
    if (r.ret == 0) {
        EXPECT_LE(len, cap);
        r.out.assign(out.begin(), out.begin() + long(len));
    } else {
        EXPECT_EQ(len, 999999u);  // not written on failure
    }
    if (early_change >= 0) {
        // The exported entry with a widening rule gives the same result,
        // any non-zero value meaning the early rule.
        bytes out2(cap + 1, 0xEE);
        size_t len2 = 999999;
        const int32_t ret2 = lzw_decompress_early(in.data(), in.size(), out2.data(), cap, &len2,
                                                  early_change ? 7 : 0);
        EXPECT_EQ(ret2, r.ret);
        if (ret2 == 0 && r.ret == 0) {
            EXPECT_TRUE(bytes(out2.begin(), out2.begin() + long(len2)) == r.out);
        }
    }
    return r;
}

TEST(LzwDecode, ByteExamples)
{
    const bytes example = {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01};
    struct row {
        const char *what;
        bytes in;
        size_t cap;
        int32_t ret;
        bytes out;
    } rows[] = {
        {"codes 256 45 258 258 65 259 66 257", example, 100, 0,
         {0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x41, 0x2D, 0x2D, 0x2D, 0x42}},
        {"output fills the capacity exactly", example, 10, 0,
         {0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x41, 0x2D, 0x2D, 0x2D, 0x42}},
        {"one byte less of capacity", example, 9, -1, {}},
        {"input ends inside a code", bytes(example.begin(), example.begin() + 5), 100, 0,
         {0x2D, 0x2D, 0x2D, 0x2D, 0x2D}},
        {"empty input", {}, 100, 0, {}},
        {"code 300 taken as the next free code", pack({{65, 9}, {66, 9}, {300, 9}, {257, 9}}), 100, 0,
         {0x41, 0x42, 0x42, 0x42}},
        {"first code above 255 writes its low byte", pack({{300, 9}, {66, 9}, {257, 9}}), 100, 0, {0x2C, 0x42}},
        {"anything after the end-of-data code is ignored", pack({{65, 9}, {257, 9}, {66, 9}}), 100, 0, {0x41}},
        {"clear code restarts the table", pack({{65, 9}, {66, 9}, {256, 9}, {67, 9}, {258, 9}, {257, 9}}), 100, 0,
         {0x41, 0x42, 0x43, 0x43, 0x43}},
        // 258 first (prev 258), then 65 makes entry 258 with prefix 258.
        {"entry that is its own prefix", pack({{258, 9}, {65, 9}, {258, 9}}), 100, -1, {}},
        // Entries 258 -> 259 -> 258: the string never ends.
        {"prefix cycle passes 4096 bytes", pack({{259, 9}, {258, 9}, {65, 9}, {258, 9}}), 100000, -1, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const lzw_result got = decode(r.in, r.cap, -1);
        EXPECT_EQ(got.ret, r.ret);
        EXPECT_EQ(got.out, r.out);
        // With early change 0 the internal variant is the same decoder.
        const lzw_result ec0 = decode(r.in, r.cap, 0);
        EXPECT_EQ(ec0.ret, r.ret);
        EXPECT_EQ(ec0.out, r.out);
    }
}

// After a clear code the table gains one entry per code but the first; the
// entry for code 511 (made by the 255th code) widens the codes to 10 bits,
// one code earlier with early change.
TEST(LzwDecode, CodeWidthSwitch)
{
    for (int early = 0; early <= 1; early++) {
        SCOPED_TRACE(testing::Message() << "early change " << early);
        const int nine_bit_codes = early ? 254 : 255;
        std::vector<std::pair<unsigned, int>> codes = {{256, 9}};
        for (int i = 0; i < nine_bit_codes; i++) codes.push_back({65, 9});
        codes.push_back({66, 10});
        codes.push_back({257, 10});
        const bytes in = pack(codes);
        bytes want(size_t(nine_bit_codes), 'A');
        want.push_back('B');
        const lzw_result got = decode(in, 1000, early);
        EXPECT_EQ(got.ret, 0);
        EXPECT_EQ(got.out, want);
    }
}

// ---------------------------------------------------------------- encoder

// A plain LZW encoder that tracks the decoder's table to pick code widths.
// clear_at: the table size at which a clear code is sent (above 4096: never;
// the table then stays full and codes stay 12 bits wide).
bytes lzw_encode(const bytes &data, int early, unsigned clear_at)
{
    bytes out;
    uint64_t acc = 0;
    int n = 0;
    unsigned width = 9, dec_next = 258;
    bool first = true;
    auto put = [&](unsigned code) {
        acc = acc << width | code;
        n += int(width);
        while (n >= 8) {
            out.push_back(uint8_t(acc >> (n - 8)));
            n -= 8;
        }
        // The decoder adds an entry for every code but the first of a table.
        if (code == 256) {
            width = 9;
            dec_next = 258;
            first = true;
            return;
        }
        if (!first && dec_next < 4096) {
            dec_next++;
            if (width < 12 && dec_next + unsigned(early) >= (1u << width)) width++;
        }
        first = false;
    };
    // table[w * 256 + c]: the code of string w followed by byte c, 0 if none.
    std::vector<uint16_t> table(4096 * 256, 0);
    unsigned next = 258;
    put(256);
    int w = -1;
    for (uint8_t c : data) {
        if (w < 0) {
            w = c;
            continue;
        }
        const uint16_t found = table[size_t(w) * 256 + c];
        if (found) {
            w = found;
            continue;
        }
        put(unsigned(w));
        if (next < 4096) table[size_t(w) * 256 + c] = uint16_t(next++);
        if (next >= clear_at) {
            put(256);
            std::fill(table.begin(), table.end(), 0);
            next = 258;
        }
        w = c;
    }
    if (w >= 0) put(unsigned(w));
    put(257);
    if (n) out.push_back(uint8_t(acc << (8 - n)));
    return out;
}

bytes sample_data(size_t n, uint32_t seed, int alphabet)
{
    std::mt19937 rng(seed);
    bytes v(n);
    for (size_t i = 0; i < n; i++) {
        // Runs and repeats of earlier text, with a small alphabet.
        if (i > 64 && rng() % 4 == 0) {
            const size_t from = i - 1 - rng() % 64;
            const size_t len = 1 + rng() % 20;
            for (size_t k = 0; k < len && i < n; k++, i++) v[i] = v[from + k];
            i--;
        } else {
            v[i] = uint8_t(rng() % unsigned(alphabet));
        }
    }
    return v;
}

TEST(LzwDecode, EncoderRoundTripsBothWidthRules)
{
    struct row {
        size_t size;
        int alphabet;
        unsigned clear_at;
    } rows[] = {
        {0, 256, 5000}, {1, 256, 5000}, {1000, 3, 5000}, {150000, 256, 5000}, {150000, 16, 4095}, {100000, 200, 3000},
        {100000, 1, 5000},  // one long run: strings grow to the longest the table allows
    };
    for (const row &r : rows) {
        const bytes data = sample_data(r.size, uint32_t(r.size + r.alphabet), r.alphabet);
        for (int early = 0; early <= 1; early++) {
            SCOPED_TRACE(testing::Message() << "size " << r.size << " alphabet " << r.alphabet << " clear at "
                                            << r.clear_at << " early " << early);
            const bytes in = lzw_encode(data, early, r.clear_at);
            lzw_result got = decode(in, data.size(), early);
            ASSERT_EQ(got.ret, 0);
            ASSERT_TRUE(got.out == data);
            if (!data.empty()) {
                EXPECT_EQ(decode(in, data.size() - 1, early).ret, -1);
            }
            // The other widening rule reads different codes once the table
            // passes 510 entries.
            if (r.size >= 150000) {
                got = decode(in, data.size() * 2, 1 - early);
                EXPECT_FALSE(got.ret == 0 && got.out == data);
            }
        }
    }
}

// ---------------------------------------------------------------- real data

// The stream data of the first object whose dictionary names LZWDecode, and
// that object's number.
bool first_lzw_stream(const bytes &file, bytes *data, int *obj, long *width, long *height)
{
    const std::string s(file.begin(), file.end());
    const size_t f = s.find("/LZWDecode");
    if (f == std::string::npos) return false;
    const size_t o = s.rfind(" 0 obj", f);
    size_t b = o;
    while (b > 0 && isdigit(uint8_t(s[b - 1]))) b--;
    *obj = std::stoi(s.substr(b, o - b));
    *width = std::stol(s.substr(s.find("/Width", o) + 6));
    *height = std::stol(s.substr(s.find("/Height", o) + 7));
    size_t start = s.find("stream", f) + 6;
    if (s[start] == '\r') start++;
    if (s[start] == '\n') start++;
    const size_t end = s.find("endstream", start);
    data->assign(file.begin() + long(start), file.begin() + long(end));
    return true;
}

TEST(LzwDecode, RealImagesMatchQpdf)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir() + "/generated/image-lzw-rgb.pdf");
    const struct {
        const char *name;
        size_t components;  // RGB, and an ICC-based grey image
    } files[] = {{"/generated/image-lzw-rgb.pdf", 3}, {"/imagemagick-lzw.pdf", 1}};
    for (const auto &f : files) {
        const char *name = f.name;
        SCOPED_TRACE(name);
        const std::string path = rktest::corpus_dir() + name;
        const bytes file = rktest::read_file(path);
        bytes data;
        int obj = 0;
        long w = 0, h = 0;
        ASSERT_TRUE(first_lzw_stream(file, &data, &obj, &w, &h));
        const size_t want_len = size_t(w) * size_t(h) * f.components;
        // Written with early change: the default of PDF.
        const lzw_result got = decode(data, 4 * data.size() + 4096 + want_len, 1);
        ASSERT_EQ(got.ret, 0);
        EXPECT_EQ(got.out.size(), want_len);
        if (rktest::have_tool("qpdf")) {
            std::string qpdf;
            rktest::run_command("qpdf --show-object=" + std::to_string(obj) + " --filtered-stream-data " +
                                    rktest::shell_quote(path) + " 2>/dev/null",
                                &qpdf);
            EXPECT_TRUE(qpdf == std::string(got.out.begin(), got.out.end()));
        }
    }
}

// ---------------------------------------------------------------- reference

// The prefix-chain decoder, one string at a time through a stack.
lzw_result reference_decode(const bytes &in, size_t cap, int early)
{
    lzw_result r{-1, {}};
    std::vector<uint16_t> prefix(4096, 0);
    std::vector<uint8_t> suffix(4096, 0), stack;
    for (int i = 0; i < 256; i++) suffix[size_t(i)] = uint8_t(i);
    unsigned width = 9, next_free = 258, limit = 512, prev_code = 0;
    int prev_first = -1;
    uint64_t bit = 0;
    for (;;) {
        if (bit + width > in.size() * 8) break;
        unsigned code = 0;
        for (unsigned i = 0; i < width; i++, bit++) code = code << 1 | ((in[bit / 8] >> (7 - bit % 8)) & 1);
        if (code == 256) {
            width = 9;
            next_free = 258;
            limit = 512;
            prev_first = -1;
            continue;
        }
        if (code == 257) break;
        if (prev_first < 0) {
            if (r.out.size() == cap) return {-1, {}};
            r.out.push_back(uint8_t(code));
            prev_code = code;
            prev_first = int(code & 0xff);
            continue;
        }
        stack.clear();
        unsigned c = code;
        if (code >= next_free) {
            stack.push_back(uint8_t(prev_first));
            c = prev_code;
        }
        while (c > 255) {
            if (stack.size() == 4096) return {-1, {}};
            stack.push_back(suffix[c]);
            if (prefix[c] == c) return {-1, {}};
            c = prefix[c];
        }
        if (stack.size() == 4096) return {-1, {}};
        stack.push_back(suffix[c]);
        prev_first = suffix[c];
        if (next_free <= 4095) {
            suffix[next_free] = uint8_t(prev_first);
            prefix[next_free] = uint16_t(prev_code);
            next_free++;
            if (width <= 11 && next_free + unsigned(early) >= limit) {
                width++;
                limit *= 2;
            }
        }
        prev_code = code;
        while (!stack.empty()) {
            if (r.out.size() == cap) return {-1, {}};
            r.out.push_back(stack.back());
            stack.pop_back();
        }
    }
    r.ret = 0;
    return r;
}

// Damaged and random data: codes beyond the table, first codes above 255,
// entries built on stale ones. The result, length and bytes must match.
TEST(LzwDecode, DamagedDataMatchesPrefixChainDecoder)
{
    std::mt19937 rng(99);
    const bytes base = lzw_encode(sample_data(8000, 5, 40), 0, 1500);
    for (int iter = 0; iter < 800; iter++) {
        bytes in;
        if (iter % 3 == 0) {
            in.resize(rng() % 1500);
            for (auto &b : in) b = uint8_t(rng());
        } else {
            in = base;
            const int flips = 1 + int(rng() % 4);
            for (int f = 0; f < flips; f++) in[rng() % in.size()] ^= uint8_t(1u << (rng() % 8));
        }
        const int early = int(rng() % 2);
        const size_t cap = rng() % 4 ? 100000 : rng() % 5000;
        SCOPED_TRACE(testing::Message() << "iteration " << iter);
        const lzw_result want = reference_decode(in, cap, early);
        const lzw_result got = decode(in, cap, early);
        ASSERT_EQ(got.ret, want.ret);
        ASSERT_TRUE(got.out == want.out);
    }
}

}  // namespace
