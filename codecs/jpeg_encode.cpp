// Baseline JFIF encoder: RGBA in, three full-resolution components (Y, Cb,
// Cr) in one interleaved scan (or, for the image path, one grey component,
// or four CMYK ones under an Adobe segment), the example Huffman tables of
// T.81 Annex K and one of four fixed quantisation table pairs.

#include "ko_codecs.h"

#include "codecs/jpeg_color.h"
#include "codecs/jpeg_dct.h"
#include "codecs/jpeg_internal.h"
#include "codecs/jpeg_tables.h"

#include <stdlib.h>
#include <string.h>

namespace {

// T.81 Table K.1 (luminance) and K.2 (chrominance), natural order.
const uint8_t k_luma_base[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
const uint8_t k_chroma_base[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};
// Scale (percent) of each quality step.
const int k_scale[4] = {111, 80, 60, 30};

// The quality step of a quality setting.
int table_index(int quality) { return quality <= 57 ? 0 : quality <= 66 ? 1 : quality <= 77 ? 2 : 3; }

// T.81 Tables K.3 to K.6.
const uint8_t s_luma_dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t s_luma_dc_syms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t s_chroma_dc_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t s_chroma_dc_syms[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t s_luma_ac_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t s_luma_ac_syms[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};
const uint8_t s_chroma_ac_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t s_chroma_ac_syms[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

struct huff_def {
    const uint8_t *counts;
    const uint8_t *syms;
    int nsyms;
};
const huff_def huffdefs[4] = {
    {s_luma_dc_counts, s_luma_dc_syms, 12},
    {s_luma_ac_counts, s_luma_ac_syms, 162},
    {s_chroma_dc_counts, s_chroma_dc_syms, 12},
    {s_chroma_ac_counts, s_chroma_ac_syms, 162},
};

// Canonical code and length of every symbol (length 0: not in the table).
struct huff_codes {
    uint16_t code[256];
    uint8_t len[256];
};

void build_codes(const huff_def &def, huff_codes *hc)
{
    memset(hc, 0, sizeof *hc);
    int code = 0, k = 0;
    for (int n = 1; n <= 16; n++) {
        for (int i = 0; i < def.counts[n - 1]; i++, k++) {
            hc->code[def.syms[k]] = (uint16_t)code++;
            hc->len[def.syms[k]] = (uint8_t)n;
        }
        code *= 2;
    }
}

// Output buffer: 64 KiB at first, doubling.
struct out_buf {
    uint8_t *data;
    size_t len, cap;
};

bool reserve(out_buf *o, size_t extra)
{
    while (o->cap - o->len < extra) {
        size_t cap = o->cap ? o->cap * 2 : 65536;
        uint8_t *p = (uint8_t *)realloc(o->data, cap);
        if (!p) return false;
        o->data = p;
        o->cap = cap;
    }
    return true;
}

// Bit writer; callers reserve room before writing (at most 4 KiB per MCU).
struct bit_writer {
    out_buf *out;
    uint64_t acc;  // pending bits in the low nacc bits
    int nacc;
};

inline void put_byte(bit_writer *w, unsigned b)
{
    out_buf *o = w->out;
    o->data[o->len++] = (uint8_t)b;
    if (b == 0xFF) o->data[o->len++] = 0;
}

// Append the low n bits of value (n <= 32), most significant first.
inline void put_bits(bit_writer *w, uint32_t value, int n)
{
    w->acc = w->acc << n | (value & ((1ull << n) - 1));
    w->nacc += n;
    if (w->nacc >= 32) {
        uint32_t word = (uint32_t)(w->acc >> (w->nacc - 32));
        w->nacc -= 32;
        out_buf *o = w->out;
        // No 0xFF among the four bytes: store them at once.
        uint32_t nf = ~word;
        if (((nf - 0x01010101u) & ~nf & 0x80808080u) == 0) {
            uint8_t *d = o->data + o->len;
            d[0] = (uint8_t)(word >> 24);
            d[1] = (uint8_t)(word >> 16);
            d[2] = (uint8_t)(word >> 8);
            d[3] = (uint8_t)word;
            o->len += 4;
        } else {
            for (int s = 24; s >= 0; s -= 8) put_byte(w, word >> s & 0xFF);
        }
    }
}

// Write the whole pending bytes; nacc ends below 8.
void flush_bytes(bit_writer *w)
{
    while (w->nacc >= 8) {
        w->nacc -= 8;
        put_byte(w, (unsigned)(w->acc >> w->nacc) & 0xFF);
    }
}

inline int bit_size(int v)
{
    unsigned a = (unsigned)(v < 0 ? -v : v);
    return a ? 32 - __builtin_clz(a) : 0;
}

// nz: bit n set when z[n] (natural order) is not zero; unzig[n]: the
// zig-zag position of natural index n.
void encode_block(bit_writer *w, const int32_t z[64], uint64_t nz, const uint8_t unzig[64],
                  int *pred, const huff_codes *dc, const huff_codes *ac)
{
    int d = z[0] - *pred;
    *pred = z[0];
    int s = bit_size(d);
    uint32_t bits = (uint32_t)(d < 0 ? d + (1 << s) - 1 : d);
    put_bits(w, (uint32_t)dc->code[s] << s | bits, dc->len[s] + s);

    uint64_t mask = 0;
    for (nz &= ~1ull; nz; nz &= nz - 1) mask |= 1ull << unzig[__builtin_ctzll(nz)];
    int last = 0;
    while (mask) {
        int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        int run = k - last - 1;
        while (run > 15) {
            put_bits(w, ac->code[0xF0], ac->len[0xF0]);
            run -= 16;
        }
        int v = z[jpeg_zigzag[k]];
        s = bit_size(v);
        bits = (uint32_t)(v < 0 ? v + (1 << s) - 1 : v);
        int sym = run << 4 | s;
        put_bits(w, (uint32_t)ac->code[sym] << s | bits, ac->len[sym] + s);
        last = k;
    }
    if (last != 63) put_bits(w, ac->code[0], ac->len[0]);
}


// One DHT segment: example table t of huffdefs under class/id byte cls.
uint8_t *write_dht(uint8_t *p, int t, uint8_t cls)
{
    const huff_def &h = huffdefs[t];
    int len = h.nsyms + 19;
    *p++ = 0xFF;
    *p++ = 0xC4;
    *p++ = (uint8_t)(len >> 8);
    *p++ = (uint8_t)len;
    *p++ = cls;
    memcpy(p, h.counts, 16);
    p += 16;
    memcpy(p, h.syms, (size_t)h.nsyms);
    return p + h.nsyms;
}

// Four components: an Adobe segment (version 100, no flags) whose
// transform 0 says the samples are C, M, Y, K as they are, a frame of four
// full-resolution components on the luminance tables, and their scan.
uint8_t *write_cmyk_header(uint8_t *p, int width, int height, const int32_t *ql)
{
    static const uint8_t soi_adobe[18] = {0xFF, 0xD8, 0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',
                                          'b',  'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
    memcpy(p, soi_adobe, sizeof soi_adobe);
    p += sizeof soi_adobe;
    const uint8_t dqt[5] = {0xFF, 0xDB, 0x00, 0x43, 0x00};
    memcpy(p, dqt, sizeof dqt);
    p += sizeof dqt;
    for (int k = 0; k < 64; k++) *p++ = (uint8_t)ql[jpeg_zigzag[k]];
    const uint8_t sof[22] = {0xFF, 0xC0, 0x00, 0x14, 0x08, (uint8_t)(height >> 8), (uint8_t)height,
                             (uint8_t)(width >> 8), (uint8_t)width, 0x04, 0x01, 0x11, 0x00, 0x02, 0x11,
                             0x00, 0x03, 0x11, 0x00, 0x04, 0x11, 0x00};
    memcpy(p, sof, sizeof sof);
    p += sizeof sof;
    p = write_dht(p, 0, 0x00);  // luminance DC and AC tables, id 0
    p = write_dht(p, 1, 0x10);
    static const uint8_t sos[16] = {0xFF, 0xDA, 0x00, 0x0E, 0x04, 0x01, 0x00, 0x02,
                                    0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x3F, 0x00};
    memcpy(p, sos, sizeof sos);
    p += sizeof sos;
    return p;
}

// The headers before the scan; ncomp 1 writes a grey frame (one
// component, the luminance tables only), 3 the YCbCr frame, 4 the CMYK one.
void write_header(out_buf *o, int width, int height, const int32_t *ql, const int32_t *qc, int ncomp)
{
    uint8_t *p = o->data + o->len;
    if (ncomp == 4) {
        o->len = (size_t)(write_cmyk_header(p, width, height, ql) - o->data);
        return;
    }
    static const uint8_t app0[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                     0x00, 0x01, 0x01, 0x01, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00};
    memcpy(p, app0, sizeof app0);
    p += sizeof app0;
    for (int t = 0; t < (ncomp == 1 ? 1 : 2); t++) {
        const int32_t *q = t == 0 ? ql : qc;
        *p++ = 0xFF;
        *p++ = 0xDB;
        *p++ = 0x00;
        *p++ = 0x43;
        *p++ = (uint8_t)t;
        for (int k = 0; k < 64; k++) *p++ = (uint8_t)q[jpeg_zigzag[k]];
    }
    const uint8_t sof[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, (uint8_t)(height >> 8), (uint8_t)height,
                             (uint8_t)(width >> 8), (uint8_t)width, 0x03, 0x01, 0x11, 0x00, 0x02,
                             0x11, 0x01, 0x03, 0x11, 0x01};
    // A grey frame: length 11, one component with sampling 1x1, table 0.
    const size_t sof_len = ncomp == 1 ? 13 : sizeof sof;
    memcpy(p, sof, sof_len);
    if (ncomp == 1) {
        p[3] = 0x0B;
        p[9] = 0x01;
    }
    p += sof_len;
    static const uint8_t classes[4] = {0x00, 0x10, 0x01, 0x11};
    for (int t = 0; t < (ncomp == 1 ? 2 : 4); t++) p = write_dht(p, t, classes[t]);
    static const uint8_t sos[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                    0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    static const uint8_t sos_grey[10] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    if (ncomp == 1) {
        memcpy(p, sos_grey, sizeof sos_grey);
        p += sizeof sos_grey;
    } else {
        memcpy(p, sos, sizeof sos);
        p += sizeof sos;
    }
    o->len = (size_t)(p - o->data);
}

// The quantised coefficients of blocks whose 64 samples are all one value.
// Such blocks come again and again (a page's white, the Cb and Cr of grey
// pixels), and the transform is a function of the samples and the table
// alone: each value is transformed once per table and its coefficients
// reused.
struct flat_blocks {
    int32_t z[2][256][64];
    uint64_t nz[2][256];
    uint8_t known[2][256];
};

// The value of a block whose 64 samples are equal; -1 otherwise.
int flat_value(const uint8_t *p, size_t stride)
{
    uint64_t row;
    memcpy(&row, p, 8);
    const uint64_t v = (row & 0xFF) * 0x0101010101010101ull;
    if (row != v) return -1;
    for (int y = 1; y < 8; y++) {
        memcpy(&row, p + (size_t)y * stride, 8);
        if (row != v) return -1;
    }
    return (int)(v & 0xFF);
}

// Row y of an image held whole in memory (RGBA, width pixels a row).
struct whole_image {
    const uint8_t *pixels;
    size_t row_bytes;
};

const uint8_t *whole_image_row(void *user, int y, uint8_t *)
{
    const whole_image *im = static_cast<const whole_image *>(user);
    return im->pixels + (size_t)y * im->row_bytes;
}

// ncomp 3: the colour frame from RGBA; 1: a grey frame whose samples are the
// first byte of each RGBA pixel; 4: a CMYK frame of the four bytes of each
// pixel as they are. The rows come from src, each asked for once, top to
// bottom; with_scratch gives the source a row of its own to fill.
uint8_t *encode(int width, int height, const jpeg_rows &src, bool with_scratch, int quality, size_t *out_len,
                int isa, int ncomp = 3)
{
    if (width <= 0 || height <= 0 || !src.row || !out_len) return nullptr;
    // The frame header holds 16-bit dimensions; pixel counts stay below 2^31.
    if (width > 65535 || height > 65535 || (int64_t)width * height >= ((int64_t)1 << 31))
        return nullptr;
    const int ti = table_index(quality);
    *out_len = 0;

    int32_t ql[64], qc[64];
    double qld[128], qcd[128];
    for (int i = 0; i < 64; i++) {
        ql[i] = (k_luma_base[i] * k_scale[ti] + 50) / 100;
        qc[i] = (k_chroma_base[i] * k_scale[ti] + 50) / 100;
        qld[i] = ql[i];
        qcd[i] = qc[i];
        qld[64 + i] = 1.0 / qld[i];
        qcd[64 + i] = 1.0 / qcd[i];
    }
    uint8_t unzig[64];
    for (int k = 0; k < 64; k++) unzig[jpeg_zigzag[k]] = (uint8_t)k;
    huff_codes codes[4];
    for (int t = 0; t < 4; t++) build_codes(huffdefs[t], &codes[t]);
    jpeg_fdct_fn fdct = isa == -2 ? jpeg_fdct_ref : jpeg_fdct_select(isa);
    jpeg_to_ycc_fn convert_row = isa == -2 ? jpeg_rgba_to_ycc_ref : jpeg_to_ycc_select(isa);

    // One strip of 8 rows per component, its width rounded up to whole
    // blocks; rows and columns beyond the image repeat the last ones.
    size_t mcu_cols = ((size_t)width + 7) / 8, sw = mcu_cols * 8;
    const int nplanes = ncomp == 4 ? 4 : 3;
    uint8_t *strip = (uint8_t *)malloc(sw * 8 * (size_t)nplanes + (with_scratch ? (size_t)width * 4 : 0));
    if (!strip) return nullptr;
    uint8_t *scratch = with_scratch ? strip + sw * 8 * (size_t)nplanes : nullptr;
    uint8_t *planes[4] = {strip, strip + sw * 8, strip + sw * 16, ncomp == 4 ? strip + sw * 24 : nullptr};

    out_buf o = {nullptr, 0, 0};
    if (!reserve(&o, 4096)) {
        free(strip);
        return nullptr;
    }
    write_header(&o, width, height, ql, qc, ncomp);

    // Without room for the table every block is transformed; so is every
    // block of the reference routine, which spells each one out.
    flat_blocks *flat = isa == -2 ? nullptr : (flat_blocks *)calloc(1, sizeof(flat_blocks));

    bit_writer w = {&o, 0, 0};
    int pred[4] = {0, 0, 0, 0};
    int mcu_rows = (height + 7) / 8;
    alignas(32) int32_t z[64];
    for (int r = 0; r < mcu_rows; r++) {
        for (int i = 0, prev = -1; i < 8; i++) {
            int sy = 8 * r + i < height ? 8 * r + i : height - 1;
            uint8_t *rows[4];
            for (int c = 0; c < nplanes; c++) rows[c] = planes[c] + (size_t)i * sw;
            bool repeat = sy == prev;
            prev = sy;
            if (repeat) {
                for (int c = 0; c < nplanes; c++) memcpy(rows[c], rows[c] - sw, sw);
                continue;
            }
            const uint8_t *px = src.row(src.user, sy, scratch);
            if (ncomp == 1) {
                for (size_t x = 0; x < (size_t)width; x++) rows[0][x] = px[x * 4];
            } else if (ncomp == 4) {
                for (size_t x = 0; x < (size_t)width; x++)
                    for (int c = 0; c < 4; c++) rows[c][x] = px[x * 4 + (size_t)c];
            } else {
                convert_row(px, (size_t)width, rows[0], rows[1], rows[2]);
            }
            for (int c = 0; c < nplanes; c++)
                for (size_t x = (size_t)width; x < sw; x++) rows[c][x] = rows[c][width - 1];
        }
        for (size_t mc = 0; mc < mcu_cols; mc++) {
            if (!reserve(&o, 4096)) {
                free(o.data);
                free(strip);
                free(flat);
                return nullptr;
            }
            for (int c = 0; c < ncomp; c++) {
                // The colour frame codes Cb and Cr on the chrominance
                // tables; the grey and CMYK frames use the luminance ones.
                const bool chroma = ncomp == 3 && c > 0;
                const uint8_t *block = planes[c] + mc * 8;
                const double *q = chroma ? qcd : qld;
                const int v = flat ? flat_value(block, sw) : -1;
                const int32_t *coef = z;
                uint64_t nz;
                if (v >= 0) {
                    const int t = chroma ? 1 : 0;
                    if (!flat->known[t][v]) {
                        flat->nz[t][v] = fdct(block, (ptrdiff_t)sw, q, flat->z[t][v]);
                        flat->known[t][v] = 1;
                    }
                    nz = flat->nz[t][v];
                    coef = flat->z[t][v];
                } else {
                    nz = fdct(block, (ptrdiff_t)sw, q, z);
                }
                encode_block(&w, coef, nz, unzig, &pred[c], &codes[chroma ? 2 : 0], &codes[chroma ? 3 : 1]);
            }
        }
    }
    free(strip);
    free(flat);
    if (!reserve(&o, 64)) {
        free(o.data);
        return nullptr;
    }
    put_bits(&w, 0x7FF, 11);
    flush_bytes(&w);
    if (w.nacc > 0) put_byte(&w, (unsigned)(w.acc << (8 - w.nacc)) & 0xFF);
    o.data[o.len++] = 0xFF;
    o.data[o.len++] = 0xD9;

    uint8_t *result = (uint8_t *)realloc(o.data, o.len);
    if (!result) {
        free(o.data);
        return nullptr;
    }
    *out_len = o.len;
    return result;
}

// The encoder over an image held whole in memory.
uint8_t *encode_whole(int width, int height, const uint8_t *pixels, int quality, size_t *out_len, int isa,
                      int ncomp = 3)
{
    if (!pixels) return nullptr;
    whole_image im = {pixels, (size_t)(width > 0 ? width : 0) * 4};
    jpeg_rows src = {whole_image_row, &im};
    return encode(width, height, src, false, quality, out_len, isa, ncomp);
}

}  // namespace

uint8_t *jpeg_encode_with(int width, int height, const uint8_t *pixels, int quality,
                          size_t *out_len, int isa)
{
    return encode_whole(width, height, pixels, quality, out_len, isa);
}

uint8_t *ko_jpeg_write_mem(int width, int height, const uint8_t *pixels, int quality,
                           size_t *out_len)
{
    return encode_whole(width, height, pixels, quality, out_len, -1);
}

uint8_t *jpeg_encode_grey(int width, int height, const uint8_t *pixels, int quality, size_t *out_len)
{
    return encode_whole(width, height, pixels, quality, out_len, -1, 1);
}

uint8_t *jpeg_encode_rows(int width, int height, const jpeg_rows &src, int quality, int ncomp,
                          size_t *out_len)
{
    if (ncomp != 1 && ncomp != 3) return nullptr;
    return encode(width, height, src, true, quality, out_len, -1, ncomp);
}

void jpeg_luma_table(int quality, int32_t q[64])
{
    const int ti = table_index(quality);
    for (int i = 0; i < 64; i++) q[i] = (k_luma_base[i] * k_scale[ti] + 50) / 100;
}

uint8_t *jpeg_encode_cmyk(int width, int height, const uint8_t *pixels, int quality, size_t *out_len)
{
    return encode_whole(width, height, pixels, quality, out_len, -1, 4);
}
