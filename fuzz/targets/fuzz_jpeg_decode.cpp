// The JPEG decoder on arbitrary bytes. A failure leaves both sizes at 0 and
// a "jpeg: " message; a success gives sizes within the frame limits, opaque
// pixels, and the same pixels when the stream is decoded a second time
// (which catches reads of sample memory that was never written).
#include "fuzz_common.h"
#include "image_guard.h"

#include "ko_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz::jpeg_too_big(data, size)) return 0;
    int w = -7, h = -7;
    const char *msg = nullptr;
    uint8_t *px = ko_jpeg_decode_impl(data, size, &w, &h, &msg);
    if (!px) {
        FUZZ_CHECK(w == 0 && h == 0, "failed decode left %dx%d", w, h);
        FUZZ_CHECK(fuzz::starts_with(msg, "jpeg: "), "message \"%s\"", msg ? msg : "(null)");
        return 0;
    }
    FUZZ_CHECK(msg == nullptr, "message set on success");
    if (w == 0 && h == 0 && fuzz::ignored("jpeg_empty")) {
        std::free(px);
        return 0;
    }
    FUZZ_CHECK_ID("jpeg_empty", w >= 1 && h >= 1 && w <= 65535 && h <= 65535 && uint64_t(w) * uint64_t(h) <= 200000000u,
               "size %dx%d", w, h);
    size_t n = size_t(w) * size_t(h) * 4;
    for (size_t i = 3; i < n; i += 4) FUZZ_CHECK(px[i] == 255, "alpha %d at pixel %zu", px[i], i / 4);

    int w2 = 0, h2 = 0;
    const char *msg2 = nullptr;
    uint8_t *px2 = ko_jpeg_decode_impl(data, size, &w2, &h2, &msg2);
    FUZZ_CHECK(px2 && w2 == w && h2 == h && fuzz::same_bytes(px, px2, n), "second decode differs");
    std::free(px2);
    std::free(px);
    return 0;
}
