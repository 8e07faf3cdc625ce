// The filter-chain reader and stream decoder on one stream object written as
// "<<dictionary>> stream EOL data [endstream]". The chain must hold at most
// four known kinds; a decoded buffer must carry its terminator; a stream
// without filter or predictor must come back unchanged, a lone
// FlateDecode stream that zlib decodes completely must come back as zlib's
// bytes, and a lone ASCII hex or base-85 stream as the plain references
// below decode it.
#include "fuzz_common.h"
#include "zlib_ref.h"

#include "compress/internal.h"

#include <climits>
#include <vector>

using namespace pdfcompress;

namespace {

// The ASCII hex and ASCII base-85 steps written out plainly, as references
// for a chain of that single filter.
std::vector<uint8_t> ref_ahx(const uint8_t *d, size_t n)
{
    // Hex digits are paired across any non-hex bytes between them, and decoding stops at the first
    // '>'.
    std::vector<uint8_t> out;
    int digits = 0, hi = 0;
    for (size_t i = 0; i < n && d[i] != '>'; ++i) {
        int v = d[i] >= '0' && d[i] <= '9' ? d[i] - '0'
              : d[i] >= 'A' && d[i] <= 'F' ? d[i] - 'A' + 10
              : d[i] >= 'a' && d[i] <= 'f' ? d[i] - 'a' + 10 : -1;
        if (v < 0) continue;
        if (digits++ % 2 == 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
        }
    }
    // An odd digit count pads the last nibble with 0: "4A6>" gives 0x4A then 0x60.
    if (digits % 2) out.push_back(static_cast<uint8_t>(hi << 4));
    return out;
}

// Groups of up to five digits '!'..'u' become up to four bytes, a 'z' between groups becomes four
// zero bytes, and '~' ends the data.
std::vector<uint8_t> ref_a85(const uint8_t *d, size_t n)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    for (;;) {
        while (i < n && !(d[i] >= '!' && d[i] <= 'u') && d[i] != 'z' && d[i] != '~') ++i;
        if (i >= n || d[i] == '~') break;
        if (d[i] == 'z') {
            out.insert(out.end(), 4, 0);
            ++i;
            continue;
        }
        uint32_t value = 0;
        int k = 0;
        while (i < n && k < 5 && d[i] != '~') {
            if (d[i] >= '!' && d[i] <= 'u') {
                value = value * 85u + (d[i] - 33u);
                ++k;
            } else if (d[i] == 'z') {
                value = value * 85u;
                ++k;
            }
            ++i;
        }
        // A group of a single digit yields no bytes and is dropped.
        if (k < 2) continue;
        // A short group is padded with the top digit 84 and yields k - 1 bytes: "!!" gives 0 then
        // 614124 after padding, whose top byte 0 is the one byte kept.
        for (int j = k; j < 5; ++j) value = value * 85u + 84u;
        uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        out.insert(out.end(), b, b + (k == 5 ? 4 : k - 1));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Keeps the length well inside int32_t so the cast below is exact.
    if (size < 4 || size > INT32_MAX / 64) return 0;
    int32_t n = static_cast<int32_t>(size);
    // Only inputs that start with a dictionary at offset 0 are used.
    if (data[0] != '<' || data[1] != '<') return 0;

    // The object entry is built by hand as if the object began at offset 0; fields left at -1 mark
    // offsets that were not found.
    obj_entry e;
    std::memset(&e, 0, sizeof e);
    e.num = 1;
    e.hdr_off = 0;
    e.dict_off = 0;
    e.stream_off = dict_stream_kw(data, n, 0);
    e.has_stream = e.stream_off > 0;
    e.data_off = e.data_end = e.endobj_off = e.end_off = e.data_len = -1;
    int32_t span_end = n;
    if (e.has_stream) {
        // The filter chain is read only from the bytes before the "stream" keyword.
        span_end = e.stream_off;
        // Skips the six letters of "stream", then an optional CR and an optional LF, so CRLF, LF
        // or a lone CR all end the keyword line.
        int32_t p = e.stream_off + 6;
        if (p < n && data[p] == '\r') ++p;
        if (p < n && data[p] == '\n') ++p;
        e.data_off = p;
        int32_t stop = find_kw(data, n, p, "endstream");
        // Without "endstream" the data runs to the end of the input; the clamp below keeps
        // data_len from going negative.
        e.data_end = stop >= 0 ? stop : n;
        if (e.data_end < e.data_off) e.data_end = e.data_off;
        e.data_len = e.data_end - e.data_off;
        e.endobj_off = find_kw(data, n, e.data_end, "endobj");
        e.end_off = e.endobj_off >= 0 ? e.endobj_off + 6 : -1;
    }

    // Slots start at -1 so that unwritten ones are not valid kinds.
    filter_kind chain[max_filters] = {-1, -1, -1, -1};
    int32_t complete = -1;
    int32_t count = parse_filter_chain(data, span_end, 0, chain, &complete);
    FUZZ_CHECK(count >= 0 && count <= 4, "chain of %d filters", (int)count);
    FUZZ_CHECK(complete == 0 || complete == 1, "complete flag %d", (int)complete);
    filter_kind again[max_filters];
    // The same call without the complete pointer must give the same count.
    FUZZ_CHECK(parse_filter_chain(data, span_end, 0, again) == count, "chain length depends on the flag");
    for (int32_t i = 0; i < count; ++i)
        FUZZ_CHECK(chain[i] >= 0 && chain[i] <= 7, "filter %d is kind %d", (int)i, (int)chain[i]);
    if (!e.has_stream) return 0;

    int32_t out_len = -1;
    // A decoded buffer is freed with std::free below; a null result must leave out_len at 0.
    uint8_t *out = decode_stream(&e, data, n, &out_len);
    if (!out) {
        FUZZ_CHECK(out_len == 0, "failed decode left length %d", (int)out_len);
        return 0;
    }
    FUZZ_CHECK(out_len >= 0 && out[out_len] == 0, "decoded length %d without terminator", (int)out_len);

    // Any /Predictor name in the dictionary turns off the three equality checks below.
    bool predictor = find_name(data, span_end, 0, span_end, "Predictor") >= 0;
    const uint8_t *stored = data + e.data_off;
    size_t stored_len = static_cast<size_t>(e.data_end - e.data_off);
    if (count == 0 && !predictor) {
        FUZZ_CHECK(static_cast<size_t>(out_len) == stored_len && fuzz::same_bytes(out, stored, stored_len),
                   "unfiltered stream changed by decoding");
    }
    // Kind 3 is compared with the hex reference and kind 4 with the base-85 one, both over the
    // stored bytes.
    if (count == 1 && (chain[0] == 3 || chain[0] == 4) && !predictor) {
        std::vector<uint8_t> ref = chain[0] == 3 ? ref_ahx(stored, stored_len) : ref_a85(stored, stored_len);
        FUZZ_CHECK(ref.size() == static_cast<size_t>(out_len) && fuzz::same_bytes(out, ref.data(), ref.size()),
                   "filter %d gave %d bytes, the reference %zu", (int)chain[0], (int)out_len, ref.size());
    }
    if (count == 1 && chain[0] == 1 && !predictor) {
        std::vector<uint8_t> ref;
        // Compared only when zlib inflates completely within 20 times the stored length plus 4096,
        // for example 6096 bytes for 100 stored; otherwise FlateDecode output is not checked.
        if (fuzz::zlib_inflate(stored, stored_len, 15, 20 * stored_len + 4096, &ref))
            FUZZ_CHECK(ref.size() == static_cast<size_t>(out_len) && fuzz::same_bytes(out, ref.data(), ref.size()),
                       "FlateDecode gave %d bytes, zlib %zu", (int)out_len, ref.size());
    }
    std::free(out);
    return 0;
}
