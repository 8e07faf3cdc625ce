/*
 * A bit-at-a-time baseline JPEG decoder and a matching encoder, written as a slow, direct
 * reference for the tests. bitserial_decode walks the segments up to the first scan, then decodes
 * its entropy data one bit at a time through reader, jb_bit and jb_huff into per-component planes,
 * and finally maps the planes to RGBA. Huffman tables are rebuilt from their counts into a lookup
 * by code value plus the largest code of each length. bitserial_encode copies a caller-supplied
 * header block, reads its quantisation and Huffman tables at fixed offsets, and codes 8x8 blocks
 * through bit_out and put_symbol.
 */
#include "jpeg_bitserial_reference.h"

#include "codecs/jpeg_dct.h"
#include "codecs/jpeg_tables.h"

#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace jpegtest {

namespace {

// A decoding table: lookup is indexed by code value and holds the symbol or -1. maxcode[n-1] is
// the largest code of length n, or -1 when that length has no codes.
struct huff {
    bool defined = false;
    std::vector<int16_t> lookup;
    int32_t maxcode[16];
};

// A frame component. The decoder reads from it the sampling factors h and v, and the table
// selectors tq, td and ta. It also holds the running DC prediction, the dequantisation table
// copied at the scan, and a plane padded to whole MCUs. listed is set once the scan names it.
struct comp {
    int id, h, v, tq, td, ta;
    uint32_t dc_pred;
    int32_t q[64];
    std::vector<uint8_t> plane;
    int pw, ph;
    const huff *dc, *ac;
    bool listed;
};

// Bit cursor over the entropy data. cur holds the current byte and nbits how many of its low bits
// are still unread. err is 0 when fine, 1 when the data ran out or a code was invalid, and 2 when
// a marker was reached.
struct reader {
    const uint8_t *data;
    size_t size, pos;
    int nbits, cur, err;
};

// Returns the next bit, most significant bit first. A stuffed 0xFF 0x00 pair yields the byte 0xFF.
// Any other byte after 0xFF is a marker: pos is left on its 0xFF so the caller can inspect it.
int jb_bit(reader *r)
{
    if (r->nbits > 0) {
        r->nbits--;
        return (r->cur >> r->nbits) & 1;
    }
    if (r->pos >= r->size) {
        r->err = 1;
        return 0;
    }
    int b = r->data[r->pos++];
    if (b == 0xFF) {
        if (r->pos >= r->size) {
            r->err = 1;
            return 0;
        }
        if (r->data[r->pos] == 0x00) {
            r->pos++;
        } else {
            r->pos--;  // stay on the marker's 0xFF
            r->err = 2;
            return 0;
        }
    }
    r->cur = b;
    r->nbits = 7;
    return b >> 7;
}

// Canonical decoding: one bit is appended per length, and the code is accepted at the first length
// whose maxcode is not below it. For example, a 2-bit code 01 with maxcode[1]=1 returns lookup[1].
// An error from before the call also ends it with -1.
int jb_huff(reader *r, const huff *t)
{
    int code = 0;
    for (int n = 1; n <= 16; n++) {
        int before = r->err;
        r->err = 0;
        int bit = jb_bit(r);
        if (r->err) return -1;
        r->err = before;
        code = code * 2 + bit;
        if (r->err) return -1;
        if (t->maxcode[n - 1] >= code) {
            int s = t->lookup[code];
            if (s < 0) {
                r->err = 1;
                return -1;
            }
            return s;
        }
    }
    r->err = 1;
    return -1;
}

// Reads n raw bits into an unsigned value, high bit first. n of 0 gives 0.
int read_bits(reader *r, int n)
{
    int d = 0;
    for (int i = 0; i < n; i++) d = d * 2 + jb_bit(r);
    return d;
}

// Sign extension of an s-bit magnitude: values below 2^(s-1) are negative. For example, s=3, d=2
// gives 2+1-8=-5, while d=5 stays 5.
int extend(int d, int s) { return d < (1 << (s - 1)) ? d + 1 - (1 << s) : d; }

int be16(const uint8_t *p) { return p[0] << 8 | p[1]; }

}  // namespace

ref_result bitserial_decode(const uint8_t *data, size_t size)
{
    ref_result res;
    auto fail = [&](const char *m) {
        res.message = m;
        return res;
    };
    // X and Y are the width and height. nf is the component count. adobe holds the transform byte
    // of an Adobe segment, or -1 when there is none.
    int X = 0, Y = 0, nf = 0, restart = 0, adobe = -1;
    bool jfif = false;
    int order[4] = {0, 0, 0, 0};
    comp c[4] = {};
    int32_t qt[4][64];
    bool qdef[4] = {false, false, false, false};
    huff dc[4], ac[4];
    if (size < 6) return fail("jpeg: no scan data");
    // Starts right after the two SOI bytes, which are not checked.
    size_t p = 2;
    for (;;) {
        if (data[p] != 0xFF) return fail("jpeg: corrupt stream");
        size_t m = p;
        while (m + 1 < size && data[m + 1] == 0xFF) m++;
        if (m + 1 >= size) return fail("jpeg: no scan data");
        int mk = data[m + 1];
        // TEM, RST0-7, SOI and EOI carry no length field.
        if (mk == 0x01 || (mk >= 0xD0 && mk <= 0xD9)) {
            p = m + 2;
        } else if (mk == 0) {
            p = m + 1;
        } else {
            if (m + 4 > size) return fail("jpeg: no scan data");
            // The segment length includes its own two bytes, so the payload is L-2 bytes from m+4.
            size_t L = (size_t)be16(data + m + 2);
            if (L < 2) return fail("jpeg: bad segment length");
            if (m + 2 + L > size) return fail("jpeg: truncated segment");
            const uint8_t *P = data + m + 4;
            size_t n = L - 2;
            if (mk == 0xC2 || mk == 0xC6) return fail("jpeg: progressive JPEG not supported");
            if (mk == 0xC3 || mk == 0xC7) return fail("jpeg: lossless JPEG not supported");
            if (mk == 0xC5) return fail("jpeg: hierarchical JPEG not supported");
            if (mk >= 0xC9 && mk <= 0xCF && mk != 0xC8) return fail("jpeg: arithmetic coding not supported");
            if (mk == 0xC0 || mk == 0xC1) {
                if (n <= 6) return fail("jpeg: bad SOF");
                if (P[0] == 12) return fail("jpeg: 12-bit JPEG not supported");
                if (P[0] != 8) return fail("jpeg: only 8-bit samples supported");
                Y = be16(P + 1);
                X = be16(P + 3);
                nf = P[5];
                // SOF stores the height before the width. Two-component frames, empty sizes and
                // images above 200 million pixels are refused.
                if (nf == 0 || nf > 4 || nf == 2 || X == 0 || Y == 0 || (int64_t)X * Y > 200000000)
                    return fail("jpeg: unsupported SOF");
                if (n < 6 + 3 * (size_t)nf) return fail("jpeg: bad SOF");
                for (int i = 0; i < nf; i++) {
                    c[i].id = P[6 + 3 * i];
                    c[i].h = P[7 + 3 * i] >> 4;
                    c[i].v = P[7 + 3 * i] & 15;
                    c[i].tq = P[8 + 3 * i];
                    if (c[i].tq > 3 || c[i].v == 0 || c[i].h == 0) return fail("jpeg: bad component spec");
                    if (c[i].h > 4 || c[i].v > 4) return fail("jpeg: sampling factor above 4");
                }
                // One component: a non-interleaved scan of one block per MCU.
                if (nf == 1) c[0].h = c[0].v = 1;
                int hm = 1, vm = 1, blocks = 0;
                for (int i = 0; i < nf; i++) {
                    hm = std::max(hm, c[i].h);
                    vm = std::max(vm, c[i].v);
                    blocks += c[i].h * c[i].v;
                }
                // For example, factors 2x2, 1x1 and 1x1 give 6 blocks, which passes. Each factor
                // must divide the maximum so that planes upsample by whole steps.
                if (blocks > 10) return fail("jpeg: too many blocks in an MCU");
                for (int i = 0; i < nf; i++)
                    if (hm % c[i].h || vm % c[i].v) return fail("jpeg: fractional sampling not supported");
            } else if (mk == 0xDB) {
                for (size_t t = 0; t < n;) {
                    int b = P[t];
                    // Bits 2 and 3 set would mean a table id above 3. A high nibble other than
                    // zero selects 16-bit entries, 129 bytes per table instead of 65.
                    if (b & 0x0C) return fail("jpeg: bad quant table id");
                    bool wide = (b >> 4) != 0;
                    if (t + (wide ? 129 : 65) > n) return fail("jpeg: truncated DQT");
                    for (int k = 0; k < 64; k++) {
                        int v = wide ? be16(P + t + 1 + 2 * k) : P[t + 1 + k];
                        if (v == 0) return fail("jpeg: bad quant value");
                        // Values are stored at jpeg_zigzag[k], the same mapping used for
                        // coefficients in the scan, so q[j] and F[j] line up.
                        qt[b & 15][jpeg_zigzag[k]] = v;
                    }
                    qdef[b & 15] = true;
                    t += wide ? 129 : 65;
                }
            } else if (mk == 0xC4) {
                for (size_t t = 0; t < n;) {
                    int tc = P[t] >> 4, th = P[t] & 15;
                    if (tc > 1 || th > 3) return fail("jpeg: bad DHT");
                    if (t + 17 > n) return fail("jpeg: truncated DHT");
                    size_t S = 0;
                    for (int i = 0; i < 16; i++) S += P[t + 1 + i];
                    if (t + 17 + S > n) return fail("jpeg: truncated DHT");
                    huff *hf = tc == 0 ? &dc[th] : &ac[th];
                    hf->lookup.assign(65536, -1);
                    // Codes of one length are consecutive, and doubling moves to the next length.
                    // For example, counts 0,2,1 give maxcode -1,1,4: codes 00 and 01, then 100.
                    int code = 0, k = 0;
                    for (int len = 1; len <= 16; len++) {
                        int cnt = P[t + len];
                        if (cnt == 0) {
                            hf->maxcode[len - 1] = -1;
                        } else {
                            if (code + cnt - 1 > 65535) return fail("jpeg: bad DHT");
                            for (int i = 0; i < cnt; i++) hf->lookup[code + i] = P[t + 17 + k + i];
                            code += cnt;
                            hf->maxcode[len - 1] = code - 1;
                            k += cnt;
                        }
                        code *= 2;
                    }
                    hf->defined = true;
                    t += 17 + S;
                }
            } else if (mk == 0xDD) {
                // The restart interval is counted in MCUs; 0 means no restart markers.
                if (n >= 2) restart = be16(P);
            } else if (mk == 0xE0) {
                if (n >= 14 && memcmp(P, "JFIF", 5) == 0) jfif = true;
            } else if (mk == 0xEE) {
                // Byte 11 of APP14 is the colour transform flag: 0 means none, and other values
                // mean YCbCr or YCCK.
                if (n >= 12 && memcmp(P, "Adobe", 5) == 0) adobe = P[11];
            } else if (mk == 0xDA) {
                if (n == 0) return fail("jpeg: bad SOS");
                int ns = P[0];
                if (ns > 4) return fail("jpeg: bad SOS count");
                if (n < 1 + 2 * (size_t)ns) return fail("jpeg: bad SOS");
                if (nf == 0) return fail("jpeg: scan before frame header");
                // Every frame component must appear exactly once, so only a single interleaved
                // scan is accepted. order maps scan position to frame component.
                for (int j = 0; j < ns; j++) {
                    comp *cc = nullptr;
                    for (int i = 0; i < nf && !cc; i++)
                        if (c[i].id == P[1 + 2 * j]) cc = &c[i];
                    if (!cc) return fail("jpeg: unknown SOS component");
                    if (cc->listed) return fail("jpeg: component listed twice in scan");
                    order[j] = (int)(cc - c);
                    cc->td = P[2 + 2 * j] >> 4;
                    cc->ta = P[2 + 2 * j] & 15;
                    if (!qdef[cc->tq]) return fail("jpeg: missing quant table");
                    // The quantisation table is copied at the scan, so a DQT after this point does
                    // not affect it.
                    memcpy(cc->q, qt[cc->tq], sizeof cc->q);
                    if (cc->td > 3 || cc->ta > 3 || !dc[cc->td].defined || !ac[cc->ta].defined)
                        return fail("jpeg: missing Huffman table");
                    cc->dc = &dc[cc->td];
                    cc->ac = &ac[cc->ta];
                    cc->listed = true;
                }
                for (int i = 0; i < nf; i++)
                    if (!c[i].listed) return fail("jpeg: scan does not cover every component");
                p = m + 2 + L;
                break;
            }
            p = m + 2 + L;
        }
        // Leaves room for the next marker's prefix, code and length bytes.
        if (p + 4 > size) return fail("jpeg: no scan data");
    }

    int hmax = 1, vmax = 1;
    for (int i = 0; i < nf; i++) {
        hmax = std::max(hmax, c[i].h);
        vmax = std::max(vmax, c[i].v);
    }
    // MCU counts round up. For example, X=100 with hmax=2 gives mx=(100+15)/16=7, so a component
    // with h=1 gets a 56-sample-wide plane. Padding samples start at 128.
    int mx = (X + 8 * hmax - 1) / (8 * hmax), my = (Y + 8 * vmax - 1) / (8 * vmax);
    for (int i = 0; i < nf; i++) {
        c[i].pw = c[i].h * mx * 8;
        c[i].ph = c[i].v * my * 8;
        c[i].plane.assign((size_t)c[i].pw * c[i].ph, 128);
    }
    reader r = {data, size, p, 0, 0, 0};
    bool stopped = false;
    int countdown = restart;
    for (int my_ = 0; my_ < my && !stopped; my_++)
        for (int mx_ = 0; mx_ < mx && !stopped; mx_++) {
            for (int si = 0; si < nf && !stopped; si++)
                for (int by = 0, ci = order[si]; by < c[ci].v && !stopped; by++)
                    for (int bx = 0; bx < c[ci].h; bx++) {
                        int32_t F[64] = {0};
                        int s = jb_huff(&r, c[ci].dc);
                        // When a marker is reached the block is left undecoded and the flag
                        // cleared. Later blocks meet the same marker, so they keep their 128 fill
                        // until the restart step below consumes it.
                        if (r.err == 2) {
                            r.err = 0;
                            break;
                        }
                        if (r.err == 1) {
                            stopped = true;
                            break;
                        }
                        if (s > 16) {
                            r.err = 1;
                            stopped = true;
                            break;
                        }
                        // The prediction is unsigned, so overflow wraps; the cast back gives the
                        // signed DC value.
                        if (s > 0) c[ci].dc_pred += (uint32_t)extend(read_bits(&r, s), s);
                        F[0] = (int32_t)c[ci].dc_pred;
                        bool bad = false;
                        for (int k = 1;;) {
                            s = jb_huff(&r, c[ci].ac);
                            if (r.err == 2) {
                                r.err = 0;
                                break;
                            }
                            if (r.err == 1) {
                                bad = true;
                                break;
                            }
                            // The high nibble is a zero run and the low nibble the coefficient
                            // size. 0xF0 skips 16 zeros. For example, 0x32 at k=1 puts a 2-bit
                            // value at position 4.
                            if ((s & 15) == 0 && s != 0xF0) break;  // EOB, and undefined runs of size 0
                            int i = k + (s >> 4), z = s & 15;
                            if (i > 63) {
                                bad = true;
                                break;
                            }
                            k = i + 1;
                            if (z > 0) F[jpeg_zigzag[i]] = extend(read_bits(&r, z), z);
                            if (k == 64) break;
                        }
                        // Products are clamped to the int32 range before the inverse transform.
                        for (int j = 0; j < 64; j++) {
                            int64_t v = (int64_t)F[j] * c[ci].q[j];
                            F[j] = (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
                        }
                        size_t col = (size_t)(mx_ * c[ci].h + bx) * 8, row = (size_t)(my_ * c[ci].v + by) * 8;
                        // A block that ended on a bad code is still transformed with the
                        // coefficients read so far, and decoding then stops.
                        jpeg_idct_ref(F, &c[ci].plane[row * c[ci].pw + col], c[ci].pw);
                        if (bad) {
                            stopped = true;
                            break;
                        }
                    }
            // After each interval except the last MCU, any RST0-7 is accepted without checking its
            // sequence. It resets the bit buffer and all DC predictions. Anything else stops
            // decoding.
            if (!stopped && restart > 0 && --countdown == 0 && !(my_ == my - 1 && mx_ == mx - 1)) {
                if (r.pos + 2 <= size && data[r.pos] == 0xFF && data[r.pos + 1] >= 0xD0 && data[r.pos + 1] <= 0xD7) {
                    r.pos += 2;
                    r.nbits = 0;
                    r.cur = 0;
                    for (int i = 0; i < nf; i++) c[i].dc_pred = 0;
                    countdown = restart;
                } else {
                    stopped = true;
                }
            }
        }
    // A stop is accepted only when the cursor sits on EOI.
    if (stopped && !(r.pos + 2 <= size && data[r.pos] == 0xFF && data[r.pos + 1] == 0xD9))
        return fail("jpeg: decode error in scan data");
    if (!stopped) {
        // Another scan header among well-formed segments before EOI.
        for (size_t q = r.pos; q + 1 < size && data[q] == 0xFF;) {
            size_t m = q;
            while (m + 1 < size && data[m + 1] == 0xFF) m++;
            if (m + 1 >= size) break;
            int mk = data[m + 1];
            if (mk == 0xDA) return fail("jpeg: more than one scan not supported");
            if (mk == 0xD9 || mk == 0x00) break;
            if (mk == 0x01 || (mk >= 0xD0 && mk <= 0xD7)) {
                q = m + 2;
                continue;
            }
            if (m + 4 > size || be16(data + m + 2) < 2) break;
            q = m + 2 + (size_t)be16(data + m + 2);
        }
    }

    res.rgba.resize((size_t)X * Y * 4);
    // Colour space of the samples.
    enum { GREY, YCC, RGB, CMYK, YCCK } space = GREY;
    if (nf == 3) {
        if (jfif)
            space = YCC;
        else if (adobe >= 0)
            space = adobe == 0 ? RGB : YCC;
        else
            space = c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B' ? RGB : YCC;
    } else if (nf == 4) {
        space = adobe > 0 ? YCCK : CMYK;
    }
    auto cl = [](int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < Y; y++)
        for (int x = 0; x < X; x++) {
            int s[4];
            for (int k = 0; k < nf; k++) {
                // Nearest-sample upsampling: with hmax=2, a component with h=1 serves x=6 and x=7
                // from its column 3.
                int64_t cx = (int64_t)x * c[k].h / hmax, cy = (int64_t)y * c[k].v / vmax;
                s[k] = c[k].plane[(size_t)(cy * c[k].pw + cx)];
            }
            uint8_t *o = &res.rgba[((size_t)y * X + x) * 4];
            int rgb[3] = {0, 0, 0};
            if (space == YCC || space == YCCK) {
                double y0 = s[0], cb = s[1] - 128, cr = s[2] - 128;
                // YCbCr to RGB, truncated toward zero before clamping.
                rgb[0] = cl((int)(1.402 * cr + y0));
                rgb[1] = cl((int)((y0 - 0.344136 * cb) - 0.714136 * cr));
                rgb[2] = cl((int)(1.772 * cb + y0));
            }
            if (space == GREY) {
                o[0] = o[1] = o[2] = (uint8_t)s[0];
            } else if (space == RGB) {
                for (int k = 0; k < 3; k++) o[k] = (uint8_t)s[k];
            } else if (space == YCC) {
                for (int k = 0; k < 3; k++) o[k] = (uint8_t)rgb[k];
            } else {
                for (int k = 0; k < 3; k++) {
                    int ink = space == YCCK ? 255 - rgb[k] : s[k];
                    // With an Adobe segment, ink and K are multiplied as stored; without one, both
                    // are inverted first. Adding 127 rounds the division by 255.
                    int v = adobe >= 0 ? ink * s[3] : (255 - ink) * (255 - s[3]);
                    o[k] = (uint8_t)((v + 127) / 255);
                }
            }
            o[3] = 255;
        }
    res.ok = true;
    res.w = X;
    res.h = Y;
    return res;
}

namespace {

struct bit_out {
    std::vector<uint8_t> *out;
    uint64_t acc = 0;
    int nacc = 0;
    // Appends the low n bits of value, high bit first. Each full byte that equals 0xFF is followed
    // by a stuffed zero.
    void bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            acc = acc * 2 + (value >> i & 1);
            if (++nacc == 8) {
                out->push_back((uint8_t)acc);
                if ((uint8_t)acc == 0xFF) out->push_back(0);
                acc = 0;
                nacc = 0;
            }
        }
    }
};

// Code of a symbol by walking the canonical assignment of the counts.
void put_symbol(bit_out *b, const uint8_t *counts, const uint8_t *syms, int sym)
{
    // For example, counts 0,2 and symbols {5,9}: symbol 9 is k=1 at length 2, so code 01 is
    // written.
    int code = 0, k = 0;
    for (int len = 1; len <= 16; len++) {
        for (int i = 0; i < counts[len - 1]; i++, k++, code++)
            if (syms[k] == sym) {
                b->bits((uint32_t)code, len);
                return;
            }
        code *= 2;
    }
    ADD_FAILURE() << "symbol " << sym << " not in the table";
}

int category(int v)
{
    // Number of bits in |v|: v=-5 gives a=5 and s=3. v=0 gives 0.
    int a = v < 0 ? -v : v, s = 0;
    while (a >= (1 << s)) s++;
    return s;
}

}  // namespace

std::vector<uint8_t> bitserial_encode(int w, int h, const uint8_t *rgba, const uint8_t *headers)
{
    // headers must hold at least 623 bytes; they start the output verbatim and supply all tables.
    std::vector<uint8_t> out(headers, headers + 623);
    // DQT payloads at 25 and 94; DHT counts and symbols at 163/179, 196/212,
    // 398, 431 (DC luma, AC luma, DC chroma, AC chroma).
    double q[2][128];
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 64; k++) {
            // q[t][0..63] hold the quantisation values and q[t][64..127] their reciprocals, both
            // in the order used by jpeg_zigzag.
            q[t][jpeg_zigzag[k]] = headers[25 + 69 * t + k];
            q[t][64 + jpeg_zigzag[k]] = 1.0 / headers[25 + 69 * t + k];
        }
    // Each table's 16 counts are followed by its symbols, read as ptr+16 below.
    const uint8_t *counts[4] = {headers + 182, headers + 215, headers + 398, headers + 431};
    std::vector<uint8_t> planes[3];
    for (auto &p : planes) p.resize((size_t)w * h);
    auto cl = [](int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (size_t i = 0; i < (size_t)w * h; i++) {
        double R = rgba[i * 4], G = rgba[i * 4 + 1], B = rgba[i * 4 + 2];
        // Forward YCbCr: Y rounds with +0.5, chroma truncates after the +128 offset.
        planes[0][i] = cl((int)(0.299 * R + 0.587 * G + 0.114 * B + 0.5));
        planes[1][i] = cl((int)(-0.168736 * R - 0.331264 * G + 0.5 * B + 128));
        planes[2][i] = cl((int)(0.5 * R - 0.418688 * G - 0.081312 * B + 128));
    }
    bit_out b{&out};
    int pred[3] = {0, 0, 0};
    // Blocks go in row order with one block per component per MCU (no subsampling): Y uses tables
    // 0 and 1, chroma tables 2 and 3.
    for (int r = 0; r < (h + 7) / 8; r++)
        for (int c = 0; c < (w + 7) / 8; c++)
            for (int comp = 0; comp < 3; comp++) {
                uint8_t blk[64];
                for (int i = 0; i < 8; i++)
                    for (int j = 0; j < 8; j++)
                        blk[i * 8 + j] = planes[comp][(size_t)std::min(8 * r + i, h - 1) * w + std::min(8 * c + j, w - 1)];
                int32_t z[64];
                jpeg_fdct_ref(blk, 8, q[comp ? 1 : 0], z);
                const uint8_t *dc = counts[comp ? 2 : 0], *ac = counts[comp ? 3 : 1];
                int d = z[0] - pred[comp];
                pred[comp] = z[0];
                int s = category(d);
                put_symbol(&b, dc, dc + 16, s);
                // Negative values are written as d+2^s-1, the inverse of extend: d=-5 with s=3
                // writes 2.
                if (s) b.bits((uint32_t)(d < 0 ? d + (1 << s) - 1 : d), s);
                int last = 0;
                for (int k = 1; k < 64; k++) {
                    int v = z[jpeg_zigzag[k]];
                    if (!v) continue;
                    int run = k - last - 1;
                    // Runs longer than 15 zeros are split into ZRL symbols of 16 zeros each.
                    for (; run > 15; run -= 16) put_symbol(&b, ac, ac + 16, 0xF0);
                    s = category(v);
                    put_symbol(&b, ac, ac + 16, run << 4 | s);
                    b.bits((uint32_t)(v < 0 ? v + (1 << s) - 1 : v), s);
                    last = k;
                }
                // EOB is written only when the last nonzero coefficient is not the 63rd.
                if (last != 63) put_symbol(&b, ac, ac + 16, 0);
            }
    // Eleven one bits follow the last block, then zero bits fill the last byte before EOI.
    b.bits(0x7FF, 11);
    if (b.nacc) b.bits(0, 8 - b.nacc);
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace jpegtest
