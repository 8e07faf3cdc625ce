// PNG decoder: small crafted files for each rule of the chunk walk, the
// header checks, the zlib wrapper, the filters and the RGBA conversion;
// hostile files; libpng-written images of every colour type and depth.
#include "codecs/png_internal.h"
#include "ko_codecs.h"
#include "png_oracle.h"
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

const bytes k_sig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Appends v big-endian, as PNG stores lengths and CRCs.
void put32(bytes *b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b->push_back((uint8_t)(v >> s));
}

// Builds a PNG file image chunk by chunk (CRCs from zlib).
struct craft {
    // Every file starts with the signature; chunks append after it.
    bytes f = k_sig;
    // Frames data as length, type, data, CRC, the CRC taken over type and data; good_crc false
    // XORs it so only the check value differs.
    craft &chunk(const char *type, const bytes &data, bool good_crc = true)
    {
        put32(&f, (uint32_t)data.size());
        size_t at = f.size();
        f.insert(f.end(), type, type + 4);
        f.insert(f.end(), data.begin(), data.end());
        uLong crc = crc32(0, f.data() + at, (uInt)(data.size() + 4));
        put32(&f, good_crc ? (uint32_t)crc : (uint32_t)crc ^ 0x5A5A5A5Au);
        return *this;
    }
    // Thirteen IHDR bytes: width, height, depth, colour type, compression 0, filter 0, interlace.
    craft &ihdr(uint32_t w, uint32_t h, int depth, int ct, int interlace = 0, bool good_crc = true)
    {
        bytes d;
        put32(&d, w);
        put32(&d, h);
        d.insert(d.end(), {(uint8_t)depth, (uint8_t)ct, 0, 0, (uint8_t)interlace});
        return chunk("IHDR", d, good_crc);
    }
    craft &idat(const bytes &d, bool good_crc = true) { return chunk("IDAT", d, good_crc); }
    craft &iend(bool good_crc = true) { return chunk("IEND", {}, good_crc); }
    // Raw bytes without framing, for stray tails and hand-made chunk headers.
    craft &append(const bytes &d)
    {
        f.insert(f.end(), d.begin(), d.end());
        return *this;
    }
};

// Level-9 zlib stream; the buffer is sized by compressBound and cut to the length compress2 wrote.
bytes zlib_of(const bytes &raw)
{
    uLongf n = compressBound((uLong)raw.size());
    bytes z(n);
    compress2(z.data(), &n, raw.data(), (uLong)raw.size(), 9);
    z.resize(n);
    return z;
}

// Zlib stream of `raw` whose trailer is the Adler-32 of `claimed` instead:
// lets a stream inflate to the wrong size while its checksum would match.
bytes zlib_claiming(const bytes &raw, const bytes &claimed)
{
    bytes z = zlib_of(raw);
    uLong a = adler32(adler32(0, nullptr, 0), claimed.data(), (uInt)claimed.size());
    // Drops the last four bytes, the Adler-32 trailer, and appends the chosen sum big-endian.
    z.resize(z.size() - 4);
    put32(&z, (uint32_t)a);
    return z;
}

// test_support's write_file passes its pointer to fwrite, which must not be
// null even for an empty file. Callers write every case to a new file name:
// rewriting one file makes ext4 flush it on close, milliseconds per case.
bool write_bytes(const std::string &path, const bytes &b)
{
    static const uint8_t none = 0;
    return rktest::write_file(path, b.empty() ? &none : b.data(), b.size());
}

bytes rgba_of(std::initializer_list<int> v)
{
    bytes b;
    for (int x : v) b.push_back((uint8_t)x);
    return b;
}

// A 2 x 2 RGB image, filter None.
const bytes k_rgb_raw = {0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12};
// k_rgb_raw decoded: each row's filter byte 0 dropped and alpha 255 added after every pixel.
const bytes k_rgb_rgba = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};

// One file fed to ko_png_decode, expecting either its exact message or its exact pixels.
struct decode_case {
    const char *name;
    bytes file;
    const char *error;  // null: decodes to width x height `rgba`
    int width;
    int height;
    bytes rgba;
};

// Failing cases expect width and height 0, which CraftedFiles checks.
decode_case fails(const char *name, const craft &c, const char *error) { return {name, c.f, error, 0, 0, {}}; }
decode_case fails(const char *name, const bytes &f, const char *error) { return {name, f, error, 0, 0, {}}; }
decode_case gives(const char *name, const craft &c, int w, int h, const bytes &rgba)
{
    return {name, c.f, nullptr, w, h, rgba};
}

const char *const k_sig_msg = "png: not a PNG file (bad signature)";
const char *const k_missing = "png: missing IHDR or IDAT";
const char *const k_trunc = "png: truncated chunk";
const char *const k_large = "png: image too large";
const char *const k_zlib = "png: bad zlib header in IDAT";
const char *const k_inflate = "png: inflate failed (corrupt or truncated stream)";
const char *const k_depth = "png: unsupported bit depth";
const char *const k_ctype = "png: unsupported color type";

std::vector<decode_case> decode_cases()
{
    const bytes z = zlib_of(k_rgb_raw);
    std::vector<decode_case> v;
    // A 2 x 2 RGB header at depth 8, matching the rows inside z.
    auto rgb = [] { return craft().ihdr(2, 2, 8, 2); };

    // Signature and minimum length.
    v.push_back(fails("empty file", bytes{}, k_sig_msg));
    // Fewer than eight bytes cannot hold the signature.
    v.push_back(fails("seven signature bytes", bytes(k_sig.begin(), k_sig.begin() + 7), k_sig_msg));
    // A whole signature alone passes the signature test and fails on the missing chunks.
    v.push_back(fails("signature only", k_sig, k_missing));
    {
        craft c = rgb().idat(z).iend();
        c.f[7] = 0x0D;  // LF turned into CR, as by a text-mode transfer
        v.push_back(fails("signature with CR for LF", c, k_sig_msg));
    }
    // Seven bytes after the signature are too few for a chunk header, so they are skipped and the
    // file lacks IHDR and IDAT.
    v.push_back(fails("fifteen bytes", craft().append(bytes(7, 0)), k_missing));

    // Chunk walk.
    v.push_back(gives("plain RGB", rgb().idat(z).iend(), 2, 2, k_rgb_rgba));
    // CRCs are not checked: the file decodes as if they were right.
    v.push_back(gives("every CRC wrong",
                      craft().ihdr(2, 2, 8, 2, 0, false).idat(z, false).iend(false), 2, 2, k_rgb_rgba));
    {
        // Three slices of one stream: IDAT data must be joined across chunks, skipping unknown
        // chunks and the empty IDAT.
        bytes a(z.begin(), z.begin() + 3), b(z.begin() + 3, z.end() - 2), c(z.end() - 2, z.end());
        v.push_back(gives("IDAT split in three, other chunks and an empty IDAT between",
                          rgb().idat(a).chunk("tEXt", {'k', 0, 'v'}).idat({}).idat(b).chunk("zzZz", {1}).idat(c).iend(),
                          2, 2, k_rgb_rgba));
    }
    v.push_back(gives("chunks in any order: IDAT before IHDR", craft().idat(z).ihdr(2, 2, 8, 2).iend(), 2, 2,
                      k_rgb_rgba));
    // The later IHDR wins, so the 9 x 9 16-bit RGBA header is never used.
    v.push_back(gives("later IHDR replaces the first", craft().ihdr(9, 9, 16, 6).idat(z).ihdr(2, 2, 8, 2).iend(),
                      2, 2, k_rgb_rgba));
    v.push_back(gives("no IEND, nothing after the last chunk", rgb().idat(z), 2, 2, k_rgb_rgba));
    v.push_back(gives("no IEND, 7 stray bytes at the end", rgb().idat(z).append(bytes(7, 0xEE)), 2, 2, k_rgb_rgba));
    v.push_back(gives("anything after IEND ignored", rgb().idat(z).iend().append({0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D'}),
                      2, 2, k_rgb_rgba));
    // Eight bytes form a length-0 chunk header whose CRC is missing.
    v.push_back(fails("8 stray bytes at the end read as a chunk", rgb().idat(z).append(bytes(8, 0)), k_trunc));
    v.push_back(fails("length past the end of the file", rgb().append({0, 0, 1, 0, 'I', 'D', 'A', 'T'}).append(z),
                      k_trunc));
    // A length of 2^32 - 1 must not wrap the end-of-chunk arithmetic; the chunk is reported as
    // truncated.
    v.push_back(fails("length 0xFFFFFFFF", rgb().append({0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'}).append(z),
                      k_trunc));
    {
        craft c = rgb().idat(z);
        c.f.resize(c.f.size() - 1);  // last chunk's CRC one byte short
        v.push_back(fails("CRC of the last chunk cut", c, k_trunc));
    }

    // IHDR and PLTE.
    v.push_back(fails("IHDR of 12 bytes", craft().chunk("IHDR", bytes(12, 1)).idat(z), "png: bad IHDR length"));
    // Zero sizes and heights of 2^31 or more get the size message too.
    v.push_back(fails("zero width", craft().ihdr(0, 2, 8, 2).idat(z), k_large));
    v.push_back(fails("negative height", craft().ihdr(2, 0x80000000u, 8, 2).idat(z), k_large));
    v.push_back(fails("width 2^31 - 1", craft().ihdr(0x7FFFFFFF, 1, 8, 0).idat(z), k_large));
    // An IHDR-only file reaches the IDAT test only when the size test passed,
    // so the 2^30-pixel boundary is checked without any pixel memory.
    v.push_back(fails("2^30 pixels pass the size test", craft().ihdr(32768, 32768, 8, 6), k_missing));
    // 32768 x 32769 is 2^30 + 32768 pixels, one row over.
    v.push_back(fails("2^30 pixels plus one row", craft().ihdr(32768, 32769, 8, 6), k_large));
    // 2^30 RGBA pixels of 16 bits make 8 GiB of rows: refused before any
    // allocation (the IDAT would fail the zlib test right after it).
    v.push_back(fails("rows of 2^31 bytes or more", craft().ihdr(32768, 32768, 16, 6).idat({0, 0, 0, 0, 0, 0, 0}),
                      k_large));
    // Neither 769 nor 4 is a multiple of 3; both are refused.
    v.push_back(fails("PLTE of 769 bytes", craft().ihdr(1, 1, 8, 3).chunk("PLTE", bytes(769, 0)).idat(z),
                      "png: bad PLTE"));
    v.push_back(fails("PLTE of 4 bytes", craft().ihdr(1, 1, 8, 3).chunk("PLTE", bytes(4, 0)).idat(z), "png: bad PLTE"));

    // Header checks and their order.
    v.push_back(fails("no IDAT", rgb().iend(), k_missing));
    v.push_back(fails("no IHDR", craft().idat(z).iend(), k_missing));
    // Interlace 1 with colour type 7 gives the interlace message, so that test runs before the
    // colour-type test.
    v.push_back(fails("interlaced, checked before the colour type", craft().ihdr(2, 2, 8, 7, 1).idat(z),
                      "png: interlaced PNG not supported"));
    v.push_back(fails("colour type 1", craft().ihdr(2, 2, 8, 1).idat(z), k_ctype));
    v.push_back(fails("colour type 5", craft().ihdr(2, 2, 8, 5).idat(z), k_ctype));
    // Type 7 with depth 3 gets the colour-type message, not the depth one.
    v.push_back(fails("colour type 7, before the depth", craft().ihdr(2, 2, 3, 7).idat(z), k_ctype));
    v.push_back(fails("palette without PLTE, before the depth", craft().ihdr(2, 2, 3, 3).idat(z),
                      "png: palette PNG without PLTE"));
    v.push_back(fails("depth 0", craft().ihdr(2, 2, 0, 0).idat(z), k_depth));
    v.push_back(fails("depth 3", craft().ihdr(2, 2, 3, 0).idat(z), k_depth));
    v.push_back(fails("depth 32", craft().ihdr(2, 2, 32, 6).idat(z), k_depth));
    // RGB, grey + alpha and RGBA take only depth 8 or 16.
    v.push_back(fails("RGB at depth 4", craft().ihdr(2, 2, 4, 2).idat(z), k_depth));
    v.push_back(fails("grey + alpha at depth 2", craft().ihdr(2, 2, 2, 4).idat(z), k_depth));
    v.push_back(fails("RGBA at depth 1", craft().ihdr(2, 2, 1, 6).idat(z), k_depth));
    // The depth test accepts 16, so the 16-bit palette reaches its own message.
    v.push_back(fails("16-bit palette", craft().ihdr(2, 2, 16, 3).chunk("PLTE", bytes(6, 0)).idat(z),
                      "png: 16-bit palette not supported"));

    // The zlib wrapper: any window zlib allows (CINFO 0..7) with method 8
    // and a header check dividing by 31; no preset dictionary.
    {
        // z with header bytes cmf and flg, FCHECK made right unless told not to.
        auto with_header = [&](uint8_t cmf, uint8_t flg, bool fix) {
            bytes o = z;
            o[0] = cmf;
            // Only FLEVEL and FDICT, the top three bits, are kept; FCHECK is then chosen so (cmf *
            // 256 + flg) % 31 is 0, or with fix false so it is 1 more. For cmf 0x78 and flg 0x80:
            // 30848 % 31 = 3, FCHECK 28, flg 0x9C; unfixed gives 29, flg 0x9D.
            o[1] = flg & 0xE0;
            if (fix) o[1] = (uint8_t)(o[1] + (31 - (cmf * 256 + o[1]) % 31) % 31);
            else o[1] = (uint8_t)(o[1] | ((31 - (cmf * 256 + o[1]) % 31) % 31 + 1) % 31);
            return o;
        };
        static const struct {
            uint8_t cmf;
            const char *name;
        } windows[] = {{0x08, "zlib window 256 bytes"}, {0x18, "zlib window 512 bytes"},
                       {0x28, "zlib window 1 KiB"},     {0x38, "zlib window 2 KiB"},
                       {0x48, "zlib window 4 KiB"},     {0x58, "zlib window 8 KiB"},
                       {0x68, "zlib window 16 KiB"},    {0x78, "zlib window 32 KiB"}};
        for (const auto &wdw : windows)
            v.push_back(gives(wdw.name, rgb().idat(with_header(wdw.cmf, 0x80, true)), 2, 2, k_rgb_rgba));
        v.push_back(fails("zlib header check off by one", rgb().idat(with_header(0x78, 0x80, false)), k_zlib));
        v.push_back(fails("zlib method 7", rgb().idat(with_header(0x77, 0x80, true)), k_zlib));
        // CINFO 8 is past zlib's limit of 7.
        v.push_back(fails("zlib window 64 KiB (CINFO 8)", rgb().idat(with_header(0x88, 0x80, true)), k_zlib));
        // 0xA0 sets FDICT, which has its own message.
        v.push_back(fails("zlib preset dictionary", rgb().idat(with_header(0x78, 0xA0, true)),
                          "png: zlib preset dictionary in IDAT"));
    }
    // The header 78 01 passes the mod-31 check, yet five bytes fail with the header message while
    // six reach inflate, so fewer than six bytes of IDAT data are refused up front.
    v.push_back(fails("IDAT data of 5 bytes", rgb().idat({0x78, 0x01, 0x03, 0x00, 0x00}), k_zlib));
    v.push_back(fails("IDAT data of 6 bytes", rgb().idat({0x78, 0x01, 0x03, 0x00, 0x00, 0x00}), k_inflate));
    {
        bytes shorter(k_rgb_raw.begin(), k_rgb_raw.end() - 1), longer = k_rgb_raw;
        longer.push_back(0);
        // Both streams end in the Adler-32 of the expected rows, so only the inflated size can
        // reject them.
        v.push_back(fails("inflates to one byte less", rgb().idat(zlib_claiming(shorter, k_rgb_raw)), k_inflate));
        v.push_back(fails("inflates to one byte more", rgb().idat(zlib_claiming(longer, k_rgb_raw)), k_inflate));
    }
    {
        bytes bad = z;
        // Flipping the trailer's lowest bit leaves inflation intact and only the checksum wrong.
        bad.back() ^= 1;
        v.push_back(fails("Adler-32 off by one bit", rgb().idat(bad), "png: adler-32 checksum mismatch"));
        bytes cut(z.begin(), z.end() - 4);
        // Without its four-byte trailer the stream cannot finish inflating.
        v.push_back(fails("zlib stream without its trailer", rgb().idat(cut), k_inflate));
    }

    // Filters: type 7 leaves the row as stored; Sub/Up/Avg/Paeth by hand on
    // a 2 x 2 grey + alpha image (filter distance 2).
    v.push_back(gives("filter type 7 taken as stored",
                      craft().ihdr(2, 2, 8, 2).idat(zlib_of({7, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12})).iend(), 2,
                      2, k_rgb_rgba));
    // Row 1 Sub: second pixel 5 + 10 = 15 and 250 + 20 = 270, kept as 14; row 2 Up adds 1 to each
    // byte above: 11, 21, 16, 15.
    v.push_back(gives("Sub then Up", craft().ihdr(2, 2, 8, 4).idat(zlib_of({1, 10, 20, 5, 250, 2, 1, 1, 1, 1})), 2, 2,
                      rgba_of({10, 10, 10, 20, 15, 15, 15, 14, 11, 11, 11, 21, 16, 16, 16, 15})));
    // Avg against a zero row: 5 + 10 / 2 = 10 and 250 + 20 / 2 = 260, kept as 4. Paeth on the last
    // alpha: left 21, up 4, upper-left 20, estimate 5, nearest is up, so 1 + 4 = 5.
    v.push_back(gives("Avg then Paeth", craft().ihdr(2, 2, 8, 4).idat(zlib_of({3, 10, 20, 5, 250, 4, 1, 1, 1, 1})),
                      2, 2, rgba_of({10, 10, 10, 20, 10, 10, 10, 4, 11, 11, 11, 21, 12, 12, 12, 5})));

    // Sample depths below 8 and the transparency rules.
    v.push_back(gives("1-bit grey", craft().ihdr(3, 1, 1, 0).idat(zlib_of({0, 0xA0})), 3, 1,
                      rgba_of({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255})));
    // 0x1B packs 0, 1, 2, 3 and 0xC0 adds 3, scaled by 255 / 3 to 0, 85, 170, 255, 255; the 1-bit
    // case reads 0xA0 as 1, 0, 1.
    v.push_back(gives("2-bit grey", craft().ihdr(5, 1, 2, 0).idat(zlib_of({0, 0x1B, 0xC0})), 5, 1,
                      rgba_of({0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255, 255, 255, 255,
                               255})));
    {
        // Sixteen 4-bit samples 0..15, two per byte; 255 / 15 = 17, so sample i becomes 17 * i.
        bytes raw = {0}, want;
        for (int i = 0; i < 16; i += 2) raw.push_back((uint8_t)(i << 4 | (i + 1)));
        for (int i = 0; i < 16; i++) {
            uint8_t g = (uint8_t)(17 * i);
            want.insert(want.end(), {g, g, g, 255});
        }
        v.push_back(gives("4-bit grey", craft().ihdr(16, 1, 4, 0).idat(zlib_of(raw)), 16, 1, want));
    }
    const bytes pal4 = {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
    // 0xD0 packs 3 then 1, each picking its PLTE entry.
    v.push_back(gives("2-bit palette, sample 3 is entry 3",
                      craft().ihdr(2, 1, 2, 3).chunk("PLTE", pal4).idat(zlib_of({0, 0xD0})), 2, 1,
                      rgba_of({40, 41, 42, 255, 20, 21, 22, 255})));
    // Indices 1, 2, 0: alphas 8 and 7 come from tRNS, and index 2, which tRNS does not reach, gets
    // 255.
    v.push_back(gives("palette alpha from tRNS, 255 past its end",
                      craft().ihdr(3, 1, 8, 3).chunk("PLTE", pal4).chunk("tRNS", {7, 8}).idat(zlib_of({0, 1, 2, 0})),
                      3, 1, rgba_of({20, 21, 22, 8, 30, 31, 32, 255, 10, 11, 12, 7})));
    // Indices 4 and 5 lie past PLTE's four entries but within tRNS; 255 lies past both.
    v.push_back(gives("palette index past PLTE is black, alpha still from tRNS",
                      craft().ihdr(3, 1, 8, 3).chunk("PLTE", pal4).chunk("tRNS", {1, 2, 3, 4, 5, 6})
                          .idat(zlib_of({0, 4, 5, 255})),
                      3, 1, rgba_of({0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 255})));
    // An empty PLTE is accepted, not refused.
    v.push_back(gives("empty PLTE: every index black", craft().ihdr(1, 1, 8, 3).chunk("PLTE", {}).idat(zlib_of({0, 0})),
                      1, 1, rgba_of({0, 0, 0, 255})));
    // 0x40 packs 0 then 1; key 1 makes the white pixel transparent.
    v.push_back(gives("grey tRNS 00 01 at depth 1: white transparent",
                      craft().ihdr(2, 1, 1, 0).chunk("tRNS", {0, 1}).idat(zlib_of({0, 0x40})), 2, 1,
                      rgba_of({0, 0, 0, 255, 255, 255, 255, 0})));
    // 0x90 packs 2 then 1; the key 2, from the first two of three tRNS bytes, matches the first
    // sample before it scales to 170.
    v.push_back(gives("grey key compared unscaled at depth 2",
                      craft().ihdr(2, 1, 2, 0).chunk("tRNS", {0, 2, 9}).idat(zlib_of({0, 0x90})), 2, 1,
                      rgba_of({170, 170, 170, 0, 85, 85, 85, 255})));
    // Key 0x0107 is 263, above any 8-bit sample.
    v.push_back(gives("grey key above 255 never matches at depth 8",
                      craft().ihdr(1, 1, 8, 0).chunk("tRNS", {1, 7}).idat(zlib_of({0, 7})), 1, 1,
                      rgba_of({7, 7, 7, 255})));
    // Grey tRNS shorter than two bytes yields no key.
    v.push_back(gives("one-byte grey tRNS ignored", craft().ihdr(1, 1, 8, 0).chunk("tRNS", {0}).idat(zlib_of({0, 0})),
                      1, 1, rgba_of({0, 0, 0, 255})));
    // Colour keys of 16-bit grey and of RGB: all 16 bits of every sample
    // must match (the high byte alone does not).
    v.push_back(gives("16-bit grey key",
                      craft().ihdr(2, 1, 16, 0).chunk("tRNS", {0x12, 0x34}).idat(zlib_of({0, 0x12, 0x34, 0x12, 0x35})),
                      2, 1, rgba_of({0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255})));
    // Key 1, 2, 3: the second pixel's blue of 4 misses it.
    v.push_back(gives("RGB key, one channel off in the second pixel",
                      craft().ihdr(2, 1, 8, 2).chunk("tRNS", {0, 1, 0, 2, 0, 3}).idat(zlib_of({0, 1, 2, 3, 1, 2, 4})),
                      2, 1, rgba_of({1, 2, 3, 0, 1, 2, 4, 255})));
    // Red key 0x0101 is 257, out of 8-bit range.
    v.push_back(gives("RGB key above 255 never matches at depth 8",
                      craft().ihdr(1, 1, 8, 2).chunk("tRNS", {1, 1, 0, 2, 0, 3}).idat(zlib_of({0, 1, 2, 3})), 1, 1,
                      rgba_of({1, 2, 3, 255})));
    // Key 0x0102, 0x0304, 0x0506; the second pixel's blue 0x0507 differs only in its low byte and
    // stays opaque, while the output keeps high bytes 1, 3, 5.
    v.push_back(gives("16-bit RGB key, low byte off in the second pixel",
                      craft().ihdr(2, 1, 16, 2).chunk("tRNS", {1, 2, 3, 4, 5, 6})
                          .idat(zlib_of({0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7})),
                      2, 1, rgba_of({1, 3, 5, 0, 1, 3, 5, 255})));
    // An RGB key needs six tRNS bytes.
    v.push_back(gives("RGB tRNS of 5 bytes ignored",
                      craft().ihdr(1, 1, 8, 2).chunk("tRNS", {0, 1, 0, 2, 0}).idat(zlib_of({0, 1, 2, 3})), 1, 1,
                      rgba_of({1, 2, 3, 255})));
    // 0xABCD and 0x1234 become 0xAB and 0x12.
    v.push_back(gives("16-bit grey + alpha keep high bytes",
                      craft().ihdr(1, 1, 16, 4).idat(zlib_of({0, 0xAB, 0xCD, 0x12, 0x34})), 1, 1,
                      rgba_of({0xAB, 0xAB, 0xAB, 0x12})));
    return v;
}

TEST(PngDecode, CraftedFiles)
{
    rktest::TempDir tmp;
    int n = 0;
    for (const decode_case &c : decode_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file("case" + std::to_string(n++) + ".png");
        ASSERT_TRUE(write_bytes(path, c.file));
        // Sizes start at -1 so a failure visibly writes 0.
        int w = -1, h = -1;
        const char *err = nullptr;
        uint8_t *px = ko_png_decode(path.c_str(), &w, &h, &err);
        // err is set on every outcome, empty on success.
        ASSERT_NE(err, nullptr);
        if (c.error) {
            EXPECT_EQ(px, nullptr);
            EXPECT_STREQ(err, c.error);
            EXPECT_EQ(w, 0);
            EXPECT_EQ(h, 0);
        } else {
            ASSERT_NE(px, nullptr) << err;
            EXPECT_STREQ(err, "");
            ASSERT_EQ(w, c.width);
            ASSERT_EQ(h, c.height);
            EXPECT_EQ(bytes(px, px + c.rgba.size()), c.rgba);
        }
        std::free(px);
    }
}

TEST(PngDecode, UnreadableFileAndResultFields)
{
    rktest::TempDir tmp;
    // Sizes start nonzero so the zeroing on failure shows.
    int w = 5, h = 5;
    const char *err = nullptr;
    EXPECT_EQ(ko_png_decode(tmp.file("absent.png").c_str(), &w, &h, &err), nullptr);
    EXPECT_STREQ(err, "png: cannot read file");
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    err = nullptr;
    // A directory fails like a missing file.
    EXPECT_EQ(ko_png_decode(tmp.path().c_str(), &w, &h, &err), nullptr);  // a folder
    EXPECT_STREQ(err, "png: cannot read file");

    // A success empties the message; a later failure zeroes the size again.
    craft ok = craft().ihdr(2, 2, 8, 2).idat(zlib_of(k_rgb_raw)).iend();
    ASSERT_TRUE(rktest::write_file(tmp.file("ok.png"), ok.f.data(), ok.f.size()));
    uint8_t *px = ko_png_decode(tmp.file("ok.png").c_str(), &w, &h, &err);
    ASSERT_NE(px, nullptr);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    std::free(px);
    EXPECT_EQ(ko_png_decode(tmp.file("absent.png").c_str(), &w, &h, &err), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST(PngDecode, RowLayoutLimits)
{
    // Expected row_layout for one header: row_bytes without the filter byte, raw_size = height *
    // (row_bytes + 1), and step bytes per whole pixel, at least 1.
    struct layout_case {
        int32_t w, h;
        int ct, depth;
        bool ok;
        uint64_t row_bytes, raw_size;
        int step;
    } cases[] = {
        {1, 1, 0, 1, true, 1, 2, 1},
        {9, 3, 0, 1, true, 2, 9, 1},
        {5, 1, 0, 2, true, 2, 3, 1},
        {3, 2, 3, 4, true, 2, 6, 1},
        {3, 1, 2, 8, true, 9, 10, 3},
        {3, 1, 2, 16, true, 18, 19, 6},
        {2, 1, 4, 16, true, 8, 9, 4},
        {2, 1, 6, 16, true, 16, 17, 8},
        // Rows up to 2^31 - 1 bytes with their filter bytes are inflatable.
        {0x7FFFFFFE, 1, 0, 8, true, 0x7FFFFFFE, 0x7FFFFFFF, 1},
        {0x7FFFFFFF, 1, 0, 8, false, 0x7FFFFFFF, 0, 1},
        {16384, 32767, 6, 8, true, 65536, 32767ull * 65537, 4},
        {32768, 16384, 6, 8, false, 131072, 0, 4},
        // The largest sizes: no overflow anywhere.
        {0x7FFFFFFF, 0x7FFFFFFF, 6, 16, false, 0x7FFFFFFFull * 8, 0, 8},
    };
    // For {9, 3, grey, 1 bit}: 9 bits round up to 2 bytes and raw 3 * 3 = 9; for {3, 1, RGB, 16}:
    // 18 bytes, raw 19, step 6.
    for (const layout_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " type " << c.ct << " depth " << c.depth);
        ko_png::row_layout lay;
        EXPECT_EQ(ko_png::png_row_layout(c.w, c.h, c.ct, c.depth, &lay), c.ok);
        EXPECT_EQ(lay.row_bytes, c.row_bytes);
        EXPECT_EQ(lay.step, c.step);
        // raw_size is checked only for accepted layouts; row_bytes and step are compared even when
        // refused.
        if (c.ok) {
            EXPECT_EQ(lay.raw_size, c.raw_size);
        }
    }
}

// The SIMD paths (Adler-32, row filters for pixels of 3 to 8 bytes) against
// zlib's adler32 and the portable byte loops, on random data with every
// filter type and on the all-0xFF data that drives the sums highest.
TEST(PngDecode, ChecksumAndFiltersMatchReferences)
{
    std::mt19937 rng(5);
    // Lengths just under, at and over 16 and 5552, a multiple of 5552 plus 7, empty and long, each
    // tried as noise and as all 0xFF.
    for (size_t n : {0, 1, 15, 16, 17, 31, 5551, 5552, 5553, 5552 * 3 + 7, 100000}) {
        bytes noise(n), full(n, 0xFF);
        for (auto &b : noise) b = (uint8_t)rng();
        for (const bytes *d : {&noise, &full}) {
            // zlib's adler32 seeded with its own initial value is the reference.
            uLong want = adler32(adler32(0, nullptr, 0), d->data(), (uInt)n);
            EXPECT_EQ(ko_png::png_adler32(d->data(), n), (uint32_t)want) << n << " bytes";
        }
    }
    for (int step : {1, 2, 3, 4, 6, 8}) {
        for (size_t pixels : {1, 2, 37}) {
            SCOPED_TRACE(testing::Message() << "step " << step << ", " << pixels << " pixels");
            const size_t row_bytes = step * pixels, rows = 24;
            bytes raw(rows * (row_bytes + 1));
            for (auto &b : raw) b = (uint8_t)rng();
            // Filter bytes cycle 0..5; 5 is outside PNG's filter types 0..4, so both paths must
            // agree on it too.
            for (size_t y = 0; y < rows; y++) raw[y * (row_bytes + 1)] = (uint8_t)(y % 6);
            bytes fast = raw, portable = raw;
            // All-zero previous row for the first row.
            const bytes zero(row_bytes, 0);
            // Each version unfilters its own copy of the same data in place.
            ko_png::png_unfilter(fast.data(), rows, row_bytes, step, zero.data());
            ko_png::png_unfilter_portable(portable.data(), rows, row_bytes, step, zero.data());
            EXPECT_EQ(fast, portable);
        }
    }
}

// Images libpng writes with adaptive filters, in every colour type and depth
// we accept, odd widths included, decode like libpng reads them.
TEST(PngDecode, LibpngWrittenImagesOfEveryKind)
{
    struct kind {
        int ct, depth;
    } kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1}, {3, 2},
                 {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const int sizes[][2] = {{1, 1}, {7, 3}, {33, 17}, {129, 40}};
    std::mt19937 rng(1234);
    rktest::TempDir tmp;
    for (const kind &k : kinds) {
        for (const auto &sz : sizes) {
            SCOPED_TRACE(testing::Message() << "type " << k.ct << " depth " << k.depth << ", " << sz[0] << " x "
                                            << sz[1]);
            png_oracle::raw_image img;
            img.width = sz[0];
            img.height = sz[1];
            img.color_type = k.ct;
            img.depth = k.depth;
            ko_png::row_layout lay;
            ASSERT_TRUE(ko_png::png_row_layout(img.width, img.height, k.ct, k.depth, &lay));
            // Rows sized by the decoder's own layout, so libpng is given exactly packed rows.
            img.rows.resize((size_t)(lay.row_bytes * (uint64_t)img.height));
            // Smooth rows with noise, so that every filter gets chosen.
            for (size_t i = 0; i < img.rows.size(); i++)
                img.rows[i] = (uint8_t)((i * 7 / 3) + (rng() % 4 == 0 ? rng() : 0));
            if (k.ct == 3) {
                // A full palette of 2^depth entries, with tRNS covering half of them plus one.
                int entries = 1 << k.depth;
                for (int i = 0; i < 3 * entries; i++) img.palette.push_back((uint8_t)rng());
                for (int i = 0; i < entries / 2 + 1 && i < entries; i++) img.trns.push_back((uint8_t)rng());
            } else if (k.ct == 0) {
                // Grey key: 77 at 16 bits, else the first pixel's sample (the top depth bits of
                // the first byte), so at least one pixel is keyed.
                img.trns = {0, (uint8_t)(k.depth == 16 ? 77 : img.rows[0] >> (8 - std::min(k.depth, 8)))};
            } else if (k.ct == 2) {
                // RGB key 1, 2, 3 as three 16-bit values.
                img.trns = {0, 1, 0, 2, 0, 3};
            }
            bytes file = png_oracle::encode_raw(img);
            ASSERT_FALSE(file.empty());
            // The oracle's RGBA is the expected output.
            png_oracle::image ref = png_oracle::decode_as_rgba(file);
            ASSERT_TRUE(ref.ok) << ref.error;

            const std::string path = tmp.file("k" + std::to_string(k.ct) + "_" + std::to_string(k.depth) + "_" +
                                              std::to_string(sz[0]) + ".png");
            ASSERT_TRUE(rktest::write_file(path, file.data(), file.size()));
            int w = 0, h = 0;
            const char *err = nullptr;
            uint8_t *px = ko_png_decode(path.c_str(), &w, &h, &err);
            ASSERT_NE(px, nullptr) << err;
            EXPECT_EQ(w, ref.width);
            EXPECT_EQ(h, ref.height);
            EXPECT_EQ(bytes(px, px + ref.rgba.size()), ref.rgba);
            std::free(px);
        }
    }
}

// Cut and corrupted files: every outcome is one of the decoder's messages or
// a decoded image; the sanitizer build checks that nothing reads out of
// bounds or leaks on any of these paths.
TEST(PngDecode, HostileFilesGiveMessagesNotCrashes)
{
    const std::set<std::string> messages = {
        "png: cannot read file", k_sig_msg, k_missing, k_trunc, "png: bad IHDR length", k_large,
        "png: bad PLTE", "png: out of memory", "png: interlaced PNG not supported", k_ctype,
        "png: palette PNG without PLTE", k_depth, "png: 16-bit palette not supported", k_zlib, k_inflate,
        "png: adler-32 checksum mismatch"};
    // Six rows of five palette indices with filter types 0..4 cycling; base is a 5 x 6 palette
    // file with a one-entry tRNS.
    bytes raw;
    for (int y = 0; y < 6; y++) {
        raw.push_back((uint8_t)(y % 5));
        for (int x = 0; x < 5; x++) raw.push_back((uint8_t)(x * 40 + y));
    }
    const bytes pal = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const bytes base = craft().ihdr(5, 6, 8, 3).chunk("PLTE", pal).chunk("tRNS", {9}).idat(zlib_of(raw)).iend().f;

    rktest::TempDir tmp;
    int count = 0;
    auto check = [&](const bytes &f) {
        const std::string path = tmp.file("h" + std::to_string(count++) + ".png");
        ASSERT_TRUE(write_bytes(path, f));
        int w = -1, h = -1;
        const char *err = nullptr;
        uint8_t *px = ko_png_decode(path.c_str(), &w, &h, &err);
        // An outcome passes if it is an image with an empty message and positive size, or a listed
        // message with width 0.
        if (px) {
            EXPECT_STREQ(err, "");
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
            std::free(px);
        } else {
            EXPECT_TRUE(messages.count(err)) << err;
            EXPECT_EQ(w, 0);
        }
    };
    // Every prefix of the file, from empty to whole.
    for (size_t n = 0; n <= base.size(); n++) check(bytes(base.begin(), base.begin() + n));
    std::mt19937 rng(99);
    for (int i = 0; i < 600; i++) {
        bytes f = base;
        int flips = 1 + (int)(rng() % 4);
        // IHDR width and height (bytes 16..23) stay: random values there
        // mostly make images of up to 2^30 pixels whose rows are allocated
        // before the data fails, which only costs time. The crafted cases
        // cover those fields.
        for (int k = 0; k < flips; k++) {
            // Offsets fall in 8..size-9; those at 16 or beyond move up by 8, so bytes 16..23 are
            // never hit while the range still reaches the last byte.
            size_t at = 8 + rng() % (f.size() - 16);
            f[at < 16 ? at : at + 8] = (uint8_t)rng();
        }
        check(f);
    }
}

}  // namespace
