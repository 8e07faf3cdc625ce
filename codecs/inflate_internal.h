// Private interface of the zlib stream inflater: a strict variant that also
// says how decoding ended, for callers that must not mistake a damaged
// stream for a complete one (the compression job re-encodes only streams
// that decoded cleanly). Not exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flate {

// How a zlib stream's decoding ended.
enum class inflate_end : int32_t {
    clean = 0,           // final block completed, Adler-32 present and equal
    checksum_mismatch,   // final block completed, Adler-32 differs
    checksum_missing,    // final block completed, fewer than 4 bytes follow it
    data_fault,          // the data are malformed (the cases inflate_decompress reports as 0)
    input_ended,         // the input stopped before the final block was complete
    output_full,         // the output would not fit in out_cap
    refused,             // header or arguments refused (too short, method not 8,
                         // preset dictionary, out_cap above 2^30, measuring pointer)
};

// Decode the zlib stream in[0..in_len) into out[0..out_cap) with exactly the
// rules of inflate_decompress (same header tolerance, same output bytes),
// then check the Adler-32 trailer behind the final block. *out_len receives
// the bytes produced before decoding ended, whatever the end (0 when
// refused); only `clean` means they are the stream's whole, verified
// content. There is no measuring mode. Reentrant; allocates nothing.
inflate_end inflate_zlib_checked(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap,
                                 size_t *out_len);

}  // namespace flate
