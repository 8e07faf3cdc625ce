/* The three public headers compile as C and the library links and answers
 * from a C program. */
#include "ko_codecs.h"
#include "pdfcore.h"
#include "rk_pdfcompress.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    int failures = 0;
    pdf_doc doc;
    /* A zeroed document is what pdfcore_doc_free receives below, since nothing was loaded into it. */
    memset(&doc, 0, sizeof doc);

    if (pdfcompress_init() != 1) { puts("pdfcompress_init did not return 1"); failures++; }
    if (pdfcompress_file(NULL, "x", 0) != -1) { puts("NULL path accepted"); failures++; }
    if (strcmp(pdfcompress_last_error(), "NULL path argument") != 0) {
        printf("unexpected error text: %s\n", pdfcompress_last_error());
        failures++;
    }
    pdfcompress_cleanup();
    /* After cleanup, both the error text and the statistics text must read as empty strings. */
    if (pdfcompress_last_error()[0] != 0 || pdfcompress_stats()[0] != 0) {
        puts("texts not empty after cleanup");
        failures++;
    }
    pdfcore_doc_free(&doc);
    /* From 0 within "  x", the two blanks are passed and scanning stops at the 'x', index 2. */
    if (skip_ws((const uint8_t *)"  x", 0, 3) != 2) { puts("skip_ws"); failures++; }
    /* The whole program counts as one test: "1 passed, 0 failed" or "0 passed, 1 failed". */
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
