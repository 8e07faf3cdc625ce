/* A host built against the installed library: prints the library's version
 * and compresses a file given on the command line with a context. */
#include <rk_pdfcompress.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    pdfcompress_ctx *ctx;
    int32_t rc;
    if (strcmp(pdfcompress_version(), PDFCOMPRESS_VERSION_STRING) != 0) {
        printf("header %s, library %s\n", PDFCOMPRESS_VERSION_STRING, pdfcompress_version());
        return 1;
    }
    if (argc < 3) return 1;
    ctx = pdfcompress_ctx_new();
    rc = pdfcompress_ctx_file(ctx, argv[1], argv[2], NULL);
    printf("%s %s\n", pdfcompress_version(), rc == PDFCOMPRESS_OK ? pdfcompress_ctx_stats(ctx) : pdfcompress_ctx_error(ctx));
    pdfcompress_ctx_free(ctx);
    return rc == PDFCOMPRESS_OK ? 0 : 1;
}
