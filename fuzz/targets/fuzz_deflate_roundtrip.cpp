// The Deflate encoder on arbitrary data: zlib must inflate the stream to
// exactly the input with a matching Adler-32, and so must the library's own
// two inflaters.
#include "fuzz_common.h"
#include "zlib_ref.h"

#include "ko_codecs.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (4u << 20)) return 0;
    uint8_t *z = reinterpret_cast<uint8_t *>(1);
    size_t z_len = 7;
    FUZZ_CHECK(ko_deflate(data, size, &z, &z_len) == 0, "ko_deflate failed on %zu bytes", size);
    FUZZ_CHECK(z != nullptr && z_len >= 6, "stream of %zu bytes", z_len);
    FUZZ_CHECK(((z[0] << 8) | z[1]) % 31 == 0 && (z[0] & 0x0F) == 8, "header %02x %02x", z[0], z[1]);

    std::vector<uint8_t> back;
    FUZZ_CHECK(fuzz::zlib_inflate(z, z_len, 15, size, &back), "zlib refuses the stream of %zu bytes", size);
    FUZZ_CHECK(back.size() == size && fuzz::same_bytes(back.data(), data, size),
               "zlib gives %zu bytes for %zu", back.size(), size);

    std::vector<uint8_t> mine(size + 1);
    size_t got = 0;
    FUZZ_CHECK(inflate_decompress(z, z_len, mine.data(), size, &got) == 0 && got == size &&
                   fuzz::same_bytes(mine.data(), data, size),
               "inflate_decompress disagrees");
    int32_t raw = ko_inflate(z + 2, z_len - 6, mine.data(), size);
    FUZZ_CHECK(raw >= 0 && static_cast<size_t>(raw) == size && fuzz::same_bytes(mine.data(), data, size),
               "ko_inflate gives %d for %zu", (int)raw, size);
    std::free(z);
    return 0;
}
