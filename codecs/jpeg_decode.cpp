// Baseline (sequential, Huffman-coded, 8-bit) JPEG decoder to RGBA.
//
// The marker walk reads the tables and the frame header up to the first scan
// header; that one scan must cover every frame component. A scan of several
// components is interleaved (each MCU holds h x v blocks of each component);
// a scan of one component is not: its MCU is one block, whatever sampling
// factors the frame gives it. Each block goes through a double-precision
// inverse DCT (see jpeg_dct.h), subsampled components are up-sampled by
// replication and the result is converted to RGB.
//
// The colour space of the samples follows the conventions of the IJG
// library: three components are YCbCr unless an Adobe segment says
// transform 0 or, without JFIF and Adobe segments, the component ids are
// 'R', 'G', 'B'; four components are CMYK unless an Adobe segment gives a
// non-zero transform (YCCK: the first three are YCbCr of inverted C, M, Y).
//
// Frame types other than sequential Huffman-coded 8-bit ones are refused
// with a text naming the kind, so that their data is never decoded as
// something else.

#include "ko_codecs.h"

#include "codecs/jpeg_color.h"
#include "codecs/jpeg_dct.h"
#include "codecs/jpeg_internal.h"
#include "codecs/jpeg_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

// Per thread, so that decoders running in several threads keep their own text.
static thread_local char s_message[256];

const char *jpeg_set_message(const char *text)
{
    snprintf(s_message, sizeof s_message, "%s", text);
    return s_message;
}

namespace {

// Bits of look-ahead resolved by one table read; longer codes (and every
// error case) go through the bit-by-bit path. 9 bits cover the common codes
// of the usual tables while the table stays small enough to rebuild cheaply.
constexpr int kFastBits = 9;

// A Huffman table. Codes are assigned canonically: the codes of length n are
// first[n-1] .. first[n-1] + count[n-1] - 1, and a code is recognised at the
// first length n whose largest code maxcode[n-1] is not below the value of
// the first n bits read.
struct huff_table {
    int defined;
    int32_t maxcode[16];
    int32_t first[16];
    int32_t count[16];
    int32_t index[16];  // position in syms of the first symbol of each length
    uint16_t fast[1 << kFastBits];  // (length << 8) | symbol, 0 = slow path
    uint8_t syms[16 * 255];
};

// The symbol of a code value, or -1 when no code of any length has it.
// The ranges of the different lengths are disjoint and increasing.
int huff_symbol(const huff_table *h, int32_t code)
{
    for (int n = 0; n < 16; n++) {
        if (h->count[n] == 0) continue;
        if (code < h->first[n]) return -1;
        if (code < h->first[n] + h->count[n]) return h->syms[h->index[n] + code - h->first[n]];
    }
    return -1;
}

// Build from 16 counts and their symbols. False when the counts give codes
// wider than 16 bits, which no 16-bit read can produce.
bool huff_build(huff_table *h, const uint8_t *counts, const uint8_t *syms)
{
    int32_t code = 0, k = 0;
    for (int n = 0; n < 16; n++) {
        int32_t len = counts[n];
        h->count[n] = len;
        h->first[n] = code;
        h->index[n] = k;
        if (len == 0) {
            h->maxcode[n] = -1;
        } else {
            if (code + len - 1 > 65535) return false;
            memcpy(h->syms + k, syms + k, (size_t)len);
            code += len;
            h->maxcode[n] = code - 1;
            k += len;
        }
        code *= 2;
    }
    for (int v = 0; v < (1 << kFastBits); v++) {
        uint16_t e = 0;
        for (int n = 1; n <= kFastBits; n++) {
            int32_t c = v >> (kFastBits - n);
            if (h->maxcode[n - 1] >= c) {
                int s = huff_symbol(h, c);
                if (s >= 0) e = (uint16_t)(n << 8 | s);
                break;
            }
        }
        h->fast[v] = e;
    }
    return true;
}

// Reader of entropy-coded data. Bytes are loaded whole into the top of buf,
// stuffed zeros removed; loading stops before a marker (0xFF followed by a
// non-zero byte) or at the end of the input, and `stop` records what a
// further read meets: 1 = the end (or a 0xFF as the last byte), 2 = a marker.
// A read that needs more bits than are loaded gets the loaded bits followed
// by zeros and sets err = stop. The reader stays on the marker's 0xFF, so
// every later read meets the same marker, and the restart and end checks
// find it.
struct bit_reader {
    const uint8_t *data;
    size_t size;
    size_t start;  // first byte of this run of entropy-coded data
    size_t fill;   // next byte to load
    uint64_t buf;  // unread bits, most significant first; the rest zero
    int bits;
    int stop;
    int err;
};

__attribute__((always_inline)) inline void br_refill(bit_reader *r)
{
    const uint8_t *d = r->data;
    // Whole bytes at once while the next eight hold no 0xFF.
    if (r->bits <= 56 && !r->stop && r->fill + 8 <= r->size) {
        uint64_t w;
        memcpy(&w, d + r->fill, 8);
        uint64_t nf = ~w;  // a 0xFF byte becomes a zero byte
        if (((nf - 0x0101010101010101ull) & ~nf & 0x8080808080808080ull) == 0) {
            int nb = (64 - r->bits) >> 3;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            uint64_t be = w;
#else
            uint64_t be = __builtin_bswap64(w);
#endif
            if (nb < 8) be &= ~0ull << (64 - 8 * nb);
            r->buf |= be >> r->bits;
            r->bits += 8 * nb;
            r->fill += (size_t)nb;
            return;
        }
    }
    while (r->bits <= 56 && !r->stop) {
        size_t p = r->fill;
        if (p >= r->size) {
            r->stop = 1;
            break;
        }
        uint64_t b = d[p];
        if (b == 0xFF) {
            if (p + 1 >= r->size) {
                r->stop = 1;
                break;
            }
            if (d[p + 1] != 0) {
                r->stop = 2;
                break;
            }
            r->fill = p + 2;
        } else {
            r->fill = p + 1;
        }
        r->buf |= b << (56 - r->bits);
        r->bits += 8;
    }
}

// Offset of the first byte not yet read, as a byte-at-a-time reader would
// have it: loaded bytes that were not started are given back (a data byte
// 0xFF took two input bytes).
size_t br_pos(const bit_reader *r)
{
    size_t p = r->fill;
    for (int k = r->bits / 8; k > 0; k--) {
        if (p >= r->start + 2 && r->data[p - 1] == 0 && r->data[p - 2] == 0xFF)
            p -= 2;
        else
            p -= 1;
    }
    return p;
}

void br_reset(bit_reader *r, size_t pos)
{
    r->start = pos;
    r->fill = pos;
    r->buf = 0;
    r->bits = 0;
    r->stop = 0;
}

// n bits (1..16), most significant first.
__attribute__((always_inline)) inline uint32_t br_bits(bit_reader *r, int n)
{
    if (r->bits < n) br_refill(r);
    uint32_t v = (uint32_t)(r->buf >> (64 - n));
    if (r->bits >= n) {
        r->buf <<= n;
        r->bits -= n;
    } else {
        r->buf = 0;
        r->bits = 0;
        r->err = r->stop;
    }
    return v;
}

inline void br_skip(bit_reader *r, int n)
{
    r->buf <<= n;
    r->bits -= n;
}

// Bit-by-bit decoding: the first length whose largest code is not below the
// bits read so far decides. -1 with err set on failure.
int huff_slow(bit_reader *r, const huff_table *h)
{
    if (r->bits < 16) br_refill(r);
    if (r->err) {
        // An error flagged earlier: one more bit is read, then -1.
        if (r->bits == 0) {
            r->err = r->stop;
        } else {
            br_skip(r, 1);
        }
        return -1;
    }
    uint32_t peek = (uint32_t)(r->buf >> 48);
    for (int n = 1; n <= 16; n++) {
        if (n > r->bits) {
            r->buf = 0;
            r->bits = 0;
            r->err = r->stop;
            return -1;
        }
        int32_t code = (int32_t)(peek >> (16 - n));
        if (h->maxcode[n - 1] >= code) {
            br_skip(r, n);
            int s = huff_symbol(h, code);
            if (s < 0) {
                r->err = 1;
                return -1;
            }
            return s;
        }
    }
    br_skip(r, 16);
    r->err = 1;
    return -1;
}

inline int huff_decode(bit_reader *r, const huff_table *h)
{
    if (r->bits < 16) br_refill(r);
    unsigned e = h->fast[r->buf >> (64 - kFastBits)];
    if (e != 0 && (int)(e >> 8) <= r->bits && r->err == 0) {
        br_skip(r, (int)(e >> 8));
        return (int)(e & 0xFF);
    }
    // Through a copy, so that the caller's reader never has its address
    // taken and can live in registers.
    bit_reader tmp = *r;
    int s = huff_slow(&tmp, h);
    *r = tmp;
    return s;
}

// T.81 EXTEND: s bits with a clear top bit stand for v - (2^s - 1).
inline int32_t extend(uint32_t v, int s)
{
    uint32_t top_clear = (v >> (s - 1)) ^ 1u;             // 1 when the top bit is 0
    return (int32_t)(v + ((0u - top_clear) & ((~0u << s) + 1u)));
}

struct component {
    int id, h, v, tq, td, ta;
    uint32_t dc_pred;  // wraps instead of overflowing on hostile data
    int32_t q[64];
    uint8_t *plane;
    int plane_w, plane_h;
    const huff_table *dc, *ac;
    int listed;
};

struct decoder {
    int X, Y, nf;
    int hmax, vmax;
    component comp[4];
    int order[4];  // frame component index of each scan component, in scan order
    int32_t qt[4][64];
    int qt_defined[4];
    huff_table dc[4], ac[4];
    int restart;
    int adobe;       // colour transform of the Adobe segment, -1 when there is none
    int jfif;        // a JFIF APP0 segment was seen
    int transform;   // caller's choice for 3 or 4 components: -1 none, 0 or 1
    int complete;    // the scan was decoded to its last MCU without damage
    int damaged;     // some blocks were left out where the data met a marker
    bit_reader br;
    jpeg_idct_fn idct;
    jpeg_to_rgba_fn to_rgba;
    bool use_ref;
};

struct decoder_free {
    void operator()(decoder *d) const
    {
        for (int i = 0; i < 4; i++) free(d->comp[i].plane);
        free(d);
    }
};

// MCU columns and rows of the frame: the largest sampling factors over all
// frame components shape the MCU. (For one component both are 1: see
// read_sof.)
void mcu_counts(const decoder *d, int *mx, int *my)
{
    *mx = (d->X + 8 * d->hmax - 1) / (8 * d->hmax);
    *my = (d->Y + 8 * d->vmax - 1) / (8 * d->vmax);
}

// GOOD: block decoded; CUT: the data met a marker inside the block's
// coefficients, the ones read so far make the block; BAD: bad data inside
// the block (written, then the scan ends); ABANDON: a marker where the
// block's DC code should be (nothing written); STOP: bad DC code.
enum block_result { BLOCK_GOOD, BLOCK_CUT, BLOCK_BAD, BLOCK_ABANDON, BLOCK_STOP };

// One block of a component: Huffman-decode and dequantise into f (cleared by
// the caller), with the mask of non-zero coefficients in nz.
__attribute__((always_inline)) inline block_result decode_block_in(bit_reader *r, component *c,
                                                                    int32_t f[64], uint64_t *nz)
{
    int s = huff_decode(r, c->dc);
    if (r->err == 2) {
        r->err = 0;
        return BLOCK_ABANDON;
    }
    if (r->err == 1) return BLOCK_STOP;
    if (s > 16) {
        // A DC difference category beyond 16 bits cannot come from 8-bit
        // samples and does not fit the arithmetic: treated as a bad code.
        r->err = 1;
        return BLOCK_STOP;
    }
    if (s > 0) c->dc_pred += (uint32_t)extend(br_bits(r, s), s);
    int64_t dc = (int64_t)(int32_t)c->dc_pred * c->q[0];
    if (dc > INT32_MAX) dc = INT32_MAX;
    if (dc < INT32_MIN) dc = INT32_MIN;
    f[0] = (int32_t)dc;
    uint64_t mask = dc != 0 ? 1u : 0u;
    const huff_table *ac = c->ac;
    const int32_t *q = c->q;
    const uint8_t *zz = jpeg_zigzag;
    block_result res = BLOCK_GOOD;
    for (int k = 1;;) {
        s = huff_decode(r, ac);
        if (r->err) {
            if (r->err == 2) {
                r->err = 0;
                res = BLOCK_CUT;
            } else {
                res = BLOCK_BAD;
            }
            break;
        }
        // Size 0 means EOB, or a run of 16 zeros for ZRL (0xF0); the other
        // size-0 symbols are undefined and end the block as IJG's decoder
        // ends it.
        if ((s & 15) == 0 && s != 0xF0) break;
        int i = k + (s >> 4), z = s & 15;
        if (i > 63) {
            res = BLOCK_BAD;
            break;
        }
        k = i + 1;
        if (z > 0) {
            int n = zz[i];
            f[n] = extend(br_bits(r, z), z) * q[n];
            mask |= 1ull << n;
        }
        if (k == 64) break;
    }
    *nz = mask;
    return res;
}

block_result decode_block(bit_reader *shared, component *c, int32_t f[64], uint64_t *nz)
{
    bit_reader r = *shared;
    block_result res = decode_block_in(&r, c, f, nz);
    *shared = r;
    return res;
}

// The scan; false when it stopped early.
bool decode_scan(decoder *d)
{
    bit_reader *r = &d->br;
    int mx, my;
    mcu_counts(d, &mx, &my);
    int countdown = d->restart;
    alignas(64) int32_t f[64];
    memset(f, 0, sizeof f);
    for (int mcu_y = 0; mcu_y < my; mcu_y++) {
        for (int mcu_x = 0; mcu_x < mx; mcu_x++) {
            for (int si = 0; si < d->nf; si++) {
                component *c = &d->comp[d->order[si]];
                for (int by = 0; by < c->v; by++) {
                    for (int bx = 0; bx < c->h; bx++) {
                        uint64_t nz = 0;
                        block_result res = decode_block(r, c, f, &nz);
                        // The data ran into a marker: the blocks up to the
                        // next restart marker keep the mid-grey the planes
                        // were filled with (each one meets the marker again).
                        if (res == BLOCK_ABANDON) {
                            memset(f, 0, sizeof f);
                            d->damaged = 1;
                            break;
                        }
                        if (res == BLOCK_STOP) return false;
                        size_t col = (size_t)(mcu_x * c->h + bx) * 8;
                        size_t row = (size_t)(mcu_y * c->v + by) * 8;
                        uint8_t *dst = c->plane + row * (size_t)c->plane_w + col;
                        if (d->use_ref)
                            jpeg_idct_ref(f, dst, c->plane_w);
                        else
                            d->idct(f, nz, dst, c->plane_w);
                        memset(f, 0, sizeof f);
                        if (res == BLOCK_BAD) return false;
                        if (res == BLOCK_CUT) d->damaged = 1;
                    }
                }
            }
            // A restart marker stands between intervals, not after the last.
            if (d->restart > 0 && --countdown == 0 && !(mcu_y == my - 1 && mcu_x == mx - 1)) {
                size_t p = br_pos(r);
                if (p + 2 > r->size || r->data[p] != 0xFF || (r->data[p + 1] & 0xF8) != 0xD0)
                    return false;
                br_reset(r, p + 2);
                for (int ci = 0; ci < d->nf; ci++) d->comp[ci].dc_pred = 0;
                countdown = d->restart;
            }
        }
    }
    d->complete = !d->damaged;
    return true;
}

struct free_delete {
    void operator()(void *p) const { free(p); }
};

// Colour space of the samples of a frame.
enum sample_space { SP_GREY, SP_YCC, SP_RGB, SP_CMYK, SP_YCCK };

sample_space space_of(const decoder *d)
{
    if (d->nf == 1) return SP_GREY;
    if (d->nf == 3) {
        if (d->transform >= 0) return d->transform ? SP_YCC : SP_RGB;
        if (d->jfif) return SP_YCC;
        if (d->adobe >= 0) return d->adobe == 0 ? SP_RGB : SP_YCC;
        const component *c = d->comp;
        if (c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B') return SP_RGB;
        return SP_YCC;
    }
    if (d->transform >= 0) return d->transform ? SP_YCCK : SP_CMYK;
    if (d->adobe >= 0) return d->adobe == 0 ? SP_CMYK : SP_YCCK;
    return SP_CMYK;
}

inline uint8_t mul255(int a, int b) { return (uint8_t)((a * b + 127) / 255); }

// Planes to RGBA rows, one row at a time (with raw_cmyk, a CMYK frame's
// four samples as stored). A component sampled h x v against the largest
// factors hmax x vmax gives output pixel (x, y) its sample (x * h / hmax,
// y * v / vmax): each sample is replicated over a hmax/h x vmax/v block.
// CMYK samples (YCCK ones after conversion to inverted C, M, Y) become RGB
// as R = C K / 255 when an Adobe segment marks them as inverted (as Adobe's
// programs write them), else R = (255 - C)(255 - K) / 255; likewise G from
// M and B from Y, rounded.
struct row_converter {
    const decoder *d = nullptr;
    bool raw_cmyk = false;
    std::unique_ptr<int[], free_delete> cols;
    std::unique_ptr<uint8_t[], free_delete> tmp;
    const int *cm[4] = {nullptr, nullptr, nullptr, nullptr};
    bool identity[4] = {false, false, false, false};  // a component at full resolution is used in place
    sample_space sp = SP_YCC;
    bool inverted = false;

    // False when memory runs out.
    bool init(const decoder *dec, bool raw)
    {
        d = dec;
        raw_cmyk = raw;
        const int X = d->X, nf = d->nf;
        cols.reset((int *)malloc(sizeof(int) * (size_t)nf * X));
        tmp.reset((uint8_t *)malloc((size_t)X * 4 + (size_t)X * 4));
        if (!cols || !tmp) return false;
        for (int k = 0; k < nf; k++) {
            int64_t hk = d->comp[k].h;
            for (int x = 0; x < X; x++) cols[(size_t)k * X + x] = (int)((int64_t)x * hk / d->hmax);
            cm[k] = &cols[(size_t)k * X];
            identity[k] = d->comp[k].h == d->hmax;
        }
        sp = space_of(d);
        inverted = d->adobe >= 0;
        return true;
    }

    // Row y into o (X pixels of four bytes).
    void row(int y, uint8_t *o) const
    {
        const int X = d->X, nf = d->nf;
        const uint8_t *rows[4];
        uint8_t *ycc_rgba = &tmp[(size_t)X * 4];
        for (int k = 0; k < nf; k++) {
            int64_t r = (int64_t)y * d->comp[k].v / d->vmax;
            rows[k] = d->comp[k].plane + (size_t)r * (size_t)d->comp[k].plane_w;
        }
        if (nf == 1) {
            const uint8_t *p0 = rows[0];
            for (int x = 0; x < X; x++, o += 4) {
                uint8_t g = p0[cm[0][x]];
                o[0] = o[1] = o[2] = g;
                o[3] = 255;
            }
            return;
        }
        const uint8_t *full[3];
        for (int k = 0; k < 3; k++) {
            if (identity[k]) {
                full[k] = rows[k];
            } else {
                uint8_t *t = &tmp[(size_t)k * X];
                for (int x = 0; x < X; x++) t[x] = rows[k][cm[k][x]];
                full[k] = t;
            }
        }
        if (sp == SP_YCC) {
            d->to_rgba(full[0], full[1], full[2], (size_t)X, o);
        } else if (sp == SP_RGB) {
            for (int x = 0; x < X; x++, o += 4) {
                o[0] = full[0][x];
                o[1] = full[1][x];
                o[2] = full[2][x];
                o[3] = 255;
            }
        } else {
            // C, M, Y samples: as stored, or from YCbCr as 255 - R, G, B.
            const uint8_t *cmy[3] = {full[0], full[1], full[2]};
            if (raw_cmyk && sp == SP_CMYK) {
                // The four samples as stored, for a caller that reads them
                // as CMYK itself.
                for (int x = 0; x < X; x++, o += 4) {
                    for (int j = 0; j < 3; j++) o[j] = cmy[j][x];
                    o[3] = rows[3][cm[3][x]];
                }
                return;
            }
            bool flip = false;
            if (sp == SP_YCCK) {
                d->to_rgba(full[0], full[1], full[2], (size_t)X, ycc_rgba);
                flip = true;
            }
            for (int x = 0; x < X; x++, o += 4) {
                int kk = rows[3][cm[3][x]];
                for (int j = 0; j < 3; j++) {
                    int c = flip ? 255 - ycc_rgba[(size_t)x * 4 + j] : cmy[j][x];
                    o[j] = inverted ? mul255(c, kk) : mul255(255 - c, 255 - kk);
                }
                o[3] = 255;
            }
        }
    }
};

// The whole image's rows; false when the converter's scratch rows cannot
// be allocated.
bool convert_output(const decoder *d, uint8_t *out, bool raw_cmyk = false)
{
    row_converter conv;
    if (!conv.init(d, raw_cmyk)) return false;
    for (int y = 0; y < d->Y; y++) conv.row(y, out + (size_t)y * (size_t)d->X * 4);
    return true;
}

inline int be16(const uint8_t *p) { return p[0] << 8 | p[1]; }

// Segment handlers: null on success, else the failure message.
const char *read_sof(decoder *d, const uint8_t *p, size_t n)
{
    if (n <= 6) return "jpeg: bad SOF";
    if (p[0] == 12) return "jpeg: 12-bit JPEG not supported";
    if (p[0] != 8) return "jpeg: only 8-bit samples supported";
    int Y = be16(p + 1), X = be16(p + 3), nf = p[5];
    // Two components have no conversion to RGB: refused with the other
    // unsupported layouts.
    if (nf == 0 || nf > 4 || nf == 2 || X == 0 || Y == 0 || (int64_t)X * Y > 200000000)
        return "jpeg: unsupported SOF";
    if (n < 6 + 3 * (size_t)nf) return "jpeg: bad SOF";
    d->X = X;
    d->Y = Y;
    d->nf = nf;
    for (int i = 0; i < nf; i++) {
        const uint8_t *s = p + 6 + 3 * i;
        component *c = &d->comp[i];
        c->id = s[0];
        c->h = s[1] >> 4;
        c->v = s[1] & 15;
        c->tq = s[2];
        if (c->tq > 3 || c->v == 0 || c->h == 0) return "jpeg: bad component spec";
        if (c->h > 4 || c->v > 4) return "jpeg: sampling factor above 4";
    }
    // One component makes a non-interleaved scan: one block per MCU over
    // the component's own grid of ceil(X / 8) x ceil(Y / 8) blocks, which is
    // what factors 1 x 1 describe.
    if (nf == 1) d->comp[0].h = d->comp[0].v = 1;
    d->hmax = d->vmax = 1;
    int blocks = 0;
    for (int i = 0; i < nf; i++) {
        if (d->comp[i].h > d->hmax) d->hmax = d->comp[i].h;
        if (d->comp[i].v > d->vmax) d->vmax = d->comp[i].v;
        blocks += d->comp[i].h * d->comp[i].v;
    }
    // An interleaved MCU holds at most 10 blocks.
    if (blocks > 10) return "jpeg: too many blocks in an MCU";
    // Up-sampling replicates each sample over a whole number of pixels.
    for (int i = 0; i < nf; i++)
        if (d->hmax % d->comp[i].h != 0 || d->vmax % d->comp[i].v != 0)
            return "jpeg: fractional sampling not supported";
    return nullptr;
}

const char *read_dqt(decoder *d, const uint8_t *p, size_t n)
{
    size_t t = 0;
    while (t < n) {
        int b = p[t];
        if (b & 0x0C) return "jpeg: bad quant table id";
        int tq = b & 0x0F;
        bool wide = (b >> 4) != 0;
        if (t + (wide ? 129 : 65) > n) return "jpeg: truncated DQT";
        for (int k = 0; k < 64; k++) {
            // 16-bit values are taken as they are, with 8-bit samples too: a
            // coefficient (at most 2^15 - 1) times 65535 still fits 32 bits.
            int v = wide ? be16(p + t + 1 + 2 * k) : p[t + 1 + k];
            if (v == 0) return "jpeg: bad quant value";
            d->qt[tq][jpeg_zigzag[k]] = v;
        }
        d->qt_defined[tq] = 1;
        t += wide ? 129 : 65;
    }
    return nullptr;
}

const char *read_dht(decoder *d, const uint8_t *p, size_t n)
{
    size_t t = 0;
    while (t < n) {
        int b = p[t];
        int tc = b >> 4, th = b & 15;
        if (tc > 1 || th > 3) return "jpeg: bad DHT";
        if (t + 17 > n) return "jpeg: truncated DHT";
        size_t total = 0;
        for (int i = 0; i < 16; i++) total += p[t + 1 + i];
        if (t + 17 + total > n) return "jpeg: truncated DHT";
        huff_table *h = tc == 0 ? &d->dc[th] : &d->ac[th];
        // Counts that run codes past 16 bits describe no usable table.
        if (!huff_build(h, p + t + 1, p + t + 17)) return "jpeg: bad DHT";
        h->defined = 1;
        t += 17 + total;
    }
    return nullptr;
}

const char *read_sos(decoder *d, const uint8_t *p, size_t n)
{
    if (n == 0) return "jpeg: bad SOS";
    int ns = p[0];
    if (ns > 4) return "jpeg: bad SOS count";
    if (n < 1 + 2 * (size_t)ns) return "jpeg: bad SOS";
    // A scan before any frame header has no components to decode, even
    // when it lists none itself.
    if (d->nf == 0) return "jpeg: scan before frame header";
    for (int j = 0; j < ns; j++) {
        int cs = p[1 + 2 * j], tsel = p[2 + 2 * j];
        component *c = nullptr;
        for (int i = 0; i < d->nf; i++)
            if (d->comp[i].id == cs) {
                c = &d->comp[i];
                break;
            }
        if (!c) return "jpeg: unknown SOS component";
        if (c->listed) return "jpeg: component listed twice in scan";
        d->order[j] = (int)(c - d->comp);
        c->td = tsel >> 4;
        c->ta = tsel & 15;
        if (!d->qt_defined[c->tq]) return "jpeg: missing quant table";
        memcpy(c->q, d->qt[c->tq], sizeof c->q);
        if (c->td > 3 || c->ta > 3 || !d->dc[c->td].defined || !d->ac[c->ta].defined)
            return "jpeg: missing Huffman table";
        c->dc = &d->dc[c->td];
        c->ac = &d->ac[c->ta];
        c->listed = 1;
    }
    // Every frame component is decoded, so each needs its tables from here.
    for (int i = 0; i < d->nf; i++)
        if (!d->comp[i].listed) return "jpeg: scan does not cover every component";

    int mx, my;
    mcu_counts(d, &mx, &my);
    for (int i = 0; i < d->nf; i++) {
        component *c = &d->comp[i];
        c->plane_w = c->h * mx * 8;
        c->plane_h = c->v * my * 8;
        // Mid-grey, the samples of a block of zero coefficients: blocks a
        // damaged scan leaves out show as IJG's decoder shows them.
        size_t bytes = (size_t)c->plane_w * (size_t)c->plane_h + 16;
        c->plane = (uint8_t *)malloc(bytes);
        if (!c->plane) return "jpeg: out of memory";
        memset(c->plane, 128, bytes);
    }
    return nullptr;
}

// True when the markers after a scan, read as well-formed segments from p,
// reach another scan header before EOI.
bool later_scan(const uint8_t *data, size_t size, size_t p)
{
    while (p + 1 < size && data[p] == 0xFF) {
        size_t m = p;
        while (m + 1 < size && data[m + 1] == 0xFF) m++;
        if (m + 1 >= size) return false;
        int c = data[m + 1];
        if (c == 0xDA) return true;
        if (c == 0xD9 || c == 0x00) return false;
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) {
            p = m + 2;
            continue;
        }
        if (m + 4 > size) return false;
        size_t L = (size_t)be16(data + m + 2);
        if (L < 2) return false;
        p = m + 2 + L;
    }
    return false;
}

using decoder_ptr = std::unique_ptr<decoder, decoder_free>;

// Reads the headers and decodes the scan into the component planes; null
// (and the message set) on failure.
decoder_ptr decode_planes(const uint8_t *data, size_t size, int *width, int *height, const char **message,
                          int isa, jpeg_decode_info *info)
{
    if (info) {
        info->components = 0;
        info->complete = 0;
    }
    if (width) *width = 0;
    if (height) *height = 0;
    jpeg_costab();
    auto fail = [&](const char *text) -> decoder_ptr {
        const char *m = jpeg_set_message(text);
        if (message) *message = m;
        return nullptr;
    };
    if (!data || size < 6) return fail("jpeg: no scan data");
    decoder_ptr d((decoder *)calloc(1, sizeof(decoder)));
    if (!d) return fail("jpeg: out of memory");
    d->use_ref = isa == -2;
    d->adobe = -1;
    d->transform = info ? info->color_transform : -1;
    d->idct = jpeg_idct_select(isa < 0 ? -1 : isa);
    d->to_rgba = isa == -2 ? jpeg_ycc_to_rgba_ref : jpeg_to_rgba_select(isa < 0 ? -1 : isa);

    size_t p = 2;
    for (;;) {
        if (data[p] != 0xFF) return fail("jpeg: corrupt stream");
        size_t m = p;
        while (m + 1 < size && data[m + 1] == 0xFF) m++;
        if (m + 1 >= size) return fail("jpeg: no scan data");
        int c = data[m + 1];
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD9)) {
            p = m + 2;
        } else if (c == 0x00) {
            p = m + 1;
        } else {
            if (m + 4 > size) return fail("jpeg: no scan data");
            size_t L = (size_t)be16(data + m + 2);
            if (L < 2) return fail("jpeg: bad segment length");
            if (m + 2 + L > size) return fail("jpeg: truncated segment");
            const uint8_t *pl = data + m + 4;
            size_t n = L - 2;
            const char *err = nullptr;
            if (c == 0xC0 || c == 0xC1) {
                // Baseline and extended sequential Huffman coding decode alike.
                err = read_sof(d.get(), pl, n);
            } else if (c == 0xC2 || c == 0xC6) {
                err = "jpeg: progressive JPEG not supported";
            } else if (c == 0xC3 || c == 0xC7) {
                err = "jpeg: lossless JPEG not supported";
            } else if (c == 0xC5) {
                err = "jpeg: hierarchical JPEG not supported";
            } else if ((c >= 0xC9 && c <= 0xCB) || (c >= 0xCD && c <= 0xCF) || c == 0xCC) {
                err = "jpeg: arithmetic coding not supported";
            } else if (c == 0xE0) {
                if (n >= 14 && memcmp(pl, "JFIF", 5) == 0) d->jfif = 1;
            } else if (c == 0xDB) {
                err = read_dqt(d.get(), pl, n);
            } else if (c == 0xC4) {
                err = read_dht(d.get(), pl, n);
            } else if (c == 0xDD) {
                if (n >= 2) d->restart = be16(pl);
            } else if (c == 0xEE) {
                // Adobe segment: "Adobe", version (2), flags0 (2), flags1 (2),
                // then the colour transform byte.
                if (n >= 12 && memcmp(pl, "Adobe", 5) == 0) d->adobe = pl[11];
            } else if (c == 0xDA) {
                err = read_sos(d.get(), pl, n);
                if (err) return fail(err);
                p = m + 2 + L;
                break;
            }
            if (err) return fail(err);
            p = m + 2 + L;
        }
        if (p + 4 > size) return fail("jpeg: no scan data");
    }

    bit_reader *r = &d->br;
    r->data = data;
    r->size = size;
    r->err = 0;
    br_reset(r, p);
    if (!decode_scan(d.get())) {
        size_t q = br_pos(r);
        if (!(q + 2 <= size && data[q] == 0xFF && data[q + 1] == 0xD9))
            return fail("jpeg: decode error in scan data");
    } else if (later_scan(data, size, br_pos(r))) {
        // Further scans would change the samples of this one (IJG's decoder
        // reads them all): refused rather than shown otherwise.
        return fail("jpeg: more than one scan not supported");
    }

    if (width) *width = d->X;
    if (height) *height = d->Y;
    if (info) {
        info->components = d->nf;
        info->complete = d->complete;
    }
    return d;
}

uint8_t *decode(const uint8_t *data, size_t size, int *width, int *height, const char **message,
                int isa, jpeg_decode_info *info)
{
    int w = 0, h = 0;
    if (width) *width = 0;
    if (height) *height = 0;
    decoder_ptr d = decode_planes(data, size, &w, &h, message, isa, info);
    if (!d) return nullptr;
    auto fail = [&](const char *text) -> uint8_t * {
        const char *m = jpeg_set_message(text);
        if (message) *message = m;
        if (info) info->components = info->complete = 0;
        return nullptr;
    };
    uint8_t *out = (uint8_t *)malloc((size_t)d->X * (size_t)d->Y * 4);
    if (!out) return fail("jpeg: out of memory");
    if (!convert_output(d.get(), out, info && info->raw_cmyk)) {
        free(out);
        return fail("jpeg: out of memory");
    }
    if (width) *width = w;
    if (height) *height = h;
    return out;
}

}  // namespace

uint8_t *jpeg_decode_with(const uint8_t *data, size_t size, int *width, int *height,
                          const char **message, int isa)
{
    return decode(data, size, width, height, message, isa, nullptr);
}

uint8_t *jpeg_decode_ex(const uint8_t *data, size_t size, int *width, int *height,
                        const char **message, jpeg_decode_info *info)
{
    return decode(data, size, width, height, message, -1, info);
}

// A decoded scan and the converter of its rows.
struct jpeg_scan {
    decoder_ptr d;
    row_converter conv;
};

jpeg_scan *jpeg_scan_decode(const uint8_t *data, size_t size, int *width, int *height, const char **message,
                            jpeg_decode_info *info)
{
    int w = 0, h = 0;
    if (width) *width = 0;
    if (height) *height = 0;
    decoder_ptr d = decode_planes(data, size, &w, &h, message, -1, info);
    if (!d) return nullptr;
    std::unique_ptr<jpeg_scan> s(new (std::nothrow) jpeg_scan);
    if (!s || !s->conv.init(d.get(), false)) {
        const char *m = jpeg_set_message("jpeg: out of memory");
        if (message) *message = m;
        if (info) info->components = info->complete = 0;
        return nullptr;
    }
    s->d = std::move(d);
    if (width) *width = w;
    if (height) *height = h;
    return s.release();
}

void jpeg_scan_row(const jpeg_scan *s, int y, uint8_t *rgba) { s->conv.row(y, rgba); }

void jpeg_scan_free(jpeg_scan *s) { delete s; }

uint8_t *ko_jpeg_decode_impl(const uint8_t *data, size_t size, int *width, int *height,
                             const char **message)
{
    return decode(data, size, width, height, message, -1, nullptr);
}
