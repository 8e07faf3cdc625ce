/*
 * Runs external PDF tools as oracles for end-to-end tests and turns their output into values the
 * tests can compare. render_pages builds a pdftoppm or mutool command and lets it write page
 * images into work_dir. It then lists and orders those files, reads each with read_pnm and deletes
 * it, and psnr compares the resulting rasters. pages_with_images, qpdf_check and qpdf_pages wrap
 * other command-line tools through run_command. parse_stats and tiny_pdf work only on strings:
 * parse_stats checks a statistics line by printing it again, and tiny_pdf builds a one-page PDF
 * whose byte offsets it computes as it goes.
 */
#include "e2e_support.h"

#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace rktest {

namespace {

// Next header token of a PNM file (comments skipped); -1 on failure.
long pnm_number(const std::vector<unsigned char> &f, size_t *pos)
{
    // Skips blanks and whole '#' comment lines before the token; a comment stops at its newline,
    // which the blank branch consumes on the next pass.
    while (*pos < f.size()) {
        unsigned char c = f[*pos];
        if (c == '#') {
            while (*pos < f.size() && f[*pos] != '\n') ++*pos;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++*pos;
        } else {
            break;
        }
    }
    long v = 0;
    size_t start = *pos;
    while (*pos < f.size() && f[*pos] >= '0' && f[*pos] <= '9' && v < 1000000) v = v * 10 + (f[(*pos)++] - '0');
    return *pos > start ? v : -1;
}

}  // namespace

bool read_pnm(const std::string &path, raster *out)
{
    std::vector<unsigned char> f = read_file(path);
    // Only the binary forms are accepted: P5 is grey and P6 is colour.
    if (f.size() < 2 || f[0] != 'P' || (f[1] != '5' && f[1] != '6')) return false;
    size_t pos = 2;
    long w = pnm_number(f, &pos), h = pnm_number(f, &pos), maxval = pnm_number(f, &pos);
    // Any maxval other than 255 would mean samples that are not one byte each, which the copy
    // below cannot hold. pos must still leave room for the separator byte.
    if (w <= 0 || h <= 0 || maxval != 255 || pos >= f.size()) return false;
    pos++;  // the single whitespace byte after the header
    int ch = f[1] == '6' ? 3 : 1;
    // Example: a 97x61 P6 page needs 97*61*3 = 17751 sample bytes after the separator. Fewer bytes
    // fail the next check, and extra trailing bytes are ignored.
    size_t n = size_t(w) * size_t(h) * size_t(ch);
    if (f.size() - pos < n) return false;
    out->width = int(w);
    out->height = int(h);
    out->channels = ch;
    out->pixels.assign(f.begin() + long(pos), f.begin() + long(pos + n));
    return true;
}

const char *renderer_tool(renderer r) { return r == renderer::mupdf ? "mutool" : "pdftoppm"; }

bool render_pages(const std::string &pdf, int dpi, const std::string &work_dir,
                  const std::string &prefix, std::vector<raster> *pages, std::string *error,
                  renderer which)
{
    // Cleared first so no stale pages survive. If a later file cannot be read, the pages read
    // before it stay in *pages.
    pages->clear();
    std::string log;
    std::string cmd;
    if (which == renderer::mupdf) {
        // RGB output whatever the page holds, so that grey and colour
        // renderings of the same page compare sample for sample.
        cmd = "mutool draw -q -c rgb -r " + std::to_string(dpi) + " -o " +
              shell_quote(work_dir + "/" + prefix + "-%d.ppm") + " " + shell_quote(pdf) + " 2>&1";
    } else {
        cmd = "pdftoppm -r " + std::to_string(dpi) + " " + shell_quote(pdf) + " " +
              shell_quote(work_dir + "/" + prefix) + " 2>&1";
    }
    // 2>&1 folds the tool's diagnostics into log, so the error message carries them.
    int rc = run_command(cmd, &log);
    if (rc != 0) {
        *error = std::string(renderer_tool(which)) + " exited with " + std::to_string(rc) + ": " + log;
        return false;
    }
    // pdftoppm pads page numbers to the width of the page count; mutool
    // does not: order by length, then by name.
    std::vector<std::string> names;
    // If work_dir cannot be opened, names stays empty and the call ends with the "wrote no page"
    // error. Only names of the form prefix-*.ppm or prefix-*.pgm are taken; files with other
    // prefixes are ignored.
    if (DIR *d = opendir(work_dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.compare(0, prefix.size() + 1, prefix + "-") == 0 && n.size() > 4 &&
                (n.compare(n.size() - 4, 4, ".ppm") == 0 || n.compare(n.size() - 4, 4, ".pgm") == 0))
                names.push_back(n);
        }
        closedir(d);
    }
    // Example: mutool's prefix-2.ppm sorts before prefix-10.ppm because it is shorter. pdftoppm's
    // padded names all have the same length, so plain name order decides for them.
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string &n : names) {
        raster r;
        if (!read_pnm(work_dir + "/" + n, &r)) {
            *error = "cannot read " + n;
            return false;
        }
        pages->push_back(std::move(r));
        // Each file is removed once read, so a later call with the same prefix cannot pick up old
        // pages. A failed read returns with that file and the ones after it still on disk.
        std::remove((work_dir + "/" + n).c_str());
    }
    if (pages->empty()) {
        *error = std::string(renderer_tool(which)) + " wrote no page: " + log;
        return false;
    }
    return true;
}

std::vector<int> pages_with_images(const std::string &pdf, bool *ok)
{
    std::vector<int> pages;
    std::string out;
    *ok = run_command("pdfimages -list " + shell_quote(pdf) + " 2>/dev/null", &out) == 0;
    if (!*ok) return pages;
    // Table rows start with the page number; the two header lines do not.
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        // eol was clamped to out.size() above, so after the last line pos passes the end and the
        // loop stops.
        pos = eol + 1;
        size_t i = line.find_first_not_of(' ');
        // Blank lines and header or separator lines are skipped, since their first non-blank
        // character is not a digit.
        if (i == std::string::npos || line[i] < '0' || line[i] > '9') continue;
        int page = atoi(line.c_str() + i);
        // pdfimages lists one row per image, so each page is kept only once, in the order it first
        // appears.
        if (page > 0 && std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
    }
    return pages;
}

double psnr(const raster &a, const raster &b)
{
    // Shapes that differ cannot be compared sample by sample. -1 lies below every value the
    // formula can give: mse is at most 255*255, so PSNR is at least 0.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
        a.pixels.size() != b.pixels.size())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); i++) {
        double d = double(a.pixels[i]) - double(b.pixels[i]);
        sum += d * d;
    }
    // A zero sum would put zero inside the log, so k_identical is returned instead; a threshold of
    // k_identical therefore passes only identical pages. Example: one sample off by 1 among 100
    // gives mse 0.01 and 10*log10(65025/0.01) ≈ 68.1 dB.
    if (sum == 0) return k_identical;
    double mse = sum / double(a.pixels.size());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int qpdf_check(const std::string &pdf, std::string *report)
{
    return run_command("qpdf --check " + shell_quote(pdf) + " 2>&1", report);
}

int qpdf_pages(const std::string &pdf)
{
    std::string out;
    if (run_command("qpdf --show-npages " + shell_quote(pdf) + " 2>/dev/null", &out) != 0) return -1;
    // atoi takes the leading number of the output, and gives 0 when there is none.
    return atoi(out.c_str());
}

bool parse_stats(const std::string &whole, job_stats *out)
{
    // 31 characters plus the terminator, matching the %31 width in the scan below.
    char ratio[32] = {0};
    job_stats st;
    // A damaged input whose pages were listed from its page objects adds
    // ,"pages_rebuilt":N (N >= 1) at the end.
    std::string line = whole;
    const std::string key = ",\"pages_rebuilt\":";
    const size_t k = line.rfind(key);
    if (k != std::string::npos) {
        const std::string n = line.substr(k + key.size());
        // The rest must be a number with no leading zero, then the closing brace. ":3}" passes,
        // while ":0}", ":03}" and ":3 }" fail.
        if (n.size() < 2 || n[0] < '1' || n[0] > '9' || n.back() != '}') return false;
        for (size_t i = 0; i + 1 < n.size(); i++)
            if (n[i] < '0' || n[i] > '9') return false;
        st.pages_rebuilt = atol(n.c_str());
        // The suffix is cut off and the brace restored, so the fixed-format scan sees the plain
        // record.
        line = line.substr(0, k) + "}";
    }
    // %ld accepts leading blanks and a sign, and text after the final brace is never checked, so a
    // count of 6 alone does not prove the format. The reprint below catches what the scan lets
    // through.
    if (sscanf(line.c_str(),
               "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%31[0-9.],\"saved_bytes\":%ld,"
               "\"streams_recompressed\":%ld,\"images_reencoded\":%ld}",
               &st.input_size, &st.output_size, ratio, &st.saved_bytes, &st.streams_recompressed,
               &st.images_reencoded) != 6)
        return false;
    st.ratio = ratio;
    size_t dot = st.ratio.find('.');
    // The ratio needs a digit before the point and exactly two after it: "0.42" passes, but ".42",
    // "1" and "0.425" fail.
    if (dot == 0 || dot == std::string::npos || st.ratio.size() != dot + 3) return false;
    // Printing the fields again must give the line back byte for byte.
    char again[512];
    snprintf(again, sizeof again,
             "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%s,\"saved_bytes\":%ld,"
             "\"streams_recompressed\":%ld,\"images_reencoded\":%ld}",
             st.input_size, st.output_size, ratio, st.saved_bytes, st.streams_recompressed,
             st.images_reencoded);
    // Any blank, sign, leading zero or trailing text that the scan accepted makes the reprint
    // differ, and the line is rejected.
    if (line != again) return false;
    *out = st;
    return true;
}

std::string tiny_pdf(const std::string &content)
{
    // Objects are numbered by position from 1. The references 2 0 R, 4 0 R and 5 0 R, and /Root 1
    // and /Info 6 in the trailer, all rely on this order.
    std::vector<std::string> objs = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
        "/Resources<</Font<</F1 5 0 R>>>>>>",
        "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream",
        "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
        "<</Producer(rktest)>>",
    };
    std::string f = "%PDF-1.4\n";
    std::vector<size_t> off;
    for (size_t i = 0; i < objs.size(); i++) {
        // Each object's byte offset is recorded before it is appended; these offsets become the
        // xref entries.
        off.push_back(f.size());
        f += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = f.size();
    // Entry 0 is the head of the free list, so the table and /Size both count objs.size()+1
    // entries.
    f += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    char e[32];
    for (size_t o : off) {
        // Every entry is exactly 20 bytes: a ten-digit offset, a space, a five-digit generation, a
        // space, n, a space and a newline.
        snprintf(e, sizeof e, "%010zu 00000 n \n", o);
        f += e;
    }
    f += "trailer\n<</Size " + std::to_string(objs.size() + 1) + "/Root 1 0 R/Info 6 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return f;
}

}  // namespace rktest
