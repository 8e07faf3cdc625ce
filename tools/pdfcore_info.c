/*
 * pdfcore-info - show what the pdfcore reader finds in a PDF file.
 *
 *   pdfcore-info FILE        document facts and pages as JSON on standard output
 *   pdfcore-info FILE PAGE   the decoded content of page PAGE (1-based)
 *
 * Exit status: 0 on success, 1 when the reader refuses the file, the page
 * has no readable content or standard output cannot be written, 2 for a
 * usage error.
 */
#include "pdfcore.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static void usage(FILE *out)
{
    fputs("usage: pdfcore-info FILE [PAGE]\n"
          "\n"
          "Without PAGE, prints as JSON what the reader found in FILE: the header\n"
          "version, the number of objects, the catalog and information dictionary\n"
          "object numbers, whether it is encrypted, and every page with its object\n"
          "number, box [x0, y0, x1, y1] and rotation. If the file cannot be read,\n"
          "prints {\"file\": ..., \"error\": ...} (with the system's reason when\n"
          "the file cannot be opened or read) and exits with status 1.\n"
          "\n"
          "With PAGE (1 for the first page), writes that page's content to standard\n"
          "output: its content streams joined, FlateDecode streams decoded, other\n"
          "filters left as stored.\n"
          "\n"
          "  -h, --help   show this text\n",
          out);
}

/* Why path cannot be read as a file, as the system says it; NULL when it
 * opens as a regular file. The reader's texts for a file it cannot open or
 * read ("cannot open X", "read error on X") keep their documented form and
 * carry no reason of their own. */
static const char *io_reason(const char *path)
{
    struct stat st;
    FILE *f;
    if (stat(path, &st) != 0) return strerror(errno);
    if ((st.st_mode & S_IFMT) == S_IFDIR) return strerror(EISDIR);
    /* A FIFO or a device is not opened again: a FIFO would wait for a writer. */
    if ((st.st_mode & S_IFMT) != S_IFREG) return "not a regular file";
    f = fopen(path, "rb");
    if (!f) return strerror(errno);
    fclose(f);
    return NULL;
}

/* The reader's text for a failed load of path, with the system's reason
 * after a failure to open or read the file. */
static void load_error(const char *path, char *buf, size_t cap)
{
    static const char *const io_texts[] = {"cannot open ", "read error on ", "empty input file: "};
    const char *text = pdfcore_last_error();
    const char *reason = NULL;
    size_t i;
    for (i = 0; i < sizeof io_texts / sizeof io_texts[0] && !reason; i++)
        if (strncmp(text, io_texts[i], strlen(io_texts[i])) == 0) reason = io_reason(path);
    if (reason) snprintf(buf, cap, "%s: %s", text, reason);
    else snprintf(buf, cap, "%s", text);
}

/* Writes out standard output: 0, or 1 after a message with the system's
 * reason when it cannot be written (a full disk, a closed pipe). */
static int finish_output(void)
{
    if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
    fprintf(stderr, "pdfcore-info: write error: %s\n", strerror(errno ? errno : EIO));
    return 1;
}

/* A JSON string literal. */
static void put_json_string(const char *s)
{
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        switch (*p) {
        case '"': fputs("\\\"", stdout); break;
        case '\\': fputs("\\\\", stdout); break;
        case '\n': fputs("\\n", stdout); break;
        case '\r': fputs("\\r", stdout); break;
        case '\t': fputs("\\t", stdout); break;
        default:
            if (*p < 0x20) printf("\\u%04x", *p);
            else putchar(*p);
        }
    }
    putchar('"');
}

/* The shortest decimal text that reads back as the same double. */
static void put_number(double v)
{
    char buf[40];
    for (int prec = 1; prec <= 17; prec++) {
        snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (strtod(buf, NULL) == v) break;
    }
    fputs(buf, stdout);
}

static int print_info(const char *path, const pdf_doc *d)
{
    fputs("{\n  \"file\": ", stdout);
    put_json_string(path);
    fputs(",\n  \"version\": ", stdout);
    put_json_string(d->xref.version);
    printf(",\n  \"objects\": %ld,\n  \"max_object\": %ld,\n  \"root\": %ld,\n  \"info\": ", (long)d->objs.count,
           (long)d->max_obj, (long)d->root_obj);
    if (d->info_obj >= 0) printf("%ld", (long)d->info_obj);
    else fputs("null", stdout);
    printf(",\n  \"encrypted\": %s,\n  \"xref_table\": %s,\n  \"page_count\": %ld,\n  \"pages\": [",
           d->xref.encrypted ? "true" : "false", d->xref.has_table ? "true" : "false", (long)d->pages.count);
    for (int32_t i = 0; i < d->pages.count; i++) {
        const page_info *p = &d->pages.items[i];
        printf("%s\n    {\"page\": %ld, \"obj\": %ld, \"box\": [", i ? "," : "", (long)i + 1, (long)p->obj);
        put_number(p->x0);
        fputs(", ", stdout);
        put_number(p->y0);
        fputs(", ", stdout);
        put_number(p->x1);
        fputs(", ", stdout);
        put_number(p->y1);
        printf("], \"rotate\": %ld}", (long)p->rotate);
    }
    fputs(d->pages.count ? "\n  ]\n}\n" : "]\n}\n", stdout);
    return 0;
}

static int print_page(const pdf_doc *d, const char *arg)
{
    char *end = NULL;
    long page = strtol(arg, &end, 10);
    if (!*arg || *end || page < 1 || page > d->pages.count) {
        fprintf(stderr, "pdfcore-info: page %s is not between 1 and %ld\n", arg, (long)d->pages.count);
        return 1;
    }
    char *out = NULL;
    int32_t len = 0;
    if (!pdfcore_page_content(d, (int32_t)(page - 1), &out, &len)) {
        fprintf(stderr, "pdfcore-info: page %ld has no readable content\n", page);
        return 1;
    }
    fwrite(out, 1, (size_t)len, stdout); /* a failure shows in finish_output */
    /* A single unfiltered stream is handed out as a pointer into the file
     * image; anything else is a block of our own. */
    const uint8_t *o = (const uint8_t *)out;
    if (!(o >= d->data && o < d->data + d->size)) free(out);
    return 0;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-h") || !strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        }
    }
    if (argc < 2 || argc > 3) {
        usage(stderr);
        return 2;
    }
    pdf_doc doc;
    int rc;
    errno = 0;
    if (!pdfcore_load(argv[1], &doc)) {
        char err[1100];
        load_error(argv[1], err, sizeof err);
        if (argc == 3) {
            fprintf(stderr, "pdfcore-info: %s\n", err);
        } else {
            fputs("{\n  \"file\": ", stdout);
            put_json_string(argv[1]);
            fputs(",\n  \"error\": ", stdout);
            put_json_string(err);
            fputs("\n}\n", stdout);
        }
        rc = 1;
    } else {
        rc = argc == 3 ? print_page(&doc, argv[2]) : print_info(argv[1], &doc);
    }
    pdfcore_doc_free(&doc);
    if (finish_output() != 0) rc = 1;
    return rc;
}
