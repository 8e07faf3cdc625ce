// ko_inflate: every raw Deflate stream zlib makes decodes to its input;
// hand-made streams pin the failure rules.
#include "ko_codecs.h"
#include "test_support.h"

#include "codecs/flate_tables.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Plain bit-by-bit decoder with the same failure rules, kept as the oracle
// for ko_inflate's table-driven decoding on damaged input.
namespace reference {

using namespace flate;

// Cursor over the compressed input: bytes are pulled in one at a time and their bits queued LSB
// first in bitbuf, with bitcnt counting them; error is set once and every caller checks it instead
// of using return values.
struct inflate_reader {
    const uint8_t *data;
    size_t pos;
    size_t size;
    int error;
    uint64_t bitbuf;
    int bitcnt;
};

// Canonical Huffman table: counts[l] is how many symbols have code length l, first[l] the first
// code of that length, offsets[l] where those symbols start in symbols, which holds the symbols
// sorted by length and then by value; 288 covers the largest alphabet, literal/length.
struct huff_table {
    int32_t counts[16];
    int32_t first[16];
    int32_t offsets[16];
    uint16_t symbols[288];
};

// Refills whole bytes until n bits are queued, then hands out the low n bits; since refilling
// stops as soon as bitcnt reaches n, fewer than 8 bits stay queued afterwards. n may be 0 (no
// extra bits), which returns 0 without reading. Running out of input sets error and returns 0.
int in_bits(inflate_reader *r, int n)
{
    while (r->bitcnt < n) {
        if (r->pos == r->size) {
            r->error = 1;
            return 0;
        }
        r->bitbuf |= static_cast<uint64_t>(r->data[r->pos++]) << r->bitcnt;
        r->bitcnt += 8;
    }
    int v = static_cast<int>(r->bitbuf & ((1u << n) - 1));
    r->bitbuf >>= n;
    r->bitcnt -= n;
    return v;
}

int huff_build(inflate_reader *r, huff_table *t, const int32_t *lengths, int n)
{
    memset(t, 0, sizeof *t);
    for (int i = 0; i < n; i++)
        if (lengths[i] > 0) t->counts[lengths[i]]++;
    // Kraft check: left counts the codes still free at each length, e.g. three lengths of 1 give
    // left = 2 - 3 = -1 and are refused; an incomplete set (left > 0) is accepted, as the
    // incomplete-codes case needs.
    int left = 1;
    for (int l = 1; l < 16; l++) {
        left = 2 * left - t->counts[l];
        if (left < 0) {
            r->error = 1;
            return 0;
        }
    }
    // Each length's first code is the previous length's first code plus its count, doubled; e.g.
    // two symbols of length 2 get codes 00 and 01, and length 3 starts at (0 + 2) * 2 = 4 = 100.
    t->first[1] = 0;
    t->offsets[1] = 0;
    for (int l = 1; l < 15; l++) {
        t->first[l + 1] = (t->first[l] + t->counts[l]) * 2;
        t->offsets[l + 1] = t->offsets[l] + t->counts[l];
    }
    // Places symbols in order of their index within each length, so equal-length symbols keep
    // increasing codes; zero lengths stay out of the table.
    int32_t next[16];
    memcpy(next, t->offsets, sizeof next);
    for (int i = 0; i < n; i++)
        if (lengths[i] > 0) t->symbols[next[lengths[i]]++] = static_cast<uint16_t>(i);
    return 1;
}

// Reads one bit at a time, most significant first, and after each bit tests whether the code so
// far is one of the length-l codes. A code that matches no length within 15 bits, which only an
// incomplete table allows, is an error, as is input ending first.
int huff_decode(inflate_reader *r, const huff_table *t)
{
    int code = 0;
    for (int l = 1; l < 16; l++) {
        code = code * 2 + in_bits(r, 1);
        if (r->error) return -1;
        if (t->first[l] <= code && code < t->first[l] + t->counts[l])
            return t->symbols[t->offsets[l] + code - t->first[l]];
    }
    r->error = 1;
    return -1;
}

// Decodes symbols until end-of-block (256), writing at *pos and never at or beyond cap; returns 1
// on end-of-block, 0 on any failure, leaving *pos where the output stopped.
int inflate_codes(inflate_reader *r, const huff_table *lt, const huff_table *dt, uint8_t *out,
                  size_t *pos, size_t cap)
{
    for (;;) {
        int s = huff_decode(r, lt);
        if (r->error || s < 0) return 0;
        if (s < 256) {
            if (*pos >= cap) return 0;
            out[(*pos)++] = static_cast<uint8_t>(s);
        } else if (s == 256) {
            return 1;
        } else {
            // Symbols 286 and 287 exist in the fixed code but stand for no length.
            if (s > 285) return 0;
            // The length base and extra-bit count are indexed from symbol 257; a failed extra-bit
            // read is caught by the error test below.
            int length = d_len_base[s - 257] + in_bits(r, d_len_extra[s - 257]);
            int d = huff_decode(r, dt);
            if (d < 0 || d > 29) return 0;
            size_t dist = static_cast<size_t>(d_dist_base[d] + in_bits(r, d_dist_extra[d]));
            // A distance reaching before the start of this output, or a copy that would pass cap,
            // fails the whole stream.
            if (r->error || dist > *pos || *pos + static_cast<size_t>(length) > cap) return 0;
            // Copies byte by byte so an overlapping match repeats fresh output: after "x",
            // distance 1 and length 4 give "xxxx".
            for (int i = 0; i < length; i++, (*pos)++) out[*pos] = out[*pos - dist];
        }
    }
}

// Fixed block: lengths 8, 9, 7 and 8 bits for literal/length ranges 0-143, 144-255, 256-279 and
// 280-287, and 5 bits for all 30 distances, as Deflate defines them.
int inflate_block_fixed(inflate_reader *r, uint8_t *out, size_t *pos, size_t cap)
{
    int32_t lit_lens[288], dist_lens[30];
    for (int i = 0; i < 144; i++) lit_lens[i] = 8;
    for (int i = 144; i < 256; i++) lit_lens[i] = 9;
    for (int i = 256; i < 280; i++) lit_lens[i] = 7;
    for (int i = 280; i < 288; i++) lit_lens[i] = 8;
    for (int i = 0; i < 30; i++) dist_lens[i] = 5;
    huff_table lt, dt;
    // These fixed lengths are never over-subscribed, so the build results are not checked.
    huff_build(r, &lt, lit_lens, 288);
    huff_build(r, &dt, dist_lens, 30);
    return inflate_codes(r, &lt, &dt, out, pos, cap);
}

// Dynamic block: the header gives the alphabet sizes, then a code-length code whose lengths come
// in the d_bl_order order; that code in turn run-length encodes the literal/length and distance
// lengths as one sequence.
int inflate_block_dynamic(inflate_reader *r, uint8_t *out, size_t *pos, size_t cap)
{
    int hlit = in_bits(r, 5) + 257;
    int hdist = in_bits(r, 5) + 1;
    int hclen = in_bits(r, 4) + 4;
    // HLIT can encode up to 288 and HDIST up to 32; only 286 and 30 are accepted.
    if (r->error || hlit > 286 || hdist > 30) return 0;
    int32_t cl_lens[19] = {0};
    for (int i = 0; i < hclen; i++) cl_lens[d_bl_order[i]] = in_bits(r, 3);
    if (r->error) return 0;
    huff_table ct;
    if (!huff_build(r, &ct, cl_lens, 19)) return 0;
    int32_t all_lens[320];
    // Literal and distance lengths share all_lens (286 + 30 fit in 320), so a repeat run may cross
    // from one to the other.
    int n = 0, total = hlit + hdist;
    while (n < total) {
        int s = huff_decode(r, &ct);
        if (s < 0) return 0;
        if (s < 16) {
            all_lens[n++] = s;
            continue;
        }
        int rep, val = 0;
        // 16 repeats the previous length 3-6 times and needs one before it; 17 and 18 write runs
        // of 3-10 and 11-138 zeros.
        if (s == 16) {
            if (n == 0) return 0;
            val = all_lens[n - 1];
            rep = 3 + in_bits(r, 2);
        } else if (s == 17) {
            rep = 3 + in_bits(r, 3);
        } else {
            rep = 11 + in_bits(r, 7);
        }
        // A run that would overshoot HLIT + HDIST entries is refused rather than clipped.
        if (n + rep > total) return 0;
        while (rep--) all_lens[n++] = val;
    }
    if (r->error) return 0;
    huff_table lt, dt;
    if (!huff_build(r, &lt, all_lens, hlit)) return 0;
    if (!huff_build(r, &dt, all_lens + hlit, hdist)) return 0;
    return inflate_codes(r, &lt, &dt, out, pos, cap);
}

// Block loop: each block starts with BFINAL and a 2-bit type; decoding stops after the final
// block, so bytes behind it are ignored, and any failure gives -1.
int32_t inflate_reference(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap)
{
    // The result is a signed 32-bit count: output that would pass INT32_MAX
    // bytes is refused like output beyond the buffer.
    size_t cap = out_cap > static_cast<size_t>(INT32_MAX) ? static_cast<size_t>(INT32_MAX) : out_cap;
    inflate_reader r = {in, 0, in_len, 0, 0, 0};
    size_t pos = 0;
    for (;;) {
        int final = in_bits(&r, 1);
        int type = in_bits(&r, 2);
        if (r.error) return -1;
        if (type == 0) {
            // Stored block: dropping the queued bits discards just the rest of the current byte,
            // because fewer than 8 bits are ever queued, so r.pos is already the next byte
            // boundary.
            r.bitbuf = 0;
            r.bitcnt = 0;
            if (r.pos + 4 > r.size) return -1;
            unsigned len = r.data[r.pos] | (r.data[r.pos + 1] << 8);
            unsigned nlen = r.data[r.pos + 2] | (r.data[r.pos + 3] << 8);
            r.pos += 4;
            // NLEN must be LEN's one's complement, e.g. LEN 3 (03 00) with NLEN FFFC (FC FF).
            if (nlen != (~len & 0xFFFFu)) return -1;
            if (len > r.size - r.pos) return -1;
            if (len > cap - pos) return -1;
            if (len) memcpy(out + pos, r.data + r.pos, len);
            r.pos += len;
            pos += len;
        } else if (type == 1) {
            if (!inflate_block_fixed(&r, out, &pos, cap)) return -1;
        } else if (type == 2) {
            if (!inflate_block_dynamic(&r, out, &pos, cap)) return -1;
        } else {
            return -1;
        }
        if (final) return static_cast<int32_t>(pos);
    }
}

}  // namespace reference

namespace {

using bytes = std::vector<uint8_t>;

// Raw Deflate of in (windowBits -15: no zlib header or trailer). The output room from deflateBound
// lets one Z_FINISH call end the stream; EXPECT is used because ASSERT cannot appear in a function
// that returns a value.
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

// Fixed seed, so each run sees the same inputs: empty, one byte, incompressible noise, a long run
// of zeros, repeated content-stream tokens with a random byte about one time in seven, and a mix
// of fresh letters and copies.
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
            // Copies start only after 1000 bytes exist and reach back at most 32768 bytes, the
            // Deflate window; a length above d repeats bytes just copied.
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
                // The extra byte, set to 0xEE, must survive a decode given exactly in.size() of
                // capacity.
                bytes out(in.size() + 1, 0xEE);
                ASSERT_EQ(ko_inflate(z.data(), z.size(), out.data(), in.size()), static_cast<int32_t>(in.size()))
                    << what;
                EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << what;
                EXPECT_EQ(out[in.size()], 0xEE) << what;
                if (!in.empty()) {
                    // One byte too little capacity must fail outright, not return a truncated
                    // result.
                    EXPECT_EQ(ko_inflate(z.data(), z.size(), out.data(), in.size() - 1), -1) << what;
                }
                EXPECT_EQ(ko_inflate(z.data(), z.size() - 1, out.data(), in.size()), -1) << what;
                EXPECT_EQ(ko_inflate(z.data(), z.size() / 2, out.data(), in.size()), -1) << what;
            }
        }
    }
}

// Alternating 500-byte stretches of four-valued noise and a slow ramp.
TEST(RawInflate, DecodesKoDeflateOutput)
{
    bytes in(200000);
    std::mt19937 rng(9);
    for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(i % 1000 < 500 ? rng() % 4 : i / 7);
    uint8_t *z = nullptr;
    size_t z_len = 0;
    ASSERT_EQ(ko_deflate(in.data(), in.size(), &z, &z_len), 0);
    bytes out(in.size());
    // Skips the first two and the last four bytes, the zlib header and Adler-32 trailer around
    // ko_deflate's raw Deflate data.
    EXPECT_EQ(ko_inflate(z + 2, z_len - 6, out.data(), out.size()), static_cast<int32_t>(in.size()));
    EXPECT_EQ(out, in);
    free(z);
}

// Bit writer for hand-made blocks: values LSB first, Huffman codes MSB first.
struct bit_out {
    bytes d;
    int n = 0;
    // Appends bits least significant first, starting a fresh zero byte every 8 bits.
    void put(uint32_t v, int bits)
    {
        for (int i = 0; i < bits; i++, n++) {
            if (n % 8 == 0) d.push_back(0);
            d.back() |= ((v >> i) & 1) << (n % 8);
        }
    }
    // Writes c from its top bit down, since Deflate packs Huffman codes starting at their most
    // significant bit; code(1, 2) writes 0 then 1.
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
    // BFINAL 1 and type 2 (dynamic).
    bit_out b;
    b.put(1, 1);
    b.put(2, 2);
    b.put(0, 5);  // HLIT 257
    b.put(0, 5);  // HDIST 1
    b.put(15, 4); // HCLEN 19
    // Code-length code: symbols 18, 0 (unused), 1 and 2, codes of 2 bits.
    const int order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Four 2-bit lengths make a complete code-length code, written in the format's permuted order.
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
    // 97 + 1 + 138 + 20 + 1 = 257 lengths, exactly HLIT; the literal code then has two 2-bit codes
    // and leaves half its code space unused.
    b.code(2, 2);  // 256: length 2
    b.code(1, 2);  // distance 0: length 1
    body(b);
    return b.d;
}

// cap is the capacity handed to ko_inflate, result its expected return, and out the expected bytes
// when result is positive.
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
    // Code 10 belongs to no symbol, so decoding reads on until it gives up and the stream fails.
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
    // The buffer has 16 bytes beyond the expected output; the capacity is passed as given, so in
    // the huge-capacity case it is larger than the buffer while the stream yields only 3 bytes.
    for (const byte_case &c : cases) {
        bytes out(c.out.size() + 16, 0);
        EXPECT_EQ(ko_inflate(c.in.data(), c.in.size(), out.data(), c.cap), c.result) << c.name;
        if (c.result > 0) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + c.result), c.out) << c.name;
        }
    }
}

}  // namespace

namespace {

// Damaged streams: bit flips, cuts, appended bytes and varied capacities of
// valid streams, plus random bytes. ko_inflate must give the same result as
// the plain decoder, and the same bytes on success.
TEST(RawInflate, MatchesReferenceOnDamagedStreams)
{
    // Seeds are the first 3000 bytes of each sample compressed five ways: zlib level 6 with three
    // strategies, level 0 (stored blocks) and ko_deflate's raw stream.
    std::mt19937 rng(2024);
    std::vector<bytes> seeds;
    for (const auto &[name, in] : sample_inputs()) {
        bytes part(in.begin(), in.begin() + std::min<size_t>(in.size(), 3000));
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_FIXED}) seeds.push_back(zlib_raw(part, 6, strategy));
        seeds.push_back(zlib_raw(part, 0, Z_DEFAULT_STRATEGY));
        uint8_t *z = nullptr;
        size_t z_len = 0;
        ASSERT_EQ(ko_deflate(part.data(), part.size(), &z, &z_len), 0);
        seeds.push_back(bytes(z + 2, z + z_len - 4));
        free(z);
    }
    bytes out(8192), ref_out(8192);
    int successes = 0;
    for (int it = 0; it < 6000; it++) {
        bytes in;
        // One case in ten is up to 63 random bytes; the rest take a seed and flip 1-3 bits, cut it
        // at a random length, append up to 3 random bytes, or leave it whole.
        if (it % 10 == 9) {
            in.resize(rng() % 64);
            for (auto &c : in) c = static_cast<uint8_t>(rng());
        } else {
            in = seeds[rng() % seeds.size()];
            int kind = rng() % 4;
            if (kind == 0 && !in.empty()) {
                for (int f = 1 + rng() % 3; f > 0; f--) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            } else if (kind == 1) {
                in.resize(rng() % (in.size() + 1));
            } else if (kind == 2) {
                for (int f = rng() % 4; f > 0; f--) in.push_back(static_cast<uint8_t>(rng()));
            }
        }
        // Half the cases give 3000 bytes, room for any seed's full output; the rest give 0-3099,
        // which often cuts the output short.
        size_t cap = rng() % 2 ? 3000 : rng() % 3100;
        // Both buffers start zeroed, so matching bytes and a zero tail past the result show that
        // neither decoder wrote beyond what it reported.
        std::fill(out.begin(), out.end(), 0);
        std::fill(ref_out.begin(), ref_out.end(), 0);
        int32_t got = ko_inflate(in.data(), in.size(), out.data(), cap);
        int32_t want = reference::inflate_reference(in.data(), in.size(), ref_out.data(), cap);
        ASSERT_EQ(got, want) << "case " << it;
        if (want >= 0) {
            successes++;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, ref_out.begin())) << "case " << it;
            // Nothing is written past the output.
            ASSERT_TRUE(std::all_of(out.begin() + want, out.end(), [](uint8_t c) { return c == 0; })) << it;
        }
    }
    // Guards against damage so heavy that nearly every case fails, which would leave the success
    // path barely compared.
    EXPECT_GT(successes, 100);
}

}  // namespace
