// The zlib stream inflater. Checks: the result is 0 or -1 with the length
// rules of its interface; measuring mode counts what a real decode produces;
// the capacity is exact (a result of L bytes also fits in exactly L bytes and
// not in L - 1); a stream zlib decodes completely gives zlib's bytes. The PNG
// row unfilter runs over the output as well.
#include "fuzz_common.h"
#include "zlib_ref.h"

#include "ko_codecs.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    size_t cap = 20 * size + 4096;
    std::vector<uint8_t> out(cap);
    size_t got = 12345;
    int32_t rc = inflate_decompress(data, size, out.data(), cap, &got);
    FUZZ_CHECK(rc == 0 || rc == -1, "result %d", (int)rc);
    if (rc == -1) FUZZ_CHECK(got == 0, "-1 with length %zu", got);
    if (rc == 0) FUZZ_CHECK(got <= cap, "length %zu over capacity %zu", got, cap);

    size_t measured = 12345;
    int32_t mrc = inflate_decompress(data, size, reinterpret_cast<uint8_t *>(~static_cast<uintptr_t>(0)), 0, &measured);
    FUZZ_CHECK(mrc == 0 || mrc == -1, "measuring result %d", (int)mrc);
    if (rc == 0) FUZZ_CHECK(mrc == 0 && measured == got, "measured %d/%zu, decoded %zu", (int)mrc, measured, got);

    if (rc == 0 && got > 0) {
        std::vector<uint8_t> exact(got);
        size_t got2 = 0;
        FUZZ_CHECK(inflate_decompress(data, size, exact.data(), got, &got2) == 0 && got2 == got &&
                       fuzz::same_bytes(exact.data(), out.data(), got),
                   "exact capacity %zu refused or different", got);
        std::vector<uint8_t> tight(got > 1 ? got - 1 : 1);
        size_t got3 = 0;
        int32_t rc3 = inflate_decompress(data, size, tight.data(), got - 1, &got3);
        FUZZ_CHECK(rc3 == -1 && got3 == 0, "capacity %zu gave %d/%zu", got - 1, (int)rc3, got3);
    }

    std::vector<uint8_t> ref;
    if (fuzz::zlib_inflate(data, size, 15, cap, &ref)) {
        FUZZ_CHECK(rc == 0 && got == ref.size() && fuzz::same_bytes(out.data(), ref.data(), got),
                   "zlib decodes %zu bytes, inflate_decompress %d/%zu", ref.size(), (int)rc, got);
    }

    if (rc == 0 && got > 0) {
        int32_t row_bytes = static_cast<int32_t>(data[size - 1] % 16) + 1;
        int32_t urc = inflate_png_unfilter(out.data(), got, row_bytes);
        FUZZ_CHECK(urc == 0 || urc == -1, "unfilter result %d", (int)urc);
    }
    return 0;
}
