// The stream dictionary rewriter on arbitrary dictionary text. The result
// must be a terminated text that starts with "<<" and names the new filter;
// dict_int must stay inside its bound (AddressSanitizer watches the reads).
#include "fuzz_common.h"

#include "compress/internal.h"

#include <climits>

using namespace pdfcompress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > INT32_MAX / 4) return 0;
    // The first byte picks the new filter name and the length's sign; the
    // rest is the file image holding the dictionary.
    uint32_t ctl = fuzz::take_u8(data, size);
    int32_t n = static_cast<int32_t>(size);
    const char *name = (ctl & 1) ? "DCTDecode" : "FlateDecode";
    int32_t new_len = (ctl & 2) ? -static_cast<int32_t>(ctl) : n * 3 + 7;
    int32_t dict_off = 0;
    while (dict_off + 1 < n && !(data[dict_off] == '<' && data[dict_off + 1] == '<') && dict_off < 16) ++dict_off;

    char *text = rewrite_dict(data, n, dict_off, new_len, name);
    if (text) {
        size_t len = std::strlen(text);
        FUZZ_CHECK(len >= 4 && text[0] == '<' && text[1] == '<', "rewritten \"%.40s\"", text);
        FUZZ_CHECK(std::strstr(text, name) != nullptr, "new filter %s missing", name);
        std::free(text);
    }

    // The image path's variant, which also replaces /Width, /Height and
    // /ColorSpace.
    dict_image_fix fix = {static_cast<int32_t>(ctl) + 1, (ctl & 4) ? 0 : 17, (ctl & 8) ? nullptr : "DeviceGray"};
    char *image = rewrite_dict_image(data, n, dict_off, new_len, "DCTDecode", fix);
    if (image) {
        FUZZ_CHECK(std::strncmp(image, "<<", 2) == 0, "rewritten image dict \"%.40s\"", image);
        FUZZ_CHECK(std::strstr(image, "DCTDecode") != nullptr, "new filter missing");
        std::free(image);
    }

    static const char *const keys[] = {"Length", "Width", "Height", "BitsPerComponent", "Columns"};
    for (const char *key : keys) {
        int32_t v = dict_int(data, n, dict_off, key);
        (void)v;
    }
    return 0;
}
