/* A host that defines functions with the names of the library's exported
 * scanning functions must not change what the library does: the library's
 * own calls bind to its own code. Usage: interpose_test IN.pdf OUT.pdf */
#include "rk_pdfcompress.h"

#include <stdint.h>
#include <stdio.h>

/* Wrong on purpose: if the library called these, no file would load. */
int32_t skip_ws(const uint8_t *data, int32_t pos, int32_t end)
{
    (void)data;
    (void)pos;
    return end;
}

int32_t find_kw(const uint8_t *data, int32_t end, int32_t from, const char *kw)
{
    (void)data;
    (void)end;
    (void)from;
    (void)kw;
    return -1;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: interpose_test IN.pdf OUT.pdf\n", stderr);
        return 2;
    }
    if (pdfcompress_file(argv[1], argv[2], 0) != 0) {
        printf("job failed: %s\n", pdfcompress_last_error());
        return 1;
    }
    puts(pdfcompress_stats());
    return 0;
}
