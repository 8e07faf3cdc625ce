// The wider image set (ICCBased and indirect device colour spaces, LZW
// and ASCII filters) and scaling to a target resolution: which images the
// image path takes when asked (checked with libjpeg), and, on small
// whole documents, the size each image is scaled to from where the pages
// draw it (checked in the output's dictionaries and by rendering with
// poppler against the input).

#include "compress/internal.h"
#include "e2e_support.h"
#include "pdfcore.h"
#include "policy_fixture.inc"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using policy_fixture::craft;
using policy_fixture::zlib_pack;

// Smooth waves with a little grain: JPEG stores them in fewer bytes than
// Deflate does.
std::string samples(int w, int h, int comps)
{
    // Components are interleaved per pixel, one byte each. Each value is a smooth mix of waves
    // around 128 plus 0 to 3 of grain from the top two bits of r. It stays roughly within 38 to
    // 221, and the mask keeps it a byte.
    std::string s(size_t(w) * size_t(h) * size_t(comps), '\0');
    size_t k = 0;
    uint32_t r = 11;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comps; c++) {
                // A fixed linear congruential step, so the grain is the same on every run.
                r = r * 1664525u + 1013904223u;
                double v = 128 + 60 * sin(x * 0.09 + c) * cos(y * 0.05) + 30 * sin((x + 2 * y) * 0.023) +
                           double(r >> 30);
                s[k++] = char(int(v) & 0xff);
            }
    return s;
}

// JPEG data decoded by libjpeg in their own components; empty when it
// cannot read them.
struct decoded_jpeg {
    // Sizes and component count as libjpeg reports them after start_decompress; pixels holds width
    // * height * comps bytes, row after row.
    int width = 0, height = 0, comps = 0;
    int adobe = -1;  // the Adobe segment's transform; -1: no such segment
    std::vector<uint8_t> pixels;
};

// mgr must stay the first member: libjpeg hands back a pointer to it, and the error handler casts
// that pointer to the whole struct to reach jump.
struct jpeg_err {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// Decodes a whole JPEG from memory. Any libjpeg error jumps back to the setjmp point, where the
// decompressor is destroyed and an empty result with zero sizes is returned.
decoded_jpeg libjpeg_decode(const uint8_t *data, size_t len)
{
    decoded_jpeg out;
    jpeg_decompress_struct ci;
    jpeg_err err;
    ci.err = jpeg_std_error(&err.mgr);
    // A lambda with no captures converts to the plain function pointer libjpeg expects. Without
    // this replacement, libjpeg's default error_exit would end the process.
    err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<jpeg_err *>(c->err)->jump, 1); };
    jpeg_create_decompress(&ci);
    // The jump target is set after jpeg_create_decompress, so the error path always has a created
    // object to destroy.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&ci);
        return decoded_jpeg();
    }
    jpeg_mem_src(&ci, data, static_cast<unsigned long>(len));
    jpeg_read_header(&ci, TRUE);
    // Read right after the header, before decompression starts; a CMYK JPEG with transform 0
    // carries its four components as stored.
    out.adobe = ci.saw_Adobe_marker ? int(ci.Adobe_transform) : -1;
    jpeg_start_decompress(&ci);
    out.width = int(ci.output_width);
    out.height = int(ci.output_height);
    out.comps = ci.output_components;
    out.pixels.resize(size_t(out.width) * size_t(out.height) * size_t(out.comps));
    while (ci.output_scanline < ci.output_height) {
        // Each scanline is written straight into its place in pixels, at row output_scanline.
        JSAMPROW row = &out.pixels[size_t(ci.output_scanline) * size_t(out.width) * size_t(out.comps)];
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return out;
}

// Peak signal-to-noise ratio over n bytes with a peak of 255. With n = 4 and a squared error sum
// of 4 the mean error is 1, giving 10 * log10(65025), about 48.1 dB. Identical data returns 1e9,
// far above any threshold used here.
double psnr_bytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; i++) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 1e9;
    return 10 * log10(255.0 * 255.0 * double(n) / se);
}

// An 8-bit image dictionary with no Length; extra is placed just before the closing >>, so callers
// add filters, decode arrays or a soft mask there.
std::string image_dict(int w, int h, const std::string &cs, const std::string &extra = "")
{
    return "<</Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " + std::to_string(h) +
           "/ColorSpace " + cs + "/BitsPerComponent 8" + extra + ">>";
}

// libjpeg encoding of RGB samples, for JPEG sources.
std::string libjpeg_rgb(const std::string &rgb, int w, int h, int quality = 98)
{
    // Uses libjpeg's standard error manager, which does not return on error. jpeg_mem_dest
    // allocates buf, which is released with free once copied into the result.
    jpeg_compress_struct ci;
    jpeg_error_mgr err;
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    unsigned char *buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&ci, &buf, &len);
    ci.image_width = JDIMENSION(w);
    ci.image_height = JDIMENSION(h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, quality, TRUE);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        // libjpeg takes non-const rows; the rows are only read from rgb.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char *>(&rgb[size_t(ci.next_scanline) * size_t(w) * 3]));
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    std::string out(reinterpret_cast<char *>(buf), len);
    free(buf);
    return out;
}

// Each case builds a small object set, runs the object pass at level 1 with reencode_icc as asked,
// and inspects the replacement made for the image, which is always the first object.
TEST(ImagePathIcc, ColourSpacesTakenWhenAsked)
{
    const int w = 64, h = 48;
    const std::string rgb = samples(w, h, 3), grey = samples(w, h, 1), cmyk = samples(w, h, 4);
    // A coarse JPEG carrying a large metadata segment: a re-encoding would
    // be shorter, but adds loss to pixels already quantised that coarsely.
    std::string coarse_with_exif = libjpeg_rgb(rgb, w, h, 40);
    // Inserts an APP1 segment right after the two-byte start marker. Its length field 0x7530
    // counts its own two bytes, hence 0x7530 - 2 filler bytes. The file grows by about 30000 bytes
    // while its pixels stay as coarse as quality 40 made them.
    coarse_with_exif.insert(2, std::string("\xFF\xE1\x75\x30", 4) + std::string(0x7530 - 2, 'x'));
    // Noise: its JPEG is shorter than the raw samples but far from them.
    std::string noise = cmyk;
    // Scrambled bytes from a multiplicative hash of the index, with no smooth structure for JPEG
    // to exploit.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = char((i * 2654435761u >> 13) & 0xff);
    // The profile's contents are filler; the cases differ only in the profile's dictionary and in
    // how the image refers to it.
    const std::string profile = zlib_pack(std::string(300, 'p'));
    // Left open so that each case appends its own /N and the closing >>.
    const std::string prof_dict = "<</Filter/FlateDecode/Length 1";
    // One image case: objs lists the image first because its replacement is read from repl[0]. src
    // points at the samples the decoded JPEG is compared against and is null when no JPEG is
    // expected.
    struct icc_case {
        const char *name;
        std::vector<policy_fixture::stream_def> objs;  // the image first
        bool ask;         // reencode_icc set
        int comps;        // of the JPEG written; 0: not re-encoded as JPEG
        std::string kept;  // the colour space the new dictionary keeps
        const std::string *src;
    };
    const icc_case cases[] = {
        {"rgb profile, direct",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), rgb, true}, {7, prof_dict + "/N 3>>", profile, true}},
         true, 3, "[/ICCBased 7 0 R]", &rgb},
        {"grey profile, direct: a grey JPEG",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), grey, true}, {7, prof_dict + "/N 1>>", profile, true}},
         true, 1, "[/ICCBased 7 0 R]", &grey},
        {"rgb profile through a reference",
         {{1, image_dict(w, h, "8 0 R"), rgb, true},
          {7, prof_dict + "/N 3/Alternate/DeviceRGB>>", profile, true},
          {8, "[/ICCBased 7 0 R]", "", false}},
         true, 3, "8 0 R", &rgb},
        {"grey profile through a reference",
         {{1, image_dict(w, h, "8 0 R"), grey, true},
          {7, prof_dict + "/N 1>>", profile, true},
          {8, "[ /ICCBased 7 0 R ]", "", false}},
         true, 1, "8 0 R", &grey},
        {"DeviceRGB through a reference",
         {{1, image_dict(w, h, "8 0 R"), rgb, true}, {8, "/DeviceRGB", "", false}}, true, 3, "8 0 R", &rgb},
        {"DeviceGray through a reference: a grey JPEG",
         {{1, image_dict(w, h, "8 0 R"), grey, true}, {8, " /DeviceGray ", "", false}}, true, 1, "8 0 R", &grey},
        {"DeviceCMYK through a reference: a CMYK JPEG",
         {{1, image_dict(w, h, "8 0 R"), cmyk, true}, {8, "/DeviceCMYK", "", false}}, true, 4, "8 0 R", &cmyk},
        {"a reference to another name declined",
         {{1, image_dict(w, h, "8 0 R"), cmyk, true}, {8, "/Pattern", "", false}}, true, 0, "", nullptr},
        {"samples in LZW",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]", "/Filter/LZWDecode"), policy_fixture::lzw_encode(rgb, 1),
           true},
          {7, prof_dict + "/N 3>>", profile, true}},
         true, 3, "[/ICCBased 7 0 R]", &rgb},
        {"samples in LZW, early change 0, grey by reference",
         {{1, image_dict(w, h, "8 0 R", "/Filter/LZWDecode/DecodeParms<</EarlyChange 0>>"),
           policy_fixture::lzw_encode(grey, 0), true},
          {8, "/DeviceGray", "", false}},
         true, 1, "8 0 R", &grey},
        {"samples in ASCII85 behind Flate",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]", "/Filter[/FlateDecode/ASCII85Decode]"),
           zlib_pack(policy_fixture::a85_encode(rgb)), true},
          {7, prof_dict + "/N 3>>", profile, true}},
         true, 3, "[/ICCBased 7 0 R]", &rgb},
        {"LZW not asked: stays lossless",
         {{1, image_dict(w, h, "8 0 R", "/Filter/LZWDecode"), policy_fixture::lzw_encode(rgb, 1), true},
          {8, "/DeviceRGB", "", false}},
         false, 0, "", nullptr},
        {"samples in Flate, JPEG source in Flate",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]", "/Filter[/FlateDecode/DCTDecode]"),
           zlib_pack(libjpeg_rgb(rgb, w, h)), true},
          {7, prof_dict + "/N 3>>", profile, true}},
         true, 3, "[/ICCBased 7 0 R]", &rgb},
        {"not asked: stays lossless",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), rgb, true}, {7, prof_dict + "/N 3>>", profile, true}},
         false, 0, "", nullptr},
        {"cmyk profile: a CMYK JPEG",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), cmyk, true}, {7, prof_dict + "/N 4>>", profile, true}},
         true, 4, "[/ICCBased 7 0 R]", &cmyk},
        {"CMYK with a /Decode array declined",
         {{1, image_dict(w, h, "/DeviceCMYK", "/Decode[1 0 1 0 1 0 1 0]"), cmyk, true}}, true, 0, "", nullptr},
        {"JPEG source finer than the level's quality: re-encoded",
         {{1, image_dict(w, h, "/DeviceRGB", "/Filter/DCTDecode"), libjpeg_rgb(rgb, w, h), true}}, true, 3,
         "/DeviceRGB", &rgb},
        {"JPEG source as coarse as the level's quality: not decoded",
         {{1, image_dict(w, h, "/DeviceRGB", "/Filter/DCTDecode"), coarse_with_exif, true}}, true, 0, "", nullptr},
        {"CMYK JPEG source declined",
         {{1, image_dict(w, h, "/DeviceCMYK", "/Filter/DCTDecode"), libjpeg_rgb(rgb, w, h), true}}, true, 0, "",
         nullptr},
        {"CMYK noise beyond the bound declined", {{1, image_dict(w, h, "/DeviceCMYK"), noise, true}}, true, 0, "",
         nullptr},
        {"profile /N by reference declined",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), rgb, true},
          {7, prof_dict + "/N 9 0 R>>", profile, true},
          {9, "3", "", false}},
         true, 0, "", nullptr},
        {"profile that is not a stream",
         {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), rgb, true}, {7, "<</N 3>>", "", false}},
         true, 0, "", nullptr},
        {"missing profile", {{1, image_dict(w, h, "[/ICCBased 7 0 R]"), rgb, true}}, true, 0, "", nullptr},
        {"DeviceCMYK: a CMYK JPEG", {{1, image_dict(w, h, "/DeviceCMYK"), cmyk, true}}, true, 4, "/DeviceCMYK",
         &cmyk},
        {"DeviceCMYK not asked: stays lossless", {{1, image_dict(w, h, "/DeviceCMYK"), cmyk, true}}, false, 0, "",
         nullptr},
        {"Indexed stays lossless",
         {{1, image_dict(w, h, "[/Indexed/DeviceRGB 255 7 0 R]"), grey, true},
          {7, "<</Length 1>>", std::string(768, 'c'), true}},
         true, 0, "", nullptr},
        {"Separation stays lossless",
         {{1, image_dict(w, h, "[/Separation/Spot/DeviceGray 7 0 R]"), grey, true},
          {7, "<</FunctionType 2/Domain[0 1]/N 1>>", "", false}},
         true, 0, "", nullptr},
        {"16-bit stays lossless",
         {{1, "<</Subtype/Image/Width 32/Height 48/ColorSpace[/ICCBased 7 0 R]/BitsPerComponent 16>>", grey,
           true},
          {7, prof_dict + "/N 1>>", profile, true}},
         true, 0, "", nullptr},
    };
    for (const icc_case &c : cases) {
        SCOPED_TRACE(c.name);
        // craft builds the document from the case's objects and a replacement slot for each of
        // them.
        auto doc = craft(c.objs);
        pdfcompress::job_settings set;
        set.level = 1;
        set.reencode_icc = c.ask;
        // The pass fills doc->repl and counts into doc->streams and doc->images; the image count
        // is the signal that a JPEG was written.
        pdfcompress::run_object_pass(&doc->doc, doc->repl.data(), set, &doc->streams, &doc->images);
        const pdfcompress::obj_repl &r = doc->repl[0];
        EXPECT_EQ(doc->images, c.comps ? 1 : 0);
        // Declined cases may still get a lossless replacement dictionary; they only must not turn
        // into a JPEG.
        if (!c.comps) {
            if (r.new_dict) {
                EXPECT_EQ(std::string(r.new_dict).find("DCTDecode"), std::string::npos) << r.new_dict;
            }
            continue;
        }
        ASSERT_NE(r.new_dict, nullptr);
        const std::string d(r.new_dict);
        // The colour space is kept exactly as written, including an indirect form like 8 0 R,
        // rather than being replaced by what it resolves to.
        EXPECT_NE(d.find("/ColorSpace " + c.kept), std::string::npos) << d;
        // When the kept space is not a Device name, no Device name may appear at all, so neither
        // an /Alternate nor a resolved space leaks into the dictionary.
        if (c.kept.find("Device") == std::string::npos) {
            EXPECT_EQ(d.find("Device"), std::string::npos) << d;
        }
        EXPECT_NE(d.find("/DCTDecode"), std::string::npos) << d;
        // Parameters of the old filter chain must be gone along with the chain.
        EXPECT_EQ(d.find("DecodeParms"), std::string::npos) << d;
        EXPECT_EQ(d.find("LZW"), std::string::npos) << d;
        // libjpeg decodes the new stream on its own, as an independent check of what was written.
        const decoded_jpeg j = libjpeg_decode(r.new_data, size_t(r.new_len));
        EXPECT_EQ(j.comps, c.comps);
        // Four components: an Adobe segment without a colour transform.
        if (c.comps == 4) {
            EXPECT_EQ(j.adobe, 0);
        }
        ASSERT_EQ(j.width, w);
        ASSERT_EQ(j.height, h);
        // Width, height and components all match, so the byte counts agree and PSNR compares pixel
        // for pixel; 30 dB is the bar for lossy re-encoding.
        ASSERT_EQ(j.pixels.size(), c.src->size());
        EXPECT_GE(psnr_bytes(j.pixels.data(), reinterpret_cast<const uint8_t *>(c.src->data()), j.pixels.size()),
                  30.0);
        // The profile itself is not touched by the image path.
        for (size_t k = 1; k < c.objs.size(); k++) {
            // Any replacement of a non-image object must not mention DCT.
            if (doc->repl[k].new_dict) {
                EXPECT_EQ(std::string(doc->repl[k].new_dict).find("DCT"), std::string::npos);
            }
        }
    }
}

// ------------------------------------------------------------ whole documents

// A PDF 1.4 file of the given objects (numbered from 1, each the text
// between "obj" and "endobj"), catalog 1, with a cross-reference table.
std::string build_pdf(const std::vector<std::string> &objs)
{
    // The second line is a comment of bytes above 127, so the file reads as binary. Each object's
    // offset is recorded before its text is appended, for the cross-reference table.
    std::string f = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offs;
    for (size_t i = 0; i < objs.size(); i++) {
        offs.push_back(f.size());
        f += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    // The table starts with the free entry for object 0, so /Size is the object count plus one.
    const size_t xref = f.size();
    f += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offs) {
        char line[32];
        // Each entry is exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation, a
        // space, n, a space and a newline.
        snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        f += line;
    }
    f += "trailer\n<</Size " + std::to_string(objs.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return f;
}

std::string stream_obj(const std::string &dict_entries, const std::string &data)
{
    // /Length counts only the data; the newline before endstream is outside it.
    return "<<" + dict_entries + "/Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream";
}

// One document: pages with their content, an image as object 3 (240 x 160
// RGB samples, Flate), the pages' shared resources naming it /Im0 and the
// forms given (objects 4 on, /Fm0 /Fm1 ...), and extra objects after them.
struct doc_case {
    // Label shown by SCOPED_TRACE.
    const char *name;
    std::vector<std::string> pages;  // content of each page
    std::vector<std::string> forms;  // full object text of each form
    std::string image_extra;         // added to the image dictionary
    std::vector<std::string> extra;  // objects after the forms
    // Passed as target_dpi; 0 leaves it off.
    int dpi;
    // Expected pixel size of object 3 after the job; 240 x 160 means the image kept its size.
    int width, height;  // of the image in the output
    // Whether input and output pages are also rendered and compared.
    bool render;        // compare poppler's pages of input and output
    std::string res_extra = "";   // added to the shared resources
    std::string page_extra = "";  // added to each page dictionary
};

// Image 3 has 240 x 160 pixels; sizes expected to stay unscaled are these.
constexpr int k_img_w = 240, k_img_h = 160;

// The job on a document in memory; false (with the job's error reported)
// when it fails.
bool compress_buffer(const std::string &in, const pdfcompress_options &o, std::string *result)
{
    // Each call uses a fresh context. The output is released with pdfcompress_free on both paths,
    // and result is only written on success.
    pdfcompress_ctx *ctx = pdfcompress_ctx_new();
    uint8_t *out = nullptr;
    size_t out_len = 0;
    const int32_t rc =
        pdfcompress_ctx_buffer(ctx, reinterpret_cast<const uint8_t *>(in.data()), in.size(), &out, &out_len, &o);
    if (rc != PDFCOMPRESS_OK) ADD_FAILURE() << pdfcompress_ctx_error(ctx);
    else result->assign(reinterpret_cast<char *>(out), out_len);
    pdfcompress_free(out);
    pdfcompress_ctx_free(ctx);
    return rc == PDFCOMPRESS_OK;
}

// Objects are numbered 1 catalog, 2 pages, 3 image, then forms from 4, then extras, then each page
// followed by its content stream. With one form, no extras and two pages, pages are 5 and 7, and
// their contents 6 and 8.
std::string make_doc(const doc_case &c)
{
    const std::string rgb = samples(k_img_w, k_img_h, 3);
    const size_t n_forms = c.forms.size(), n_extra = c.extra.size();
    const size_t first_page = 4 + n_forms + n_extra;
    std::vector<std::string> objs;
    objs.push_back("<</Type/Catalog/Pages 2 0 R>>");
    std::string kids;
    for (size_t p = 0; p < c.pages.size(); p++) kids += std::to_string(first_page + 2 * p) + " 0 R ";
    // Resources sit on the Pages node, so every page inherits them. The lambda adds /Fm0 ...
    // /Fmn-1 after /Im0, pointing at objects 4 onward.
    objs.push_back("<</Type/Pages/Count " + std::to_string(c.pages.size()) + "/Kids[" + kids +
                   "]/MediaBox[0 0 300 300]/Resources<</XObject<</Im0 3 0 R" + [&] {
                       std::string f;
                       for (size_t k = 0; k < n_forms; k++)
                           f += "/Fm" + std::to_string(k) + " " + std::to_string(4 + k) + " 0 R";
                       return f;
                   }() + ">>" + c.res_extra + ">>>>");
    // The image's raw RGB samples, Flate-packed; image_extra lands inside its dictionary before
    // /Length.
    objs.push_back(stream_obj("/Type/XObject/Subtype/Image/Width " + std::to_string(k_img_w) + "/Height " +
                                  std::to_string(k_img_h) +
                                  "/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/FlateDecode" + c.image_extra,
                              zlib_pack(rgb)));
    for (const std::string &f : c.forms) objs.push_back(f);
    for (const std::string &x : c.extra) objs.push_back(x);
    for (size_t p = 0; p < c.pages.size(); p++) {
        // Each page's content stream is the object right after it.
        objs.push_back("<</Type/Page/Parent 2 0 R/Contents " + std::to_string(first_page + 2 * p + 1) + " 0 R" +
                       c.page_extra + ">>");
        objs.push_back(stream_obj("", c.pages[p]));
    }
    return build_pdf(objs);
}

std::string form(const std::string &matrix, const std::string &content, const std::string &res = "")
{
    // BBox spans 0 to 1000 so the form's own clip does not hide the drawings the cases place in
    // it.
    return stream_obj("/Type/XObject/Subtype/Form/BBox[0 0 1000 1000]" + matrix + res, content);
}

// Width and height of image object 3 in a classic output (every object
// under its own number).
bool image_size(const std::string &pdf, int *w, int *h)
{
    // Relies on object 3 being written as its own numbered object; the dictionary text runs from
    // there to the first stream keyword.
    const size_t at = pdf.find("\n3 0 obj");
    if (at == std::string::npos) return false;
    const size_t end = pdf.find("stream", at);
    const std::string dict = pdf.substr(at, end - at);
    std::smatch mw, mh;
    if (!std::regex_search(dict, mw, std::regex("/Width\\s*(\\d+)")) ||
        !std::regex_search(dict, mh, std::regex("/Height\\s*(\\d+)")))
        return false;
    *w = std::stoi(mw[1]);
    *h = std::stoi(mh[1]);
    return true;
}

TEST(ImagePathDpi, ScaledToWhereThePagesDrawIt)
{
    // 72 points is one inch: at 100 dpi the image gets 100 pixels across, and 48 points gives
    // 66.7, expected as 67.
    const std::string one_inch = "q 72 0 0 48 20 20 cm /Im0 Do Q\n";
    // 1 inch wide at 100 dpi: 100 x 67 pixels (48 points tall: 66.7).
    // Forms 0 .. n-1, each drawing the next, the last the image.
    auto chain = [](int n) {
        // Form k draws form k + 1 and the last form draws the image at one inch, so n forms nest n
        // deep.
        std::vector<std::string> f;
        for (int k = 0; k + 1 < n; k++) f.push_back(form("", "/Fm" + std::to_string(k + 1) + " Do"));
        f.push_back(form("", "q 72 0 0 48 0 0 cm /Im0 Do Q"));
        return f;
    };
    std::string many_q;
    // 200000 saves with no restore, each with an identity matrix.
    for (int k = 0; k < 200000; k++) many_q += "q 1 0 0 1 0 0 cm ";
    // Sizes round up: 96 points is 133.3 pixels at 100 dpi, expected as 134. Each side is capped
    // at the source pixels, so 144 points tall stays 160. The quarter turn maps width to 48 points
    // and height to 72, giving 67 x 100. Malformed content, a self-drawing form, nesting past 12
    // forms, any page the walk is unsure of, and drawings by patterns or appearances all leave 240
    // x 160.
    const doc_case cases[] = {
        {"drawn at one inch", {one_inch}, {}, "", {}, 100, 100, 67, true},
        {"at 150 dpi", {one_inch}, {}, "", {}, 150, 150, 100, true},
        {"larger of two pages wins",
         {one_inch, "q 144 0 0 96 20 20 cm /Im0 Do Q\n"}, {}, "", {}, 100, 200, 134, true},
        {"never upsampled", {"q 288 0 0 192 0 0 cm /Im0 Do Q\n"}, {}, "", {}, 100, 240, 160, true},
        {"sides measured apart", {"q 72 0 0 144 10 10 cm /Im0 Do Q\n"}, {}, "", {}, 100, 100, 160, true},
        {"rotated a quarter turn", {"q 0 48 -72 0 200 20 cm /Im0 Do Q\n"}, {}, "", {}, 100, 67, 100, true},
        {"nested cm and q", {"q 2 0 0 2 0 0 cm q 36 0 0 24 10 10 cm /Im0 Do Q Q\n"}, {}, "", {}, 100, 100, 67,
         true},
        {"drawn nowhere", {"BT ET\n"}, {}, "", {}, 100, 240, 160, false},
        {"inside a form with /Matrix",
         {"q 2 0 0 2 0 0 cm /Fm0 Do Q\n"},
         {form("/Matrix[0.5 0 0 0.5 10 10]", "q 72 0 0 48 0 0 cm /Im0 Do Q")}, "", {}, 100, 100, 67, true},
        {"form with its own resources",
         {"/Fm0 Do\n"},
         {form("", "q 72 0 0 48 5 5 cm /X Do Q", "/Resources<</XObject<</X 3 0 R>>>>")}, "", {}, 100, 100, 67,
         true},
        {"unclosed q", {"q 72 0 0 48 20 20 cm /Im0 Do\n"}, {}, "", {}, 100, 240, 160, false},
        {"extra Q", {"q 72 0 0 48 20 20 cm /Im0 Do Q Q\n"}, {}, "", {}, 100, 240, 160, false},
        {"zero scale", {"q 0 0 0 0 0 0 cm q 72 0 0 48 0 0 cm /Im0 Do Q Q\n"}, {}, "", {}, 100, 240, 160, false},
        {"cm with five numbers", {"q 72 0 48 20 20 cm /Im0 Do Q\n"}, {}, "", {}, 100, 240, 160, false},
        {"unsure on one page, small on another",
         {one_inch, "q 500 0 0 400 0 0 cm /Im0 Do Q Q\n"}, {}, "", {}, 100, 240, 160, false},
        {"form drawing itself",
         {"q 72 0 0 48 0 0 cm /Im0 Do Q /Fm0 Do\n"}, {form("", "/Fm0 Do q 72 0 0 48 0 0 cm /Im0 Do Q")}, "", {},
         100, 240, 160, false},
        {"forms nested 12 deep", {"/Fm0 Do\n"}, chain(12), "", {}, 100, 100, 67, false},
        {"forms nested 13 deep", {"/Fm0 Do\n"}, chain(13), "", {}, 100, 240, 160, false},
        {"200000 unclosed q", {many_q + "/Im0 Do\n"}, {}, "", {}, 100, 240, 160, false},
        {"inline image with Q and Do in its data",
         {"BI /W 4 /H 1 /CS /G /BPC 8 ID Q Q EI q 72 0 0 48 20 20 cm /Im0 Do Q\n"}, {}, "", {}, 100, 100, 67,
         false},
        // Drawn small by the page, and also by a tiling pattern or an
        // annotation's appearance, which the walk does not measure.
        {"also drawn by a pattern",
         {one_inch}, {}, "",
         {stream_obj("/Type/Pattern/PatternType 1/PaintType 1/TilingType 1/BBox[0 0 200 200]/XStep 200/YStep 200"
                     "/Resources<</XObject<</P 3 0 R>>>>",
                     "q 200 0 0 200 0 0 cm /P Do Q")},
         100, 240, 160, false, "/Pattern<</Pa0 4 0 R>>"},
        {"also in an annotation appearance",
         {one_inch}, {}, "",
         {"<</Type/Annot/Subtype/Stamp/Rect[0 0 300 300]/AP<</N 5 0 R>>>>",
          form("", "q 300 0 0 200 0 0 cm /A Do Q", "/Resources<</XObject<</A 3 0 R>>>>")},
         100, 240, 160, false, "", "/Annots[4 0 R]"},
        {"soft mask keeps the size",
         {one_inch}, {}, "/SMask 4 0 R",
         {stream_obj("/Type/XObject/Subtype/Image/Width 240/Height 160/ColorSpace/DeviceGray/BitsPerComponent 8",
                     std::string(240 * 160, '\x80'))},
         100, 240, 160, true},
    };
    rktest::TempDir dir;
    // Checked once; without pdftoppm the size checks still run but no page is rendered.
    const bool can_render = rktest::have_tool("pdftoppm");
    for (const doc_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = make_doc(c);
        pdfcompress_options o;
        pdfcompress_options_init(&o);
        o.level = 1;
        o.target_dpi = c.dpi;
        std::string result;
        ASSERT_TRUE(compress_buffer(in, o, &result));
        int w = 0, h = 0;
        ASSERT_TRUE(image_size(result, &w, &h));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // Every case is still written as JPEG, including those left at full size.
        EXPECT_NE(result.find("/DCTDecode"), std::string::npos);
        // Rendering is skipped for cases whose content is malformed or drawn where the walk does
        // not look.
        if (!c.render || !can_render) continue;
        const std::string a = dir.path() + "/in.pdf", b = dir.path() + "/out.pdf";
        ASSERT_TRUE(rktest::write_file(a, in));
        ASSERT_TRUE(rktest::write_file(b, result));
        std::vector<rktest::raster> pa, pb;
        std::string why;
        // Both files are rendered at 72 dpi into the same directory, under different prefixes.
        ASSERT_TRUE(rktest::render_pages(a, 72, dir.path(), "a", &pa, &why)) << why;
        ASSERT_TRUE(rktest::render_pages(b, 72, dir.path(), "b", &pb, &why)) << why;
        ASSERT_EQ(pa.size(), pb.size());
        // Each output page must stay within 30 dB of the input's page.
        for (size_t p = 0; p < pa.size(); p++) EXPECT_GE(rktest::psnr(pa[p], pb[p]), 30.0) << "page " << p + 1;
    }
}

// The wider image set in whole documents, drawn by poppler and by mupdf:
// each page of the output within 30 dB of the input's, each image now a
// JPEG keeping its colour space (CMYK ones as four components, which both
// readers take as stored).
TEST(ImagePathWider, PagesDrawnLikeTheInputByBothReaders)
{
    // Objects are 1 catalog, 2 pages, 3 the page, 4 the image, then the case's extras from 5, then
    // the content stream as the last object.
    const int w = 160, h = 120;
    const std::string profile = zlib_pack(std::string(300, 'p'));
    struct wider_case {
        const char *name;
        std::string image_entries;  // colour space and filter of object 4
        std::string data;           // its stored samples
        std::vector<std::string> extra;  // objects 5 on
    };
    const wider_case cases[] = {
        {"DeviceCMYK", "/ColorSpace/DeviceCMYK/Filter/FlateDecode", zlib_pack(samples(w, h, 4)), {}},
        {"CMYK profile", "/ColorSpace[/ICCBased 5 0 R]/Filter/FlateDecode", zlib_pack(samples(w, h, 4)),
         {stream_obj("/N 4/Alternate/DeviceCMYK/Filter/FlateDecode", profile)}},
        {"DeviceCMYK by reference, LZW", "/ColorSpace 5 0 R/Filter/LZWDecode",
         policy_fixture::lzw_encode(samples(w, h, 4), 1), {"/DeviceCMYK"}},
        {"DeviceRGB by reference, ASCII85", "/ColorSpace 5 0 R/Filter/ASCII85Decode",
         policy_fixture::a85_encode(samples(w, h, 3)), {"/DeviceRGB"}},
        {"DeviceGray by reference", "/ColorSpace 5 0 R/Filter/FlateDecode", zlib_pack(samples(w, h, 1)),
         {"/DeviceGray"}},
    };
    rktest::TempDir dir;
    for (const wider_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> objs = {
            "<</Type/Catalog/Pages 2 0 R>>",
            "<</Type/Pages/Kids[3 0 R]/Count 1>>",
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 160]/Resources<</XObject<</Im0 4 0 R>>>>/Contents " +
                std::to_string(5 + c.extra.size()) + " 0 R>>",
            stream_obj("/Type/XObject/Subtype/Image/Width " + std::to_string(w) + "/Height " + std::to_string(h) +
                           "/BitsPerComponent 8" + c.image_entries,
                       c.data)};
        objs.insert(objs.end(), c.extra.begin(), c.extra.end());
        // Draws the 160 x 120 image at 160 x 120 points, one pixel per point at the 72 dpi used
        // for rendering.
        objs.push_back(stream_obj("", "q 160 0 0 120 20 20 cm /Im0 Do Q\n"));
        const std::string in = build_pdf(objs);
        pdfcompress_options o;
        pdfcompress_options_init(&o);
        o.level = 1;
        // These colour spaces are only re-encoded when reencode_icc is set.
        o.reencode_icc = 1;
        std::string result;
        ASSERT_TRUE(compress_buffer(in, o, &result));
        EXPECT_NE(result.find("/DCTDecode"), std::string::npos);
        const std::string a = dir.path() + "/in.pdf", b = dir.path() + "/out.pdf";
        ASSERT_TRUE(rktest::write_file(a, in));
        ASSERT_TRUE(rktest::write_file(b, result));
        // Each reader is tried only when its tool is found; with neither, only the DCTDecode check
        // runs.
        for (rktest::renderer r : {rktest::renderer::poppler, rktest::renderer::mupdf}) {
            if (!rktest::have_tool(rktest::renderer_tool(r))) continue;
            std::vector<rktest::raster> pa, pb;
            std::string why;
            ASSERT_TRUE(rktest::render_pages(a, 72, dir.path(), "a", &pa, &why, r)) << why;
            ASSERT_TRUE(rktest::render_pages(b, 72, dir.path(), "b", &pb, &why, r)) << why;
            ASSERT_EQ(pa.size(), 1u);
            ASSERT_EQ(pb.size(), 1u);
            EXPECT_GE(rktest::psnr(pa[0], pb[0]), 30.0) << rktest::renderer_tool(r);
        }
    }
}

// Default options leave ICCBased images and sizes alone: the output is the
// one without the new fields (pdfcompress_file's bytes at its level).
TEST(ImagePathDpi, DefaultsAndRecordSizes)
{
    // Only the page content matters here; the dpi and expected sizes are not used.
    doc_case c{"", {"q 72 0 0 48 20 20 cm /Im0 Do Q\n"}, {}, "", {}, 0, 0, 0, false};
    const std::string in = make_doc(c);
    // Unlike compress_buffer, this returns the status so refused options can be checked, and
    // leaves res empty when there is no output.
    auto run = [&](const pdfcompress_options *o, std::string *res) {
        pdfcompress_ctx *ctx = pdfcompress_ctx_new();
        uint8_t *out = nullptr;
        size_t len = 0;
        const int32_t rc =
            pdfcompress_ctx_buffer(ctx, reinterpret_cast<const uint8_t *>(in.data()), in.size(), &out, &len, o);
        if (out) res->assign(reinterpret_cast<char *>(out), len);
        else res->clear();
        pdfcompress_free(out);
        pdfcompress_ctx_free(ctx);
        return rc;
    };
    pdfcompress_options o;
    pdfcompress_options_init(&o);
    // A fresh record has both new fields at zero: scaling off and ICCBased images left alone.
    EXPECT_EQ(o.target_dpi, 0);
    EXPECT_EQ(o.reencode_icc, 0);
    std::string def, older;
    ASSERT_EQ(run(&o, &def), PDFCOMPRESS_OK);
    int w = 0, h = 0;
    ASSERT_TRUE(image_size(def, &w, &h));
    // With scaling off the image keeps its 240 pixels.
    EXPECT_EQ(w, k_img_w);
    // A record of the second version, whose size ends before the new
    // fields: they take their defaults even when the bytes after it are not
    // zero.
    pdfcompress_options v2 = o;
    v2.target_dpi = 100;
    v2.reencode_icc = 1;
    // The size stops just before target_dpi, so the 100 and 1 written above lie past the record;
    // the output must equal def byte for byte.
    v2.struct_size = uint32_t(offsetof(pdfcompress_options, target_dpi));
    ASSERT_EQ(run(&v2, &older), PDFCOMPRESS_OK);
    EXPECT_EQ(older, def);
    // Values out of range are refused.
    for (int32_t bad_dpi : {-1, pdfcompress::k_max_target_dpi + 1}) {
        pdfcompress_options b = o;
        b.target_dpi = bad_dpi;
        std::string r;
        EXPECT_EQ(run(&b, &r), PDFCOMPRESS_E_INVALID_ARGUMENT);
    }
    pdfcompress_options b = o;
    // reencode_icc accepts 0 and 1; 2 is refused.
    b.reencode_icc = 2;
    std::string r;
    EXPECT_EQ(run(&b, &r), PDFCOMPRESS_E_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// On every corpus file, the resolution at which we find each image drawn
// (its pixels over its largest drawn size) agrees with the lowest that
// `pdfimages -list` reports for it, within 1 ppi or 2 %. Images the walk
// marks as not known are left out (they keep their pixels); an image that
// pdfimages finds drawn and we find drawn nowhere is fine as well (it keeps
// its pixels too), but one we measure must never be drawn larger elsewhere.
TEST(ImagePathCorpus, DrawnResolutionAgreesWithPdfimages)
{
    // The test needs the corpus directory and the pdfimages tool.
    RK_REQUIRE_SHARED(rktest::corpus_dir());
    RK_REQUIRE_TOOL("pdfimages");
    int compared = 0, unknown = 0, unseen = 0;
    for (const std::string &path : rktest::corpus_pdfs()) {
        SCOPED_TRACE(path);
        pdf_doc doc;
        // A file that does not load is freed and skipped.
        if (!pdfcore_load(path.c_str(), &doc)) {
            pdfcore_doc_free(&doc);
            continue;
        }
        std::vector<pdfcompress::drawn_extent> found;
        // Each drawn_extent gives an object number, its largest drawn width and height in points,
        // and whether the walk could measure it.
        pdfcompress::find_placements(&doc, &found);
        // Each image's pixels, from its dictionary.
        std::map<int32_t, std::pair<int, int>> sizes;
        for (const pdfcompress::drawn_extent &x : found) {
            const obj_entry *e = obj_find(&doc.objs, x.num);
            // Only images with their own dictionary outside an object stream get pixel sizes;
            // others drop out of the comparison.
            if (!e || e->in_objstm || e->dict_off < 0) continue;
            const int32_t end = pdfcompress::dict_span_end(e, doc.size);
            sizes[x.num] = {pdfcompress::dict_int(doc.data, end, e->dict_off, "Width"),
                            pdfcompress::dict_int(doc.data, end, e->dict_off, "Height")};
        }
        // The document is freed here; only plain numbers taken from it are used below.
        pdfcore_doc_free(&doc);
        std::string listing;
        // A file pdfimages cannot list is skipped; its error output is discarded.
        if (rktest::run_command("pdfimages -list " + rktest::shell_quote(path) + " 2>/dev/null", &listing) != 0)
            continue;
        // The lowest x-ppi and y-ppi of each object over its drawings.
        std::map<int32_t, std::pair<double, double>> theirs;
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::vector<std::string> col;
            for (std::string t; f >> t;) col.push_back(t);
            // Rows need 14 columns, type image and a page number in the first column; this drops
            // the header, the separator and mask rows. Columns 10, 12 and 13 are the object
            // number, x-ppi and y-ppi.
            if (col.size() < 14 || col[2] != "image" || !isdigit(static_cast<unsigned char>(col[0][0]))) continue;
            const int32_t num = std::atoi(col[10].c_str());
            const double xp = std::atof(col[12].c_str()), yp = std::atof(col[13].c_str());
            auto it = theirs.find(num);
            // Keeps the lowest ppi per object, since the largest drawing gives the lowest
            // resolution.
            if (it == theirs.end()) theirs[num] = {xp, yp};
            else it->second = {std::min(it->second.first, xp), std::min(it->second.second, yp)};
        }
        for (const auto &kv : theirs)
            if (!pdfcompress::placement_of(found, kv.first)) unseen++;
        for (const pdfcompress::drawn_extent &x : found) {
            unknown += x.known ? 0 : 1;
            if (!x.known || !sizes.count(x.num) || !theirs.count(x.num)) continue;
            // Pixels over inches drawn: 240 pixels drawn 72 points wide is 240 ppi.
            const double ours_x = sizes[x.num].first * 72.0 / x.width;
            const double ours_y = sizes[x.num].second * 72.0 / x.height;
            const auto t = theirs[x.num];
            // pdfimages measures an axis-aligned drawing's sides; a rotated
            // one may swap them.
            auto near = [](double a, double b) { return std::fabs(a - b) <= std::max(1.0, 0.02 * b); };
            EXPECT_TRUE((near(ours_x, t.first) && near(ours_y, t.second)) ||
                        (near(ours_x, t.second) && near(ours_y, t.first)))
                << "object " << x.num << ": ours " << ours_x << " x " << ours_y << ", pdfimages " << t.first
                << " x " << t.second;
            compared++;
        }
    }
    // The corpus must yield at least one measured image, so the test cannot pass by skipping
    // everything.
    EXPECT_GT(compared, 0);
    printf("images compared: %d; not measured (kept): %d; drawn only where the walk does not look: %d\n",
           compared, unknown, unseen);
}

}  // namespace
