// The image path of the per-object pass: 8-bit DeviceRGB and DeviceGray
// images, raw or Flate samples or JPEG data, are re-encoded as baseline JPEG
// at the quality of the level, at level 2 and above scaled down to 1536
// pixels on the longer side, and kept when the JPEG is shorter.

#include "codecs/jpeg_internal.h"
#include "compress/internal.h"
#include "ko_codecs.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace pdfcompress {

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using byte_ptr = std::unique_ptr<uint8_t, free_deleter>;

// Work per image is bounded by these: the stored data of any image, of a
// JPEG source, and the sides read from the dictionary.
constexpr int32_t k_max_stored = 134217728;
constexpr int32_t k_max_stored_jpeg = 67108864;
constexpr int32_t k_max_side = 65535;
// A JPEG is decoded for re-encoding only when its frame declares at most
// k_max_dct_pixels and at most k_dct_pixels_per_byte pixels per byte of its
// data (beyond a small allowance). The densest real JPEG codes an empty
// 8x8 block in about 2 bits, 256 pixels per byte for grey; a frame that
// claims far more is damaged or hostile (a 1 KB file declaring 11585 x 11585
// pixels would otherwise cost seconds and half a gigabyte), and stays as it
// is.
constexpr uint64_t k_max_dct_pixels = uint64_t(64) << 20;
constexpr uint64_t k_dct_pixels_per_byte = 1024;
constexpr uint64_t k_dct_pixel_allowance = 65536;
constexpr int32_t k_min_scaled_side = 8;

struct level_settings {
    int quality;
    int32_t limit;  // longer-side limit, 0: no scaling
};

level_settings settings_for(int32_t level)
{
    if (level <= 0) return {85, 0};
    if (level == 1) return {70, 0};
    return {55, 1536};
}

bool is_alnum(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// 3 for /DeviceRGB, 1 for /DeviceGray, 0 for anything else (another name,
// an array, an indirect reference, a longer name).
int32_t color_components(const uint8_t *data, int32_t end, int32_t from)
{
    int32_t p = find_name(data, end, from, end, "ColorSpace");
    if (p < 0) return 0;
    p = skip_ws(data, p + 11, end);
    struct {
        const char *name;
        int32_t comps;
    } const spaces[] = {{"/DeviceRGB", 3}, {"/DeviceGray", 1}};
    for (const auto &s : spaces) {
        const int32_t n = int32_t(strlen(s.name));
        if (end - p < n || memcmp(data + p, s.name, size_t(n)) != 0) continue;
        if (p + n == end || !is_alnum(data[p + n])) return s.comps;
    }
    return 0;
}

// True when the value of /name is an indirect reference "N G R": its
// object number would be taken for the value.
bool value_is_ref(const uint8_t *data, int32_t end, int32_t from, const char *name)
{
    int32_t p = find_name(data, end, from, end, name);
    if (p < 0) return false;
    int32_t pos = skip_ws(data, p + 1 + int32_t(strlen(name)), end);
    if (parse_int_at(data, end, &pos) < 0) return false;
    pos = skip_ws(data, pos, end);
    if (pos >= end || !(data[pos] >= '0' && data[pos] <= '9')) return false;
    if (parse_int_at(data, end, &pos) < 0) return false;
    pos = skip_ws(data, pos, end);
    return pos < end && data[pos] == 'R';
}

// A colour-key mask "/Mask [ ... ]": lossy coding would break the exact
// key match, so such images keep their samples.
bool has_color_key_mask(const uint8_t *data, int32_t end, int32_t from)
{
    int32_t p = find_name(data, end, from, end, "Mask");
    if (p < 0) return false;
    p = skip_ws(data, p + 5, end);
    return p < end && data[p] == '[';
}

// True when the image's /SMask object carries /Matte: its colours are
// pre-multiplied against the mask pixel by pixel, so the image must keep
// the size of the mask.
bool smask_has_matte(const pdf_doc *doc, int32_t end, int32_t from)
{
    const uint8_t *data = doc->data;
    int32_t p = find_name(data, end, from, end, "SMask");
    if (p < 0) return false;
    int32_t pos = skip_ws(data, p + 6, end);
    int32_t num = parse_int_at(data, end, &pos);
    if (num <= 0) return false;
    const obj_entry *m = obj_find(&doc->objs, num);
    if (!m) return false;
    if (m->in_objstm) return m->text && find_name(m->text, m->text_len, 0, m->text_len, "Matte") >= 0;
    if (m->dict_off < 0) return false;
    const int32_t m_end = dict_span_end(m, doc->size);
    return find_name(data, m_end, m->dict_off, m_end, "Matte") >= 0;
}

// Width and height from the frame header (SOFn) of JPEG data, or false when
// there is none before the first scan.
bool jpeg_frame_size(const uint8_t *p, size_t n, uint32_t *w, uint32_t *h)
{
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        const uint8_t m = p[i + 1];
        if (m == 0xFF) {  // fill byte
            i++;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length
            i += 2;
            continue;
        }
        const size_t len = size_t(p[i + 2]) << 8 | p[i + 3];
        if (len < 2) return false;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (len < 7 || i + 9 > n) return false;
            *h = uint32_t(p[i + 5]) << 8 | p[i + 6];
            *w = uint32_t(p[i + 7]) << 8 | p[i + 8];
            return true;
        }
        if (m == 0xDA || m == 0xD9) return false;  // a scan or the end before any frame
        i += 2 + len;
    }
    return false;
}

// Nearest-neighbour resampling of W x H source pixels of C bytes (3: RGB,
// 1: grey, 4: RGBA) into nw x nh RGBA pixels; source rows lie stride bytes
// apart. nw == W and nh == H converts without scaling.
template <int C>
void resample(const uint8_t *src, uint64_t stride, uint32_t W, uint32_t H, uint8_t *dst,
              uint32_t nw, uint32_t nh, const uint32_t *xs)
{
    for (uint32_t y = 0; y < nh; y++) {
        const uint8_t *row = src + (uint64_t(y) * H / nh) * stride;
        uint8_t *o = dst + uint64_t(y) * nw * 4;
        for (uint32_t x = 0; x < nw; x++, o += 4) {
            const uint8_t *s = row + uint64_t(xs[x]) * C;
            if (C == 1) {
                o[0] = o[1] = o[2] = s[0];
            } else {
                o[0] = s[0];
                o[1] = s[1];
                o[2] = s[2];
            }
            o[3] = 255;
        }
    }
    (void)W;
}

// Pixels of the new size from a source of C bytes per pixel; NULL when
// memory runs out.
uint8_t *make_pixels(const uint8_t *src, int C, uint32_t W, uint32_t H, uint32_t nw, uint32_t nh)
{
    const uint64_t bytes = uint64_t(nw) * nh * 4;
    byte_ptr xs(static_cast<uint8_t *>(malloc(size_t(nw) * sizeof(uint32_t))));
    if (!xs) return nullptr;
    uint32_t *cols = reinterpret_cast<uint32_t *>(xs.get());
    for (uint32_t x = 0; x < nw; x++) cols[x] = uint32_t(uint64_t(x) * W / nw);
    uint8_t *dst = static_cast<uint8_t *>(malloc(size_t(bytes)));
    if (!dst) return nullptr;
    const uint64_t stride = uint64_t(W) * uint64_t(C);
    switch (C) {
    case 1: resample<1>(src, stride, W, H, dst, nw, nh, cols); break;
    case 3: resample<3>(src, stride, W, H, dst, nw, nh, cols); break;
    default: resample<4>(src, stride, W, H, dst, nw, nh, cols); break;
    }
    return dst;
}

// The scaled size for a longer-side limit (unchanged when within it).
void scaled_size(int32_t W, int32_t H, int32_t limit, int32_t *nw, int32_t *nh)
{
    *nw = W;
    *nh = H;
    if (limit <= 0 || (W <= limit && H <= limit)) return;
    if (W >= H) {
        *nw = limit;
        *nh = int32_t(double(limit) * double(H) / double(W));
    } else {
        *nh = limit;
        *nw = int32_t(double(W) * double(limit) / double(H));
    }
    if (*nw < k_min_scaled_side) *nw = k_min_scaled_side;
    if (*nh < k_min_scaled_side) *nh = k_min_scaled_side;
}

}  // namespace

image_result reencode_image(const pdf_doc *doc, const obj_entry *e, obj_repl *r, int32_t level,
                            bool soft_mask, int32_t *images_reencoded)
{
    // A soft mask written as a three-component JPEG would no longer be a
    // valid mask; it takes the lossless path instead.
    if (soft_mask) return image_declined;
    const uint8_t *data = doc->data;
    const level_settings set = settings_for(level);
    const int32_t end = dict_span_end(e, doc->size);
    const int32_t from = e->dict_off;
    const int32_t stored = e->data_end - e->data_off;
    if (stored <= 0 || stored > k_max_stored) return image_declined;

    filter_kind chain[max_filters];
    int32_t complete = 0;
    const int32_t count = parse_filter_chain(data, end, from, chain, &complete);
    const filter_kind last = count ? chain[count - 1] : fk_none;
    // Only a chain read in full, with JPEG data at most in its last place,
    // yields samples (or JPEG bytes) from the decoder.
    if (!complete) return image_declined;
    for (int32_t k = 0; k + 1 < count; k++)
        if (chain[k] == fk_dct || chain[k] == fk_jpx) return image_declined;

    const int32_t dict_w = dict_int(data, end, from, "Width");
    const int32_t dict_h = dict_int(data, end, from, "Height");
    if (dict_w < 1 || dict_w > k_max_side || dict_h < 1 || dict_h > k_max_side)
        return image_declined;
    const int32_t bpc = dict_int(data, end, from, "BitsPerComponent");
    const int32_t comps = color_components(data, end, from);
    if (comps == 0) return image_declined;
    if (!(bpc == 8 || (bpc <= -1 && last == fk_dct))) return image_declined;
    if (find_name(data, end, from, end, "Decode") >= 0 ||
        find_name(data, end, from, end, "ImageMask") >= 0 ||
        find_name(data, end, from, end, "SMaskInData") >= 0)
        return image_declined;
    if (has_color_key_mask(data, end, from)) return image_declined;
    // /ColorTransform overrides the colour space a JPEG's markers give, and
    // is itself overridden by an Adobe segment: readers differ on the
    // combinations, so such images keep their data.
    if (last == fk_dct && find_name(data, end, from, end, "ColorTransform") >= 0) return image_declined;

    const bool raw = last == fk_none || last == fk_flate;
    if (!raw && (stored > k_max_stored_jpeg || last != fk_dct)) return image_declined;
    // Raw samples are laid out by the dictionary's numbers: an indirect
    // value would be read as its object number.
    if (raw && (value_is_ref(data, end, from, "Width") || value_is_ref(data, end, from, "Height") ||
                value_is_ref(data, end, from, "BitsPerComponent")))
        return image_declined;

    const bool keep_size = smask_has_matte(doc, end, from);
    const int32_t limit = keep_size ? 0 : set.limit;

    int32_t d = 0;
    byte_ptr decoded(decode_stream(e, data, doc->size, &d, &doc->objs));
    if (!decoded) return image_declined;

    int32_t W = dict_w, H = dict_h;
    byte_ptr pixels;
    if (raw) {
        if (uint64_t(d) < uint64_t(comps) * uint64_t(W) * uint64_t(H)) return image_keep;
        int32_t nw, nh;
        scaled_size(W, H, limit, &nw, &nh);
        pixels.reset(make_pixels(decoded.get(), comps, uint32_t(W), uint32_t(H), uint32_t(nw),
                                 uint32_t(nh)));
        if (!pixels) return image_declined;
        W = nw;
        H = nh;
    } else {
        uint32_t fw = 0, fh = 0;
        if (!jpeg_frame_size(decoded.get(), size_t(d), &fw, &fh) || fw == 0 || fh == 0) return image_declined;
        const uint64_t declared = uint64_t(fw) * fh;
        if (declared > k_max_dct_pixels || declared > k_dct_pixels_per_byte * uint64_t(d) + k_dct_pixel_allowance)
            return image_declined;
        int w = 0, h = 0;
        const char *msg = nullptr;
        jpeg_decode_info info;
        info.color_transform = -1;
        pixels.reset(jpeg_decode_ex(decoded.get(), size_t(d), &w, &h, &msg, &info));
        if (!pixels || w <= 0 || h <= 0) return image_declined;
        // Only a JPEG whose components are those of the colour space, and
        // whose scan was decoded to its end, is re-encoded: the mid-grey of
        // a damaged scan's missing blocks is our choice, other readers may
        // show the damage otherwise, and the original keeps what they show.
        if (info.components != comps || !info.complete) return image_declined;
        W = w;
        H = h;
        int32_t nw, nh;
        scaled_size(W, H, limit, &nw, &nh);
        if (nw != W || nh != H) {
            // Without room for the smaller copy the image keeps its size.
            uint8_t *scaled = make_pixels(pixels.get(), 4, uint32_t(W), uint32_t(H), uint32_t(nw),
                                          uint32_t(nh));
            if (scaled) {
                pixels.reset(scaled);
                W = nw;
                H = nh;
            }
        }
    }
    decoded.reset();

    size_t jlen = 0;
    byte_ptr jpeg(ko_jpeg_write_mem(W, H, pixels.get(), set.quality, &jlen));
    pixels.reset();
    if (!jpeg) return image_declined;
    if (jlen >= size_t(stored)) return image_declined;

    // The dictionary describes the JPEG: its size, and three components
    // (the encoder always writes three; a grey picture has Cb = Cr = 128).
    dict_image_fix fix;
    fix.width = W != dict_w ? W : 0;
    fix.height = H != dict_h ? H : 0;
    fix.color_space = comps == 1 ? "DeviceRGB" : nullptr;
    size_t dict_len = 0;
    char *dict = rewrite_dict_image(data, end, from, int32_t(jlen), "DCTDecode", fix, &dict_len);
    if (!dict) return image_keep;
    r->new_dict = dict;
    r->new_dict_len = dict_len;
    r->new_data = jpeg.release();
    r->new_len = int32_t(jlen);
    ++*images_reencoded;
    return image_replaced;
}

}  // namespace pdfcompress
