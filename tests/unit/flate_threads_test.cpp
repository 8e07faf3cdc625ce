// The Flate codecs keep their state per call: many threads compressing and
// decoding different data at once get exactly what one thread gets.
#include "ko_codecs.h"
#include "test_support.h"

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Makes repeatable test data for a seed. It builds runs of 1 to 40 bytes. Once past 100 bytes,
// about one run in three copies earlier bytes; the rest are fresh letters from an alphabet of 1 +
// seed % 20 letters. Deflate thus finds both literals and matches.
bytes sample(uint32_t seed, size_t n)
{
    std::mt19937 rng(seed);
    bytes v;
    while (v.size() < n) {
        const size_t run = 1 + rng() % 40;
        if (rng() % 3 == 0 && v.size() > 100) {
            // The copy starts 0 to min(size - 1, 30000) - 1 bytes before the last byte, so it may
            // overlap the bytes it appends, like an LZ77 match. At size 200 the start falls
            // between 1 and 199.
            const size_t from = v.size() - 1 - rng() % std::min<size_t>(v.size() - 1, 30000);
            for (size_t i = 0; i < run; i++) v.push_back(v[from + i]);
        } else {
            for (size_t i = 0; i < run; i++) v.push_back(uint8_t('a' + rng() % (1 + seed % 20)));
        }
    }
    // The last run can overshoot n; trimming makes the length exact.
    v.resize(n);
    return v;
}

// ko_deflate returns a buffer meant for free(); it is copied into a vector and released here.
bytes deflate_once(const bytes &in)
{
    uint8_t *z = nullptr;
    size_t n = 0;
    EXPECT_EQ(ko_deflate(in.data(), in.size(), &z, &n), 0);
    bytes out(z, z + n);
    free(z);
    return out;
}

TEST(FlateThreads, ConcurrentCallsMatchSingleThreadedResults)
{
    // All reference outputs are made on this one thread before any worker starts, so the workers
    // only read plain and packed.
    const int k_inputs = 8;
    std::vector<bytes> plain, packed;
    for (int i = 0; i < k_inputs; i++) {
        plain.push_back(sample(uint32_t(i + 1), 70000 + size_t(i) * 9000));
        packed.push_back(deflate_once(plain.back()));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; round++) {
                // Thread t takes inputs t to t+5 modulo 8. In any one round the eight threads all
                // work on different inputs, and over the test each input is handled by six
                // threads.
                const int i = (t + round) % k_inputs;
                if (deflate_once(plain[size_t(i)]) != packed[size_t(i)]) failures++;
                bytes out(plain[size_t(i)].size());
                size_t len = 0;
                const bytes &z = packed[size_t(i)];
                // The zlib stream must decode back to the original bytes, in a buffer of exactly
                // their length.
                if (inflate_decompress(z.data(), z.size(), out.data(), out.size(), &len) != 0 || out != plain[size_t(i)])
                    failures++;
                // The raw Deflate data between the zlib header and trailer.
                if (ko_inflate(z.data() + 2, z.size() - 6, out.data(), out.size()) != int32_t(out.size()) ||
                    out != plain[size_t(i)])
                    failures++;
            }
        });
    }
    // Every worker is joined before the shared counter is read.
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
