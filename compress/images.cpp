// The image path of the per-object pass: 8-bit DeviceRGB and DeviceGray
// images (and, when asked, ICCBased ones of 1 or 3 components), raw or
// Flate samples or JPEG data, are re-encoded as baseline JPEG at the
// quality of the level, at level 2 and above scaled down to 1536 pixels on
// the longer side, with a target resolution scaled down by area averaging
// to it at the largest size the pages draw them, and kept when the JPEG is
// shorter.

#include "codecs/jpeg_internal.h"
#include "compress/internal.h"
#include "ko_codecs.h"
#include "serializer/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>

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
// is. The bytes counted are the fewer of the JPEG's and the stored ones: a
// JPEG padded with zeros behind /FlateDecode is small where it is stored.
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
// True when the dictionary's /ColorSpace is the name given ("/DeviceRGB").
bool color_space_is(const uint8_t *data, int32_t end, int32_t from, const char *name)
{
    int32_t p = find_name(data, end, from, end, "ColorSpace");
    if (p < 0) return false;
    p = skip_ws(data, p + 11, end);
    const int32_t n = int32_t(strlen(name));
    if (end - p < n || memcmp(data + p, name, size_t(n)) != 0) return false;
    return p + n == end || !is_alnum(data[p + n]);
}

int32_t color_components(const uint8_t *data, int32_t end, int32_t from)
{
    if (color_space_is(data, end, from, "/DeviceRGB")) return 3;
    if (color_space_is(data, end, from, "/DeviceGray")) return 1;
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
// apart. nw == W and nh == H converts without scaling. Four bytes with
// keep_all (CMYK) are copied as they are.
template <int C, bool keep_all = false>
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
            o[3] = keep_all ? s[3] : 255;
        }
    }
    (void)W;
}

// RGBA rows made from samples of C bytes a pixel (1: grey, 3: RGB) as the
// encoder asks for them: what make_pixels gives at the same size, one row
// at a time.
struct sample_rows {
    const uint8_t *src;
    uint64_t stride;
    int C;
    uint32_t W;
};

const uint8_t *sample_row(void *user, int y, uint8_t *o)
{
    const sample_rows *r = static_cast<const sample_rows *>(user);
    const uint8_t *s = r->src + uint64_t(y) * r->stride;
    uint8_t *out = o;
    if (r->C == 1) {
        for (uint32_t x = 0; x < r->W; x++, o += 4, s++) {
            o[0] = o[1] = o[2] = s[0];
            o[3] = 255;
        }
    } else {
        for (uint32_t x = 0; x < r->W; x++, o += 4, s += 3) {
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
            o[3] = 255;
        }
    }
    return out;
}

// RGBA rows of a decoded JPEG scan, made as the encoder asks for them.
const uint8_t *scan_row(void *user, int y, uint8_t *o)
{
    jpeg_scan_row(static_cast<const jpeg_scan *>(user), y, o);
    return o;
}

struct scan_free {
    void operator()(jpeg_scan *s) const { jpeg_scan_free(s); }
};

// Pixels of the new size from a source of C bytes per pixel (with cmyk,
// four bytes kept as they are); NULL when memory runs out.
uint8_t *make_pixels(const uint8_t *src, int C, uint32_t W, uint32_t H, uint32_t nw, uint32_t nh,
                     bool cmyk = false)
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
    default:
        if (cmyk)
            resample<4, true>(src, stride, W, H, dst, nw, nh, cols);
        else
            resample<4>(src, stride, W, H, dst, nw, nh, cols);
        break;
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


// The components of a colour space that the wider image set takes, which
// the image keeps as it is: an /ICCBased space given directly ("[/ICCBased
// N 0 R]") or through a reference to such an array (the /N of the profile
// stream's dictionary when it is 1 or 3, a direct integer), or a reference
// to the name /DeviceRGB, /DeviceGray or /DeviceCMYK (3, 1 or 4); with /N 4
// a CMYK profile. Else 0.
int32_t kept_space_components(const pdf_doc *doc, int32_t end, int32_t from)
{
    try {
        pdfser::value dict;
        if (!pdfser::parse_at(doc->data, from, end, dict) || !dict.is(pdfser::vk::dict)) return 0;
        const pdfser::value *cs = dict.get("ColorSpace");
        if (!cs) return 0;
        pdfser::value arr;
        // The value of a non-stream object in the file or an object stream.
        auto object_value = [&](int64_t num, pdfser::value &out) -> const obj_entry * {
            if (num <= 0 || num > INT32_MAX) return nullptr;
            const obj_entry *o = obj_find(&doc->objs, int32_t(num));
            if (!o) return nullptr;
            if (o->in_objstm) return o->text && pdfser::parse_at(o->text, 0, o->text_len, out) ? o : nullptr;
            if (o->dict_off >= 0)
                return pdfser::parse_at(doc->data, o->dict_off, dict_span_end(o, doc->size), out) ? o : nullptr;
            if (o->hdr_off < 0) return nullptr;
            const int32_t stop = o->endobj_off > 0 && o->endobj_off <= doc->size ? o->endobj_off : doc->size;
            pdfser::lexer lx(doc->data, o->hdr_off, stop);
            lx.next(false);
            lx.next(false);
            const pdfser::token kw = lx.next(false);
            return kw.kind == pdfser::tok::keyword && kw.text == "obj" && pdfser::parse_value(lx, out) ? o : nullptr;
        };
        if (cs->is(pdfser::vk::ref)) {
            const obj_entry *o = object_value(cs->ival, arr);
            if (!o || o->has_stream) return 0;
            if (arr.is(pdfser::vk::name))
                return arr.text == "DeviceRGB" ? 3 : arr.text == "DeviceGray" ? 1 : arr.text == "DeviceCMYK" ? 4 : 0;
        } else {
            arr = *cs;
        }
        if (!arr.is(pdfser::vk::array) || arr.items.size() != 2) return 0;
        if (!arr.items[0].is(pdfser::vk::name) || arr.items[0].text != "ICCBased") return 0;
        if (!arr.items[1].is(pdfser::vk::ref)) return 0;
        pdfser::value profile;
        const obj_entry *p = object_value(arr.items[1].ival, profile);
        if (!p || !p->has_stream || !profile.is(pdfser::vk::dict)) return 0;
        const pdfser::value *n = profile.get("N");
        if (!n || !n->is(pdfser::vk::integer)) return 0;
        return n->ival == 1 || n->ival == 3 || n->ival == 4 ? int32_t(n->ival) : 0;
    } catch (...) {
        return 0;
    }
}

// Area averaging of W x H source pixels of C bytes (1, 3 or 4; rows lie
// W * C bytes apart) into nw x nh RGBA pixels (nw <= W, nh <= H): each new
// pixel is the mean of the source over its exact footprint, source pixels
// cut by the footprint's edges counting by the part inside. Integer
// arithmetic throughout: output pixel x covers [x * W, (x + 1) * W) and
// source pixel s covers [s * nw, (s + 1) * nw) in units of 1/(W * nw), so
// the weights are whole numbers summing to W (and to H down the rows).
// With cmyk, four source bytes are averaged into four. NULL when memory
// runs out.
uint8_t *area_average(const uint8_t *src, int C, uint32_t W, uint32_t H, uint32_t nw, uint32_t nh,
                      bool cmyk = false)
{
    if (nw == 0 || nh == 0 || nw > W || nh > H) return nullptr;
    const int OC = C == 1 ? 1 : cmyk && C == 4 ? 4 : 3;
    // Per output column: the first source column and its weights.
    struct span {
        uint32_t first, count;
        uint64_t at;  // index of the first weight
    };
    std::unique_ptr<span[]> cols(new (std::nothrow) span[nw]);
    // Each output column covers at most W / nw + 2 source columns.
    const uint64_t max_weights = uint64_t(nw) * (uint64_t(W) / nw + 2);
    std::unique_ptr<uint32_t[]> weights(new (std::nothrow) uint32_t[size_t(max_weights)]);
    std::unique_ptr<uint64_t[]> row_sum(new (std::nothrow) uint64_t[size_t(nw) * size_t(OC)]);
    std::unique_ptr<uint64_t[]> acc(new (std::nothrow) uint64_t[size_t(nw) * size_t(OC)]);
    if (!cols || !weights || !row_sum || !acc) return nullptr;
    uint64_t k = 0;
    for (uint32_t x = 0; x < nw; x++) {
        const uint64_t lo = uint64_t(x) * W, hi = lo + W;  // in units of 1/nw source pixels
        const uint32_t s0 = uint32_t(lo / nw), s1 = uint32_t((hi + nw - 1) / nw);
        cols[x] = {s0, s1 - s0, k};
        for (uint32_t s = s0; s < s1; s++) {
            const uint64_t a = std::max(lo, uint64_t(s) * nw), b = std::min(hi, uint64_t(s + 1) * nw);
            weights[size_t(k++)] = uint32_t(b - a);
        }
    }
    uint8_t *dst = static_cast<uint8_t *>(malloc(size_t(nw) * nh * 4));
    if (!dst) return nullptr;
    const uint64_t stride = uint64_t(W) * uint64_t(C);
    const uint64_t total = uint64_t(W) * H;
    for (uint32_t y = 0; y < nh; y++) {
        const uint64_t lo = uint64_t(y) * H, hi = lo + H;
        const uint32_t t0 = uint32_t(lo / nh), t1 = uint32_t((hi + nh - 1) / nh);
        memset(acc.get(), 0, sizeof(uint64_t) * size_t(nw) * size_t(OC));
        for (uint32_t t = t0; t < t1; t++) {
            const uint64_t wy = std::min(hi, uint64_t(t + 1) * nh) - std::max(lo, uint64_t(t) * nh);
            const uint8_t *row = src + uint64_t(t) * stride;
            for (uint32_t x = 0; x < nw; x++) {
                const span &sp = cols[x];
                uint64_t sum[4] = {0, 0, 0, 0};
                for (uint32_t j = 0; j < sp.count; j++) {
                    const uint8_t *p = row + uint64_t(sp.first + j) * uint64_t(C);
                    const uint64_t wx = weights[size_t(sp.at + j)];
                    for (int c = 0; c < OC; c++) sum[c] += wx * p[c];
                }
                for (int c = 0; c < OC; c++) acc[size_t(x) * size_t(OC) + size_t(c)] += wy * sum[c];
            }
        }
        uint8_t *o = dst + uint64_t(y) * nw * 4;
        for (uint32_t x = 0; x < nw; x++, o += 4) {
            uint8_t v[4] = {0, 0, 0, 255};
            for (int c = 0; c < OC; c++)
                v[c] = uint8_t((acc[size_t(x) * size_t(OC) + size_t(c)] + total / 2) / total);
            if (OC == 1) v[1] = v[2] = v[0];
            o[0] = v[0];
            o[1] = v[1];
            o[2] = v[2];
            o[3] = v[3];
        }
    }
    return dst;
}

// True when JPEG data quantise no finer than the encoder does at this
// quality: the sum of their first quantisation table (id 0, the luminance
// one of JFIF files) is at least the sum of the encoder's luminance table.
// Re-encoding such an image only adds loss for little gain, so it is not
// decoded at all. False when no table 0 is found before the first scan.
bool quantised_no_finer(const uint8_t *p, size_t n, int quality)
{
    int32_t ours[64];
    jpeg_luma_table(quality, ours);
    int64_t want = 0;
    for (int32_t v : ours) want += v;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        const uint8_t m = p[i + 1];
        if (m == 0xFF) {
            i++;
            continue;
        }
        if (m == 0xDA || m == 0xD9) return false;
        const size_t len = size_t(p[i + 2]) << 8 | p[i + 3];
        if (len < 2 || i + 2 + len > n) return false;
        if (m == 0xDB) {
            // One or more tables: Pq/Tq, then 64 values of 8 or 16 bits.
            size_t q = i + 4;
            const size_t end = i + 2 + len;
            while (q < end) {
                const int pq = p[q] >> 4, tq = p[q] & 15;
                const size_t bytes = pq ? 128 : 64;
                if (pq > 1 || q + 1 + bytes > end) return false;
                if (tq == 0) {
                    int64_t sum = 0;
                    for (size_t k = 0; k < 64; k++) sum += pq ? (p[q + 1 + 2 * k] << 8 | p[q + 2 + 2 * k]) : p[q + 1 + k];
                    return sum >= want;
                }
                q += 1 + bytes;
            }
        }
        i += 2 + len;
    }
    return false;
}

// The fidelity bound of a CMYK JPEG: its samples decoded again (as they
// are stored, which is how readers take them) lie within 30 dB PSNR of the
// W x H four-byte pixels it was made from.
bool cmyk_within_bound(const uint8_t *jpeg, size_t len, const uint8_t *pixels, int32_t W, int32_t H)
{
    jpeg_decode_info info;
    info.color_transform = 0;
    info.raw_cmyk = 1;
    int w = 0, h = 0;
    const char *msg = nullptr;
    byte_ptr back(jpeg_decode_ex(jpeg, len, &w, &h, &msg, &info));
    if (!back || w != W || h != H || info.components != 4 || !info.complete) return false;
    const uint64_t n = uint64_t(W) * uint64_t(H) * 4;
    uint64_t sse = 0;
    for (uint64_t i = 0; i < n; i++) {
        const int d = int(back.get()[i]) - int(pixels[i]);
        sse += uint64_t(d * d);
    }
    // 10 log10(255^2 n / sse) >= 30, in integers.
    return sse * 1000 <= uint64_t(255 * 255) * n;
}

// The size at which an image drawn width x height points has at most dpi
// pixels per inch, never more than it has: ceil(points / 72 * dpi) per
// side, at least 1.
uint32_t side_for(double points, int32_t dpi, uint32_t have)
{
    const double want = std::ceil(points / 72.0 * double(dpi) - 1e-9);
    if (!(want < double(have))) return have;
    return want < 1 ? 1 : uint32_t(want);
}

}  // namespace

image_result reencode_image(const pdf_doc *doc, const obj_entry *e, obj_repl *r, int32_t level,
                            bool soft_mask, int32_t *images_reencoded, const job_settings *job)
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
    int32_t comps = color_components(data, end, from);
    // With the wider image set, an ICCBased image keeps its colour space
    // (and its profile object), as does one whose device space is given by
    // reference; a grey one is written as a one-component JPEG to match.
    const bool wider = job && job->reencode_icc;
    bool kept_space = false;
    if (comps == 0 && wider) {
        comps = kept_space_components(doc, end, from);
        if (comps == 0 && color_space_is(data, end, from, "/DeviceCMYK")) comps = 4;
        kept_space = comps != 0;
    }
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

    // Samples come out of Flate (or no filter); in the wider set, out of
    // LZW and the ASCII filters too.
    const bool raw = last == fk_none || last == fk_flate ||
                     (wider && (last == fk_lzw || last == fk_ahx || last == fk_a85));
    // CMYK is taken from samples only: the decoder gives a CMYK JPEG's
    // pixels as RGB.
    const bool cmyk = comps == 4;
    if (cmyk && !raw) return image_declined;
    if (!raw && (stored > k_max_stored_jpeg || last != fk_dct)) return image_declined;
    // Raw samples are laid out by the dictionary's numbers: an indirect
    // value would be read as its object number.
    if (raw && (value_is_ref(data, end, from, "Width") || value_is_ref(data, end, from, "Height") ||
                value_is_ref(data, end, from, "BitsPerComponent")))
        return image_declined;

    const bool keep_size = smask_has_matte(doc, end, from);
    const int32_t limit = keep_size ? 0 : set.limit;

    // With a target resolution, an image the pages draw at known sizes is
    // scaled to it by area averaging; an image with a soft mask keeps its
    // size (the mask keeps its own, and the two stay in step), as does one
    // drawn nowhere or at a size the content does not make certain.
    const bool by_dpi = job && job->target_dpi > 0;
    uint32_t dpi_w = uint32_t(dict_w), dpi_h = uint32_t(dict_h);
    if (by_dpi && job->placements && find_name(data, end, from, end, "SMask") < 0) {
        const drawn_extent *where = placement_of(*job->placements, e->num);
        if (where && where->known) {
            dpi_w = side_for(where->width, job->target_dpi, uint32_t(dict_w));
            dpi_h = side_for(where->height, job->target_dpi, uint32_t(dict_h));
        }
    }
    const bool dpi_scales = dpi_w < uint32_t(dict_w) || dpi_h < uint32_t(dict_h);
    // JPEG data that need no scaling are decoded only where the rules
    // without a target resolution would re-encode them (device colour
    // spaces); a JPEG under a colour space it keeps (ICCBased, or a device
    // space by reference) then stays as it is.
    if (by_dpi && !raw && kept_space && !dpi_scales) return image_keep;

    int32_t d = 0;
    byte_ptr decoded(decode_stream(e, data, doc->size, &d, &doc->objs));
    if (!decoded) return image_declined;

    int32_t W = dict_w, H = dict_h;
    // The pixels to encode: held whole (pixels), or, where the image keeps
    // its size, rows made as the encoder asks for them (from the samples or
    // the decoded scan), which spares a whole RGBA copy of the image.
    byte_ptr pixels;
    sample_rows samples = {nullptr, 0, 0, 0};
    std::unique_ptr<jpeg_scan, scan_free> scan;
    if (raw) {
        if (uint64_t(d) < uint64_t(comps) * uint64_t(W) * uint64_t(H)) return image_keep;
        int32_t nw, nh;
        if (by_dpi) {
            scaled_size(int32_t(dpi_w), int32_t(dpi_h), limit, &nw, &nh);
            pixels.reset(area_average(decoded.get(), comps, uint32_t(W), uint32_t(H), uint32_t(nw),
                                      uint32_t(nh), cmyk));
        } else {
            scaled_size(W, H, limit, &nw, &nh);
            if (!cmyk && nw == W && nh == H)
                samples = {decoded.get(), uint64_t(W) * uint64_t(comps), comps, uint32_t(W)};
            else
                pixels.reset(make_pixels(decoded.get(), comps, uint32_t(W), uint32_t(H), uint32_t(nw),
                                         uint32_t(nh), cmyk));
        }
        if (!pixels && !samples.src) return image_declined;
        W = nw;
        H = nh;
    } else {
        uint32_t fw = 0, fh = 0;
        if (!jpeg_frame_size(decoded.get(), size_t(d), &fw, &fh) || fw == 0 || fh == 0) return image_declined;
        // In the wider set, a JPEG that needs no scaling and is already
        // quantised as coarsely as the level's quality keeps its data.
        const bool limit_scales = limit > 0 && (fw > uint32_t(limit) || fh > uint32_t(limit));
        if (wider && !dpi_scales && !limit_scales && quantised_no_finer(decoded.get(), size_t(d), set.quality))
            return image_keep;
        const uint64_t declared = uint64_t(fw) * fh;
        const uint64_t counted = uint64_t(std::min(d, stored));
        if (declared > k_max_dct_pixels || declared > k_dct_pixels_per_byte * counted + k_dct_pixel_allowance)
            return image_declined;
        int w = 0, h = 0;
        const char *msg = nullptr;
        jpeg_decode_info info;
        info.color_transform = -1;
        scan.reset(jpeg_scan_decode(decoded.get(), size_t(d), &w, &h, &msg, &info));
        if (!scan || w <= 0 || h <= 0) return image_declined;
        // Only a JPEG whose components are those of the colour space, and
        // whose scan was decoded to its end, is re-encoded: the mid-grey of
        // a damaged scan's missing blocks is our choice, other readers may
        // show the damage otherwise, and the original keeps what they show.
        if (info.components != comps || !info.complete) return image_declined;
        W = w;
        H = h;
        int32_t nw, nh;
        if (by_dpi) {
            // The target follows the dictionary's size; the frame may differ.
            scaled_size(int32_t(std::min<uint32_t>(dpi_w, uint32_t(W))),
                        int32_t(std::min<uint32_t>(dpi_h, uint32_t(H))), limit, &nw, &nh);
            nw = std::min(nw, W);
            nh = std::min(nh, H);
        } else {
            scaled_size(W, H, limit, &nw, &nh);
        }
        if (nw != W || nh != H) {
            // The whole image, for the scaling; without room for it or for
            // the smaller copy the image keeps its size.
            byte_ptr whole(static_cast<uint8_t *>(malloc(size_t(W) * size_t(H) * 4)));
            if (whole) {
                for (int32_t y = 0; y < H; y++) jpeg_scan_row(scan.get(), y, whole.get() + size_t(y) * size_t(W) * 4);
                uint8_t *scaled = by_dpi ? area_average(whole.get(), 4, uint32_t(W), uint32_t(H), uint32_t(nw),
                                                        uint32_t(nh))
                                         : make_pixels(whole.get(), 4, uint32_t(W), uint32_t(H), uint32_t(nw),
                                                       uint32_t(nh));
                if (scaled) {
                    pixels.reset(scaled);
                    scan.reset();
                    W = nw;
                    H = nh;
                }
            }
        }
    }
    if (!samples.src) decoded.reset();

    size_t jlen = 0;
    const bool grey = kept_space && comps == 1;
    byte_ptr jpeg;
    if (pixels) {
        jpeg.reset(grey   ? jpeg_encode_grey(W, H, pixels.get(), set.quality, &jlen)
                   : cmyk ? jpeg_encode_cmyk(W, H, pixels.get(), set.quality, &jlen)
                          : ko_jpeg_write_mem(W, H, pixels.get(), set.quality, &jlen));
    } else {
        const jpeg_rows rows = scan ? jpeg_rows{scan_row, scan.get()} : jpeg_rows{sample_row, &samples};
        jpeg.reset(jpeg_encode_rows(W, H, rows, set.quality, grey ? 1 : 3, &jlen));
    }
    scan.reset();
    decoded.reset();
    if (!jpeg) return image_declined;
    if (jlen >= size_t(stored)) return image_declined;
    // A CMYK JPEG is kept only where its samples come back within the
    // fidelity bound: readers show the four inks as stored.
    if (cmyk && !cmyk_within_bound(jpeg.get(), jlen, pixels.get(), W, H)) return image_declined;
    pixels.reset();

    // The dictionary describes the JPEG: its size, and three components
    // for a device space (a DeviceGray picture is written with three, Cb =
    // Cr = 128).
    dict_image_fix fix;
    fix.width = W != dict_w ? W : 0;
    fix.height = H != dict_h ? H : 0;
    // An ICCBased image keeps its /ColorSpace: a grey one was written as a
    // grey JPEG.
    fix.color_space = comps == 1 && !kept_space ? "DeviceRGB" : nullptr;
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
