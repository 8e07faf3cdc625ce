// The strict inflater (how decoding ended, Adler-32 checked) against zlib,
// and the current inflate_decompress against its previous implementation
// (tests/unit/inflate_previous.cpp) on intact, damaged and truncated streams.
#include "codecs/inflate_internal.h"
#include "ko_codecs.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace inflate_previous {
int32_t inflate_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len);
}

namespace {

using bytes = std::vector<uint8_t>;
using flate::inflate_end;
// A sentinel output pointer. The tests pass it only with capacity 0, and then compare just the
// reported length, never bytes. This is what the comments call measuring mode.
uint8_t *const k_measure = reinterpret_cast<uint8_t *>(UINTPTR_MAX);

// Compresses in a single Z_FINISH call with a 15-bit window and memLevel 8, so the result has a
// two-byte zlib header and an Adler-32 trailer. The buffer is trimmed to total_out.
bytes zlib_compress(const bytes &data, int level, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // deflateBound plus slack lets one deflate call finish the whole stream, which the
    // Z_STREAM_END expectation relies on.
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

// Builds deterministic, PDF-content-like text from a seed, so every run compresses the same input.
bytes text_bytes(size_t n, uint32_t seed)
{
    static const char *const words[] = {"q ", "Q\n", "BT ", "ET\n", "/F1 12 Tf ", "(Hello) Tj ", "1 0 0 1 ",
                                        "72.5 ", "720 Td ", "0 g ", "re f\n", "stream ", "<< ", ">> "};
    std::mt19937 rng(seed);
    bytes v;
    while (v.size() < n) {
        const char *w = words[rng() % 14];
        v.insert(v.end(), w, w + std::strlen(w));
        // About one word in seven is followed by a random byte. This widens the literal alphabet
        // beyond the word characters.
        if (rng() % 7 == 0) v.push_back(uint8_t(rng()));
    }
    // Trims to exactly n bytes, which may cut the last word short.
    v.resize(n);
    return v;
}

// zlib's verdict with the whole input available: true for Z_STREAM_END
// (final block and matching Adler-32), with the bytes in *out.
bool zlib_ends_cleanly(const bytes &in, size_t in_len, size_t limit, bytes *out)
{
    // Starts from an empty output, so only this call's bytes end up in *out.
    out->clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<uint8_t *>(in.data());
    // Only in_len bytes are offered, even when the vector is longer, so a cut stream ends exactly
    // where the strict inflater's input ends.
    z.avail_in = uInt(in_len);
    uint8_t chunk[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
        // Producing more than limit bytes counts as failure. This mirrors the strict inflater's
        // output_full at capacity cap; exactly limit bytes still pass.
        if (out->size() > limit) rc = Z_BUF_ERROR;
        // Z_OK with no output and no input left means the stream cannot advance. Calling that a
        // failure stops the loop on truncated input.
        if (rc == Z_OK && z.avail_out == sizeof chunk && z.avail_in == 0) rc = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// The two header bytes pass zlib's own checks (which inflate_decompress
// deliberately skips: the check value and the window size).
bool zlib_accepts_header(const bytes &in, size_t in_len)
{
    // Requires method 8, a window field of at most 7, no preset-dictionary bit, and the 16-bit
    // header divisible by 31. For example 0x78 0x9c gives 30876 = 31 × 996.
    return in_len >= 2 && (in[0] & 15) == 8 && (in[0] >> 4) <= 7 && !(in[1] & 0x20) &&
           (unsigned(in[0]) << 8 | in[1]) % 31 == 0;
}

// Holds the outcome of one strict call: how it ended, the reported length and the bytes it wrote.
struct checked_result {
    inflate_end end;
    size_t len;
    bytes out;
};

// The buffer has cap + 1 bytes, so data() points into real storage even for cap 0. The length is
// seeded with 777 to expose a call that leaves it unwritten. The copy is clamped to cap so a
// reported length past the buffer reads nothing beyond it.
checked_result run_checked(const bytes &in, size_t in_len, size_t cap)
{
    checked_result r;
    bytes buf(cap + 1);
    r.len = 777;
    r.end = flate::inflate_zlib_checked(in.data(), in_len, buf.data(), cap, &r.len);
    r.out.assign(buf.begin(), buf.begin() + long(std::min(r.len, cap)));
    return r;
}

// Appends the Adler-32 of data, started from 1, most significant byte first (shifts 24, 16, 8, 0),
// as a zlib trailer.
bytes with_adler(bytes z, const bytes &data)
{
    const uint32_t ad = uint32_t(adler32(1, data.data(), uInt(data.size())));
    for (int s = 24; s >= 0; s -= 8) z.push_back(uint8_t(ad >> s));
    return z;
}

// Every way a decoding can end, on small hand-made streams.
TEST(InflateChecked, ReportsHowDecodingEnded)
{
    const bytes data = text_bytes(5000, 1);
    const bytes good = zlib_compress(data, 6);
    bytes bad_sum = good;
    // Flipping the lowest bit of the trailer's last byte leaves the deflate data intact, so all
    // 5000 bytes decode but the sum differs.
    bad_sum[bad_sum.size() - 1] ^= 1;
    bytes trailing = good;
    // Garbage after a correct trailer is expected to still end clean.
    trailing.insert(trailing.end(), {'x', 'y', 'z'});
    bytes loose_header = good;  // check value wrong, window field too big:
    loose_header[0] = 0xf8;     // tolerated as by inflate_decompress
    loose_header[1] = 0x00;
    // A stored block of "hi", then a block of the reserved type 3.
    const bytes faulty = {0x78, 0x01, 0x00, 0x02, 0x00, 0xfd, 0xff, 'h', 'i', 0x07, 0, 0, 0, 0};
    // The same stored block made final, with and without its checksum.
    const bytes hi = {'h', 'i'};
    const bytes stored = {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, 'h', 'i'};
    // Each row names the expected end and the reported length. A len of SIZE_MAX means that row's
    // length is not checked.
    struct row {
        const char *what;
        bytes in;
        size_t in_len;  // SIZE_MAX: all of `in`
        size_t cap;
        inflate_end end;
        size_t len;  // bytes reported
    } rows[] = {
        {"intact", good, SIZE_MAX, data.size(), inflate_end::clean, data.size()},
        {"bytes after the trailer", trailing, SIZE_MAX, data.size(), inflate_end::clean, data.size()},
        {"tolerated header fields", loose_header, SIZE_MAX, data.size(), inflate_end::clean, data.size()},
        {"stored block", with_adler(stored, hi), SIZE_MAX, 2, inflate_end::clean, 2},
        {"checksum differs", bad_sum, SIZE_MAX, data.size(), inflate_end::checksum_mismatch, data.size()},
        {"no checksum", good, good.size() - 4, data.size(), inflate_end::checksum_missing, data.size()},
        {"three checksum bytes", good, good.size() - 1, data.size(), inflate_end::checksum_missing, data.size()},
        {"stored block, no checksum", stored, SIZE_MAX, 2, inflate_end::checksum_missing, 2},
        {"reserved block type", faulty, SIZE_MAX, 100, inflate_end::data_fault, 2},
        {"cut in the data", good, good.size() / 2, data.size(), inflate_end::input_ended, SIZE_MAX},
        // The bytes of a stored block that are there before the cut are
        // given out; with too little room for them the output is full.
        {"cut in a stored block", stored, 8, 2, inflate_end::input_ended, 1},
        {"cut in a stored block, no room", stored, 8, 0, inflate_end::output_full, SIZE_MAX},
        {"cut in the header", good, 1, data.size(), inflate_end::refused, 0},
        {"one byte too little room", good, SIZE_MAX, data.size() - 1, inflate_end::output_full, SIZE_MAX},
        {"capacity above 2^30", good, SIZE_MAX, (size_t(1) << 30) + 1, inflate_end::refused, 0},
        {"preset dictionary", {0x78, 0xbb, 0, 0, 0, 1, 0x03, 0x00}, SIZE_MAX, 10, inflate_end::refused, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Expands the SIZE_MAX shorthand to the whole vector.
        const size_t in_len = r.in_len == SIZE_MAX ? r.in.size() : r.in_len;
        size_t len = 777;
        inflate_end end;
        bytes out;
        // A capacity above 2^30 is expected to be refused before any write. An 8-byte stack buffer
        // therefore stands in, so no gigabyte buffer has to be allocated.
        if (r.cap > (size_t(1) << 30)) {
            uint8_t small[8];
            end = flate::inflate_zlib_checked(r.in.data(), in_len, small, r.cap, &len);
        } else {
            checked_result c = run_checked(r.in, in_len, r.cap);
            end = c.end;
            len = c.len;
            out = c.out;
        }
        // Ends are compared as int so a failure prints a number.
        EXPECT_EQ(int(end), int(r.end));
        if (r.len != SIZE_MAX) {
            EXPECT_EQ(len, r.len);
        }
        if (end == inflate_end::clean || end == inflate_end::checksum_mismatch ||
            end == inflate_end::checksum_missing) {
            // Rows expecting length 2 decode the stored "hi". All others expect the full 5000-byte
            // text, which shows that the checksum ends still deliver every byte.
            EXPECT_TRUE(out == (r.len == 2 ? hi : data));
        }
        if (end == inflate_end::data_fault) {
            // A data fault keeps what came before it: here the stored block's "hi".
            EXPECT_TRUE(out == hi);
        }
        // The cut at 8 bytes keeps the 2 header bytes, the block-type byte, the 4 LEN/NLEN bytes
        // and 'h'. So exactly one byte comes out.
        if (end == inflate_end::input_ended && r.len == 1) {
            EXPECT_TRUE(out == bytes{'h'});
        }
    }
    // The strict inflater is expected to refuse the measuring sentinel with capacity 0 and to set
    // the length to 0.
    size_t len = 5;
    EXPECT_EQ(int(flate::inflate_zlib_checked(good.data(), good.size(), k_measure, 0, &len)),
              int(inflate_end::refused));
    EXPECT_EQ(len, 0u);
}

// Compared with zlib on damaged streams: zlib ends with Z_STREAM_END exactly
// when the strict inflater says clean, and then both give the same bytes.
// The strict ends also agree with inflate_decompress's result.
TEST(InflateChecked, CleanExactlyWhenZlibReachesTheStreamEnd)
{
    std::mt19937 rng(99);
    std::vector<bytes> sources;
    // Level 0 yields stored blocks; the other levels vary matching. The sizes run from 3000 to
    // 9300 bytes.
    for (int level : {0, 1, 6, 9}) sources.push_back(zlib_compress(text_bytes(3000 + 700 * size_t(level), 2), level));
    sources.push_back(zlib_compress(text_bytes(2000, 3), 6, Z_FIXED));
    sources.push_back(zlib_compress(text_bytes(2000, 4), 6, Z_HUFFMAN_ONLY));
    size_t clean = 0, damaged = 0;
    for (int iter = 0; iter < 3000; iter++) {
        bytes s = sources[rng() % sources.size()];
        // Zero to two flips, so about a third of the iterations test an intact stream.
        const int flips = int(rng() % 3);
        for (int f = 0; f < flips; f++) {
            // Anywhere, header and trailer included.
            const size_t at = rng() % 2 ? rng() % s.size() : s.size() - 1 - rng() % 6;
            s[at] ^= uint8_t(1u << (rng() % 8));
        }
        // One iteration in five cuts the input to a random length, from 0 up to the whole stream.
        const size_t in_len = rng() % 5 ? s.size() : rng() % (s.size() + 1);
        // Usually 64 KiB, above every source's output. One time in eight the capacity is below
        // 8000, which can fall short.
        const size_t cap = rng() % 8 ? 1 << 16 : rng() % 8000;
        SCOPED_TRACE(testing::Message() << "iteration " << iter);
        const checked_result c = run_checked(s, in_len, cap);
        bytes want;
        // zlib is held to the same capacity, so output that does not fit fails on both sides.
        const bool zlib_clean = zlib_ends_cleanly(s, in_len, cap, &want);
        if (zlib_clean) {
            ASSERT_EQ(int(c.end), int(inflate_end::clean));
            ASSERT_TRUE(c.out == want);
        }
        // The converse (strict clean implies zlib clean) is checked only when zlib would accept
        // the header. The strict inflater also tolerates headers that zlib rejects.
        if (zlib_accepts_header(s, in_len)) {
            ASSERT_EQ(zlib_clean, c.end == inflate_end::clean);
        }
        (c.end == inflate_end::clean ? clean : damaged)++;

        size_t len = 5;
        bytes out(cap + 1);
        const int32_t ret = inflate_decompress(s.data(), in_len, out.data(), cap, &len);
        // Running out of input, running out of room and refusal are expected to map to -1. Clean
        // ends, checksum ends and data faults map to 0 with the same length and bytes.
        if (c.end == inflate_end::input_ended || c.end == inflate_end::output_full || c.end == inflate_end::refused) {
            ASSERT_EQ(ret, -1);
        } else {
            ASSERT_EQ(ret, 0);
            ASSERT_EQ(len, c.len);
            ASSERT_TRUE(std::equal(c.out.begin(), c.out.end(), out.begin()));
        }
    }
    // Ensures the random mix really exercises both clean and damaged outcomes, not just one of
    // them.
    EXPECT_GT(clean, 300u);
    EXPECT_GT(damaged, 300u);
}

// ---------------------------------------------------------------- previous implementation

struct plain_result {
    int32_t ret;
    size_t len;
    bytes out;
};

// Output is pre-filled with 0xAA and the length seeded with 4321. Bytes are kept only on return 0,
// so a failure compares just the code and the length.
plain_result run_with(int32_t (*fn)(const uint8_t *, size_t, uint8_t *, size_t, size_t *), const bytes &in,
                      size_t in_len, size_t cap)
{
    plain_result r;
    bytes buf(cap + 1, 0xAA);
    r.len = 4321;
    r.ret = fn(in.data(), in_len, buf.data(), cap, &r.len);
    r.out.assign(buf.begin(), buf.begin() + long(r.ret == 0 ? r.len : 0));
    return r;
}

void expect_same_as_previous(const bytes &in, size_t in_len, size_t cap)
{
    const plain_result now = run_with(inflate_decompress, in, in_len, cap);
    const plain_result before = run_with(inflate_previous::inflate_decompress, in, in_len, cap);
    ASSERT_EQ(now.ret, before.ret);
    ASSERT_EQ(now.len, before.len);
    ASSERT_TRUE(now.out == before.out);
    // The two measuring lengths start at different values, so a call that leaves its length
    // unwritten shows up as a mismatch.
    size_t m_now = 1, m_before = 2;
    ASSERT_EQ(inflate_decompress(in.data(), in_len, k_measure, 0, &m_now),
              inflate_previous::inflate_decompress(in.data(), in_len, k_measure, 0, &m_before));
    ASSERT_EQ(m_now, m_before);
}

// The Flate streams of the corpus PDFs as their producers wrote them, at most
// max_total bytes of them.
std::vector<bytes> corpus_raw_streams(size_t max_total)
{
    std::vector<bytes> out;
    size_t total = 0;
    for (const std::string &path : rktest::corpus_pdfs()) {
        const bytes file = rktest::read_file(path);
        const std::string text(file.begin(), file.end());
        // The total is checked before each search, so the last stream taken may push it past
        // max_total.
        for (size_t at = 0; (at = text.find("stream", at)) != std::string::npos && total < max_total;) {
            size_t start = at + 6;
            at = start;
            // A "stream" preceded by "end" is the tail of an endstream keyword (the "end" starts 9
            // bytes before start), not a stream start.
            if (start >= 9 && text.compare(start - 9, 3, "end") == 0) continue;
            // Skips the CR LF or LF end-of-line after the keyword.
            if (start < text.size() && text[start] == '\r') start++;
            if (start < text.size() && text[start] == '\n') start++;
            // The data runs to the next endstream, including any end-of-line before that keyword.
            const size_t end = text.find("endstream", start);
            if (end == std::string::npos) break;
            // Keeps only streams of at least 2 bytes whose first nibble is compression method 8.
            // Data under other filters is skipped.
            if (end - start < 2 || (file[start] & 15) != 8) continue;
            out.emplace_back(file.begin() + long(start), file.begin() + long(end));
            total += end - start;
        }
    }
    return out;
}

// Corpus streams whole, with an exact, a short and a generous capacity.
TEST(InflatePrevious, SameResultsOnCorpusStreams)
{
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    // Takes up to 4 MiB of corpus stream data.
    const std::vector<bytes> streams = corpus_raw_streams(size_t(4) << 20);
    ASSERT_FALSE(streams.empty());
    for (size_t i = 0; i < streams.size(); i++) {
        SCOPED_TRACE(testing::Message() << "corpus stream " << i);
        const bytes &s = streams[i];
        size_t n = 0;
        // Measures the decoded length first to choose the capacities.
        inflate_decompress(s.data(), s.size(), k_measure, 0, &n);
        // Streams decoding to more than 64 MiB are skipped, which bounds the buffers.
        if (n > (size_t(64) << 20)) continue;
        // Capacities: exact, one short (0 stays 0), half, and 300 bytes to spare.
        for (size_t cap : {n, n > 0 ? n - 1 : 0, n / 2, n + 300}) expect_same_as_previous(s, s.size(), cap);
    }
}

// Damaged copies: bit flips (mostly near the block headers), bytes dropped
// or inserted, cuts at any point, small capacities; intact recompressions at
// every level and strategy as well.
TEST(InflatePrevious, SameResultsOnDamagedStreams)
{
    std::vector<bytes> sources;
    // Sixteen sources, covering every level/strategy pair, each seeded by level plus strategy.
    for (int level : {0, 1, 6, 9})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE})
            sources.push_back(zlib_compress(text_bytes(500 + 900 * size_t(level), uint32_t(level + strategy)), level,
                                            strategy));
    // Corpus streams are added only when the corpus directory exists; this test runs without it.
    if (rktest::path_exists(rktest::corpus_dir())) {
        for (const bytes &s : corpus_raw_streams(size_t(1) << 20))
            if (s.size() < 20000) sources.push_back(s);
    }
    std::mt19937 rng(4242);
    // Every intact source is compared first, with 1 MiB of room.
    for (const bytes &s : sources) expect_same_as_previous(s, s.size(), 1 << 20);
    for (int iter = 0; iter < 6000; iter++) {
        bytes s = sources[rng() % sources.size()];
        // Half the iterations flip bits; a quarter delete one byte; a quarter insert one random
        // byte.
        switch (rng() % 4) {
        case 0:
        case 1:
            for (int f = 1 + int(rng() % 3); f > 0; f--) {
                // Flips never touch the two header bytes. Half of them fall within the first 60
                // bytes (or fewer for short streams), where the block headers sit.
                const size_t at = 2 + (rng() % 2 ? rng() % std::min<size_t>(60, s.size() - 2) : rng() % (s.size() - 2));
                s[at] ^= uint8_t(1u << (rng() % 8));
            }
            break;
        case 2:
            // Deletes one byte at position 2 or later; streams of 3 bytes or fewer are left alone.
            if (s.size() > 3) s.erase(s.begin() + long(2 + rng() % (s.size() - 2)));
            break;
        default:
            // The insert position runs from 2 to size, so the byte may also be appended at the
            // end.
            s.insert(s.begin() + long(2 + rng() % (s.size() - 1)), uint8_t(rng()));
            break;
        }
        // One iteration in three cuts the input to a random length.
        const size_t in_len = rng() % 3 ? s.size() : rng() % (s.size() + 1);
        // One iteration in four uses a capacity under 5000; otherwise 256 KiB.
        const size_t cap = rng() % 4 ? 1 << 18 : rng() % 5000;
        SCOPED_TRACE(testing::Message() << "iteration " << iter);
        expect_same_as_previous(s, in_len, cap);
    }
}

}  // namespace
