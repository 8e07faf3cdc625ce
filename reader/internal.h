// Reader functions that are not part of the exported interface.
#pragma once

#include "pdfcore.h"

// PDF whitespace: NUL, TAB, LF, FF, CR, SPACE.
inline bool pdf_is_ws(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
// Alphanumeric in the "C" locale (bytes 128..255 are not).
inline bool pdf_is_alnum(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool pdf_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// C isspace in the "C" locale: TAB, LF, VT, FF, CR, SPACE (not NUL).
inline bool pdf_is_cspace(uint8_t c) { return c == 32 || (c >= 9 && c <= 13); }
// A byte that continues a name key: letters, digits, '+', '-', '_'.
inline bool pdf_is_name_cont(uint8_t c) { return pdf_is_alnum(c) || c == '+' || c == '-' || c == '_'; }

// Like find_name for the fixed name Type, but only at the outermost
// dictionary level (depth 0 or 1 from `from`), skipping comments and strings.
int32_t find_name_top(const uint8_t *data, int32_t size, int32_t from, int32_t limit);
