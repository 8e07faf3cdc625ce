// The PNG decoder on arbitrary file contents (written to a scratch file,
// since the decoder reads files). A failure leaves both sizes at 0 and a
// "png: " message; a success gives sizes within the decoder's limits, "" as
// message, and readable pixels. A decoded image encoded again and decoded
// once more must give the same pixels. When the file's chunks are in PNG's
// order and libpng also decodes it (chunk CRCs not checked, like ours), with
// an RGB colour key in the range of the depth, its samples expanded by our
// RGBA rules must equal our pixels. The decoders
// settle damaged structure differently (we take the last IHDR, PLTE and tRNS
// wherever they stand; libpng refuses or ignores misplaced ones), so only
// files with a plain structure are compared.
#include "fuzz_common.h"
#include "image_guard.h"
#include "png_oracle.h"

#include <vector>

#include "ko_codecs.h"

namespace {

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// True when the chunks run IHDR first, one IHDR, at most one PLTE and one
// tRNS, both before the first IDAT and PLTE before tRNS, the IDATs in one
// run, with PLTE and tRNS sizes that PNG allows for the colour type.
bool plain_structure(const uint8_t *d, size_t size)
{
    if (size < 8) return false;
    size_t o = 8;
    int n_ihdr = 0, n_plte = 0, n_trns = 0, ct = -1, depth = 0;
    uint32_t plte_entries = 0;
    bool idat_seen = false, idat_ended = false;
    for (size_t k = 0; size - o >= 8; k++) {
        uint32_t len = be32(d + o);
        const uint8_t *t = d + o + 4;
        if (uint64_t(len) + 12 > uint64_t(size - o)) return false;
        bool is_idat = std::memcmp(t, "IDAT", 4) == 0;
        if (idat_seen && !is_idat) idat_ended = true;
        if (std::memcmp(t, "IHDR", 4) == 0) {
            if (k != 0 || len != 13) return false;
            n_ihdr++;
            depth = d[o + 16];
            ct = d[o + 17];
        } else if (k == 0) {
            return false;
        } else if (std::memcmp(t, "PLTE", 4) == 0) {
            if (++n_plte > 1 || idat_seen || n_trns || len == 0 || len % 3) return false;
            plte_entries = len / 3;
            if (ct == 0 || ct == 4) return false;
            if (ct == 3 && depth <= 8 && plte_entries > (1u << depth)) return false;
        } else if (std::memcmp(t, "tRNS", 4) == 0) {
            if (++n_trns > 1 || idat_seen) return false;
            if (ct == 0 && len != 2) return false;
            if (ct == 2 && len != 6) return false;
            // An RGB key above the largest sample of the depth is invalid:
            // libpng warns and matches its low bits, ours never matches it.
            if (ct == 2 && depth < 16)
                for (uint32_t k = 0; k + 1 < len; k += 2)
                    if ((uint32_t(d[o + 8 + k]) << 8 | d[o + 9 + k]) > (1u << depth) - 1) return false;
            if (ct == 3 && (!n_plte || len == 0 || len > plte_entries)) return false;
        } else if (is_idat) {
            if (idat_ended) return false;
            idat_seen = true;
        } else if (std::memcmp(t, "IEND", 4) == 0) {
            break;
        }
        o += size_t(len) + 12;
    }
    return n_ihdr == 1 && idat_seen && (ct != 3 || n_plte == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz::png_too_big(data, size)) return 0;
    static fuzz::scratch_file in("png_in.png");
    if (!in.write(data, size)) return 0;
    int w = -7, h = -7;
    const char *err = nullptr;
    uint8_t *px = ko_png_decode(in.path(), &w, &h, &err);
    if (!px) {
        FUZZ_CHECK(w == 0 && h == 0, "failed decode left %dx%d", w, h);
        FUZZ_CHECK(fuzz::starts_with(err, "png: "), "message \"%s\"", err ? err : "(null)");
        return 0;
    }
    FUZZ_CHECK(err && err[0] == 0, "message \"%s\" on success", err ? err : "(null)");
    FUZZ_CHECK(w >= 1 && h >= 1 && uint64_t(w) * uint64_t(h) <= (uint64_t(1) << 30), "size %dx%d", w, h);
    size_t n = size_t(w) * size_t(h) * 4;

    png_oracle::image ref;
    if (plain_structure(data, size)) ref = png_oracle::decode_as_rgba(std::vector<uint8_t>(data, data + size));
    if (ref.ok && !ref.interlaced) {
        FUZZ_CHECK_ID("png-libpng", ref.width == w && ref.height == h, "libpng gives %dx%d, we give %dx%d",
                      ref.width, ref.height, w, h);
        FUZZ_CHECK_ID("png-libpng", fuzz::same_bytes(px, ref.rgba.data(), n), "pixels differ from libpng's");
    }

    size_t enc_len = 0;
    uint8_t *enc = ko_png_encode(w, h, px, &enc_len);
    FUZZ_CHECK(enc && enc_len > 8, "re-encoding a decoded image failed");
    FUZZ_CHECK(in.write(enc, enc_len), "scratch file");
    std::free(enc);
    int w2 = 0, h2 = 0;
    const char *err2 = nullptr;
    uint8_t *px2 = ko_png_decode(in.path(), &w2, &h2, &err2);
    FUZZ_CHECK(px2 && w2 == w && h2 == h && fuzz::same_bytes(px, px2, n), "encode/decode round trip differs: %s",
               err2 ? err2 : "");
    std::free(px2);
    std::free(px);
    return 0;
}
