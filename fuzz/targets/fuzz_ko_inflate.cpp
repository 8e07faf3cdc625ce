// The raw Deflate decoder. A result is -1 or a length within the capacity;
// data that zlib decodes completely (as raw Deflate) must give zlib's bytes
// and length, fit in exactly that capacity and fail with one byte less.
#include "fuzz_common.h"
#include "zlib_ref.h"

#include "ko_codecs.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    size_t cap = 20 * size + 4096;
    std::vector<uint8_t> out(cap);
    int32_t rc = ko_inflate(data, size, out.data(), cap);
    FUZZ_CHECK(rc >= -1 && static_cast<int64_t>(rc) <= static_cast<int64_t>(cap), "result %d of %zu", (int)rc, cap);

    std::vector<uint8_t> ref;
    if (fuzz::zlib_inflate(data, size, -15, cap, &ref)) {
        FUZZ_CHECK(rc >= 0 && static_cast<size_t>(rc) == ref.size() && fuzz::same_bytes(out.data(), ref.data(), ref.size()),
                   "zlib decodes %zu bytes, ko_inflate %d", ref.size(), (int)rc);
    }
    if (rc > 0) {
        size_t len = static_cast<size_t>(rc);
        std::vector<uint8_t> exact(len);
        FUZZ_CHECK(ko_inflate(data, size, exact.data(), len) == rc && fuzz::same_bytes(exact.data(), out.data(), len),
                   "exact capacity %zu refused or different", len);
        std::vector<uint8_t> tight(len > 1 ? len - 1 : 1);
        FUZZ_CHECK(ko_inflate(data, size, tight.data(), len - 1) == -1, "capacity %zu accepted %d bytes", len - 1, (int)rc);
    }
    return 0;
}
