// JPEG file front-ends: decode, write and frame-header information.

#include "jpeg_oracle.h"
#include "test_support.h"

#include "ko_codecs.h"

#include <stdlib.h>

using namespace jpegtest;

TEST(JpegFiles, DecodeFailsCleanlyOnUnreadableFiles)
{
    rktest::TempDir dir;
    ASSERT_TRUE(rktest::write_file(dir.file("empty.jpg"), "", 0));
    // A one-byte file is expected to give the same read message as a missing or empty one, not a
    // decoder message.
    ASSERT_TRUE(rktest::write_file(dir.file("one.jpg"), "\xFF", 1));
    for (const char *name : {"missing.jpg", "empty.jpg", "one.jpg"}) {
        // The sentinels 7 and 9 check that a file which cannot be read leaves both dimensions
        // untouched, unlike the decoding failure below, which writes zeros.
        int w = 7, h = 9;
        const char *m = nullptr;
        EXPECT_EQ(ko_jpeg_decode(dir.file(name).c_str(), &w, &h, &m), nullptr) << name;
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m, "jpeg: cannot read file");
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
    }
    // A decoding failure reports the decoder's message and zero dimensions.
    ASSERT_TRUE(rktest::write_file(dir.file("junk.jpg"), "\xFF\xD8junk-data", 11));
    int w = 7, h = 9;
    const char *m = nullptr;
    EXPECT_EQ(ko_jpeg_decode(dir.file("junk.jpg").c_str(), &w, &h, &m), nullptr);
    EXPECT_STREQ(m, "jpeg: corrupt stream");
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST(JpegFiles, WriteInfoAndDecodeRoundTrip)
{
    rktest::TempDir dir;
    // 37 x 21 is not a multiple of 8, so partial edge blocks get encoded; to_rgba turns the
    // three-channel samples into the four-byte pixels the writers take.
    bytes rgba = to_rgba(test_image(37, 21, 3, 6), 3);
    std::string path = dir.file("out.jpg");
    ASSERT_EQ(ko_jpeg_write(path.c_str(), 37, 21, rgba.data()), 1);
    // Quality 75 selects the third table pair (libjpeg quality 70).
    size_t n = 0;
    uint8_t *mem = ko_jpeg_write_mem(37, 21, rgba.data(), 75, &n);
    ASSERT_NE(mem, nullptr);
    // Byte equality with the in-memory writer at quality 75 shows that the file writer, which
    // takes no quality, uses 75.
    EXPECT_EQ(rktest::read_file(path), bytes(mem, mem + n));
    free(mem);

    int w = 0, h = 0, c = 0;
    // Info reports three components for RGBA input, so alpha is not stored.
    ASSERT_EQ(ko_jpeg_info(path.c_str(), &w, &h, &c), 1);
    EXPECT_EQ(w, 37);
    EXPECT_EQ(h, 21);
    EXPECT_EQ(c, 3);
    const char *m = nullptr;
    // w and h are reused, so the checks below see the decoder's own dimensions rather than the
    // info results.
    uint8_t *px = ko_jpeg_decode(path.c_str(), &w, &h, &m);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 37);
    EXPECT_EQ(h, 21);
    free(px);

    // A zero width is refused with 0, and no file is left behind.
    EXPECT_EQ(ko_jpeg_write(dir.file("zero.jpg").c_str(), 0, 21, rgba.data()), 0);
    EXPECT_FALSE(rktest::path_exists(dir.file("zero.jpg")));
    EXPECT_EQ(ko_jpeg_write((dir.path() + "/no/such/dir.jpg").c_str(), 37, 21, rgba.data()), 0);
}

// Info reads the frame header without decoding: 12-bit and progressive
// frames are reported, SOF1 is not recognised.
TEST(JpegFiles, InfoOnFrameKinds)
{
    rktest::TempDir dir;
    bytes src = test_image(30, 20, 1, 2);
    enc_opts o;
    o.components = 1;
    o.in_cs = JCS_GRAYSCALE;
    bytes base = lj_encode(src.data(), 30, 20, o);
    o.progressive = true;
    bytes prog = lj_encode(src.data(), 30, 20, o);
    // The search starts after SOI and takes the first FF C0; in that segment byte +1 is the marker
    // code and +4 the sample precision, after FF, C0 and two length bytes.
    size_t sof_at = 0;
    for (size_t i = 2; i + 1 < base.size(); i++)
        if (base[i] == 0xFF && base[i + 1] == 0xC0) {
            sof_at = i;
            break;
        }
    ASSERT_NE(sof_at, 0u);
    bytes p12 = base, sof1 = base;
    // Precision 12 makes a header that info accepts but decode refuses, as checked at the end.
    p12[sof_at + 4] = 12;
    sof1[sof_at + 1] = 0xC1;
    // "short" keeps SOI and three more bytes; "cut" ends after the precision and the high height
    // byte, so the dimensions are incomplete.
    struct {
        const char *name;
        bytes data;
        int ok;
    } cases[] = {{"base.jpg", base, 1}, {"p12.jpg", p12, 1}, {"prog.jpg", prog, 1}, {"sof1.jpg", sof1, 0},
                 {"short.jpg", bytes(base.begin(), base.begin() + 5), 0},
                 {"cut.jpg", bytes(base.begin(), base.begin() + sof_at + 6), 0}};
    for (auto &c : cases) {
        std::string path = dir.file(c.name);
        ASSERT_TRUE(rktest::write_file(path, c.data.data(), c.data.size()));
        int w = -1, h = -1, n = -1;
        EXPECT_EQ(ko_jpeg_info(path.c_str(), &w, &h, &n), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(w, 30);
            EXPECT_EQ(h, 20);
            EXPECT_EQ(n, 1);
        } else {
            EXPECT_EQ(w, -1);
        }
    }
    const char *m = nullptr;
    int w, h;
    EXPECT_EQ(ko_jpeg_decode(dir.file("p12.jpg").c_str(), &w, &h, &m), nullptr);
    EXPECT_STREQ(m, "jpeg: 12-bit JPEG not supported");
    // &w serves as both width and component count here; only the 0 return for a missing file is
    // checked.
    EXPECT_EQ(ko_jpeg_info(dir.file("missing.jpg").c_str(), &w, &h, &w), 0);
}
