// The zlib stream inflater. Checks: the result is 0 or -1 with the length
// rules of its interface; measuring mode counts what a real decode produces;
// the capacity is exact (a result of L bytes also fits in exactly L bytes and
// not in L - 1); a stream zlib decodes completely gives zlib's bytes; result,
// length and bytes equal those of the previous implementation
// (tests/unit/inflate_previous.cpp). The strict variant says clean exactly
// when zlib reaches Z_STREAM_END (checksum included; for headers zlib accepts),
// with zlib's bytes, and its other ends agree with inflate_decompress. The
// PNG row unfilter runs over the output as well.
#include "fuzz_common.h"
#include "zlib_ref.h"

#include "codecs/inflate_internal.h"
#include "ko_codecs.h"

#include <vector>

namespace inflate_previous {
int32_t inflate_decompress(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap, size_t *out_len);
}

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
    const bool zlib_clean = fuzz::zlib_inflate(data, size, 15, cap, &ref);
    if (zlib_clean) {
        FUZZ_CHECK(rc == 0 && got == ref.size() && fuzz::same_bytes(out.data(), ref.data(), got),
                   "zlib decodes %zu bytes, inflate_decompress %d/%zu", ref.size(), (int)rc, got);
    }

    {
        std::vector<uint8_t> prev(cap);
        size_t prev_got = 12345;
        const int32_t prc = inflate_previous::inflate_decompress(data, size, prev.data(), cap, &prev_got);
        FUZZ_CHECK(prc == rc && prev_got == got && (rc != 0 || fuzz::same_bytes(prev.data(), out.data(), got)),
                   "previous implementation %d/%zu, now %d/%zu", (int)prc, prev_got, (int)rc, got);
    }

    {
        std::vector<uint8_t> strict(cap);
        size_t sgot = 12345;
        const flate::inflate_end end = flate::inflate_zlib_checked(data, size, strict.data(), cap, &sgot);
        const bool clean = end == flate::inflate_end::clean;
        if (zlib_clean)
            FUZZ_CHECK(clean && sgot == ref.size() && fuzz::same_bytes(strict.data(), ref.data(), sgot),
                       "zlib ends cleanly with %zu bytes, strict end %d with %zu", ref.size(), (int)end, sgot);
        // zlib also checks the header's check value and window size, which
        // the inflater deliberately tolerates.
        const bool zlib_header = size >= 2 && (data[0] >> 4) <= 7 && ((unsigned(data[0]) << 8) | data[1]) % 31 == 0;
        if (clean && zlib_header) FUZZ_CHECK(zlib_clean, "strict says clean with %zu bytes, zlib does not", sgot);
        const bool no_result = end == flate::inflate_end::input_ended || end == flate::inflate_end::output_full ||
                               end == flate::inflate_end::refused;
        FUZZ_CHECK(no_result ? rc == -1 : (rc == 0 && sgot == got && fuzz::same_bytes(strict.data(), out.data(), got)),
                   "strict end %d with %zu bytes, inflate_decompress %d/%zu", (int)end, sgot, (int)rc, got);
    }

    if (rc == 0 && got > 0) {
        int32_t row_bytes = static_cast<int32_t>(data[size - 1] % 16) + 1;
        int32_t urc = inflate_png_unfilter(out.data(), got, row_bytes);
        FUZZ_CHECK(urc == 0 || urc == -1, "unfilter result %d", (int)urc);
    }
    return 0;
}
