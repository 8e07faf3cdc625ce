// The reader's lexical primitives on arbitrary bytes: dictionary bracket
// matching (find_dict_close, dict_text_at, dict_stream_kw) from every "<<"
// of the input and under tighter limits, plus the name, keyword, integer and
// box readers the other stages build on. Results must stay inside the
// bounds they were given and describe the bytes they claim to.
#include "fuzz_common.h"

#include "pdfcore.h"

#include <climits>

namespace {

// Runs the three dictionary readers from one offset and checks each result against the bytes it
// points at.
void check_dict_at(const uint8_t *data, int32_t size, int32_t pos)
{
    // The result must be -1 or the offset of the first '>' of a ">>" that lies wholly inside the
    // input.
    int32_t close = find_dict_close(data, size, pos, size);
    FUZZ_CHECK(close == -1 || (close >= pos && close + 1 < size && data[close] == '>' && data[close + 1] == '>'),
               "find_dict_close from %d gave %d of %d", (int)pos, (int)close, (int)size);
    if (close > pos) {
        // A tighter limit can only lose the match, never move it.
        int32_t tight = find_dict_close(data, size, pos, close + 2);
        FUZZ_CHECK(tight == close, "limit %d moved the close from %d to %d", (int)(close + 2), (int)close, (int)tight);
        // A limit of close + 1 leaves the second '>' outside, so the result must vanish or be an
        // earlier close: for "<<>>" from 0, close is 2 and the limit of 3 must not return 2.
        int32_t cut = find_dict_close(data, size, pos, close + 1);
        FUZZ_CHECK(cut == -1 || cut < close, "limit %d gave %d", (int)(close + 1), (int)cut);
    }

    // g_dict_text_len holds the length of the last text returned; a failed call must leave it as
    // it was.
    int64_t before = g_dict_text_len;
    char *text = dict_text_at(data, size, pos);
    if (text) {
        int64_t n = g_dict_text_len;
        // Four bytes is the shortest dictionary, "<<>>"; the text must be a NUL-terminated copy of
        // input bytes starting at pos.
        FUZZ_CHECK(n >= 4 && pos + n <= size, "dict text of %lld bytes at %d of %d", (long long)n, (int)pos, (int)size);
        FUZZ_CHECK(fuzz::same_bytes(text, data + pos, static_cast<size_t>(n)) && text[n] == 0,
                   "dict text differs from the input");
        FUZZ_CHECK(text[0] == '<' && text[1] == '<' && text[n - 2] == '>' && text[n - 1] == '>',
                   "dict text not bracketed");
        std::free(text);
    } else {
        FUZZ_CHECK(g_dict_text_len == before, "failed dict_text_at changed g_dict_text_len");
    }

    // The "stream" keyword, when found, must lie after pos and fully inside the input.
    int32_t kw = dict_stream_kw(data, size, pos);
    FUZZ_CHECK(kw == -1 || (kw > pos && kw + 6 <= size && fuzz::same_bytes(data + kw, "stream", 6)),
               "dict_stream_kw gave %d", (int)kw);
}

// Each reader runs on the raw bytes; results are checked only for staying in bounds and matching
// the bytes they claim.
void check_readers(const uint8_t *data, int32_t size)
{
    static const char *const names[] = {"Length", "Filter", "Type", "Kids", "Contents", "Resources"};
    for (const char *name : names) {
        int32_t n = static_cast<int32_t>(std::strlen(name));
        // Names are searched with a limit of three quarters of the input, rounded up: size 10
        // gives 8, and a match must end within it.
        int32_t limit = size - size / 4;
        int32_t at = find_name(data, size, 0, limit, name);
        FUZZ_CHECK(at == -1 || (at >= 0 && at + 1 + n <= limit && data[at] == '/' &&
                                fuzz::same_bytes(data + at + 1, name, n)),
                   "find_name %s gave %d", name, (int)at);
    }
    static const char *const kws[] = {"obj", "endobj", "stream", "endstream", "trailer", "startxref", "xref"};
    for (const char *kw : kws) {
        int32_t at = find_kw(data, size, 0, kw);
        int32_t n = static_cast<int32_t>(std::strlen(kw));
        FUZZ_CHECK(at == -1 || (at >= 0 && at + n <= size && fuzz::same_bytes(data + at, kw, n)),
                   "find_kw %s gave %d", kw, (int)at);
        // kw_at must accept the keyword at the offset where find_kw found it.
        if (at >= 0) FUZZ_CHECK(kw_at(data, at, size, kw) == 1, "kw_at disagrees with find_kw for %s", kw);
    }
    // Only the first 64 start offsets are tried; every reader must leave the position between its
    // start and the end, or one past the end for read_num_adv.
    for (int32_t pos = 0; pos < size && pos < 64; ++pos) {
        int32_t p = pos;
        parse_int_at(data, size, &p);
        FUZZ_CHECK(p >= pos && p <= size, "parse_int_at moved %d to %d", (int)pos, (int)p);
        p = pos;
        read_int_adv(data, size, &p);
        FUZZ_CHECK(p >= pos && p <= size, "read_int_adv moved %d to %d", (int)pos, (int)p);
        p = pos;
        read_num_adv(data, size, &p);
        FUZZ_CHECK(p >= pos && p <= size + 1, "read_num_adv moved %d to %d", (int)pos, (int)p);
        int32_t w = skip_ws(data, pos, size);
        FUZZ_CHECK(w >= pos && w <= size, "skip_ws moved %d to %d", (int)pos, (int)w);
        if (data[pos] == '[') {
            double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            // A box that parses must have positive values in its third and fourth entries.
            if (parse_box_array(data, size, pos, &x0, &y0, &x1, &y1) == 1)
                FUZZ_CHECK(x1 > 0 && y1 > 0, "box with non-positive corner");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Keeps the length within int32_t so the cast below is exact.
    if (size > INT32_MAX / 2) return 0;
    int32_t n = static_cast<int32_t>(size);
    int visited = 0;
    // At most 32 "<<" pairs are checked; overlapping pairs such as "<<<" count at both offsets 0
    // and 1.
    for (int32_t pos = 0; pos + 1 < n && visited < 32; ++pos) {
        if (data[pos] == '<' && data[pos + 1] == '<') {
            check_dict_at(data, n, pos);
            ++visited;
        }
    }
    if (n > 0) check_dict_at(data, n, 0);  // also where no dictionary starts
    check_readers(data, n);
    return 0;
}
