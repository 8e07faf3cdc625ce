// Stream inflater: zlib is the oracle for well-formed streams; hand-built
// streams pin down which damaged streams give a partial result (0) and which
// give none (-1); a plain bit-by-bit decoder of the same rules is the
// reference for randomly damaged streams.
#include "ko_codecs.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
// A sentinel output pointer used only with capacity 0. In measuring mode just the decoded length
// is reported and compared.
uint8_t *const k_measure = reinterpret_cast<uint8_t *>(UINTPTR_MAX);

struct inflate_result {
    int32_t ret;
    size_t len;
    bytes out;
};

// The buffer is cap + 1 bytes pre-filled with 0xEE, and the length is seeded with 12345. The
// default in_len of SIZE_MAX means the whole vector. The output is trimmed to len on success and
// emptied on failure.
inflate_result run_inflate(const bytes &in, size_t cap, size_t in_len = SIZE_MAX)
{
    inflate_result r;
    r.out.assign(cap + 1, 0xEE);
    r.len = 12345;
    r.ret = inflate_decompress(in.data(), in_len == SIZE_MAX ? in.size() : in_len, r.out.data(), cap, &r.len);
    r.out.resize(r.ret == 0 ? r.len : 0);
    return r;
}

// One-shot compression: deflateBound plus slack lets a single Z_FINISH call finish. The result is
// trimmed to total_out.
bytes zlib_compress(const bytes &data, int level, int strategy)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<uint8_t *>(data.data());
    z.avail_in = unsigned(data.size());
    z.next_out = out.data();
    z.avail_out = unsigned(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ---------------------------------------------------------------- test data

bytes random_bytes(size_t n, uint32_t seed)
{
    // The seed fixes the bytes, so every run sees the same random data.
    std::mt19937 rng(seed);
    bytes v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// Text of PDF words picked by a seeded generator, trimmed to exactly n bytes.
bytes text_bytes(size_t n, uint32_t seed)
{
    static const char *const words[] = {"the ", "stream ", "object ", "0 obj\n", "endobj\n", "/Type ",
                                        "/Page ", "BT ", "ET\n", "Tj ", "1 0 0 1 ", "72.5 ", "q ", "Q\n",
                                        "<< ", ">> ", "compression ", "of ", "a ", "PDF "};
    std::mt19937 rng(seed);
    bytes v;
    while (v.size() < n) {
        const char *w = words[rng() % 20];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

// Symbol frequencies falling off geometrically give codes up to 15 bits,
// longer than the decoder's table width.
bytes skewed_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::geometric_distribution<int> g(0.45);
    bytes v(n);
    // Geometric values with p = 0.45: each value is 0.55 times as likely as the one before.
    // Multiplying by 7 spreads the symbols apart, so a few bytes dominate.
    for (auto &b : v) b = uint8_t(g(rng) * 7);
    return v;
}

// The raw bytes of a real PDF, repeated up to n bytes; empty without corpus.
bytes corpus_bytes(size_t n)
{
    // The file is read once, on the first call. The callers skip the corpus kind when the result
    // comes back empty.
    static const bytes file = rktest::read_file(rktest::corpus_dir() + "/pdflatex-4-pages.pdf");
    bytes v;
    if (file.empty()) return v;
    while (v.size() < n) v.insert(v.end(), file.begin(), file.end());
    v.resize(n);
    return v;
}

// Checks four things: a decode into a buffer of exactly the data size, a decode without the
// trailer, measuring mode, and refusal when one byte of room is missing.
void check_round_trip(const bytes &data, int level, int strategy, const char *what)
{
    SCOPED_TRACE(testing::Message() << what << " size " << data.size() << " level " << level << " strategy "
                                    << strategy);
    const bytes z = zlib_compress(data, level, strategy);
    inflate_result r = run_inflate(z, data.size());
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.len, data.size());
    ASSERT_TRUE(r.out == data);
    // Without its Adler-32 trailer the stream decodes the same.
    r = run_inflate(z, data.size(), z.size() - 4);
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.len, data.size());
    size_t len = 7;
    // Measuring mode reports the full decoded length without writing anything.
    ASSERT_EQ(inflate_decompress(z.data(), z.size(), k_measure, 0, &len), 0);
    ASSERT_EQ(len, data.size());
    if (!data.empty()) {
        // One byte too little room is expected to give -1 and length 0, not a partial result.
        r = run_inflate(z, data.size() - 1);
        ASSERT_EQ(r.ret, -1);
        ASSERT_EQ(r.len, 0u);
    }
}

const int k_strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};

TEST(InflateZlib, EveryLevelAndStrategyRoundTrips)
{
    // The sizes straddle the longest match (258), the window (32768) and the 65535-byte
    // stored-block limit.
    const size_t sizes[] = {0, 1, 2, 3, 258, 32768, 65535, 65536, 65537};
    for (size_t size : sizes) {
        const bytes kinds[] = {random_bytes(size, uint32_t(size)), text_bytes(size, uint32_t(size) + 1),
                               skewed_bytes(size, uint32_t(size) + 2), corpus_bytes(size)};
        const char *names[] = {"random", "text", "skewed", "corpus"};
        for (int k = 0; k < 4; k++) {
            if (kinds[k].size() != size) continue;  // corpus absent
            for (int level = 0; level <= 9; level++) {
                // The large sizes take every strategy at a spread of levels.
                if (size > 258 && level != 0 && level != 1 && level != 6 && level != 9) continue;
                for (int strategy : k_strategies) {
                    check_round_trip(kinds[k], level, strategy, names[k]);
                    // A fatal failure inside check_round_trip only returns from the helper. This
                    // check stops the whole test at the first one.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(InflateZlib, OneMebibyteRoundTrips)
{
    // 1 MiB, well past the 32 KiB window, so matches reach back across the whole window many
    // times.
    const size_t size = 1 << 20;
    check_round_trip(text_bytes(size, 9), 6, Z_DEFAULT_STRATEGY, "text");
    check_round_trip(random_bytes(size, 10), 1, Z_HUFFMAN_ONLY, "random");
    check_round_trip(skewed_bytes(size, 11), 1, Z_FIXED, "skewed");
    const bytes c = corpus_bytes(size);
    if (!c.empty()) check_round_trip(c, 1, Z_DEFAULT_STRATEGY, "corpus");
}

// Every cut of the deflate data runs out of input (-1); a cut inside the
// Adler-32 trailer still decodes.
TEST(InflateZlib, TruncationAtEveryCutPoint)
{
    const bytes data = text_bytes(3000, 5);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
        for (int level : {0, 6}) {
            const bytes z = zlib_compress(data, level, strategy);
            for (size_t cut = 0; cut < z.size(); cut++) {
                SCOPED_TRACE(testing::Message() << "strategy " << strategy << " level " << level << " cut " << cut);
                const inflate_result r = run_inflate(z, data.size(), cut);
                // Cuts strictly before the last four bytes lose deflate data and are expected to
                // fail with length 0. Cuts inside the Adler-32 trailer, including dropping all
                // four bytes, still decode fully.
                if (cut < z.size() - 4) {
                    ASSERT_EQ(r.ret, -1);
                    ASSERT_EQ(r.len, 0u);
                    size_t len = 9;
                    // Measuring mode fails the same way on a cut stream.
                    ASSERT_EQ(inflate_decompress(z.data(), cut, k_measure, 0, &len), -1);
                    ASSERT_EQ(len, 0u);
                } else {
                    ASSERT_EQ(r.ret, 0);
                    ASSERT_TRUE(r.out == data);
                }
            }
        }
    }
}

// The Flate streams of the corpus as their producers wrote them ("stream" to
// "endstream", kept when zlib finishes them) decode to zlib's bytes.
TEST(InflateZlib, CorpusStreamsMatchZlib)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    size_t checked = 0;
    for (const std::string &path : rktest::corpus_pdfs()) {
        const bytes file = rktest::read_file(path);
        const std::string text(file.begin(), file.end());
        for (size_t at = 0; (at = text.find("stream", at)) != std::string::npos;) {
            size_t start = at + 6;
            at = start;
            // A "stream" preceded by "end" is the tail of endstream, so it is skipped.
            if (start >= 9 && text.compare(start - 9, 3, "end") == 0) continue;
            if (start < text.size() && text[start] == '\r') start++;
            if (start < text.size() && text[start] == '\n') start++;
            const size_t end = text.find("endstream", start);
            if (end == std::string::npos) break;
            const bytes in(file.begin() + long(start), file.begin() + long(end));
            // zlib's result, when it finishes the stream.
            z_stream z{};
            ASSERT_EQ(inflateInit(&z), Z_OK);
            // Starts at four times the input plus 1024 bytes and doubles whenever zlib fills the
            // buffer.
            bytes want(in.size() * 4 + 1024);
            z.next_in = const_cast<uint8_t *>(in.data());
            z.avail_in = uInt(in.size());
            int ret;
            do {
                if (z.total_out == want.size()) want.resize(want.size() * 2);
                z.next_out = want.data() + z.total_out;
                z.avail_out = uInt(want.size() - z.total_out);
                ret = inflate(&z, Z_NO_FLUSH);
            } while (ret == Z_OK || (ret == Z_BUF_ERROR && z.avail_out == 0));
            want.resize(z.total_out);
            inflateEnd(&z);
            // Only streams that zlib finishes are checked; the others are skipped.
            if (ret != Z_STREAM_END) continue;
            SCOPED_TRACE(testing::Message() << path << " at " << start);
            // The capacity is exactly zlib's output size, so the result must fit with no room to
            // spare.
            const inflate_result r = run_inflate(in, want.size());
            ASSERT_EQ(r.ret, 0);
            ASSERT_TRUE(r.out == want);
            checked++;
        }
    }
    EXPECT_GT(checked, 0u);
}

// ---------------------------------------------------------------- hand-built streams

// Deflate bits, least significant first; Huffman codes go most significant
// bit first.
struct bit_writer {
    bytes out{0x78, 0x9c};  // zlib header: deflate, 32 KiB window
    // acc holds the bits of the unfinished byte; n counts them, from 0 to 7.
    uint32_t acc = 0;
    int n = 0;
    // Appends the low count bits of v, least significant first, flushing a byte every 8 bits.
    bit_writer &bits(uint32_t v, int count)
    {
        for (int i = 0; i < count; i++) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) {
                out.push_back(uint8_t(acc));
                acc = 0;
                n = 0;
            }
        }
        return *this;
    }
    // Sends a Huffman code most significant bit first, one bit at a time through bits().
    bit_writer &code(uint32_t c, int len)
    {
        for (int i = len - 1; i >= 0; i--) bits((c >> i) & 1, 1);
        return *this;
    }
    // Pads with zero bits up to the next byte boundary.
    bit_writer &align()
    {
        if (n) bits(0, 8 - n);
        return *this;
    }
    // Aligns first, so the bytes land whole.
    bit_writer &raw(std::initializer_list<uint8_t> b)
    {
        align();
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    bytes done()
    {
        align();
        return out;
    }
    // Fixed-code literal/length symbol and distance symbol.
    bit_writer &fsym(int s)
    {
        // Fixed code assignment: 0–143 take 8 bits from 0x30, 144–255 take 9 bits from 0x190,
        // 256–279 take 7 bits from 0, and 280–287 take 8 bits from 0xc0. For example, 'a' (97) is
        // sent as 0x91 in 8 bits.
        if (s < 144) return code(0x30 + s, 8);
        if (s < 256) return code(0x190 + s - 144, 9);
        if (s < 280) return code(s - 256, 7);
        return code(0xc0 + s - 280, 8);
    }
    // Fixed distance codes are the 5-bit symbol number itself.
    bit_writer &fdist(int d) { return code(d, 5); }
    // A stored block holding the given bytes.
    bit_writer &stored(bool final, const std::string &s)
    {
        // BFINAL, then BTYPE 00, then padding to a byte. LEN and NLEN follow little-endian; for
        // "ab" they are 02 00 fd ff.
        bits(final, 1).bits(0, 2).align();
        const unsigned len = unsigned(s.size());
        out.insert(out.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(~len), uint8_t(~len >> 8)});
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
};

// Canonical codes of a set of code lengths.
std::vector<uint32_t> canonical(const std::vector<int> &lengths)
{
    int count[16] = {};
    for (int l : lengths) count[l]++;
    // Length 0 means no code, so those symbols take no room in the code space.
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (int l = 1; l < 16; l++) {
        // The first code of each length is the previous length's first code plus its count,
        // shifted left. For lengths {1, 2, 2} the codes are 0, 10 and 11.
        c = (c + uint32_t(count[l - 1])) << 1;
        next[l] = c;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// A dynamic block header whose code-length code gives symbols 0..15 five
// bits and 16, 17, 18 two, three and three bits (a complete code); the
// lengths are then sent one symbol each, followed by `extra` code-length
// symbols (symbol, extra-bit value) written as given.
struct dyn_header {
    std::vector<int> lit;   // HLIT lengths
    std::vector<int> dist;  // HDIST lengths
};

// 16 codes of 5 bits, plus one of 2 and two of 3: 16/32 + 1/4 + 2/8 = 1, so the code is complete.
const std::vector<int> k_clen_lengths = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 2, 3, 3};
// The order in which the 19 code-length code lengths are sent.
const int k_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

void clen_symbol(bit_writer &w, int sym, int extra_value = 0)
{
    // The codes are computed once and shared by all callers.
    static const std::vector<uint32_t> codes = canonical(k_clen_lengths);
    w.code(codes[sym], k_clen_lengths[sym]);
    // Symbols 16, 17 and 18 carry 2, 3 and 7 extra bits: a repeat of 3–6, a zero run of 3–10, and
    // a zero run of 11–138.
    if (sym == 16) w.bits(extra_value, 2);
    if (sym == 17) w.bits(extra_value, 3);
    if (sym == 18) w.bits(extra_value, 7);
}

void begin_dynamic(bit_writer &w, bool final, int hlit, int hdist)
{
    w.bits(final, 1).bits(2, 2);
    // HCLEN is written as 15, so all 19 code-length code lengths are sent.
    w.bits(hlit - 257, 5).bits(hdist - 1, 5).bits(19 - 4, 4);
    for (int i = 0; i < 19; i++) w.bits(k_clen_lengths[k_order[i]], 3);
}

// Each length goes out as its own symbol with no repeats, so every length must lie between 0 and
// 15.
void dynamic_header(bit_writer &w, bool final, const dyn_header &h)
{
    begin_dynamic(w, final, int(h.lit.size()), int(h.dist.size()));
    for (int l : h.lit) clen_symbol(w, l);
    for (int l : h.dist) clen_symbol(w, l);
}

std::vector<int> lengths_with(size_t n, std::initializer_list<std::pair<int, int>> set)
{
    std::vector<int> v(n, 0);
    for (auto &p : set) v[p.first] = p.second;
    return v;
}

struct fault_case {
    const char *what;
    bytes stream;
    int32_t ret;
    std::string out;  // bytes produced (ret 0)
};

std::vector<fault_case> fault_cases()
{
    std::vector<fault_case> v;
    // Copies the writer, so each case gets its own finished stream and the caller's writer is left
    // unchanged.
    auto add = [&](const char *what, const bit_writer &w, int32_t ret, std::string out) {
        bit_writer c = w;
        // Trailing zero bytes: a fault must not depend on running out of input.
        v.push_back({what, c.raw({0, 0, 0, 0}).done(), ret, out});
    };
    // Adds no padding, for cases whose result depends on where the input ends.
    auto add_exact = [&](const char *what, const bit_writer &w, int32_t ret, std::string out) {
        bit_writer c = w;
        v.push_back({what, c.done(), ret, out});
    };
    {
        bit_writer w;
        w.stored(false, "abc").bits(1, 1).bits(3, 2);  // second block: BFINAL 1, BTYPE 3
        // Bytes from blocks decoded before the fault are kept, and the result is 0.
        add("BTYPE 3 after a good block", w, 0, "abc");
    }
    {
        bit_writer w;
        w.stored(false, "ab").bits(1, 1).bits(0, 2).raw({2, 0, 0xfd, 0xfe, 'x', 'y'});  // NLEN should be fd ff
        add("NLEN not the complement of LEN", w, 0, "ab");
    }
    {
        bit_writer w;
        // 30 in the five HLIT bits gives 257 + 30 = 287.
        w.stored(false, "ab").bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4);  // HLIT 287
        add("HLIT above 286", w, 0, "ab");
    }
    {
        bit_writer w;
        // 30 in the HDIST bits gives 1 + 30 = 31.
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(0, 4);  // HDIST 31
        add("HDIST above 30", w, 0, "");
    }
    {
        bit_writer w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4);  // HCLEN 4
        // Symbol 16 gets length 1, and 17, 18 and 0 get nothing: one 1-bit code uses only half the
        // space.
        w.bits(1, 3).bits(0, 3).bits(0, 3).bits(0, 3);            // one code-length code of length 1
        add("code-length code incomplete", w, 0, "");
    }
    {
        bit_writer w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4);  // HCLEN 4
        // 3/4 + 1/2 is more than the whole code space.
        w.bits(2, 3).bits(2, 3).bits(2, 3).bits(1, 3);             // 16,17,18: 2 bits, 0: 1 bit
        add("code-length code over-subscribed", w, 0, "");
    }
    {
        // No code-length code at all is accepted; its first symbol is then
        // undecodable: a fault once 15 bits were there, else out of input.
        bit_writer w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(0, 12);
        bit_writer cut = w;
        w.bits(0, 15);
        add_exact("all-zero code-length code, 15 bits follow", w, 0, "");
        // The header takes 29 bits, leaving n = 5. So 9 zero bits are added, and done() aligns
        // with 2 more, for 11 zero bits after the header.
        cut.bits(0, 14 - cut.n % 8);  // pad with < 15 bits to a byte boundary
        add_exact("all-zero code-length code, 14 bits follow", cut, -1, "");
    }
    {
        bit_writer w;
        begin_dynamic(w, true, 257, 1);
        clen_symbol(w, 16, 0);
        add("repeat without a previous length", w, 0, "");
    }
    {
        bit_writer w;
        begin_dynamic(w, true, 257, 1);
        // Two zero runs of 138 fill 276 of the 258 entries (HLIT 257 plus HDIST 1), leaving 18.
        clen_symbol(w, 18, 127);  // 138 zeros
        clen_symbol(w, 18, 127);  // 276
        clen_symbol(w, 8, 0);     // 277
        clen_symbol(w, 16, 0);    // 277 + 3 = 280 > 258
        add("repeat past the end", w, 0, "");
    }
    {
        bit_writer w;
        // 'a' and 'b' make a complete 1-bit code, but the end-of-block symbol 256 has length 0.
        dynamic_header(w, true, {lengths_with(257, {{'a', 1}, {'b', 1}}), {1}});
        add("no code for the end-of-block symbol", w, 0, "");
    }
    {
        bit_writer w;
        w.stored(false, "s");
        // The stored "s" comes out before the dynamic block's three 1-bit codes over-fill the code
        // space.
        dynamic_header(w, true, {lengths_with(257, {{'a', 1}, {'b', 1}, {256, 1}}), {1}});
        add("literal/length code over-subscribed", w, 0, "s");
    }
    {
        bit_writer w;
        dynamic_header(w, true, {lengths_with(257, {{'a', 2}, {256, 2}}), {1}});
        add("literal/length code incomplete (two codes of 2 bits)", w, 0, "");
    }
    {
        bit_writer w;
        // 'a' with 1 bit and 256 and 257 with 2 bits complete the literal/length code. Three 1-bit
        // distance codes then over-fill the distance code.
        dynamic_header(w, true, {lengths_with(258, {{'a', 1}, {256, 2}, {257, 2}}), {1, 1, 1}});
        add("distance code over-subscribed", w, 0, "");
    }
    {
        bit_writer w;
        dynamic_header(w, true, {lengths_with(258, {{'a', 1}, {256, 2}, {257, 2}}), {2, 2}});
        add("distance code incomplete (two codes of 2 bits)", w, 0, "");
    }
    {
        // One literal/length code of 1 bit (end of block) is accepted, so is
        // one distance code of 1 bit; then a stored block follows.
        bit_writer w;
        dynamic_header(w, false, {lengths_with(257, {{256, 1}}), {1}});
        w.code(0, 1);
        w.stored(true, "ok");
        add("single 1-bit codes accepted", w, 0, "ok");
        // The unused 1-bit pattern is no symbol.
        bit_writer u;
        dynamic_header(u, true, {lengths_with(257, {{256, 1}}), {1}});
        u.code(1, 1);
        add("the unused pattern of a single 1-bit code", u, 0, "");
    }
    {
        // Literal 'a', then length 3 (257) with the single 1-bit distance
        // code 0 (distance 1): "aaaa".
        bit_writer w;
        dynamic_header(w, true, {lengths_with(258, {{'a', 1}, {256, 2}, {257, 2}}), {1}});
        const auto c = canonical(lengths_with(258, {{'a', 1}, {256, 2}, {257, 2}}));
        // Canonically, 'a' is 0, 256 is 10 and 257 is 11. Length symbol 257 means length 3, so 'a'
        // plus three copies gives "aaaa".
        w.code(c['a'], 1).code(c[257], 2).code(0, 1).code(c[256], 2);
        add("single distance code used by a match", w, 0, "aaaa");
    }
    {
        // A repeat may run from the literal/length lengths into the distance
        // lengths: 16 repeats the length 2 of symbol 257 into distance 0.
        bit_writer w;
        // HLIT 258 plus HDIST 2 makes 260 entries. After 258 entries, a repeat of 3 would reach
        // 261.
        begin_dynamic(w, true, 258, 2);
        for (int s = 0; s < 256; s++) clen_symbol(w, s == 'a' ? 1 : 0);
        clen_symbol(w, 2);       // 256
        clen_symbol(w, 2);       // 257
        clen_symbol(w, 16, 0);   // 3 more 2s: would pass 260 entries
        add("repeat one entry past the distance lengths", w, 0, "");
        bit_writer ok;
        // HLIT 257 plus HDIST 4 makes 261 entries: 253 zeros, three 2s, a repeat of 3 and two 2s.
        // Symbols 253–256 and distances 0–3 each form a complete 2-bit code.
        begin_dynamic(ok, true, 257, 4);
        for (int s = 0; s < 253; s++) clen_symbol(ok, 0);
        clen_symbol(ok, 2);      // 253
        clen_symbol(ok, 2);      // 254
        clen_symbol(ok, 2);      // 255
        clen_symbol(ok, 16, 0);  // 256, distance 0 and distance 1: 2 bits
        clen_symbol(ok, 2);      // distance 2
        clen_symbol(ok, 2);      // distance 3
        const auto c = canonical(lengths_with(257, {{253, 2}, {254, 2}, {255, 2}, {256, 2}}));
        // 255 is canonically 10 and 256 is 11, so the output is the single byte 0xff.
        ok.code(c[255], 2).code(c[256], 2);
        add("repeat running into the distance lengths", ok, 0, "\xff");
    }
    {
        // All distance lengths 0 is accepted; a match then has no distance.
        bit_writer w;
        const auto lit = lengths_with(258, {{'a', 1}, {256, 2}, {257, 2}});
        // A single distance length of 0 is accepted. The match after "aa" then finds no distance
        // code and ends the decoding with what was written.
        dynamic_header(w, true, {lit, {0}});
        const auto c = canonical(lit);
        w.code(c['a'], 1).code(c['a'], 1).code(c[257], 2);
        add("match without any distance code", w, 0, "aa");
    }
    {
        bit_writer w;
        // BTYPE 1 selects the fixed codes. Symbols 286 and 287 have fixed codes but are not valid
        // symbols.
        w.bits(1, 1).bits(1, 2).fsym('x').fsym(286);
        add("fixed symbol 286", w, 0, "x");
        bit_writer v;
        v.bits(1, 1).bits(1, 2).fsym('x').fsym('y').fsym(287);
        add("fixed symbol 287", v, 0, "xy");
    }
    {
        // Fixed distance codes 30 and 31 do not exist.
        bit_writer w;
        w.bits(1, 1).bits(1, 2).fsym('x').fsym(257).fdist(30);
        add("fixed distance code 30", w, 0, "x");
        bit_writer cut;
        cut.bits(1, 1).bits(1, 2).fsym('x').fsym(257).fdist(31);
        add_exact("fixed distance code 31, input ends within 15 bits", cut, -1, "");
    }
    {
        bit_writer w;
        w.stored(false, "ab").bits(1, 1).bits(1, 2).fsym('c').fsym(257).fdist(3).bits(0, 1);  // distance 4 > 3
        add("distance before the output start", w, 0, "abc");
        bit_writer ok;
        // Distance code 2 means distance 3. After "ab" and 'c', length 3 copies "abc" from across
        // the block boundary.
        ok.stored(false, "ab").bits(1, 1).bits(1, 2).fsym('c').fsym(257).fdist(2).fsym(256);  // distance 3
        add("distance reaching back into an earlier block", ok, 0, "abcabc");
    }
    {
        // Bit patterns whose code needs bits past the end of the input.
        bit_writer w;
        // Three header bits plus 8 for 'x' make 11 bits. Alignment adds 5 zero bits, fewer than
        // the 7 that end-of-block needs.
        w.bits(1, 1).bits(1, 2).fsym('x');
        add_exact("no end-of-block", w, -1, "");
        bit_writer d;
        d.bits(1, 1).bits(1, 2).fsym('x').fsym(265);  // length needs 1 extra bit
        add_exact("length extra bits missing", d, -1, "");
    }
    return v;
}

TEST(InflateHandBuilt, DataFaultsAndMissingInput)
{
    for (const fault_case &c : fault_cases()) {
        SCOPED_TRACE(c.what);
        // 64 bytes of room exceed every case's output, so only faults and missing input decide the
        // result.
        inflate_result r = run_inflate(c.stream, 64);
        EXPECT_EQ(r.ret, c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.out);
        } else {
            // On -1 nothing is reported, not even the bytes of earlier blocks.
            EXPECT_EQ(r.len, 0u);
        }
        size_t len = 99;
        // Measuring mode must reach the same verdict and the same length.
        EXPECT_EQ(inflate_decompress(c.stream.data(), c.stream.size(), k_measure, 0, &len), c.ret);
        EXPECT_EQ(len, c.ret == 0 ? c.out.size() : 0u);
    }
}

TEST(InflateHandBuilt, HeaderRules)
{
    // The good stream is 78 9c, 01, 02 00 fd ff, 'h' 'i'. The rows reuse its block bytes behind
    // altered headers.
    const bytes good = bit_writer().stored(true, "hi").done();
    struct row {
        const char *what;
        bytes in;
        int32_t ret;
    } rows[] = {
        {"empty", {}, -1},
        {"one byte", {0x78}, -1},
        {"header only", {0x78, 0x9c}, -1},
        {"method 7", {0x77, 0x9c, good[2], good[3], good[4], good[5], good[6], 'h', 'i'}, -1},
        {"preset dictionary", {0x78, 0xbc, good[2], good[3], good[4], good[5], good[6], 'h', 'i'}, -1},
        {"check value ignored", {0x78, 0x00, good[2], good[3], good[4], good[5], good[6], 'h', 'i'}, 0},
        {"window field ignored", {0xf8, 0x01, good[2], good[3], good[4], good[5], good[6], 'h', 'i'}, 0},
        {"stored LEN past the input", {0x78, 0x9c, good[2], 3, 0, 0xfc, 0xff, 'h', 'i'}, -1},
        {"stored header cut", {0x78, 0x9c, good[2], 2, 0, 0xfd}, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const inflate_result res = run_inflate(r.in, 16);
        EXPECT_EQ(res.ret, r.ret);
        // Every accepted row decodes the stored "hi", so success always reports 2.
        EXPECT_EQ(res.len, r.ret == 0 ? 2u : 0u);
    }
}

TEST(InflateHandBuilt, CapacityLimits)
{
    uint8_t buf[16];
    size_t len = 0;
    const bytes s = bit_writer().stored(true, "hi").done();
    // A capacity of exactly 2^30 is allowed. The 16-byte buffer is enough because only 2 bytes are
    // written.
    EXPECT_EQ(inflate_decompress(s.data(), s.size(), buf, size_t(1) << 30, &len), 0);
    EXPECT_EQ(len, 2u);
    len = 5;
    // A capacity above 2^30 is refused before decoding, and the length is set to 0.
    EXPECT_EQ(inflate_decompress(s.data(), s.size(), buf, (size_t(1) << 30) + 1, &len), -1);
    EXPECT_EQ(len, 0u);
    // A nonzero capacity with the measuring sentinel is refused as well.
    EXPECT_EQ(inflate_decompress(s.data(), s.size(), k_measure, (size_t(1) << 30) + 1, &len), -1);

    // Literal, copy and stored data each stop at the capacity; measuring
    // mode makes no capacity test.
    struct row {
        const char *what;
        bytes in;
        size_t produced;
    } rows[] = {
        {"literals", bit_writer().bits(1, 1).bits(1, 2).fsym('a').fsym('b').fsym('c').fsym(256).done(), 3},
        {"copy", bit_writer().bits(1, 1).bits(1, 2).fsym('a').fsym(258).fdist(0).fsym(256).done(), 5},
        {"stored", bit_writer().stored(false, "").stored(true, "abcd").done(), 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        inflate_result res = run_inflate(r.in, r.produced);
        EXPECT_EQ(res.ret, 0);
        EXPECT_EQ(res.len, r.produced);
        // One byte short of room is expected to give -1 and length 0, whichever kind of data
        // overflows.
        res = run_inflate(r.in, r.produced - 1);
        EXPECT_EQ(res.ret, -1);
        EXPECT_EQ(res.len, 0u);
        len = 0;
        EXPECT_EQ(inflate_decompress(r.in.data(), r.in.size(), k_measure, 0, &len), 0);
        EXPECT_EQ(len, r.produced);
    }
}

// Every match length with every short distance (overlapping and not) after
// 40 stored bytes, decoded into a buffer of exactly the output size.
TEST(InflateHandBuilt, MatchCopiesEveryLengthAndShortDistance)
{
    static const int len_base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int len_extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int dist_base[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49};
    static const int dist_extra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4};
    std::string prefix;
    // 40 letters stepping by 7 modulo 26, so nearby bytes differ and a wrong distance shows.
    for (int i = 0; i < 40; i++) prefix += char('a' + (i * 7) % 26);
    for (int distance = 1; distance <= 40; distance++) {
        for (int length = 3; length <= 258; length++) {
            // Picks the largest base not above the length. For length 20: base 19, index 12
            // (symbol 269), and 2 extra bits holding 1.
            int ls = 28;
            while (len_base[ls] > length) ls--;
            // For distance 40: base 33, index 10, and 4 extra bits holding 7.
            int ds = 11;
            while (dist_base[ds] > distance) ds--;
            bit_writer w;
            w.stored(false, prefix).bits(1, 1).bits(1, 2);
            w.fsym(257 + ls).bits(uint32_t(length - len_base[ls]), len_extra[ls]);
            w.fdist(ds).bits(uint32_t(distance - dist_base[ds]), dist_extra[ds]);
            const bytes in = w.fsym(256).done();
            std::string want = prefix;
            // Copying one byte at a time repeats the pattern when the distance is shorter than the
            // length, as the decoder must.
            for (int i = 0; i < length; i++) want += want[want.size() - size_t(distance)];
            bytes out(want.size());
            size_t len = 0;
            ASSERT_EQ(inflate_decompress(in.data(), in.size(), out.data(), out.size(), &len), 0);
            ASSERT_EQ(len, want.size());
            ASSERT_EQ(std::string(out.begin(), out.end()), want) << "length " << length << " distance " << distance;
        }
    }
}

// Measuring mode counts past 4 GiB: a fixed block of one literal and about
// 16.6 million matches of 258 bytes at distance 1.
TEST(InflateHandBuilt, MeasuringCountsBeyondFourGibibytes)
{
    if (SIZE_MAX <= UINT32_MAX) GTEST_SKIP() << "needs a 64-bit size_t";
    // Header, literal 'a' and one match take 3 + 8 + 13 = 24 bits; then
    // eight matches (13 bits each) fill 13 bytes exactly, repeated.
    bit_writer head;
    // Symbol 285 is length 258 in 8 bits; with fdist(0) each match takes 13 bits.
    head.bits(1, 1).bits(1, 2).fsym('a').fsym(285).fdist(0);
    bit_writer eight;
    // The default zlib header is removed, since these bytes are appended inside the stream.
    eight.out.clear();
    for (int i = 0; i < 8; i++) eight.fsym(285).fdist(0);
    // Both pieces must end on a byte boundary, or repeating the bytes of eight would shift the
    // bits.
    ASSERT_EQ(head.n, 0);
    ASSERT_EQ(eight.n, 0);
    ASSERT_EQ(eight.out.size(), 13u);
    // 2^32 / 258 = 16,647,160 matches, rounded up to 2,080,895 groups. Then 1 + 258 × 16,647,161 =
    // 4,294,967,539, which is above UINT32_MAX.
    const size_t groups = ((size_t(1) << 32) / 258 + 7) / 8;
    bytes in = head.out;
    in.reserve(in.size() + groups * 13 + 2);
    for (size_t g = 0; g < groups; g++) in.insert(in.end(), eight.out.begin(), eight.out.end());
    bit_writer tail;
    tail.out.clear();
    // End-of-block is 7 bits; done() pads it to a byte.
    tail.fsym(256);
    const bytes t = tail.done();
    in.insert(in.end(), t.begin(), t.end());
    size_t len = 0;
    ASSERT_EQ(inflate_decompress(in.data(), in.size(), k_measure, 0, &len), 0);
    EXPECT_EQ(len, 1 + 258 * (1 + 8 * groups));
    EXPECT_GT(len, size_t(UINT32_MAX));
}

// ---------------------------------------------------------------- reference decoder
//
// The same rules decoded one bit at a time over count/symbol tables; it
// judges the table-driven decoder on randomly damaged streams.

struct ref_exhausted {};

// in and n cover the data after the 2-byte header. acc and cnt buffer the unread bits. len counts
// output. In measuring mode no byte is written and no capacity is tested.
struct ref_decoder {
    const uint8_t *in;
    size_t n, pos = 0;
    uint32_t acc = 0;
    int cnt = 0;
    uint8_t *out;
    size_t cap, len = 0;
    bool measure;

    // Pulls whole bytes, least significant first, only as needed. Running out throws
    // ref_exhausted, which run_reference turns into -1.
    int bits(int need)
    {
        uint32_t v = acc;
        while (cnt < need) {
            if (pos == n) throw ref_exhausted();
            v |= uint32_t(in[pos++]) << cnt;
            cnt += 8;
        }
        acc = v >> need;
        cnt -= need;
        return int(v & ((1u << need) - 1));
    }
    // count holds the number of codes per length. symbol lists the symbols ordered by length, then
    // by value.
    struct table {
        short count[16];
        short symbol[288];
    };
    // Returns 0 for a complete or all-zero set, a negative value when over-subscribed, and the
    // number of unused 15-bit codes when incomplete. A single 1-bit code leaves 1, which doubles
    // to 16384.
    static int construct(table &t, const short *lengths, int n)
    {
        for (auto &c : t.count) c = 0;
        for (int s = 0; s < n; s++) t.count[lengths[s]]++;
        if (t.count[0] == n) return 0;
        int left = 1;
        for (int l = 1; l < 16; l++) {
            left = left * 2 - t.count[l];
            if (left < 0) return left;
        }
        short offs[16] = {};
        // offs[l] is where the symbols of length l start in symbol.
        for (int l = 1; l < 15; l++) offs[l + 1] = short(offs[l] + t.count[l]);
        for (int s = 0; s < n; s++)
            if (lengths[s]) t.symbol[offs[lengths[s]]++] = short(s);
        return left;
    }
    // Reads one bit per length. A code inside the current length's range picks its symbol. With no
    // match after 15 bits it returns -10, so an empty or incomplete table can run out of input
    // before faulting.
    int decode(const table &t)
    {
        int code = 0, first = 0, index = 0;
        for (int l = 1; l < 16; l++) {
            code |= bits(1);
            const int c = t.count[l];
            if (code - c < first) return t.symbol[index + (code - first)];
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        return -10;
    }
    int codes(const table &lc, const table &dc)
    {
        static const short lb[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const short le[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const short db[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                   193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const short de[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            int sym = decode(lc);
            if (sym < 0) return sym;
            if (sym < 256) {
                if (!measure) {
                    // The room test comes before each literal. A full buffer returns 1, which
                    // becomes -1.
                    if (len == cap) return 1;
                    out[len] = uint8_t(sym);
                }
                len++;
            } else if (sym == 256) {
                return 0;
            } else {
                sym -= 257;
                // Fixed symbols 286 and 287 fall outside the length table.
                if (sym >= 29) return -10;
                const size_t l = size_t(lb[sym] + bits(le[sym]));
                const int d = decode(dc);
                if (d < 0) return d;
                const size_t dist = size_t(db[d] + bits(de[d]));
                // Distances count over all output so far, across blocks, and must not reach before
                // its start.
                if (dist > len) return -11;
                if (!measure) {
                    // The whole match must fit, or nothing of it is written.
                    if (len + l > cap) return 1;
                    // Copying byte by byte lets overlapping matches repeat recent bytes.
                    for (size_t i = 0; i < l; i++, len++) out[len] = out[len - dist];
                } else {
                    len += l;
                }
            }
        }
    }
    // 0 decoded, 1 full, negative fault
    int blocks()
    {
        for (;;) {
            const int last = bits(1);
            const int type = bits(2);
            int err;
            if (type == 0) {
                // Dropping the buffered bits aligns to the next whole byte at pos, since bits are
                // fetched a byte at a time.
                acc = 0;
                cnt = 0;
                if (pos + 4 > n) throw ref_exhausted();
                unsigned l = in[pos] | in[pos + 1] << 8;
                unsigned nl = in[pos + 2] | in[pos + 3] << 8;
                pos += 4;
                // NLEN must be the 16-bit complement of LEN.
                if (l != (~nl & 0xffff)) return -2;
                if (pos + l > n) throw ref_exhausted();
                if (!measure) {
                    // A stored block is copied whole or not at all.
                    if (len + l > cap) return 1;
                    std::memcpy(out + len, in + pos, l);
                }
                len += l;
                pos += l;
                err = 0;
            } else if (type == 1) {
                table lc, dc;
                short lengths[288];
                for (int s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
                construct(lc, lengths, 288);
                // The 30 five-bit distance codes leave codes 30 and 31 unmatched. decode then
                // reads up to 15 bits, so input ending first means exhaustion, not a fault.
                for (int s = 0; s < 30; s++) lengths[s] = 5;
                construct(dc, lengths, 30);
                err = codes(lc, dc);
            } else if (type == 2) {
                static const short order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
                const int nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
                if (nlen > 286 || ndist > 30) return -3;
                // 320 entries cover the 286 + 30 maximum, and repeats are bounded by the range
                // check.
                short lengths[320] = {};
                // Code-length lengths that are not sent stay 0.
                for (int i = 0; i < ncode; i++) lengths[order[i]] = short(bits(3));
                table lc, dc;
                // The code-length code must be complete or all zero; both give 0.
                if (construct(lc, lengths, 19) != 0) return -4;
                int index = 0;
                while (index < nlen + ndist) {
                    int sym = decode(lc);
                    if (sym < 0) return sym;
                    if (sym < 16) {
                        lengths[index++] = short(sym);
                    } else {
                        short l = 0;
                        if (sym == 16) {
                            if (index == 0) return -5;
                            l = lengths[index - 1];
                            sym = 3 + bits(2);
                        } else if (sym == 17) {
                            sym = 3 + bits(3);
                        } else {
                            sym = 11 + bits(7);
                        }
                        // A repeat may cross from the literal/length lengths into the distance
                        // lengths, but not past their end.
                        if (index + sym > nlen + ndist) return -6;
                        while (sym--) lengths[index++] = l;
                    }
                }
                if (lengths[256] == 0) return -9;
                err = construct(lc, lengths, nlen);
                // An incomplete code is accepted only when every length is 0 or 1, that is, when a
                // single 1-bit code remains.
                if (err && (err < 0 || nlen != lc.count[0] + lc.count[1])) return -7;
                err = construct(dc, lengths + nlen, ndist);
                if (err && (err < 0 || ndist != dc.count[0] + dc.count[1])) return -8;
                err = codes(lc, dc);
            } else {
                return -1;
            }
            // A fault returns negative. run_reference reports it as 0 with the bytes decoded so
            // far.
            if (err != 0) return err;
            if (last) return 0;
        }
    }
};

inflate_result run_reference(const bytes &in, size_t in_len, size_t cap, bool measure)
{
    inflate_result r;
    r.out.assign(cap + 1, 0);
    r.len = 0;
    r.ret = -1;
    // Only the method and the dictionary bit are checked; the check value and the window field are
    // not.
    if (in_len >= 2 && (in[0] & 15) == 8 && !(in[1] & 0x20)) {
        // The 2-byte header is skipped, and the trailer is never read.
        ref_decoder d{in.data() + 2, in_len - 2, 0, 0, 0, r.out.data(), cap, 0, measure};
        try {
            // A clean end or a fault gives 0 with the length so far. A full buffer, exhaustion or
            // a bad header gives -1.
            if (d.blocks() != 1) {
                r.ret = 0;
                r.len = d.len;
            }
        } catch (ref_exhausted &) {
        }
    }
    // Measuring mode has no bytes to compare.
    r.out.resize(r.ret == 0 && !measure ? r.len : 0);
    return r;
}

// Randomly damaged zlib streams (bit flips, cuts, small capacities) decode to
// the same result, length and bytes as the bit-by-bit reference.
TEST(InflateReference, DamagedStreamsMatchBitSerialDecoder)
{
    std::mt19937 rng(1234);
    std::vector<bytes> sources;
    for (int strategy : k_strategies) {
        sources.push_back(zlib_compress(text_bytes(700, 1), 6, strategy));
        sources.push_back(zlib_compress(skewed_bytes(900, 2), 9, strategy));
    }
    sources.push_back(zlib_compress(random_bytes(300, 3), 0, Z_DEFAULT_STRATEGY));
    for (int iter = 0; iter < 4000; iter++) {
        bytes s = sources[rng() % sources.size()];
        const int flips = 1 + int(rng() % 3);
        for (int f = 0; f < flips; f++) {
            // Mostly in the first bytes, where the block headers are.
            const size_t at = 2 + (rng() % 2 ? rng() % 40 : rng() % (s.size() - 2));
            s[at] ^= uint8_t(1u << (rng() % 8));
        }
        // One iteration in four cuts the input to a random length.
        const size_t in_len = rng() % 4 ? s.size() : rng() % (s.size() + 1);
        // One iteration in three uses a capacity under 1000 bytes.
        const size_t cap = rng() % 3 ? 4096 : rng() % 1000;
        SCOPED_TRACE(testing::Message() << "iteration " << iter);
        const inflate_result want = run_reference(s, in_len, cap, false);
        const inflate_result got = run_inflate(s, cap, in_len);
        ASSERT_EQ(got.ret, want.ret);
        ASSERT_EQ(got.len, want.len);
        ASSERT_TRUE(got.out == want.out);
        // Measuring mode is judged against the reference in measuring mode.
        const inflate_result want_m = run_reference(s, in_len, 0, true);
        size_t len = 77;
        ASSERT_EQ(inflate_decompress(s.data(), in_len, k_measure, 0, &len), want_m.ret);
        ASSERT_EQ(len, want_m.len);
    }
}

// ---------------------------------------------------------------- PNG rows

void png_write_cb(png_structp png, png_bytep data, png_size_t len)
{
    // Appends each chunk of libpng output to the vector given as the io pointer.
    auto *out = static_cast<bytes *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// libpng writes an 8-bit grey image (one byte per pixel) with the filters
// allowed by filter_mask; the filtered rows are its inflated IDAT data.
bytes png_filtered_rows(const bytes &pixels, int width, int height, int filter_mask)
{
    bytes file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp to here, and the caller then gets an empty result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &file, png_write_cb, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The mask limits which filters libpng may choose for each row.
    png_set_filter(png, 0, filter_mask);
    png_write_info(png, info);
    for (int y = 0; y < height; y++) png_write_row(png, pixels.data() + size_t(y) * size_t(width));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);

    bytes idat;
    // Walks the chunks after the 8-byte signature. Each chunk is length, type, data and CRC, so
    // the next starts 12 + len bytes on.
    for (size_t at = 8; at + 12 <= file.size();) {
        const size_t len = size_t(file[at]) << 24 | size_t(file[at + 1]) << 16 | size_t(file[at + 2]) << 8 | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            idat.insert(idat.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + len));
        at += 12 + len;
    }
    // Each row holds one filter-type byte plus one byte per pixel.
    bytes rows(size_t(height) * size_t(width + 1));
    uLongf n = uLongf(rows.size());
    // The IDAT chunks joined form one zlib stream. Any other size than expected gives an empty
    // result, which the test then fails.
    if (uncompress(rows.data(), &n, idat.data(), uLong(idat.size())) != Z_OK || n != rows.size()) return {};
    return rows;
}

TEST(InflatePngUnfilter, UndoesLibpngFilters)
{
    const int w = 37, h = 23;
    bytes pixels(size_t(w) * h);
    std::mt19937 rng(77);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) pixels[size_t(y) * w + x] = uint8_t(x * 7 + y * 3 + (rng() % 5) * ((x + y) % 3));
    const int masks[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                         PNG_ALL_FILTERS};
    for (int mask : masks) {
        SCOPED_TRACE(testing::Message() << "filter mask " << mask);
        bytes rows = png_filtered_rows(pixels, w, h, mask);
        ASSERT_EQ(rows.size(), size_t(h) * (w + 1));
        rows.push_back(4);  // a partial tail row is ignored
        ASSERT_EQ(inflate_png_unfilter(rows.data(), rows.size(), w), 0);
        // Unfiltering works in place: the first w × h bytes become the pixels.
        EXPECT_TRUE(bytes(rows.begin(), rows.begin() + long(pixels.size())) == pixels);
    }
}

TEST(InflatePngUnfilter, ArgumentAndShapeRules)
{
    bytes d = {0, 1, 2, 3};
    // A width of zero or less is rejected.
    EXPECT_EQ(inflate_png_unfilter(d.data(), d.size(), 0), -1);
    EXPECT_EQ(inflate_png_unfilter(d.data(), d.size(), -3), -1);
    // Shorter than one row: nothing changes.
    EXPECT_EQ(inflate_png_unfilter(d.data(), d.size(), 4), 0);
    EXPECT_EQ(d, (bytes{0, 1, 2, 3}));
    // The filter byte of every row is removed, a partial tail ignored:
    // rows (0: 9 8) (1: 1 2) (2: 10 20) and a tail holding type 7.
    bytes r = {0, 9, 8, 1, 1, 2, 2, 10, 20, 7, 5};
    EXPECT_EQ(inflate_png_unfilter(r.data(), r.size(), 2), 0);
    // Row 0 (None) stays 9 8. Row 1 (Sub) becomes 1, 1+2 = 3. Row 2 (Up) becomes 10+1 = 11, 20+3 =
    // 23.
    EXPECT_EQ(bytes(r.begin(), r.begin() + 6), (bytes{9, 8, 1, 3, 11, 23}));
    // A type above 4 fails; the rows before it are done.
    bytes f = {1, 5, 5, 5, 7, 1, 2, 3};
    EXPECT_EQ(inflate_png_unfilter(f.data(), f.size(), 3), -1);
    // The first row is Sub over 5 5 5, giving 5 10 15. The next row's type 7 then fails.
    EXPECT_EQ(bytes(f.begin(), f.begin() + 3), (bytes{5, 10, 15}));
}

}  // namespace
