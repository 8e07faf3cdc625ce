// ko_deflate: zlib decodes every output back to the input; the exact bytes
// match the plain reference encoder; block structure, match sources and the
// chain limit are checked on the decoded symbol stream.
#include "ko_codecs.h"
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

namespace flate_ref {
int32_t deflate_reference(const uint8_t *data, size_t in_len, uint8_t **out, size_t *out_len);
}

namespace {

using bytes = std::vector<uint8_t>;

bytes deflate_with(int32_t (*fn)(const uint8_t *, size_t, uint8_t **, size_t *), const bytes &in)
{
    uint8_t *out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(fn(in.data(), in.size(), &out, &out_len), 0);
    bytes z(out, out + out_len);
    free(out);
    return z;
}

bytes ko(const bytes &in) { return deflate_with(ko_deflate, in); }

// Decode with zlib and compare; zlib also verifies the Adler-32 trailer.
void expect_zlib_round_trip(const bytes &in, const bytes &z, const std::string &what)
{
    ASSERT_GE(z.size(), 6u) << what;
    bytes back(in.size() + 1);
    uLongf back_len = back.size();
    ASSERT_EQ(uncompress(back.data(), &back_len, z.data(), z.size()), Z_OK) << what;
    ASSERT_EQ(back_len, in.size()) << what;
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << what;
    uint32_t ad = static_cast<uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size())));
    uint32_t tr = (uint32_t(z[z.size() - 4]) << 24) | (z[z.size() - 3] << 16) | (z[z.size() - 2] << 8) |
                  z[z.size() - 1];
    EXPECT_EQ(tr, ad) << what;
}

// Round trip through zlib plus byte equality with the reference encoder.
void check_encoding(const bytes &in, const std::string &what)
{
    bytes z = ko(in);
    expect_zlib_round_trip(in, z, what);
    EXPECT_TRUE(z == deflate_with(flate_ref::deflate_reference, in)) << what << ": differs from the reference";
}

// ---- a small decoder of the encoder's output, listing blocks and symbols

struct symbol {
    int len;   // 0 for a literal
    int value; // the literal byte or the distance
};
struct block {
    bool final;
    std::vector<symbol> syms;
    int longest_cl_code = 0; // longest code of the code-length code
};

struct bit_in {
    const bytes &d;
    size_t bit = 0;
    int get(int n)
    {
        int v = 0;
        for (int i = 0; i < n; i++, bit++) {
            if (bit / 8 >= d.size()) throw std::runtime_error("input ran out");
            v |= ((d[bit / 8] >> (bit % 8)) & 1) << i;
        }
        return v;
    }
};

// Canonical code from its lengths, decoded bit by bit.
struct code {
    std::vector<int> lens;
    int count[16] = {0}, first[16] = {0};
    std::vector<int> sorted; // symbols by length, then value
    int start[16] = {0};
    explicit code(std::vector<int> l) : lens(std::move(l))
    {
        for (int x : lens) count[x]++;
        count[0] = 0;
        for (int b = 1; b < 16; b++) {
            first[b] = b == 1 ? 0 : (first[b - 1] + count[b - 1]) * 2;
            start[b] = b == 1 ? 0 : start[b - 1] + count[b - 1];
        }
        for (int b = 1; b < 16; b++)
            for (size_t s = 0; s < lens.size(); s++)
                if (lens[s] == b) sorted.push_back(static_cast<int>(s));
    }
    int decode(bit_in &in) const
    {
        int c = 0;
        for (int l = 1; l <= 15; l++) {
            c = c * 2 + in.get(1);
            if (c >= first[l] && c < first[l] + count[l]) return sorted[start[l] + c - first[l]];
        }
        throw std::runtime_error("bad code");
    }
};

std::vector<block> dump_blocks(const bytes &z)
{
    static const int lb[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int le[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int ord[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<block> out;
    bit_in in{z, 16};
    for (;;) {
        block b;
        b.final = in.get(1);
        if (in.get(2) != 2) throw std::runtime_error("not a dynamic block");
        int hlit = in.get(5) + 257, hdist = in.get(5) + 1, hclen = in.get(4) + 4;
        std::vector<int> cl_lens(19, 0);
        for (int i = 0; i < hclen; i++) cl_lens[ord[i]] = in.get(3);
        code cl(cl_lens);
        b.longest_cl_code = *std::max_element(cl_lens.begin(), cl_lens.end());
        std::vector<int> all;
        while (static_cast<int>(all.size()) < hlit + hdist) {
            int s = cl.decode(in);
            if (s < 16) all.push_back(s);
            else if (s == 16) all.insert(all.end(), 3 + in.get(2), all.back());
            else if (s == 17) all.insert(all.end(), 3 + in.get(3), 0);
            else all.insert(all.end(), 11 + in.get(7), 0);
        }
        code lit(std::vector<int>(all.begin(), all.begin() + hlit));
        code dist(std::vector<int>(all.begin() + hlit, all.end()));
        for (;;) {
            int s = lit.decode(in);
            if (s < 256) {
                b.syms.push_back({0, s});
                continue;
            }
            if (s == 256) break;
            int len = lb[s - 257] + in.get(le[s - 257]);
            int d = dist.decode(in);
            int dextra = d < 4 ? 0 : d / 2 - 1;
            int dbase = d < 4 ? d + 1 : ((2 + (d & 1)) << dextra) + 1;
            b.syms.push_back({len, dbase + in.get(dextra)});
        }
        out.push_back(b);
        if (b.final) break;
    }
    return out;
}

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes v(n);
    for (auto &c : v) c = static_cast<uint8_t>(rng());
    return v;
}

bytes text_bytes(size_t n, uint32_t seed)
{
    static const char *words[] = {"stream", "endstream", "obj", "/Type", "/Page", "0", "1", "R", "BT", "ET",
                                  "Tf",     "Td",        "q",   "Q",     "cm",    "re", "f", "(Hello)", "Tj", "\n"};
    std::mt19937 rng(seed);
    bytes v;
    while (v.size() < n) {
        const char *w = words[rng() % 20];
        v.insert(v.end(), w, w + strlen(w));
        v.push_back(' ');
    }
    v.resize(n);
    return v;
}

bytes periodic_bytes(size_t n, size_t period, uint32_t seed)
{
    bytes unit = random_bytes(period, seed), v(n);
    for (size_t i = 0; i < n; i++) v[i] = unit[i % period];
    return v;
}

// Flate streams of the corpus PDFs, decoded with zlib (a plain byte scan for
// "stream" ... "endstream"); at most max_total bytes in all.
std::vector<bytes> corpus_streams(size_t max_total)
{
    std::vector<bytes> out;
    size_t total = 0;
    for (const std::string &path : rktest::corpus_pdfs()) {
        bytes f = rktest::read_file(path);
        std::string s(f.begin(), f.end());
        size_t p = 0;
        while ((p = s.find("stream", p)) != std::string::npos && total < max_total) {
            size_t start = p + 6;
            if (start < s.size() && s[start] == '\r') start++;
            if (start < s.size() && s[start] == '\n') start++;
            size_t end = s.find("endstream", start);
            if (end == std::string::npos) break;
            p = end + 9;
            z_stream zs{};
            if (inflateInit(&zs) != Z_OK) continue;
            bytes dec(1 << 16);
            zs.next_in = f.data() + start;
            zs.avail_in = static_cast<uInt>(end - start);
            int rc = Z_OK;
            size_t got = 0;
            while (rc == Z_OK) {
                if (got == dec.size()) dec.resize(dec.size() * 2);
                zs.next_out = dec.data() + got;
                zs.avail_out = static_cast<uInt>(dec.size() - got);
                rc = inflate(&zs, Z_NO_FLUSH);
                got = dec.size() - zs.avail_out;
            }
            inflateEnd(&zs);
            if (rc == Z_STREAM_END && got > 0) {
                dec.resize(got);
                total += got;
                out.push_back(std::move(dec));
            }
        }
    }
    return out;
}

TEST(Deflate, RoundTripsSizesAndKinds)
{
    const size_t sizes[] = {0, 1, 2, 3, 258, 259, 32767, 32768, 65535, 65536, 65537, 1 << 20};
    for (size_t n : sizes) {
        check_encoding(random_bytes(n, 1), "random " + std::to_string(n));
        check_encoding(bytes(n, 'x'), "constant " + std::to_string(n));
        check_encoding(text_bytes(n, 2), "text " + std::to_string(n));
    }
    // Periods around the 32 KiB window edge.
    for (size_t period : {32766u, 32767u, 32768u, 32769u})
        check_encoding(periodic_bytes(150000, period, 3), "period " + std::to_string(period));
}

TEST(Deflate, RoundTripsCorpusStreams)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    std::vector<bytes> streams = corpus_streams(3 << 20);
    ASSERT_FALSE(streams.empty());
    for (size_t i = 0; i < streams.size(); i++) check_encoding(streams[i], "corpus stream " + std::to_string(i));
}

// Inputs mixing random runs, repeats at random distances and byte runs, in
// which hash chains grow long and matches of every length and distance occur.
TEST(Deflate, MatchesReferenceOnRandomizedInputs)
{
    std::mt19937 rng(12345);
    for (int it = 0; it < 40; it++) {
        size_t n = rng() % (it < 30 ? 5000 : 200000);
        bytes v;
        int alphabet = 1 + static_cast<int>(rng() % 8 == 0 ? 256 : rng() % 6);
        while (v.size() < n) {
            int kind = rng() % 4;
            size_t len = 1 + rng() % 300;
            if (kind == 0 || v.empty()) {
                for (size_t i = 0; i < len; i++) v.push_back(static_cast<uint8_t>('a' + rng() % alphabet));
            } else if (kind == 1) {
                size_t d = 1 + rng() % std::min<size_t>(v.size(), 40000);
                for (size_t i = 0; i < len; i++) v.push_back(v[v.size() - d]);
            } else if (kind == 2) {
                v.insert(v.end(), len, static_cast<uint8_t>(rng()));
            } else {
                v.push_back(static_cast<uint8_t>(rng()));
            }
        }
        v.resize(n);
        check_encoding(v, "randomized input " + std::to_string(it));
    }
}

TEST(Deflate, EmptyInputGivesFixedStream)
{
    const bytes expected = {0x78, 0x01, 0x05, 0xC1, 0x81, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x10, 0xFF, 0xD5, 0x08, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(ko(bytes()), expected);
    uint8_t *out = nullptr;
    size_t out_len = 0;
    ASSERT_EQ(ko_deflate(nullptr, 0, &out, &out_len), 0);
    EXPECT_EQ(bytes(out, out + out_len), expected);
    free(out);
}

TEST(Deflate, RunStartsAfterTheBlocksFirstByte)
{
    std::vector<block> b = dump_blocks(ko(bytes(300, 'q')));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b[0].final);
    ASSERT_EQ(b[0].syms.size(), 4u);
    EXPECT_EQ(b[0].syms[0].len, 0);
    EXPECT_EQ(b[0].syms[0].value, 'q');
    EXPECT_EQ(b[0].syms[1].len, 0);
    EXPECT_EQ(b[0].syms[1].value, 'q');
    EXPECT_EQ(b[0].syms[2].len, 258);
    EXPECT_EQ(b[0].syms[2].value, 1);
    EXPECT_EQ(b[0].syms[3].len, 40);
    EXPECT_EQ(b[0].syms[3].value, 1);
}

TEST(Deflate, OneBlockPer64KiB)
{
    std::vector<block> one = dump_blocks(ko(text_bytes(65536, 4)));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].final);

    bytes v = text_bytes(65537, 4);
    std::vector<block> two = dump_blocks(ko(v));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_FALSE(two[0].final);
    EXPECT_TRUE(two[1].final);
    ASSERT_EQ(two[1].syms.size(), 1u);
    EXPECT_EQ(two[1].syms[0].len, 0);
    EXPECT_EQ(two[1].syms[0].value, v.back());

    // Matches never reach into the previous block: a second block that
    // repeats the first starts with literals.
    bytes rep = random_bytes(65536, 5);
    rep.insert(rep.end(), rep.begin(), rep.begin() + 1000);
    std::vector<block> r = dump_blocks(ko(rep));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].syms[0].len, 0);
    EXPECT_EQ(r[1].syms[1].len, 0);
}

TEST(Deflate, WindowEndsAt32767)
{
    for (size_t period : {32767u, 32768u, 33000u}) {
        std::vector<block> b = dump_blocks(ko(periodic_bytes(65536, period, 6)));
        ASSERT_EQ(b.size(), 1u);
        size_t long_matches = 0;
        for (const symbol &s : b[0].syms) {
            if (s.len == 0) continue;
            EXPECT_LE(s.value, 32767);
            if (s.len > 20) long_matches++;
        }
        if (period == 32767) {
            EXPECT_GT(long_matches, 100u) << period;
        } else {
            EXPECT_EQ(long_matches, 0u) << period;
        }
    }
}

// Matches planted at distances of every code 0..18, Fibonacci many per code,
// between random bytes: the code-length code of the first block would be
// deeper than 7 bits unless limited.
TEST(Deflate, LengthLimitedCodes)
{
    static const int dist_base[] = {1,  2,  3,  4,  5,   7,   9,   13,  17, 25,
                                    33, 49, 65, 97, 129, 193, 257, 385, 513};
    std::mt19937 rng(19);
    std::vector<int> plan;
    for (long j = 0, a = 1, b = 1; j < 19; j++) {
        plan.insert(plan.end(), a, static_cast<int>(j));
        long c = a + b;
        a = b;
        b = c;
    }
    std::shuffle(plan.begin(), plan.end(), rng);
    bytes v = random_bytes(2000, 19);
    for (int j : plan) {
        for (int i = 0; i < 4; i++) v.push_back(v[v.size() - dist_base[j]]);
        v.push_back(static_cast<uint8_t>(rng()));
        v.push_back(static_cast<uint8_t>(rng()));
    }
    check_encoding(v, "length-limited codes");
    std::vector<block> b = dump_blocks(ko(v));
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0].longest_cl_code, 7);
}

inline int hash3(const uint8_t *p) { return ((p[0] * 31 + p[1]) * 31 + p[2]) & 0x7FFF; }

// "abc" + a long tail, then `shorts` occurrences of "abc" with other tails,
// then a byte seen nowhere else and "abc" + the long tail again. The long
// match is candidate shorts + 1 of the final position's chain.
TEST(Deflate, ChainWalkStopsAfter128Candidates)
{
    const std::string tail = "LONG-MATCH-TAIL-0123456789";
    for (int shorts : {127, 128}) {
        bytes v = {'#'};
        size_t long_pos = v.size();
        v.insert(v.end(), {'a', 'b', 'c'});
        v.insert(v.end(), tail.begin(), tail.end());
        for (int i = 0; i < shorts; i++) v.insert(v.end(), {'a', 'b', 'c', '.', static_cast<uint8_t>(i), ' '});
        size_t last_short = v.size() - 6;
        v.push_back(0xFF);
        size_t k = v.size();
        v.insert(v.end(), {'a', 'b', 'c'});
        v.insert(v.end(), tail.begin(), tail.end());
        v.push_back('!');

        // The chain of the final position holds exactly the "abc" positions.
        int same_hash = 0;
        for (size_t p = 1; p < k; p++) same_hash += hash3(&v[p]) == hash3(&v[k]);
        ASSERT_EQ(same_hash, shorts + 1);

        std::vector<block> b = dump_blocks(ko(v));
        ASSERT_EQ(b.size(), 1u);
        // Find the symbol that starts at k.
        size_t at = 0;
        const symbol *found = nullptr;
        for (const symbol &s : b[0].syms) {
            if (at == k) found = &s;
            at += s.len ? s.len : 1;
        }
        ASSERT_NE(found, nullptr);
        if (shorts == 127) {
            EXPECT_EQ(found->len, static_cast<int>(3 + tail.size()));
            EXPECT_EQ(found->value, static_cast<int>(k - long_pos));
        } else {
            EXPECT_EQ(found->len, 3);
            EXPECT_EQ(found->value, static_cast<int>(k - last_short));
        }
        check_encoding(v, "chain limit " + std::to_string(shorts));
    }
}

}  // namespace

namespace {

// The search finds its match through a chain of four-byte prefixes and a
// rank in the three-byte chain. Around the 128-candidate limit the
// candidates ahead of the long match mix every kind the three-byte chain
// holds: hash collisions ("acD" hashes like "abc"), three-byte matches
// ("abc."), four-byte matches shorter than the best ("abcd!") and longer
// matches that a later one beats.
TEST(Deflate, RankLimitWithMixedCandidates)
{
    ASSERT_EQ(hash3(reinterpret_cast<const uint8_t *>("acD")), hash3(reinterpret_cast<const uint8_t *>("abc")));
    const std::string tail = "LONG-MATCH-TAIL-0123456789";
    std::mt19937 rng(77);
    for (int it = 0; it < 300; it++) {
        bytes v = {'#'};
        v.insert(v.end(), {'a', 'b', 'c', 'd'});
        v.insert(v.end(), tail.begin(), tail.end());
        // 120..136 entries of the "abc" chain between the long match and
        // the search, so the long match ranks on either side of 128.
        const int in_chain = 120 + int(rng() % 17);
        for (int i = 0; i < in_chain;) {
            static const char *const kinds[] = {"acD", "abc.", "abcd!", "abcdLONG-MA", "zz"};
            const int kind = int(rng() % 5);
            const char *f = kinds[kind];
            v.insert(v.end(), f, f + strlen(f));
            v.push_back(static_cast<uint8_t>(0x80 + i % 64));
            if (kind != 4) i++;
        }
        v.push_back(0xFF);
        v.insert(v.end(), {'a', 'b', 'c', 'd'});
        v.insert(v.end(), tail.begin(), tail.end());
        v.push_back('!');
        check_encoding(v, "mixed candidates " + std::to_string(it));
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

// Many different four-byte strings that fall into one bucket of the
// encoder's four-byte hash (multiplicative, 15 bits) make the search fall
// back to the plain walk; the bytes stay the same.
TEST(Deflate, FourByteHashCollisions)
{
    auto h4 = [](uint32_t v) { return (v * 2654435761u) >> 17; };
    const uint32_t target = h4(0x64636261u);  // "abcd"
    bytes v;
    for (uint32_t x = 0; v.size() < 4 * 1200; x++) {
        const uint32_t w = 0x61u | (x & 0xFFFFFFu) << 8;  // "a" and three more bytes
        if (h4(w) != target) continue;
        for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    bytes in = v;
    in.insert(in.end(), {'a', 'b', 'c', 'd', 'e', 'f'});
    in.insert(in.end(), v.begin(), v.begin() + 400);
    // 'Z' ends the copy (every word starts with 'a'), so "abcdefg" is
    // searched; its four-byte chain holds hundreds of other words.
    in.insert(in.end(), {'Z', 'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    check_encoding(in, "four-byte hash collisions");
}

// The whole decoded corpus, every stream byte for byte against the plain
// reference encoder.
TEST(Deflate, MatchesReferenceOnWholeCorpus)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    std::vector<bytes> streams = corpus_streams(SIZE_MAX);
    ASSERT_FALSE(streams.empty());
    for (size_t i = 0; i < streams.size(); i++) {
        const bytes z = ko(streams[i]);
        ASSERT_TRUE(z == deflate_with(flate_ref::deflate_reference, streams[i])) << "corpus stream " << i;
    }
}

// Long runs and periodic data around the window edge and the rank counter's
// wrap (more than 65,536 positions of one hash in a block cannot happen, but
// runs put tens of thousands in one chain).
TEST(Deflate, RunsAndPeriodsMatchReference)
{
    for (size_t period : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 255u, 258u, 259u, 32766u, 32767u, 32768u}) {
        bytes v = periodic_bytes(200000, period, uint32_t(period));
        // Break the pattern now and then so matches end short of 258.
        for (size_t i = 5000; i < v.size(); i += 7919) v[i] ^= 0x5A;
        check_encoding(v, "period " + std::to_string(period));
    }
}

}  // namespace
