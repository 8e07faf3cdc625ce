// What the benchmark programs share: where the corpus lives, whole-file
// reading, and the corpus's Flate streams decoded by zlib (the realistic
// stream data the codecs are measured on).
#pragma once

#include <zlib.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rkbench {

using bytes = std::vector<uint8_t>;

inline std::string corpus_dir() { return std::string(RK_SOURCE_DIR) + "/tests/data/corpus"; }

inline bytes read_file(const std::string &path)
{
    bytes v;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return v;
    uint8_t tmp[65536];
    size_t n;
    while ((n = std::fread(tmp, 1, sizeof tmp, f)) > 0) v.insert(v.end(), tmp, tmp + n);
    std::fclose(f);
    return v;
}

// Every *.pdf of corpus/ and corpus/generated/, sorted; empty when absent.
inline std::vector<std::string> corpus_pdfs()
{
    std::vector<std::string> out;
    for (const std::string &dir : {corpus_dir(), corpus_dir() + "/generated"}) {
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The whole zlib stream at data, or empty when zlib does not finish it.
inline bytes zlib_inflate_all(const uint8_t *data, size_t len)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    bytes out;
    uint8_t tmp[65536];
    z.next_in = const_cast<uint8_t *>(data);
    z.avail_in = uInt(len);
    int ret;
    do {
        z.next_out = tmp;
        z.avail_out = sizeof tmp;
        ret = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), tmp, tmp + (sizeof tmp - z.avail_out));
    } while (ret == Z_OK);
    inflateEnd(&z);
    return ret == Z_STREAM_END ? out : bytes();
}

// The decoded data of every "stream" ... "endstream" span of the corpus that
// zlib inflates to at least one byte.
inline std::vector<bytes> corpus_flate_streams()
{
    std::vector<bytes> out;
    for (const std::string &path : corpus_pdfs()) {
        const bytes file = read_file(path);
        const std::string text(file.begin(), file.end());
        size_t at = 0;
        while ((at = text.find("stream", at)) != std::string::npos) {
            size_t start = at + 6;
            at = start;
            if (start >= 9 && text.compare(start - 9, 3, "end") == 0) continue;
            if (start < text.size() && text[start] == '\r') start++;
            if (start < text.size() && text[start] == '\n') start++;
            const size_t end = text.find("endstream", start);
            if (end == std::string::npos) break;
            bytes plain = zlib_inflate_all(file.data() + start, end - start);
            if (plain.empty()) continue;
            out.push_back(std::move(plain));
            at = end + 9;
        }
    }
    return out;
}

}  // namespace rkbench
