// The PNG decoder on arbitrary file contents (written to a scratch file,
// since the decoder reads files). A failure leaves both sizes at 0 and a
// "png: " message; a success gives sizes within the decoder's limits, "" as
// message, and readable pixels. A decoded image encoded again and decoded
// once more must give the same pixels.
#include "fuzz_common.h"
#include "image_guard.h"

#include "ko_codecs.h"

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
