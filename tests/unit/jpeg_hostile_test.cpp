// The decoder's messages: unsupported streams, damaged and hostile input.
// Every case ends in a result or a message, never a crash, overread or hang.

#include "jpeg_oracle.h"

#include "ko_codecs.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace jpegtest;

namespace {

// Lays out a marker segment: FF, the marker code, then a big-endian length counting its own two
// bytes plus the payload, so a 65-byte DQT payload gets length 67, bytes 00 43.
bytes seg(uint8_t marker, const bytes &payload)
{
    bytes s(payload.size() + 4);
    s[0] = 0xFF;
    s[1] = marker;
    s[2] = (uint8_t)((payload.size() + 2) >> 8);
    s[3] = (uint8_t)(payload.size() + 2);
    // The guard matters because with an empty payload s has only four bytes and &s[4] would index
    // past the end.
    if (!payload.empty()) memcpy(&s[4], payload.data(), payload.size());
    return s;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const bytes SOI = {0xFF, 0xD8}, EOI = {0xFF, 0xD9};

// The first payload byte carries precision 0 (8-bit values) in its high nibble and the table id in
// the low one, followed by 64 copies of value; id 4 and value 0 build the invalid cases.
bytes dqt(uint8_t id = 0, uint8_t value = 1)
{
    bytes p(65, value);
    p[0] = id;
    return seg(0xDB, p);
}

// Height precedes width, both big-endian; each component entry is id, sampling byte (horizontal
// factor in the high nibble, vertical in the low) and quant selector, and a non-negative nf
// overrides the declared count so it can disagree with the list.
bytes sof(int w, int h, std::initializer_list<bytes> comps, uint8_t precision = 8, int nf = -1)
{
    bytes p = {precision, (uint8_t)(h >> 8), (uint8_t)h, (uint8_t)(w >> 8), (uint8_t)w,
               (uint8_t)(nf < 0 ? (int)comps.size() : nf)};
    for (const bytes &c : comps) p.insert(p.end(), c.begin(), c.end());
    return seg(0xC0, p);
}

// A table with one code of length 1 ("0") for symbol sym.
bytes dht_one(uint8_t cls_id, uint8_t sym = 0)
{
    // A count of 1 for length 1 and 0 for lengths 2 to 16 give a single code; cls_id 0x00 is DC
    // table 0 and 0x10 is AC table 0.
    bytes p = {cls_id, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, sym};
    return seg(0xC4, p);
}

bytes sos(std::initializer_list<bytes> comps)
{
    bytes p = {(uint8_t)comps.size()};
    for (const bytes &c : comps) p.insert(p.end(), c.begin(), c.end());
    // Spectral start 0, end 63 and successive approximation 0 are the baseline scan values.
    p.insert(p.end(), {0x00, 0x3F, 0x00});
    return seg(0xDA, p);
}

// C1 is component 1 with 1 x 1 sampling and quant table 0; S1 selects DC table 0 and AC table 0
// for it.
const bytes C1 = {1, 0x11, 0};
const bytes S1 = {1, 0x00};

// A valid 8 x 8 grey stream: every block is "DC category 0, EOB" = bits 00.
bytes grey8(int w = 8, int h = 8, bytes data = {0x00}, bool eoi = true)
{
    // With the single code 0 in each table, every block costs two zero bits, so one zero data byte
    // holds the codes of four blocks.
    return cat({SOI, dqt(), sof(w, h, {C1}), dht_one(0x00), dht_one(0x10), sos({S1}), data, eoi ? EOI : bytes()});
}

// The -1 sentinels show whether the decoder writes the dimensions: every failure must set both to
// 0, and a success returns "" after its pixels are freed.
std::string decode_msg(const bytes &b, int *w = nullptr, int *h = nullptr)
{
    int ww = -1, hh = -1;
    const char *m = nullptr;
    uint8_t *px = ko_jpeg_decode_impl(b.data(), b.size(), &ww, &hh, &m);
    if (w) *w = ww;
    if (h) *h = hh;
    if (px) {
        free(px);
        return "";
    }
    EXPECT_EQ(ww, 0);
    EXPECT_EQ(hh, 0);
    return m ? m : "(no message)";
}

}  // namespace

TEST(JpegHostile, Messages)
{
    // Two length-1 codes already use the whole code space, so the 255 length-8 codes and the
    // length-16 code cannot be assigned; the payload is padded to all 258 symbols so the overflow,
    // not truncation, is what fails.
    bytes dht_long_codes = {0x00, 2, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 1};
    dht_long_codes.resize(17 + 258, 0);
    // Precision nibble 1 selects 16-bit entries: entry k sits at bytes 1 + 2k (high) and 2 + 2k
    // (low), here holding k + 1, so the values run 1 to 64.
    bytes dqt16(129, 0);
    dqt16[0] = 0x10;
    for (int k = 0; k < 64; k++) dqt16[2 + 2 * k] = (uint8_t)(k + 1);
    bytes dqt16_bad = dqt16;
    dqt16_bad[1 + 2 * 40] = 1;  // 256 + 41

    // Worked limits: 20000 x 10001 is 200,020,000 pixels and is refused at the SOF, while 16000 x
    // 12000 is 192,000,000 and gets past the header, failing only in the scan data.
    struct {
        const char *name;
        bytes data;
        const char *msg;  // "" = decodes
    } cases[] = {
        {"valid", grey8(), ""},
        {"five bytes", {0xFF, 0xD8, 0xFF, 0xD9, 0x00}, "jpeg: no scan data"},
        {"no scan header", cat({SOI, dqt(), sof(8, 8, {C1}), EOI}), "jpeg: no scan data"},
        {"no marker after SOI", {0xFF, 0xD8, 0x12, 0x34, 0x56, 0x78}, "jpeg: corrupt stream"},
        {"FF 00 between segments", cat({SOI, {0xFF, 0x00}, grey8()}), "jpeg: corrupt stream"},
        {"0xFF run to the end", cat({SOI, bytes(40, 0xFF)}), "jpeg: no scan data"},
        {"segment length 1", cat({SOI, {0xFF, 0xE0, 0x00, 0x01, 0, 0}}), "jpeg: bad segment length"},
        {"segment past the end", cat({SOI, {0xFF, 0xE0, 0x00, 0x40, 0, 0}}), "jpeg: truncated segment"},
        {"SOF of 6 bytes", cat({SOI, seg(0xC0, {8, 0, 8, 0, 8, 1}), bytes(8, 0)}), "jpeg: bad SOF"},
        {"12-bit samples", cat({SOI, dqt(), sof(8, 8, {C1}, 12), EOI}), "jpeg: 12-bit JPEG not supported"},
        {"16-bit samples", cat({SOI, dqt(), sof(8, 8, {C1}, 16), EOI}), "jpeg: only 8-bit samples supported"},
        {"sampling factor 5", cat({SOI, sof(8, 8, {C1, {2, 0x51, 0}, {3, 0x11, 0}}), EOI}), "jpeg: sampling factor above 4"},
        {"11 blocks in an MCU", cat({SOI, sof(8, 8, {{1, 0x44, 0}, {2, 0x11, 0}, {3, 0x11, 0}}), EOI}),
         "jpeg: too many blocks in an MCU"},
        {"factors 2 and 3", cat({SOI, sof(8, 8, {{1, 0x31, 0}, {2, 0x21, 0}, {3, 0x11, 0}}), EOI}),
         "jpeg: fractional sampling not supported"},
        {"height 0", cat({SOI, sof(8, 0, {C1}), EOI}), "jpeg: unsupported SOF"},
        {"five components", cat({SOI, sof(8, 8, {C1, C1, C1, C1, C1}), EOI}), "jpeg: unsupported SOF"},
        {"two components", cat({SOI, sof(8, 8, {C1, {2, 0x11, 0}}), EOI}), "jpeg: unsupported SOF"},
        {"over 200 million pixels", cat({SOI, sof(20000, 10001, {C1}), EOI}), "jpeg: unsupported SOF"},
        {"component list past the SOF", cat({SOI, sof(8, 8, {C1}, 8, 3), bytes(8, 0)}), "jpeg: bad SOF"},
        {"sampling factor 0", cat({SOI, sof(8, 8, {{1, 0x10, 0}}), EOI}), "jpeg: bad component spec"},
        {"quant selector 4", cat({SOI, sof(8, 8, {{1, 0x11, 4}}), EOI}), "jpeg: bad component spec"},
        {"DQT id 4", cat({SOI, dqt(0x04), EOI}), "jpeg: bad quant table id"},
        {"DQT cut short", cat({SOI, seg(0xDB, bytes(30, 1)), EOI}), "jpeg: truncated DQT"},
        {"quant value 0", cat({SOI, dqt(0, 0), EOI}), "jpeg: bad quant value"},
        // 16-bit quant values are used as they are, with 8-bit samples too.
        {"16-bit quant value 256",
         cat({SOI, seg(0xDB, dqt16_bad), sof(8, 8, {C1}), dht_one(0x00), dht_one(0x10), sos({S1}), {0x00}, EOI}), ""},
        {"16-bit quant values 1..64",
         cat({SOI, seg(0xDB, dqt16), sof(8, 8, {C1}), dht_one(0x00), dht_one(0x10), sos({S1}), {0x00}, EOI}), ""},
        {"DHT class 2", cat({SOI, dht_one(0x20), EOI}), "jpeg: bad DHT"},
        {"DHT table 4", cat({SOI, dht_one(0x04), EOI}), "jpeg: bad DHT"},
        {"DHT counts cut", cat({SOI, seg(0xC4, {0x00, 1, 0, 0}), EOI}), "jpeg: truncated DHT"},
        {"DHT symbols cut", cat({SOI, seg(0xC4, {0x00, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), EOI}),
         "jpeg: truncated DHT"},
        {"DHT codes beyond 16 bits", cat({SOI, seg(0xC4, dht_long_codes), EOI}), "jpeg: bad DHT"},
        {"empty SOS", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0), dht_one(0x10), seg(0xDA, {}), EOI}),
         "jpeg: bad SOS"},
        {"SOS of 5 components",
         cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0), dht_one(0x10), seg(0xDA, {5, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 63, 0}), EOI}),
         "jpeg: bad SOS count"},
        {"SOS list past its payload",
         cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0), dht_one(0x10), seg(0xDA, {3, 1, 0}), EOI}), "jpeg: bad SOS"},
        {"SOS before SOF", cat({SOI, dqt(), dht_one(0), dht_one(0x10), sos({S1}), {0x00}, EOI}),
         "jpeg: scan before frame header"},
        {"SOS names component 9", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0), dht_one(0x10), sos({{9, 0}}), EOI}),
         "jpeg: unknown SOS component"},
        {"no DQT", cat({SOI, sof(8, 8, {C1}), dht_one(0), dht_one(0x10), sos({S1}), {0x00}, EOI}),
         "jpeg: missing quant table"},
        {"DHT after SOS", cat({SOI, dqt(), sof(8, 8, {C1}), sos({S1}), dht_one(0), dht_one(0x10), {0x00}, EOI}),
         "jpeg: missing Huffman table"},
        {"Huffman selector 4", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0), dht_one(0x10), sos({{1, 0x04}}), EOI}),
         "jpeg: missing Huffman table"},
        {"scan without component 2",
         cat({SOI, dqt(), sof(8, 8, {C1, {2, 0x11, 0}, {3, 0x11, 0}}), dht_one(0), dht_one(0x10), sos({S1}), {0}, EOI}),
         "jpeg: scan does not cover every component"},
        {"scan listing component 1 three times",
         cat({SOI, dqt(), sof(8, 8, {C1, {2, 0x11, 0}, {3, 0x11, 0}}), dht_one(0), dht_one(0x10), sos({S1, S1, S1}), {0}, EOI}),
         "jpeg: component listed twice in scan"},
        {"scan of no components", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0), dht_one(0x10), sos({}), {0}, EOI}),
         "jpeg: scan does not cover every component"},
        {"huge image, two bytes of data", grey8(16000, 12000, {0x00, 0x00}, false), "jpeg: decode error in scan data"},
        {"scan data cut", grey8(64, 64, {0x00, 0x00}, false), "jpeg: decode error in scan data"},
        {"0xFF as the last byte", cat({grey8(64, 8, {0x00}, false), {0xFF}}), "jpeg: decode error in scan data"},
        {"DC category 32", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0x00, 32), dht_one(0x10), sos({S1}), bytes(8, 0), EOI}),
         "jpeg: decode error in scan data"},
        {"no code matches", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0x00), dht_one(0x10), sos({S1}), {0xFF, 0x00, 0xFF, 0x00, 0x12}}),
         "jpeg: decode error in scan data"},
        {"AC run past 63", cat({SOI, dqt(), sof(8, 8, {C1}), dht_one(0x00), dht_one(0x10, 0xF0), sos({S1}), {0x00}}),
         "jpeg: decode error in scan data"},
        {"restart marker missing", cat({SOI, dqt(), sof(16, 8, {C1}), seg(0xDD, {0, 1}), dht_one(0), dht_one(0x10), sos({S1}), {0x00, 0x00}, EOI}),
         "jpeg: decode error in scan data"},
        {"restart then EOI", cat({SOI, dqt(), sof(16, 8, {C1}), seg(0xDD, {0, 1}), dht_one(0), dht_one(0x10), sos({S1}), {0x00, 0xFF, 0xD3, 0x00}, EOI}),
         ""},
        {"only markers as data", cat({grey8(64, 64, {}), bytes(30, 0xFF)}), ""},
    };
    // A mismatch prints the case name; decode_msg also checks the zeroed dimensions on each
    // failure.
    for (auto &c : cases) EXPECT_EQ(decode_msg(c.data), c.msg) << c.name;
}

// libjpeg streams of kinds we do not decode are refused with a text naming
// the kind (never decoded as something else), SOF1 with 8-bit samples
// decodes like baseline, and every prefix of a valid stream fails cleanly.
TEST(JpegHostile, UnsupportedAndTruncatedStreams)
{
    bytes src = test_image(40, 24, 3, 11);
    bytes base = lj_encode(src.data(), 40, 24, enc_opts());
    // Same search as in the info test: the first FF C0 after SOI, whose +1 byte is the frame kind
    // and +4 byte the precision.
    size_t sof_at = 0;
    for (size_t i = 2; i + 1 < base.size(); i++)
        if (base[i] == 0xFF && base[i + 1] == 0xC0) {
            sof_at = i;
            break;
        }
    ASSERT_NE(sof_at, 0u);
    enc_opts prog;
    prog.progressive = true;
    enc_opts arith;
    arith.arithmetic = true;
    // Only the SOF marker code changes, so tables and scan data stay baseline and the message must
    // come from the frame kind alone.
    auto marker = [&](uint8_t m) {
        bytes b = base;
        b[sof_at + 1] = m;
        return b;
    };
    bytes p12 = base;
    p12[sof_at + 4] = 12;
    struct {
        const char *name;
        bytes data;
        const char *msg;
    } cases[] = {
        {"libjpeg progressive", lj_encode(src.data(), 40, 24, prog), "jpeg: progressive JPEG not supported"},
        {"libjpeg arithmetic", lj_encode(src.data(), 40, 24, arith), "jpeg: arithmetic coding not supported"},
        {"SOF1 8-bit", marker(0xC1), ""},
        {"SOF2 with baseline tables", marker(0xC2), "jpeg: progressive JPEG not supported"},
        {"SOF3", marker(0xC3), "jpeg: lossless JPEG not supported"},
        {"SOF5", marker(0xC5), "jpeg: hierarchical JPEG not supported"},
        {"SOF6", marker(0xC6), "jpeg: progressive JPEG not supported"},
        {"SOF7", marker(0xC7), "jpeg: lossless JPEG not supported"},
        {"SOF9", marker(0xC9), "jpeg: arithmetic coding not supported"},
        {"SOF10", marker(0xCA), "jpeg: arithmetic coding not supported"},
        {"SOF11", marker(0xCB), "jpeg: arithmetic coding not supported"},
        {"SOF13", marker(0xCD), "jpeg: arithmetic coding not supported"},
        {"SOF14", marker(0xCE), "jpeg: arithmetic coding not supported"},
        {"SOF15", marker(0xCF), "jpeg: arithmetic coding not supported"},
        {"12-bit", p12, "jpeg: 12-bit JPEG not supported"},
    };
    for (auto &c : cases) {
        // An empty libjpeg result means the encoder refused the options, which would otherwise
        // surface as a misleading decoder message.
        ASSERT_FALSE(c.data.empty()) << c.name;
        EXPECT_EQ(decode_msg(c.data), c.msg) << c.name;
    }
    // SOF1 gives the very pixels of SOF0.
    auto pixels = [](const bytes &b) {
        int w = 0, h = 0;
        const char *m = nullptr;
        uint8_t *px = ko_jpeg_decode_impl(b.data(), b.size(), &w, &h, &m);
        bytes out;
        // The buffer holds w x h RGBA pixels; an empty vector stands for failure.
        if (px) out.assign(px, px + (size_t)w * h * 4);
        free(px);
        return out;
    };
    EXPECT_FALSE(pixels(base).empty());
    EXPECT_EQ(pixels(marker(0xC1)), pixels(base));

    static const char *known[] = {"jpeg: no scan data", "jpeg: truncated segment", "jpeg: decode error in scan data"};
    // Prefixes run from empty to three bytes short of the whole stream, so the EOI marker is
    // always gone, and each must fail with one of the three known messages.
    for (size_t n = 0; n < base.size() - 2; n++) {
        bytes cut(base.begin(), base.begin() + n);
        std::string m = decode_msg(cut);
        bool ok = false;
        for (const char *k : known) ok |= m == k;
        EXPECT_TRUE(ok) << "cut at " << n << ": " << m;
    }
}

// Random damage to valid streams: any result or a "jpeg: " message.
TEST(JpegHostile, RandomDamage)
{
    bytes src = test_image(40, 32, 3, 12);
    enc_opts o;
    // 2 x 2 luma sampling and a restart interval of 2 put multi-block MCUs and restart markers in
    // the way of the damage.
    o.h0 = 2;
    o.v0 = 2;
    o.restart_interval = 2;
    bytes base = lj_encode(src.data(), 40, 32, o);
    // A fixed seed makes the 3000 damaged streams the same on every run.
    uint32_t s = 99;
    for (int iter = 0; iter < 3000; iter++) {
        bytes b = base;
        // One to four bytes change per stream, cycling with iter.
        int flips = 1 + iter % 4;
        for (int f = 0; f < flips; f++) {
            s = s * 1664525u + 1013904223u;
            // Offsets start at 2 so SOI survives; the offset is taken from the upper bits of s.
            size_t at = 2 + (s >> 8) % (b.size() - 2);
            s = s * 1664525u + 1013904223u;
            // Every third stream writes 0xFF to forge markers and fill bytes; the others write the
            // top byte of the next state.
            b[at] = iter % 3 == 0 ? 0xFF : (uint8_t)(s >> 24);
        }
        std::string m = decode_msg(b);
        if (!m.empty()) {
            EXPECT_EQ(m.compare(0, 6, "jpeg: "), 0) << m;
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {

// Run fn in a child process whose address space may grow by at most
// `headroom` bytes; the child's exit status is fn's result. The child is a
// fresh copy of this program (it runs the disabled test below, which builds
// the input itself): in a forked copy, heap space that earlier tests freed
// but left mapped would serve fn's blocks without growing the address
// space, and the limit would depend on which tests ran before.
const char *const k_child_env = "RK_JPEG_MEMORY_LIMIT_CHILD";

int with_memory_limit(const char *what)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Exit codes 93 to 95 mark setup failures in the child, apart from fn's results 0 to 3.
        if (setenv(k_child_env, what, 1) != 0) _exit(94);
        // The child reports through its exit status only: no output, and no
        // report file written over the parent's.
        unsetenv("GTEST_OUTPUT");
        if (!freopen("/dev/null", "w", stdout)) _exit(93);
        // --gtest_also_run_disabled_tests is needed because the child test's name begins with
        // DISABLED_, which gtest otherwise skips.
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=JpegHostile.DISABLED_MemoryLimitChild",
              "--gtest_also_run_disabled_tests", (char *)nullptr);
        // Reached only if execl fails.
        _exit(95);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal maps to 97, so a crash under the limit never reads as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 97;
}

// Returns 0 only for a failed decode with the out-of-memory message and both dimensions zeroed; 1,
// 2 and 3 tell which of these went wrong.
int decode_expect_oom(const void *arg)
{
    const bytes &b = *(const bytes *)arg;
    int w = -1, h = -1;
    const char *m = nullptr;
    uint8_t *px = ko_jpeg_decode_impl(b.data(), b.size(), &w, &h, &m);
    if (px) return 1;
    if (!m || strcmp(m, "jpeg: out of memory") != 0) return 2;
    return w == 0 && h == 0 ? 0 : 3;
}

// n starts at 777 so a zero afterwards proves the encoder wrote it; 1 means a buffer came back, 2
// that n was not cleared.
int encode_expect_failure(const void *arg)
{
    const bytes &px = *(const bytes *)arg;
    size_t n = 777;
    uint8_t *j = ko_jpeg_write_mem(65535, 64, px.data(), 100, &n);
    if (j) return 1;
    return n == 0 ? 0 : 2;
}

}  // namespace
#endif

// Memory that runs out is reported: the decoder says "jpeg: out of memory",
// the encoder returns null with a zero length.
TEST(JpegHostile, OutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
    EXPECT_EQ(with_memory_limit("decode"), 0);
    EXPECT_EQ(with_memory_limit("encode"), 0);
#endif
}

// The child side of with_memory_limit: builds its input, caps the address
// space at what it uses plus the headroom and exits with fn's result.
TEST(JpegHostile, DISABLED_MemoryLimitChild)
{
#if !defined(__SANITIZE_ADDRESS__)
    const char *what = getenv(k_child_env);
    // Run directly, for example by a plain --gtest_also_run_disabled_tests, the test has no case
    // to run and skips.
    if (!what) GTEST_SKIP() << "runs only as the child of JpegHostile.OutOfMemory";
    bytes input;
    size_t headroom = 0;
    int (*fn)(const void *) = nullptr;
    if (strcmp(what, "decode") == 0) {
        // 192 million samples fit in the limit; their 768 MB of RGBA do not.
        input = grey8(16000, 12000, {0x00, 0x00});
        // 400 << 20 is 419,430,400 bytes, between the 192,000,000 grey samples and the 768,000,000
        // RGBA bytes.
        headroom = (size_t)400 << 20;
        fn = decode_expect_oom;
    } else {
        // Noise codes to far more than the output buffer may grow to.
        input = to_rgba(test_image(65535, 64, 3, 5, 255), 3);
        // 6 << 20 is 6,291,456 bytes for the encoder's own buffers.
        headroom = (size_t)6 << 20;
        fn = encode_expect_failure;
    }
    long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    // The first field of /proc/self/statm is the total mapped size in pages; exit code 99 marks
    // failure to read it.
    if (!f || fscanf(f, "%ld", &pages) != 1) _exit(99);
    fclose(f);
    rlimit lim;
    // The cap is the current size plus headroom, so only growth from here on is limited.
    lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + headroom;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(98);
    // _exit skips gtest's teardown and reporting, so the status is fn's result alone.
    _exit(fn(&input));
#endif
}
