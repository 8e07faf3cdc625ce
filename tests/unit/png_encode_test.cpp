// PNG encoder: exact bytes of the fixed parts, chunk framing, round trips
// through libpng and our decoder, refused arguments, file output.
#include "codecs/png_internal.h"
#include "ko_codecs.h"
#include "png_oracle.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Frees a buffer returned by the codec's C API with std::free when the scope ends, so an early
// ASSERT return does not leak it; a null pointer is allowed.
struct freed {
    uint8_t *p;
    ~freed() { std::free(p); }
};

const bytes k_signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// IHDR and IEND chunks framed whole (length, type, data, CRC); ChunkFraming rebuilds both with
// png_chunk, so these bytes and that function must agree.
const bytes k_ihdr_1x1 = {0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89};
const bytes k_iend = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(PngEncode, OneByOneImageBytes)
{
    const uint8_t px[4] = {0x12, 0x34, 0x56, 0x78};
    size_t len = 0;
    freed png{ko_png_encode(1, 1, px, &len)};
    ASSERT_NE(png.p, nullptr);

    // The one scanline the encoder must produce: filter byte 0 then the pixel's four bytes.
    // Deflated by ko_deflate, it is the IDAT payload the encoder is expected to embed unchanged.
    const uint8_t raw[5] = {0, 0x12, 0x34, 0x56, 0x78};
    uint8_t *z = nullptr;
    size_t z_len = 0;
    ASSERT_EQ(ko_deflate(raw, sizeof raw, &z, &z_len), 0);
    freed z_owner{z};

    bytes want = k_signature;
    want.insert(want.end(), k_ihdr_1x1.begin(), k_ihdr_1x1.end());
    // IDAT length, big-endian like every chunk length.
    for (int s = 24; s >= 0; s -= 8) want.push_back((uint8_t)(z_len >> s));
    const size_t crc_at = want.size();
    want.insert(want.end(), {'I', 'D', 'A', 'T'});
    want.insert(want.end(), z, z + z_len);
    // The CRC covers the four type bytes and the data but not the length, which is why it starts
    // at crc_at.
    uLong crc = crc32(0, want.data() + crc_at, (uInt)(z_len + 4));
    for (int s = 24; s >= 0; s -= 8) want.push_back((uint8_t)(crc >> s));
    want.insert(want.end(), k_iend.begin(), k_iend.end());

    // Signature 8, IHDR 25, IDAT 12 plus payload, IEND 12: a 13-byte stream would give 70 bytes,
    // leaving no room for any other chunk.
    ASSERT_EQ(len, 8 + 25 + (12 + z_len) + 12);
    EXPECT_EQ(bytes(png.p, png.p + len), want);
}

TEST(PngEncode, ChunkFraming)
{
    uint8_t *image = nullptr;
    size_t len = 0;
    // png_chunk appends a framed chunk to the growing buffer and returns its CRC, which here
    // equals the last four bytes of k_iend.
    EXPECT_EQ(png_chunk(&image, &len, "IEND", nullptr, 0), 0xAE426082u);
    ASSERT_EQ(len, 12u);
    EXPECT_EQ(bytes(image, image + len), k_iend);

    const uint8_t ihdr[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
    EXPECT_EQ(png_chunk(&image, &len, "IHDR", ihdr, 13), 0x1F15C489u);
    // The second chunk lands after the first 12 bytes: the buffer grows instead of being replaced.
    ASSERT_EQ(len, 12u + 25u);
    EXPECT_EQ(bytes(image + 12, image + len), k_ihdr_1x1);
    std::free(image);

    // An image that cannot grow stays as it was.
    image = nullptr;
    // Adding a 25-byte chunk to this length would pass SIZE_MAX, so the call returns 0 and leaves
    // both outputs as they were.
    len = SIZE_MAX - 20;
    EXPECT_EQ(png_chunk(&image, &len, "IDAT", ihdr, 13), 0u);
    EXPECT_EQ(len, SIZE_MAX - 20);
    EXPECT_EQ(image, nullptr);
}

// Every image we write reads back the same with libpng and with our
// decoder; its length is the sum of the fixed parts and the zlib stream.
TEST(PngEncode, RoundTripsThroughLibpngAndOurDecoder)
{
    const int sizes[][2] = {{1, 1}, {3, 1}, {1, 5}, {17, 9}, {255, 3}, {640, 480}};
    std::mt19937 rng(7);
    rktest::TempDir tmp;
    for (const auto &sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        bytes rgba((size_t)w * h * 4);
        // Noise over a gradient: compressible and incompressible stretches.
        for (size_t i = 0; i < rgba.size(); i++) rgba[i] = (uint8_t)(i % 97 < 60 ? i / 13 : rng());

        size_t len = 0;
        freed png{ko_png_encode(w, h, rgba.data(), &len)};
        ASSERT_NE(png.p, nullptr);
        bytes file(png.p, png.p + len);
        ASSERT_GE(len, 8u + 25 + 12 + 12);
        // Bytes 33 to 36 are the first length after signature (8) and IHDR (25); the equality
        // below holds only if a single IDAT sits between IHDR and IEND.
        const size_t idat_len = (size_t)file[33] << 24 | (size_t)file[34] << 16 | (size_t)file[35] << 8 | file[36];
        EXPECT_EQ(len, 8 + 25 + (12 + idat_len) + 12);

        png_oracle::image ref = png_oracle::decode_as_rgba(file);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_EQ(ref.width, w);
        EXPECT_EQ(ref.height, h);
        EXPECT_TRUE(ref.rgba == rgba);

        const std::string path = tmp.file("rt" + std::to_string(w) + "x" + std::to_string(h) + ".png");
        // ko_png_write returns 1 on success and must store exactly the bytes ko_png_encode
        // returned.
        ASSERT_EQ(ko_png_write(path.c_str(), w, h, rgba.data()), 1);
        EXPECT_EQ(rktest::read_file(path), bytes(file.begin(), file.end()));
        int dw = 0, dh = 0;
        const char *err = nullptr;
        freed back{ko_png_decode(path.c_str(), &dw, &dh, &err)};
        ASSERT_NE(back.p, nullptr) << err;
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        EXPECT_TRUE(std::memcmp(back.p, rgba.data(), rgba.size()) == 0);
    }
}

TEST(PngEncode, RefusedArgumentsAndWriteFailures)
{
    const uint8_t px[16] = {};
    size_t len = 99;
    EXPECT_EQ(ko_png_encode(0, 1, px, &len), nullptr);
    EXPECT_EQ(ko_png_encode(1, 0, px, &len), nullptr);
    EXPECT_EQ(ko_png_encode(-1, 1, px, &len), nullptr);
    EXPECT_EQ(ko_png_encode(1, 1, nullptr, &len), nullptr);
    EXPECT_EQ(ko_png_encode(1, 1, px, nullptr), nullptr);
    // Refusals leave the length output untouched.
    EXPECT_EQ(len, 99u);

    rktest::TempDir tmp;
    const std::string path = tmp.file("none.png");
    EXPECT_EQ(ko_png_write(path.c_str(), 0, 1, px), 0);
    EXPECT_EQ(ko_png_write(path.c_str(), 1, -3, px), 0);
    EXPECT_EQ(ko_png_write(path.c_str(), 1, 1, nullptr), 0);
    // Refused arguments create no file at all.
    EXPECT_FALSE(rktest::path_exists(path));
    EXPECT_EQ(ko_png_write(tmp.file("no/such/folder.png").c_str(), 1, 1, px), 0);
    // A device that takes no bytes: the short write is reported.
    if (rktest::path_exists("/dev/full")) {
        // /dev/full opens but fails every write, so a 0 here shows the write result is checked.
        EXPECT_EQ(ko_png_write("/dev/full", 2, 2, px), 0);
    }
}

}  // namespace
