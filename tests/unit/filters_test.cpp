// Filter chains and stream decoding.

#include "compress/internal.h"
#include "policy_fixture.inc"
#include "test_support.h"

#include <png.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using pdfcompress::filter_kind;

// One parse case: the dictionary text, the filter kinds expected in order, and the completeness
// flag expected in the parser's output.
struct chain_case {
    const char *dict;
    std::vector<filter_kind> kinds;
    int complete;
};

TEST(FilterChain, ReadsKindsAndTellsWhetherTheWholeValueWasRead)
{
    // At most four kinds fit in the chain. With five filters the first four come back and complete
    // is 0. A missing Filter key or an empty array gives no kinds with complete 1, while a
    // reference, null or an unterminated array gives complete 0. An escaped or lowercase name
    // yields one kind that is not FlateDecode's.
    const chain_case cases[] = {
        {"<</Filter /FlateDecode>>", {1}, 1},
        {"<</Filter [/ASCII85Decode /FlateDecode]>>", {4, 1}, 1},
        {"<</Filter[/AHx/A85/LZWDecode]>>", {3, 4, 2}, 1},
        {"<</Filter []>>", {}, 1},
        {"<</Filter [ ]>>", {}, 1},
        {"<</Length 5>>", {}, 1},
        {"<</Filter /Fl#61teDecode>>", {7}, 1},
        {"<</Filter /flatedecode>>", {7}, 1},
        {"<</Filter/DCTDecode/Length 3>>", {5}, 1},
        {"<</Filter /JPXDecode>>", {6}, 1},
        {"<</Filter [/A85 /AHx /LZWDecode /FlateDecode /DCTDecode]>>", {4, 3, 2, 1}, 0},
        {"<</Filter [/A85 /AHx /LZWDecode /FlateDecode]>>", {4, 3, 2, 1}, 1},
        {"<</Filter 12 0 R>>", {}, 0},
        {"<</Filter [/FlateDecode 12 0 R]>>", {1}, 0},
        {"<</Filter null>>", {}, 0},
        {"<</Filter [/FlateDecode", {1}, 0},
        {"<</Filters /FlateDecode>>", {}, 1},  // a different key
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.dict);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(c.dict);
        filter_kind chain[4] = {-1, -1, -1, -1};
        // -1 is not a value any case expects, so a parser that never writes complete cannot pass
        // by chance.
        int32_t complete = -1;
        int32_t n = pdfcompress::parse_filter_chain(data, int32_t(strlen(c.dict)), 0, chain, &complete);
        EXPECT_EQ(std::vector<filter_kind>(chain, chain + n), c.kinds);
        EXPECT_EQ(complete, c.complete);
    }
}

// Text of n bytes from a fixed linear congruential generator, so it is the same on every run. Its
// 700 distinct words make it compressible without being a single repeat, and the resize may cut
// the last word.
std::string varied_text(size_t n)
{
    std::string s;
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "word" + std::to_string((x >> 16) % 700) + " ";
    }
    s.resize(n);
    return s;
}

// ok says whether decode_stream must return data; expected is compared only when it does.
struct decode_case {
    const char *name;
    std::string dict;
    std::string data;
    bool ok;
    std::string expected;
};

TEST(DecodeStream, ChainsAndPredictors)
{
    using policy_fixture::zlib_pack;
    const std::string text = varied_text(6000);
    // Two PNG rows of three samples, each led by tag 2 (Up). The first row adds to zeros and gives
    // 01 02 03; the second adds 01 01 01 to it and gives 02 03 04.
    const std::string rows12 = std::string("\x02\x01\x02\x03\x02\x01\x01\x01", 8);
    // Worked cases: a lone final hex digit is padded with 0, so "414" gives 41 40, and "z" stands
    // for four zero bytes. Columns 0 is read as 1, so each row is a tag plus one sample, and Sub
    // with no left neighbour leaves 05 and 07. For the TIFF case, Colors 3 and Columns 2 make
    // six-byte rows: 01 01 01 is added to 01 02 03, and the trailing 09 is passed through.
    const decode_case cases[] = {
        {"no filter", "<</Length 5>>", "hello", true, "hello"},
        {"hex", "<</Filter/ASCIIHexDecode>>", "48 65 6C6C 6F>", true, "Hello"},
        {"hex odd digit", "<</Filter/AHx>>", "414", true, std::string("\x41\x40", 2)},
        {"hex stops at >", "<</Filter/AHx>>", "41>42", true, "A"},
        {"a85", "<</Filter/ASCII85Decode>>", "87cURD]j7BEbo7~>", true, "Hello world"},
        {"a85 short group", "<</Filter/A85>>", "!<", true, std::string("\x01", 1)},
        {"a85 z", "<</Filter/A85>>", "z", true, std::string(4, '\0')},
        {"a85 line end", "<</Filter/A85>>", "9jqo^\nz", true, std::string("Man \0\0\0\0", 8)},
        {"a85 then flate", "<</Filter[/A85/FlateDecode]>>", "", true, ""},  // filled below
        {"flate", "<</Filter/FlateDecode>>", zlib_pack(text), true, text},
        {"png up rows", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 3>>>>",
         zlib_pack(rows12), true, std::string("\x01\x02\x03\x02\x03\x04", 6)},
        {"png partial row dropped", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 3>>>>",
         zlib_pack(rows12 + "\x00\x05"), true, std::string("\x01\x02\x03\x02\x03\x04", 6)},
        {"png no whole row", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 3>>>>",
         zlib_pack(std::string("\x00\x01", 2)), true, ""},
        {"png columns 0 counts 1", "<</Filter/FlateDecode/DecodeParms<</Predictor 10/Columns 0>>>>",
         zlib_pack(std::string("\x01\x05\x01\x07", 4)), true, std::string("\x05\x07", 2)},
        {"tiff", "<</Filter/FlateDecode/DecodeParms<</Predictor 2/Colors 3/Columns 2>>>>",
         zlib_pack(std::string("\x01\x02\x03\x01\x01\x01\x09", 7)), true,
         std::string("\x01\x02\x03\x02\x03\x04\x09", 7)},
        // Readers take a predictor only from the parameters of a Flate or
        // LZW filter: elsewhere it describes nothing.
        {"predictor without a filter", "<</DecodeParms<</Predictor 12/Columns 3>>>>", rows12, true,
         rows12},
        {"predictor outside DecodeParms", "<</Filter/FlateDecode/Predictor 12/Columns 3>>",
         zlib_pack(rows12), true, rows12},
        {"bpc of the image is not the predictor's",
         "<</Filter/FlateDecode/BitsPerComponent 16/DecodeParms<</Predictor 12/Columns 3>>>>",
         zlib_pack(rows12), true, std::string("\x01\x02\x03\x02\x03\x04", 6)},
        {"parameters per filter", "<</Filter[/AHx/FlateDecode]/DecodeParms[null<</Predictor 12/Columns 3>>]>>",
         "", true, std::string("\x01\x02\x03\x02\x03\x04", 6)},  // data filled below
        {"parameters of another filter", "<</Filter[/FlateDecode/AHx]/DecodeParms[null<</Predictor 12>>]>>",
         zlib_pack("4142>"), true, "AB"},
        {"indirect parameters need the object table", "<</Filter/FlateDecode/DecodeParms 9 0 R>>",
         zlib_pack(rows12), false, ""},
        {"parameter given by reference", "<</Filter/FlateDecode/DecodeParms<</Predictor 9 0 R>>>>",
         zlib_pack(rows12), false, ""},
        {"flate then dct", "<</Filter[/FlateDecode/DCTDecode]>>", zlib_pack("\xff\xd8jpeg"), true,
         "\xff\xd8jpeg"},
        {"lzw early change default", "<</Filter/LZWDecode>>", policy_fixture::lzw_encode(text, 1), true, text},
        {"lzw early change 1", "<</Filter/LZWDecode/DecodeParms<</EarlyChange 1>>>>",
         policy_fixture::lzw_encode(text, 1), true, text},
        {"lzw early change 0", "<</Filter/LZWDecode/DecodeParms<</EarlyChange 0>>>>",
         policy_fixture::lzw_encode(text, 0), true, text},
        {"colors 33", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Colors 33>>>>", zlib_pack(rows12), false, ""},
        {"bpc 17", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/BitsPerComponent 17>>>>", zlib_pack(rows12), false, ""},
        {"tiff bpc 4", "<</Filter/FlateDecode/DecodeParms<</Predictor 2/BitsPerComponent 4>>>>", zlib_pack(rows12), false, ""},
        {"predictor 5", "<</Filter/FlateDecode/DecodeParms<</Predictor 5>>>>", zlib_pack(rows12), false, ""},
        {"predictor 16", "<</Filter/FlateDecode/DecodeParms<</Predictor 16>>>>", zlib_pack(rows12), false, ""},
        {"columns too many", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 1000001>>>>", zlib_pack(rows12), false, ""},
        {"png type 5", "<</Filter/FlateDecode/DecodeParms<</Predictor 12/Columns 3>>>>",
         zlib_pack(std::string("\x05\x01\x02\x03", 4)), false, ""},
        {"unknown filter", "<</Filter/RunLengthDecode>>", "abc", false, ""},
        {"unknown in chain", "<</Filter[/AHx/CCITTFaxDecode]>>", "41>", false, ""},
        {"flate cut short", "<</Filter/FlateDecode>>", zlib_pack(text).substr(0, 40), false, ""},
        {"flate beyond 20x", "<</Filter/FlateDecode>>", zlib_pack(std::string(1 << 20, 'x')), false,
         ""},
        {"empty data", "<</Length 0>>", "", false, ""},
    };
    // Copied into a vector so that the two cases whose data is built at run time can be filled in
    // by name.
    std::vector<decode_case> all(std::begin(cases), std::end(cases));
    // ASCII base-85 of a zlib stream.
    {
        const std::string a85 = policy_fixture::a85_encode(zlib_pack(text));
        for (decode_case &c : all)
            if (std::string(c.name) == "parameters per filter") {
                static const char hex[] = "0123456789abcdef";
                // The hex text of the zlib-packed rows. AHx decodes it first, then Flate applies
                // the predictor from its own, second DecodeParms entry.
                for (unsigned char b : zlib_pack(rows12)) c.data += std::string{hex[b >> 4], hex[b & 15]};
                c.data += ">";
            }
        for (decode_case &c : all)
            if (std::string(c.name) == "a85 then flate") {
                c.data = a85;
                c.expected = text;
            }
    }
    std::vector<policy_fixture::stream_def> defs;
    // All cases go into one crafted document, one stream each, so objs[i] lines up with all[i].
    for (const decode_case &c : all) defs.push_back({1, c.dict, c.data, true});
    auto doc = policy_fixture::craft(defs);
    for (size_t i = 0; i < all.size(); i++) {
        const decode_case &c = all[i];
        SCOPED_TRACE(c.name);
        int32_t len = -1;
        uint8_t *out = pdfcompress::decode_stream(&doc->objs[i], doc->doc.data, doc->doc.size, &len);
        EXPECT_EQ(out != nullptr, c.ok);
        if (!out) {
            // A failed decode must also report a length of 0.
            EXPECT_EQ(len, 0);
            continue;
        }
        const std::string got(reinterpret_cast<char *>(out), size_t(len));
        EXPECT_TRUE(got == c.expected) << got.size() << " bytes: " << got.substr(0, 40);
        // The returned buffer holds a zero byte at out[len], just past the decoded data, and the
        // caller releases it with free.
        EXPECT_EQ(out[len], 0);
        free(out);
    }
}

// libpng chooses among all five row filters per row; the IDAT data of its
// output is exactly a Flate stream under /Predictor 15.
std::string png_idat(const std::vector<uint8_t> &pixels, int w, int h, int channels)
{
    std::string file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp back to here. The function then returns an empty string,
    // which the test asserts against.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "";
    }
    png_set_write_fn(
        png, &file,
        [](png_structp p, png_bytep d, png_size_t n) {
            static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<char *>(d), n);
        },
        nullptr);
    png_set_IHDR(png, info, uint32_t(w), uint32_t(h), 8,
                 channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Lets libpng pick any filter type per row, so the decoder meets each of them.
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    png_write_info(png, info);
    for (int y = 0; y < h; y++)
        png_write_row(png, const_cast<png_bytep>(&pixels[size_t(y) * size_t(w) * size_t(channels)]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::string idat;
    // Walks the chunks after the 8-byte signature. Each chunk is a 4-byte big-endian length, a
    // 4-byte type, the data and a 4-byte CRC, so the next one starts 12+len bytes on. The IDAT
    // data is joined into one zlib stream.
    for (size_t p = 8; p + 12 <= file.size();) {
        uint32_t len = (uint32_t(uint8_t(file[p])) << 24) | (uint32_t(uint8_t(file[p + 1])) << 16) |
                       (uint32_t(uint8_t(file[p + 2])) << 8) | uint8_t(file[p + 3]);
        if (file.compare(p + 4, 4, "IDAT") == 0) idat += file.substr(p + 8, len);
        p += 12 + len;
    }
    return idat;
}

TEST(DecodeStream, PngPredictorMatchesLibpng)
{
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const int w = 97, h = 61;
        std::vector<uint8_t> px(size_t(w) * h * channels);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < channels; c++)
                    px[(size_t(y) * w + x) * channels + c] =
                        uint8_t((x * 3 + y * y + c * 50 + ((x * y) % 7) * 9) & 0xff);
        const std::string idat = png_idat(px, w, h, channels);
        ASSERT_FALSE(idat.empty());
        // The IDAT bytes are used unchanged as a Flate stream under Predictor 15, with the same
        // Colors and Columns, and must decode to the original pixels.
        const std::string dict = "<</Filter/FlateDecode/DecodeParms<</Predictor 15/Colors " +
                                 std::to_string(channels) + "/Columns " + std::to_string(w) + ">>>>";
        auto doc = policy_fixture::craft({{1, dict, idat, true}});
        int32_t len = 0;
        uint8_t *out = pdfcompress::decode_stream(&doc->objs[0], doc->doc.data, doc->doc.size, &len);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(std::vector<uint8_t>(out, out + len) == px);
        free(out);
    }
}

// Rows of every pixel size PDF's parameters allow, each row under a random
// PNG filter type, and a partial row at the end: the decoded samples must
// be those of the filter definitions applied byte by byte.
std::string png_rows_reference(const std::string &in, size_t bpp, size_t row)
{
    // Only whole rows of row+1 bytes (a tag plus the samples) are decoded; a partial tail is
    // dropped.
    const size_t rows = in.size() / (row + 1);
    std::string out(rows * row, '\0');
    for (size_t y = 0; y < rows; y++) {
        const int t = uint8_t(in[y * (row + 1)]);
        for (size_t x = 0; x < row; x++) {
            const int r = uint8_t(in[y * (row + 1) + 1 + x]);
            // a is the byte bpp positions back in the same row, b the byte above, and c the byte
            // above a; each is 0 outside the image.
            const int a = x >= bpp ? uint8_t(out[y * row + x - bpp]) : 0;
            const int b = y ? uint8_t(out[(y - 1) * row + x]) : 0;
            const int c = y && x >= bpp ? uint8_t(out[(y - 1) * row + x - bpp]) : 0;
            int v = r;
            if (t == 1) v = r + a;
            if (t == 2) v = r + b;
            // The average is taken on the int sum before truncating, so a=255 and b=255 give 255
            // rather than a wrapped value.
            if (t == 3) v = r + (a + b) / 2;
            if (t == 4) {
                // Paeth picks the neighbour closest to a+b-c, with ties going to a and then b.
                // Example: a=10, b=20 and c=15 give p=15 and distances 5, 5 and 0, so c is chosen.
                const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
                v = r + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
            }
            // The mask makes every addition wrap modulo 256.
            out[y * row + x] = char(v & 0xFF);
        }
    }
    return out;
}

TEST(DecodeStream, PngPredictorRowsOfEveryPixelSize)
{
    struct layout {
        int colors, bpc, columns;
    } layouts[] = {{1, 8, 37}, {2, 8, 20}, {3, 8, 33}, {4, 8, 16}, {3, 16, 9}, {4, 16, 7}, {5, 8, 11},
                   {1, 1, 77}, {3, 4, 5},  {2, 2, 9},  {1, 16, 13}, {32, 16, 2}};
    // A fixed seed, so the filtered rows are the same on every run.
    uint32_t seed = 99;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    std::vector<policy_fixture::stream_def> defs;
    std::vector<std::string> expected;
    for (const layout &l : layouts) {
        // bpp is the bytes per pixel rounded up, used as the distance to the left neighbour, and
        // row is the bytes per row rounded up. Example {3,4,5}: bpp = (12+7)/8 = 1 and row =
        // (60+7)/8 = 8; {32,16,2} gives bpp 64 and row 128.
        const size_t bpp = size_t((l.colors * l.bpc + 7) / 8), row = size_t((l.colors * l.bpc * l.columns + 7) / 8);
        std::string filtered;
        for (int y = 0; y < 23; y++) {
            // A random tag from 0 to 4, so every filter type appears.
            filtered += char(rnd() % 5);
            // Every fourth row has all-zero input bytes, so the output of those rows comes only
            // from the neighbours.
            for (size_t x = 0; x < row; x++) filtered += char(y % 4 == 3 ? 0 : rnd() & 0xFF);
        }
        // The partial row must not reach the output, and the reference drops it too.
        filtered += std::string(row / 2, '\x07');  // a partial row, dropped
        expected.push_back(png_rows_reference(filtered, bpp, row));
        defs.push_back({1,
                        "<</Filter/FlateDecode/DecodeParms<</Predictor 15/Colors " + std::to_string(l.colors) +
                            "/BitsPerComponent " + std::to_string(l.bpc) + "/Columns " + std::to_string(l.columns) +
                            ">>>>",
                        policy_fixture::zlib_pack(filtered), true});
    }
    // One document holds every layout, so objs[i], defs[i] and expected[i] line up.
    auto doc = policy_fixture::craft(defs);
    for (size_t i = 0; i < defs.size(); i++) {
        SCOPED_TRACE(defs[i].dict);
        int32_t len = -1;
        uint8_t *out = pdfcompress::decode_stream(&doc->objs[i], doc->doc.data, doc->doc.size, &len);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<char *>(out), size_t(len)) == expected[i]);
        free(out);
    }
}

}  // namespace
