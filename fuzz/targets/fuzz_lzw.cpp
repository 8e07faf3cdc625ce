// The LZW decoder. A success reports a length within the capacity; the same
// data decoded into a buffer of exactly that length succeed with the same
// bytes, and into one byte less fail.
#include "fuzz_common.h"

#include "ko_codecs.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    size_t cap = 4 * size + 4096;
    std::vector<uint8_t> out(cap);
    size_t got = 0;
    int32_t rc = lzw_decompress(data, size, out.data(), cap, &got);
    FUZZ_CHECK(rc == 0 || rc == -1, "result %d", (int)rc);
    if (rc != 0) return 0;
    FUZZ_CHECK(got <= cap, "length %zu over capacity %zu", got, cap);
    FUZZ_CHECK(lzw_decompress(data, size, out.data(), cap, nullptr) == 0, "NULL out_len refused");

    std::vector<uint8_t> exact(got > 0 ? got : 1);
    size_t got2 = 0;
    FUZZ_CHECK(lzw_decompress(data, size, exact.data(), got, &got2) == 0 && got2 == got &&
                   fuzz::same_bytes(exact.data(), out.data(), got),
               "exact capacity %zu refused or different", got);
    if (got > 0) {
        size_t got3 = 0;
        FUZZ_CHECK(lzw_decompress(data, size, exact.data(), got - 1, &got3) == -1, "capacity %zu accepted", got - 1);
    }
    return 0;
}
