// deflate_zlib at every effort: every output is a valid zlib stream that
// zlib and the strict inflater decode to the input; the output depends only
// on the input and the effort, on any thread; incompressible data costs
// little more than stored blocks; the strong levels beat the fast ones.
#include "codecs/deflate_effort.h"
#include "codecs/inflate_internal.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes encode(const bytes &in, int effort, int32_t threads = 1)
{
    uint8_t *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(flate::deflate_zlib(in.data(), in.size(), effort, &out, &len, nullptr, threads), 0);
    bytes z(out, out + len);
    free(out);
    return z;
}

void expect_decodes(const bytes &in, const bytes &z, const std::string &what)
{
    bytes back(in.size() + 1);
    uLongf n = back.size();
    ASSERT_EQ(uncompress(back.data(), &n, z.data(), uLong(z.size())), Z_OK) << what;
    ASSERT_EQ(n, in.size()) << what;
    ASSERT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << what;
    size_t got = 0;
    ASSERT_EQ(int(flate::inflate_zlib_checked(z.data(), z.size(), back.data(), in.size(), &got)),
              int(flate::inflate_end::clean))
        << what;
    ASSERT_EQ(got, in.size()) << what;
}

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes v(n);
    for (auto &c : v) c = uint8_t(rng());
    return v;
}

bytes text_bytes(size_t n, uint32_t seed)
{
    static const char *const words[] = {"BT ", "ET\n", "/F1 9 Tf ", "(Hello, world) Tj ", "1 0 0 1 72 ",
                                        "720 Td ", "0.5 g ", "re f\n", "q ", "Q\n", "cm ", "T* "};
    std::mt19937 rng(seed);
    bytes v;
    while (v.size() < n) {
        const char *w = words[rng() % 12];
        v.insert(v.end(), w, w + strlen(w));
        if (rng() % 5 == 0) {
            const std::string num = std::to_string(rng() % 1000);
            v.insert(v.end(), num.begin(), num.end());
        }
    }
    v.resize(n);
    return v;
}

bytes periodic_bytes(size_t n, size_t period, uint32_t seed)
{
    const bytes unit = random_bytes(period, seed);
    bytes v(n);
    for (size_t i = 0; i < n; i++) v[i] = unit[i % period];
    return v;
}

std::vector<std::pair<std::string, bytes>> inputs()
{
    std::vector<std::pair<std::string, bytes>> v = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"three bytes", {'a', 'b', 'c'}},
        {"short text", text_bytes(150, 1)},
        {"random 300 KB (stored)", random_bytes(300000, 2)},
        {"constant 200 KB", bytes(200000, 'z')},
        {"text 600 KB (several chunks)", text_bytes(600000, 3)},
        {"period 32768", periodic_bytes(100000, 32768, 4)},
        {"period 32769", periodic_bytes(100000, 32769, 5)},
        {"period 3", periodic_bytes(70000, 3, 6)},
    };
    // Text and noise in turns: block splitting pays off.
    bytes mixed;
    for (int i = 0; i < 6; i++) {
        const bytes part = i % 2 ? random_bytes(20000, uint32_t(10 + i)) : text_bytes(30000, uint32_t(10 + i));
        mixed.insert(mixed.end(), part.begin(), part.end());
    }
    v.push_back({"text and noise", mixed});
    return v;
}

TEST(DeflateEffort, EveryEffortDecodesToTheInput)
{
    for (const auto &in : inputs()) {
        for (int effort = flate::k_effort_min; effort <= flate::k_effort_max; effort++) {
            const std::string what = in.first + ", effort " + std::to_string(effort);
            expect_decodes(in.second, encode(in.second, effort), what);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(DeflateEffort, CorpusStreamsDecodeAtEveryEffort)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    size_t total = 0;
    for (const std::string &path : rktest::corpus_pdfs()) {
        const bytes f = rktest::read_file(path);
        const std::string s(f.begin(), f.end());
        for (size_t p = 0; (p = s.find("stream", p)) != std::string::npos && total < (size_t(1) << 20);) {
            size_t start = p + 6;
            p = start;
            if (start < s.size() && s[start] == '\r') start++;
            if (start < s.size() && s[start] == '\n') start++;
            const size_t end = s.find("endstream", start);
            if (end == std::string::npos) break;
            bytes dec(1 << 22);
            uLongf n = dec.size();
            if (uncompress(dec.data(), &n, f.data() + start, uLong(end - start)) != Z_OK || n == 0) continue;
            dec.resize(n);
            total += n;
            for (int effort : {1, 4, 7}) {
                expect_decodes(dec, encode(dec, effort), path + " effort " + std::to_string(effort));
                if (HasFatalFailure()) return;
            }
        }
    }
    EXPECT_GT(total, 0u);
}

// Same input and effort, same bytes: again, on other threads at the same
// time, and for efforts outside the range (clamped).
TEST(DeflateEffort, OutputDependsOnlyOnInputAndEffort)
{
    const bytes in = text_bytes(150000, 7);
    std::vector<bytes> want;
    for (int effort = flate::k_effort_min; effort <= flate::k_effort_max; effort++) want.push_back(encode(in, effort));
    std::vector<bytes> got(want.size() * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); i++)
        threads.emplace_back([&, i] { got[i] = encode(in, flate::k_effort_min + int(i % want.size())); });
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == want[i % want.size()]) << "thread " << i;
    EXPECT_TRUE(encode(in, -5) == want.front());
    EXPECT_TRUE(encode(in, 99) == want.back());
}

// Chunks parsed side by side write the bytes of the one-thread parse: at
// the chunk edges (matches reaching back across them, runs and periods of
// the window's size, noise) and at every kind of level.
TEST(DeflateEffort, ChunkThreadsWriteTheOneThreadBytes)
{
    bytes mixed = text_bytes(300000, 21);
    const bytes noise = random_bytes(200000, 22);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const std::vector<std::pair<std::string, bytes>> cases = {
        {"text 1.1 MB", text_bytes(1100000, 20)},
        {"text then noise", mixed},
        {"constant 700 KB", bytes(700000, 'q')},
        {"period 32767", periodic_bytes(800000, 32767, 23)},
        {"period 32768", periodic_bytes(600000, 32768, 24)},
    };
    for (const auto &c : cases) {
        for (int effort : {1, 2, 3, 4}) {
            if (effort == 4 && c.second.size() > 700000) continue;  // slow, and 4 stands for 4-7
            const bytes one = encode(c.second, effort, 1);
            for (int32_t threads : {2, 3, 8}) {
                EXPECT_TRUE(encode(c.second, effort, threads) == one)
                    << c.first << ", effort " << effort << ", " << threads << " threads";
            }
            expect_decodes(c.second, one, c.first);
        }
    }
}

TEST(DeflateEffort, IncompressibleDataCostsLittleMoreThanItsSize)
{
    const bytes in = random_bytes(200000, 8);
    for (int effort = flate::k_effort_min; effort <= flate::k_effort_max; effort++) {
        // Header, Adler-32 and 5 bytes per stored block of at most 65,535.
        EXPECT_LE(encode(in, effort).size(), in.size() + 6 + 5 * 4 + 8) << "effort " << effort;
    }
}

// The strong levels must earn their time: smaller than the fast level and
// than zlib's best on text.
TEST(DeflateEffort, StrongerEffortsAreSmaller)
{
    const bytes in = text_bytes(400000, 9);
    uLongf z9 = compressBound(uLong(in.size()));
    bytes z(z9);
    ASSERT_EQ(compress2(z.data(), &z9, in.data(), uLong(in.size()), 9), Z_OK);
    const size_t fast = encode(in, 1).size(), strong = encode(in, flate::k_effort_max).size();
    EXPECT_LT(strong, fast);
    EXPECT_LT(strong, size_t(z9));
}

}  // namespace
