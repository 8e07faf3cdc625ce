// Small builders shared by the reader's tests: exact heap copies of byte
// texts (so AddressSanitizer sees any read past the bound), PDF files made
// of numbered objects with a correct classic cross-reference table, zlib
// streams, and loading from a temporary file.
#pragma once

#include "pdfcore.h"
#include "test_support.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace rdtest {

// A heap copy of exactly the text's bytes, without terminator.
struct Exact {
    explicit Exact(const std::string &s) : len(int32_t(s.size()))
    {
        p = static_cast<uint8_t *>(malloc(s.size() ? s.size() : 1));
        memcpy(p, s.data(), s.size());
    }
    ~Exact() { free(p); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    uint8_t *p;
    int32_t len;
};

inline std::string zlib_compress(const std::string &s)
{
    uLongf n = compressBound(uLong(s.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef *>(&out[0]), &n, reinterpret_cast<const Bytef *>(s.data()),
              uLong(s.size()), 9);
    out.resize(n);
    return out;
}

// A stream object body: the dictionary (without << >>), then the data.
inline std::string stream_body(const std::string &dict_inner, const std::string &data)
{
    return "<<" + dict_inner + "/Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
           "\nendstream";
}

// A whole PDF: header, the objects as "N 0 obj BODY endobj", a classic
// table covering 0..max, and a trailer with the given entries.
inline std::string make_pdf(const std::vector<std::pair<int, std::string>> &objs,
                            const std::string &trailer = "/Root 1 0 R")
{
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    int max = 0;
    for (auto &o : objs) max = o.first > max ? o.first : max;
    std::vector<long> offs(size_t(max) + 1, -1);
    for (auto &o : objs) {
        offs[size_t(o.first)] = long(out.size());
        out += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
    }
    long xref = long(out.size());
    out += "xref\n0 " + std::to_string(max + 1) + "\n";
    char line[32];
    for (int i = 0; i <= max; i++) {
        if (offs[size_t(i)] < 0) snprintf(line, sizeof line, "%010d %05d f\r\n", 0, i == 0 ? 65535 : 0);
        else snprintf(line, sizeof line, "%010ld 00000 n\r\n", offs[size_t(i)]);
        out += line;
    }
    out += "trailer\n<</Size " + std::to_string(max + 1) + " " + trailer + ">>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Loads text through a temporary file; the document is released on exit.
struct Loaded {
    explicit Loaded(const std::string &text)
    {
        path = dir.file("t.pdf");
        rktest::write_file(path, text);
        memset(&doc, 0, sizeof doc);
        ok = pdfcore_load(path.c_str(), &doc);
        err = pdfcore_last_error();
    }
    ~Loaded() { pdfcore_doc_free(&doc); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    rktest::TempDir dir;
    std::string path;
    pdf_doc doc;
    int32_t ok;
    std::string err;
};

}  // namespace rdtest
