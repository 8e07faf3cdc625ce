/* Compressing a PDF held in memory with a job context: the input is read
 * into a buffer, compressed into a buffer the library allocates, with a
 * progress line per stage, and written out by the host.
 *
 *   compress_buffer IN.pdf OUT.pdf [LEVEL]
 *
 * Exit status: 0 done, 1 usage or I/O error, 2 the library refused the file
 * (its code and text are printed). */
#include "rk_pdfcompress.h"

#include <stdio.h>
#include <stdlib.h>

static const char *const stage_names[] = {"", "load", "objects", "write", "verify", "store"};

/* Prints each stage once, when it starts; never cancels. */
static int32_t show_progress(void *user, int32_t stage, double fraction)
{
    int32_t *last_stage = (int32_t *)user;
    if (stage != *last_stage && stage >= PDFCOMPRESS_STAGE_LOAD && stage <= PDFCOMPRESS_STAGE_STORE) {
        fprintf(stderr, "stage %s (%.0f%%)\n", stage_names[stage], fraction * 100.0);
        *last_stage = stage;
    }
    return 0;
}

/* The whole file in a malloc'd buffer, or NULL. */
static uint8_t *read_all(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    uint8_t *buf = NULL;
    long size;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        buf = (uint8_t *)malloc(size > 0 ? (size_t)size : 1);
        if (buf && fread(buf, 1, (size_t)size, f) != (size_t)size) {
            free(buf);
            buf = NULL;
        }
        *len = (size_t)size;
    }
    fclose(f);
    return buf;
}

int main(int argc, char **argv)
{
    pdfcompress_options opts;
    pdfcompress_ctx *ctx;
    uint8_t *in, *out = NULL;
    size_t in_len = 0, out_len = 0;
    int32_t last_stage = 0, rc;
    FILE *f;

    if (argc < 3) {
        fprintf(stderr, "usage: %s IN.pdf OUT.pdf [LEVEL]\n", argv[0]);
        return 1;
    }
    in = read_all(argv[1], &in_len);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    pdfcompress_options_init(&opts);
    opts.level = argc > 3 ? atoi(argv[3]) : 1;
    opts.structure = PDFCOMPRESS_STRUCTURE_MODERN;
    opts.progress = show_progress;
    opts.progress_user = &last_stage;
    opts.never_larger = 1; /* a result that is not smaller: the input unchanged */
    opts.max_input_bytes = (int64_t)1 << 30; /* refuse uploads above 1 GiB */

    ctx = pdfcompress_ctx_new();
    if (!ctx) {
        free(in);
        fputs("out of memory\n", stderr);
        return 1;
    }
    rc = pdfcompress_ctx_buffer(ctx, in, in_len, &out, &out_len, &opts);
    free(in);
    if (rc != PDFCOMPRESS_OK) {
        fprintf(stderr, "refused (code %d): %s\n", (int)rc, pdfcompress_ctx_error(ctx));
        pdfcompress_ctx_free(ctx);
        return 2;
    }
    printf("%s\n", pdfcompress_ctx_stats(ctx));
    pdfcompress_ctx_free(ctx);

    f = fopen(argv[2], "wb");
    if (!f || fwrite(out, 1, out_len, f) != out_len || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        pdfcompress_free(out);
        return 1;
    }
    pdfcompress_free(out);
    return 0;
}
