// The LZW decoder, against a plain reference decoder. A success reports a
// length within the capacity; the same data decoded into a buffer of exactly
// that length succeed with the same bytes, and into one byte less fail.
#include "fuzz_common.h"

#include "ko_codecs.h"

#include <vector>

namespace {

// The decoder written out plainly (9..12-bit codes, widening after the
// entry that brings the next free code to 512, 1024, 2048; tables start
// zeroed). Returns -1 or the output length.
int64_t ref_lzw(const uint8_t *in, size_t n, size_t cap, std::vector<uint8_t> *out)
{
    // The tables are static and are reset at the start of each call, so unset prefix entries are
    // 0.
    static uint16_t prefix[4096];
    static uint8_t suffix[4096];
    std::memset(prefix, 0, sizeof prefix);
    std::memset(suffix, 0, sizeof suffix);
    for (int i = 0; i < 256; ++i) suffix[i] = static_cast<uint8_t>(i);
    out->clear();
    // Codes 256 (clear) and 257 (end) are reserved, so the first free table code is 258.
    int width = 9, next_free = 258, limit = 512, prev_first = -1, prev_code = 0;
    uint64_t bit = 0, bits = uint64_t(n) * 8;
    std::vector<uint8_t> stack;
    for (;;) {
        // Running out of bits is not an error: the bytes decoded so far are the result.
        if (bit / 8 >= n || bit + width > bits) return static_cast<int64_t>(out->size());
        int code = 0;
        // Codes are read most significant bit first.
        for (int k = 0; k < width; ++k, ++bit) code = code << 1 | ((in[bit / 8] >> (7 - bit % 8)) & 1);
        // Clear does not wipe the entries above 257; they are rewritten before they can be reached
        // again, because next_free restarts at 258.
        if (code == 256) {
            for (int i = 0; i < 256; ++i) suffix[i] = static_cast<uint8_t>(i);
            width = 9;
            next_free = 258;
            limit = 512;
            prev_first = -1;
            continue;
        }
        if (code == 257) return static_cast<int64_t>(out->size());
        // The first code after the start or a clear is emitted as its low byte, so code 300 here
        // emits 44.
        if (prev_first < 0) {
            if (out->size() >= cap) return -1;
            out->push_back(static_cast<uint8_t>(code & 0xFF));
            prev_code = code;
            prev_first = code & 0xFF;
            continue;
        }
        stack.clear();
        int c = code;
        // A code not yet in the table is the previous string plus its own first byte; that byte
        // goes onto the stack first, so it comes out last.
        if (code >= next_free) {
            stack.push_back(static_cast<uint8_t>(prev_first));
            c = prev_code;
        }
        while (c > 255) {
            // The 4096-entry stack limit and the self-prefix test stop chains that would loop
            // forever.
            if (stack.size() >= 4096) return -1;
            stack.push_back(suffix[c]);
            if (prefix[c] == c) return -1;
            c = prefix[c];
        }
        if (stack.size() >= 4096) return -1;
        uint8_t f = suffix[c];
        stack.push_back(f);
        prev_first = f;
        // Once code 4095 is assigned, no more entries are added and the width stays at 12.
        if (next_free <= 4095) {
            suffix[next_free] = f;
            prefix[next_free] = static_cast<uint16_t>(prev_code);
            ++next_free;
            // For example, the entry that makes next_free 512 switches reading to 10-bit codes and
            // moves the limit to 1024.
            if (width <= 11 && next_free >= limit) {
                ++width;
                limit = 1 << width;
            }
        }
        prev_code = code;
        // The stack holds the string last byte first, so popping it emits the bytes in order.
        while (!stack.empty()) {
            if (out->size() >= cap) return -1;
            out->push_back(stack.back());
            stack.pop_back();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    size_t cap = 4 * size + 4096;
    std::vector<uint8_t> out(cap);
    size_t got = 0;
    int32_t rc = lzw_decompress(data, size, out.data(), cap, &got);
    FUZZ_CHECK(rc == 0 || rc == -1, "result %d", (int)rc);
    std::vector<uint8_t> ref;
    int64_t ref_len = ref_lzw(data, size, cap, &ref);
    // The two decoders must agree on whether the data decodes at all.
    FUZZ_CHECK((rc == 0) == (ref_len >= 0), "result %d, the reference %lld", (int)rc, (long long)ref_len);
    if (rc != 0) return 0;
    FUZZ_CHECK(got == ref.size() && fuzz::same_bytes(out.data(), ref.data(), got), "%zu bytes, the reference %zu",
               got, ref.size());
    FUZZ_CHECK(got <= cap, "length %zu over capacity %zu", got, cap);
    // A null out_len must still be accepted.
    FUZZ_CHECK(lzw_decompress(data, size, out.data(), cap, nullptr) == 0, "NULL out_len refused");

    // At least one byte is allocated so that data() is a usable pointer when got is 0.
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
