// Adler-32 (RFC 1950) over the inflated rows of a PNG image.
#include "codecs/png_internal.h"

namespace ko_png {

uint32_t png_adler32(const uint8_t *p, size_t n)
{
    const uint32_t mod = 65521;
    // 5552 is the longest run of bytes for which s2 cannot pass 2^32 before
    // the reduction (255 n (n + 1) / 2 + (n + 1)(mod - 1) < 2^32).
    const size_t nmax = 5552;
    uint32_t s1 = 1, s2 = 0;
    while (n > 0) {
        size_t k = n < nmax ? n : nmax;
        n -= k;
        // Sixteen bytes per round: s2 gains 16 s1 plus the weighted bytes.
        while (k >= 16) {
            uint32_t b = 0, w = 0;
            for (int i = 0; i < 16; i++) {
                b += p[i];
                w += (uint32_t)(16 - i) * p[i];
            }
            s2 += 16 * s1 + w;
            s1 += b;
            p += 16;
            k -= 16;
        }
        while (k-- > 0) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= mod;
        s2 %= mod;
    }
    return s2 << 16 | s1;
}

}  // namespace ko_png
