// RFC 1951 tables shared by the Deflate encoder and the raw inflater:
// base values and extra-bit counts of the length symbols 257..285 and the
// distance symbols 0..29, and the order in which a dynamic block header
// lists the code-length code lengths.
#pragma once

#include <cstdint>

namespace flate {

extern const int32_t d_len_base[29];
extern const int32_t d_len_extra[29];
extern const int32_t d_dist_base[30];
extern const int32_t d_dist_extra[30];
extern const int32_t d_bl_order[19];

}  // namespace flate
