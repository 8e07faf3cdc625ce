// Helpers for end-to-end tests that compare PDF files through external
// oracles: page counts and structure checks with qpdf, page rendering with
// poppler's pdftoppm, and pixel comparison of the rendered pages.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rktest {

// One rendered page: width x height pixels of `channels` bytes (3 for the
// colour PPM pages pdftoppm writes, 1 for grey PGM).
struct raster {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
};

// Reads a binary PPM (P6) or PGM (P5) file with a maximum value of 255.
bool read_pnm(const std::string &path, raster *out);

// The two renderers pages are compared with: viewers differ in how strictly
// they read image dictionaries, so an output must satisfy both.
enum class renderer { poppler, mupdf };

// The program a renderer runs ("pdftoppm" or "mutool").
const char *renderer_tool(renderer r);

// Renders every page of pdf at dpi into work_dir (files named after prefix)
// and reads them back in page order: pdftoppm for poppler, `mutool draw` in
// RGB for mupdf. False when the renderer fails or writes nothing; *error
// then says why.
bool render_pages(const std::string &pdf, int dpi, const std::string &work_dir,
                  const std::string &prefix, std::vector<raster> *pages, std::string *error,
                  renderer which = renderer::poppler);

// Pages (1-based) on which `pdfimages -list` finds at least one image, or
// an empty set when pdfimages is missing or fails (*ok then false).
std::vector<int> pages_with_images(const std::string &pdf, bool *ok);

// Peak signal-to-noise ratio in dB of b against a over all samples; infinity
// when the pages are identical, and -1 when their sizes differ.
double psnr(const raster &a, const raster &b);

// How closely each page of an output must match the page of the input: the
// lowest PSNR accepted, infinity for pixel-identical pages.
constexpr double k_identical = std::numeric_limits<double>::infinity();

// qpdf --check: 0 no problems, 2 errors, 3 warnings only (qpdf's codes);
// the report goes to *report.
int qpdf_check(const std::string &pdf, std::string *report);

// Page count by qpdf --show-npages, or -1.
int qpdf_pages(const std::string &pdf);

// The fields of a job's statistics line.
struct job_stats {
    long input_size = 0, output_size = 0, saved_bytes = 0;
    long streams_recompressed = 0, images_reencoded = 0;
    long pages_rebuilt = 0;  // present only for an input without a usable page tree
    std::string ratio;  // as printed, two decimals
};

// Parses a statistics line; true only when the line has exactly the record's
// format (key order, no blanks, ratio with two decimals, nothing after it
// but an optional ,"pages_rebuilt":N).
bool parse_stats(const std::string &line, job_stats *out);

// A small valid one-page PDF 1.4 file with a correct cross-reference table;
// `content` is the page's content stream, stored without a filter.
std::string tiny_pdf(const std::string &content = "BT /F1 24 Tf 20 100 Td (Hello) Tj ET\n");

}  // namespace rktest
