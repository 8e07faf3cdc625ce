// The PNG test suite (/work/shared/pngsuite) as a regression table: every
// image's outcome is pinned (size and CRC-32 of the RGBA pixels, or the
// failure message), and every image we decode must equal what libpng gives
// after expansion to RGBA by our rules.
#include "codecs/png_internal.h"
#include "ko_codecs.h"
#include "png_oracle.h"
#include "test_support.h"

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// One pinned outcome per suite file: width, height and CRC-32 of the decoded RGBA, or the
// decoder's exact message.
struct suite_entry {
    const char *name;
    int width;
    int height;
    const char *error;  // null: decodes, with the CRC-32 of its RGBA below
    uint32_t rgba_crc;
};

// Messages the libpng comparison below treats specially.
const char *const k_interlaced = "png: interlaced PNG not supported";
const char *const k_bad_zlib = "png: bad zlib header in IDAT";

const suite_entry k_suite[] = {
#include "png_suite_table.inc"
};

// Names ending in .png, sorted, so failures come out in a fixed order and the final table check
// can binary-search; a missing folder yields an empty list.
std::vector<std::string> suite_files(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PngSuite, EveryImageMatchesTableAndLibpng)
{
    const std::string dir = rktest::shared_dir() + "/pngsuite";
    RK_REQUIRE_SHARED(dir);
    std::map<std::string, const suite_entry *> table;
    for (const suite_entry &e : k_suite) table[e.name] = &e;

    std::vector<std::string> files = suite_files(dir);
    ASSERT_FALSE(files.empty());
    rktest::TempDir tmp;
    for (const std::string &name : files) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        int w = -1, h = -1;
        const char *err = nullptr;
        uint8_t *px = ko_png_decode(path.c_str(), &w, &h, &err);
        // The decoder sets the message on success too, to an empty string.
        ASSERT_NE(err, nullptr);
        // Failed files get CRC 0, which the row printed below carries.
        uint32_t crc = px ? (uint32_t)crc32(0, px, (uInt)((size_t)w * h * 4)) : 0;

        auto it = table.find(name);
        if (it == table.end()) {
            char line[200];
            // Prints a ready table row: decoded files get nullptr as error plus their CRC, failed
            // ones their quoted message with zero size.
            std::snprintf(line, sizeof line, "{\"%s\", %d, %d, %s%s%s, 0x%08Xu},", name.c_str(), w, h,
                          px ? "" : "\"", px ? "nullptr" : err, px ? "" : "\"", crc);
            ADD_FAILURE() << "not in the table; add:\n" << line;
            std::free(px);
            continue;
        }
        const suite_entry &e = *it->second;
        if (e.error) {
            EXPECT_EQ(px, nullptr);
            EXPECT_STREQ(err, e.error);
            EXPECT_EQ(w, 0);
            EXPECT_EQ(h, 0);
        } else {
            ASSERT_NE(px, nullptr) << err;
            EXPECT_STREQ(err, "");
            EXPECT_EQ(w, e.width);
            EXPECT_EQ(h, e.height);
            EXPECT_EQ(crc, e.rgba_crc);
        }

        std::vector<uint8_t> bytes = rktest::read_file(path);
        png_oracle::image ref = png_oracle::decode_as_rgba(bytes);
        // Files refused only for their zlib window are patched to window byte 0x78 in a temporary
        // copy and decoded again, so their pixels still get compared with libpng.
        if (!px && e.error && std::strcmp(e.error, k_bad_zlib) == 0 && ref.ok) {
            const std::string patched = tmp.file(name);
            std::vector<uint8_t> fixed = png_oracle::with_window_byte_78(bytes);
            ASSERT_TRUE(rktest::write_file(patched, fixed.data(), fixed.size()));
            px = ko_png_decode(patched.c_str(), &w, &h, &err);
            ASSERT_NE(px, nullptr) << "with window byte 0x78: " << err;
        }
        if (px) {
            ASSERT_TRUE(ref.ok) << "libpng: " << ref.error;
            ASSERT_EQ(w, ref.width);
            ASSERT_EQ(h, ref.height);
            EXPECT_TRUE(std::memcmp(px, ref.rgba.data(), ref.rgba.size()) == 0) << "pixels differ from libpng";
        } else if (e.error && std::strcmp(e.error, k_interlaced) == 0) {
            // A valid image we decline: libpng reads it as interlaced.
            EXPECT_TRUE(ref.ok && ref.interlaced) << ref.error;
        }
        std::free(px);
    }
    // Every table row must name a file still present, so stale rows fail as well.
    for (const suite_entry &e : k_suite)
        EXPECT_TRUE(std::binary_search(files.begin(), files.end(), std::string(e.name)))
            << e.name << " is in the table but not in " << dir;
}

}  // namespace
