/* The public headers compile on their own in strict C (built as C89 and as
 * C99 with -pedantic-errors). */
#include "ko_codecs.h"
#include "pdfcore.h"
#include "rk_pdfcompress.h"

int rk_header_check(void);
int rk_header_check(void)
{
    pdfcompress_options opts;
    opts.struct_size = (uint32_t)sizeof opts;
    return (int)opts.struct_size + PDFCOMPRESS_E_ENCRYPTED + PDFCOMPRESS_E_CANCELLED;
}
