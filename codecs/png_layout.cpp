// Row sizes of a PNG image, computed in 64 bits.
#include "codecs/png_internal.h"

namespace ko_png {

bool png_row_layout(int32_t width, int32_t height, int color_type, int depth, row_layout *out)
{
    int channels = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
    out->channels = channels;
    out->bits_per_pixel = channels * depth;
    out->step = (out->bits_per_pixel + 7) / 8;
    // At most 64 bits per pixel times 2^31 pixels per row: fits in 64 bits.
    out->row_bytes = ((uint64_t)out->bits_per_pixel * (uint64_t)width + 7) / 8;
    // row_bytes + 1 <= 2^34 and height < 2^31 could overflow 64 bits, so
    // the limit is tested by division before multiplying.
    uint64_t per_row = out->row_bytes + 1;
    if ((uint64_t)height > k_max_raw_size / per_row) {
        out->raw_size = 0;
        return false;
    }
    out->raw_size = (uint64_t)height * per_row;
    return true;
}

}  // namespace ko_png
