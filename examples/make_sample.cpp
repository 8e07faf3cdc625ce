// Writes a small sample PDF that leaves room for compression: two pages of
// unfiltered text content and an unfiltered 8-bit RGB photo-like image.
// Usage: make_sample OUTPUT.pdf

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string content_page(int page)
{
    // Text starts at 56,780 with a leading of 14, and each "'" moves down one line before showing,
    // so the 48 lines end 658 units lower, at 122.
    std::string s = "BT /F1 11 Tf 56 780 Td 14 TL\n";
    for (int line = 0; line < 48; line++) {
        char buf[160];
        snprintf(buf, sizeof buf,
                 "(Page %d, line %d: the quick brown fox jumps over the lazy dog again and again.) '\n",
                 page, line + 1);
        s += buf;
    }
    s += "ET\n";
    // On page 2 the matrix maps the image's unit square to a 400 by 266 box at 100,120, which is
    // close to the 480 by 320 samples' 3:2 shape.
    if (page == 2) s += "q 400 0 0 266 100 120 cm /Im1 Do Q\n";
    return s;
}

// A smooth image with some texture, so that JPEG has something to do.
std::string image_samples(int w, int h)
{
    std::string s;
    // The samples are row by row, and each pixel is three bytes in R, G, B order, which is what
    // /DeviceRGB at 8 bits with no /Filter expects: 480 x 320 x 3 = 460800 bytes.
    s.reserve(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double fx = x / double(w), fy = y / double(h);
            double r = 128 + 100 * std::sin(6.0 * fx + 2.0 * fy) + 20 * std::sin(40.0 * fx * fy);
            double g = 128 + 90 * std::cos(5.0 * fy - 3.0 * fx);
            double b = 128 + 110 * std::sin(3.0 * (fx + fy)) * std::cos(7.0 * fx);
            // Holds each value within 0..255 and drops the fraction, so 200.7 becomes 200.
            auto clamp = [](double v) { return char(v < 0 ? 0 : v > 255 ? 255 : int(v)); };
            s += clamp(r);
            s += clamp(g);
            s += clamp(b);
        }
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.pdf\n", argv[0]);
        return 2;
    }
    const int w = 480, h = 320;
    // objs[i] is object i+1, so the push order fixes the numbers that the "2 0 R", "7 0 R" and "8
    // 0 R" references name.
    std::vector<std::string> objs;  // objects 1..N, without the header line
    objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objs.push_back("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] >>");
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R "
                   "/Resources << /Font << /F1 7 0 R >> >> >>");
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 6 0 R "
                   "/Resources << /Font << /F1 7 0 R >> /XObject << /Im1 8 0 R >> >> >>");
    for (int page = 1; page <= 2; page++) {
        std::string c = content_page(page);
        // /Length counts only c, the bytes after "stream\n", and not the end-of-line before
        // "endstream".
        objs.push_back("<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c + "\nendstream");
    }
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string img = image_samples(w, h);
    objs.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                   std::to_string(h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
                   std::to_string(img.size()) + " >>\nstream\n" + img + "\nendstream");

    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); i++) {
        // Each offset points at the "N 0 obj" line, which is where a cross-reference entry must
        // point.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    // Entry 0 heads the free list, so /Size is the object count plus one, which is 9 here.
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each entry is exactly 20 bytes: ten digits, a space, five digits and " n \n".
        snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";

    FILE *f = fopen(argv[1], "wb");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
        fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("wrote %s (%zu bytes)\n", argv[1], out.size());
    return 0;
}
