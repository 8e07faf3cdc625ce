/*
 * pdfcompress - command-line front end of rk_pdfcompress.
 *
 * Compresses one PDF into another, many PDFs into a folder, or reports which
 * PDFs hold streams worth recompressing. Uses only the public interface.
 */
#include "analyze.h"
#include "pdfcore.h"
#include "rk_pdfcompress.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#define EXIT_USAGE 2

static const char *g_prog = "pdfcompress";

static const char k_help[] =
    "NAME\n"
    "    pdfcompress - make PDF files smaller\n"
    "\n"
    "SYNOPSIS\n"
    "    pdfcompress [-l LEVEL] [--lossless] [--classic] INPUT OUTPUT\n"
    "    pdfcompress [-l LEVEL] [--lossless] [--classic] -o DIR FILE...\n"
    "    pdfcompress --check FILE...\n"
    "    pdfcompress --analyze [--json] [-l LEVEL] [--lossless] [--classic] FILE...\n"
    "    pdfcompress --help\n"
    "\n"
    "DESCRIPTION\n"
    "    pdfcompress rewrites a PDF file as a new, self-contained PDF file.\n"
    "    Streams stored without compression or with a weak one (LZW, ASCIIHex,\n"
    "    ASCII85) are stored again with Deflate, and suitable 8-bit RGB or grey\n"
    "    images are re-encoded as baseline JPEG, each only where the result is\n"
    "    smaller. Only the objects the document uses are written, renumbered,\n"
    "    each duplicate once, inside compressed object streams with a\n"
    "    cross-reference stream (PDF 1.5). When the result is not smaller than\n"
    "    the input, the output is the input unchanged. Encrypted files are\n"
    "    refused.\n"
    "\n"
    "    With two operands, INPUT is compressed into OUTPUT and the statistics\n"
    "    of the job are printed on standard output as one JSON line with the\n"
    "    keys input_size, output_size, ratio (output size in percent of the\n"
    "    input size), saved_bytes, streams_recompressed, images_reencoded,\n"
    "    structure (\"modern\" or \"classic\") and input_kept (true when the\n"
    "    output is the input unchanged). A damaged input whose catalog leads\n"
    "    to no page tree has its page objects listed under a new one; the\n"
    "    line then ends with pages_rebuilt, their count.\n"
    "\n"
    "    With -o, every FILE is compressed into DIR under its own base name;\n"
    "    one line per file is printed as it is done, and a total at the end.\n"
    "    A file that fails is reported on standard error and the batch goes on.\n"
    "    Before anything is written, the batch is refused when an output would\n"
    "    replace one of the inputs or two inputs share a base name.\n"
    "\n"
    "    With --check, nothing is written: each FILE is reported as worth\n"
    "    recompressing (it holds a stream stored without a filter or whose\n"
    "    first filter is LZWDecode, ASCIIHexDecode or ASCII85Decode) or not,\n"
    "    or with the reason it could not be read.\n"
    "\n"
    "OPTIONS\n"
    "    --lossless\n"
    "        Keep every image as it is: nothing is re-encoded as JPEG.\n"
    "    --classic\n"
    "        Write the classic structure instead: every object under its own\n"
    "        number as a plain PDF 1.4 object, a classic cross-reference table,\n"
    "        even when the file grows (the library's pdfcompress_file).\n"
    "    -l LEVEL, --level=LEVEL\n"
    "        Image settings: 0 (or below) JPEG quality 85; 1 quality 70;\n"
    "        2 (or above) quality 55 and images scaled to at most 1536 pixels\n"
    "        on the longer side. Default 0.\n"
    "    -o DIR, --output-dir=DIR\n"
    "        Compress every FILE into the existing folder DIR. A batch in which\n"
    "        an output would replace an input, or two outputs coincide, is\n"
    "        refused before anything is written.\n"
    "    --analyze\n"
    "        Write nothing; for each FILE print where its bytes are before and\n"
    "        after compression with the other options: images by encoding,\n"
    "        fonts, page content, other streams, and the non-stream objects\n"
    "        with the cross-reference.\n"
    "    --json\n"
    "        With --analyze, one JSON object per file and line instead of a\n"
    "        table.\n"
    "    -c, --check\n"
    "        Report whether each FILE is worth recompressing.\n"
    "    -h, --help\n"
    "        Print this text and exit.\n"
    "    --\n"
    "        End of options; what follows are file names.\n"
    "\n"
    "EXIT STATUS\n"
    "    0   every file was compressed (or checked).\n"
    "    1   at least one file failed; the reason is on standard error.\n"
    "    2   the command line was wrong.\n"
    "\n"
    "EXAMPLES\n"
    "    pdfcompress scan.pdf scan-small.pdf\n"
    "        Compress one file with the default level.\n"
    "    pdfcompress -l 2 -o small/ *.pdf\n"
    "        Compress every PDF here into small/, scaling large images down.\n"
    "    pdfcompress --check *.pdf\n"
    "        List which files would profit from recompression.\n";

static int usage_error(const char *fmt, const char *arg)
{
    fprintf(stderr, "%s: ", g_prog);
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nUsage: %s [-l LEVEL] INPUT OUTPUT\n"
                    "       %s [-l LEVEL] -o DIR FILE...\n"
                    "       %s --check FILE...\n"
                    "Try '%s --help' for more information.\n",
            g_prog, g_prog, g_prog, g_prog);
    return EXIT_USAGE;
}

static int parse_level(const char *s, int32_t *level)
{
    char *end = NULL;
    long v;
    if (!s || !*s) return 0;
    errno = 0;
    v = strtol(s, &end, 10);
    if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return 0;
    *level = (int32_t)v;
    return 1;
}

static const char *base_name(const char *path)
{
    const char *b = path;
    const char *p;
    for (p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

static int is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

/* 1 when both paths name the same existing file. */
static int same_file(const char *a, const char *b)
{
#if defined(_WIN32)
    return strcmp(a, b) == 0;
#else
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

/* Sizes and ratio from the statistics record of the last job. */
static int read_stats(long *in, long *out, double *ratio)
{
    return sscanf(pdfcompress_stats(), "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%lf", in,
                  out, ratio) == 3;
}

static int compress_one(const char *in, const char *out, const pdfcompress_options *opts)
{
    if (same_file(in, out)) {
        fprintf(stderr, "%s: %s: output would replace the input\n", g_prog, in);
        return 1;
    }
    if (pdfcompress_file_opts(in, out, opts) != 0) {
        fprintf(stderr, "%s: %s\n", g_prog, pdfcompress_last_error());
        return 1;
    }
    printf("%s\n", pdfcompress_stats());
    return 0;
}

/* The output path of each file in dir (malloc'd; NULL entries for names
 * that cannot be formed). */
static char **output_names(const char *dir, char **files, int n)
{
    size_t dlen = strlen(dir);
    char **outs = (char **)calloc((size_t)n + 1, sizeof *outs);
    int i;
    if (!outs) return NULL;
    for (i = 0; i < n; i++) {
        const char *name = base_name(files[i]);
        size_t need = dlen + 1 + strlen(name) + 1;
        if (*name == 0) continue;
        outs[i] = (char *)malloc(need);
        if (!outs[i]) continue;
        if (dlen > 0 && (dir[dlen - 1] == '/' || dir[dlen - 1] == '\\'))
            snprintf(outs[i], need, "%s%s", dir, name);
        else
            snprintf(outs[i], need, "%s/%s", dir, name);
    }
    return outs;
}

static void free_names(char **outs, int n)
{
    int i;
    if (!outs) return;
    for (i = 0; i < n; i++) free(outs[i]);
    free(outs);
}

/* Before anything is written: no output may replace any input of the
 * command line (a later input would otherwise be overwritten before its
 * turn), and no two inputs may share an output. 1 when the batch may go on;
 * 0 after a message for every conflict. */
static int outputs_are_distinct(char **files, char **outs, int n)
{
    int ok = 1, i, j;
    for (i = 0; i < n; i++) {
        if (!outs[i]) continue;
        for (j = 0; j < n; j++) {
            if (same_file(files[j], outs[i])) {
                fprintf(stderr, "%s: %s: its output %s would replace the input %s\n", g_prog, files[i],
                        outs[i], files[j]);
                ok = 0;
            }
        }
        for (j = 0; j < i; j++) {
            if (outs[j] && strcmp(outs[i], outs[j]) == 0) {
                fprintf(stderr, "%s: %s and %s would both be written to %s\n", g_prog, files[j],
                        files[i], outs[i]);
                ok = 0;
            }
        }
    }
    return ok;
}

static int compress_batch(const char *dir, char **files, int n, const pdfcompress_options *opts)
{
    int failed = 0, done = 0;
    double total_in = 0, total_out = 0;
    char **outs;
    int i;
    if (!is_directory(dir)) {
        fprintf(stderr, "%s: %s: not a directory\n", g_prog, dir);
        return 1;
    }
    outs = output_names(dir, files, n);
    if (!outs) {
        fprintf(stderr, "%s: out of memory\n", g_prog);
        return 1;
    }
    if (!outputs_are_distinct(files, outs, n)) {
        fprintf(stderr, "%s: nothing was written\n", g_prog);
        free_names(outs, n);
        return 1;
    }
    for (i = 0; i < n; i++) {
        const char *name = base_name(files[i]);
        const char *out = outs[i];
        long in_size = 0, out_size = 0;
        double ratio = 0;
        if (*name == 0) {
            fprintf(stderr, "%s: %s: not a file name\n", g_prog, files[i]);
            failed++;
        } else if (!out) {
            fprintf(stderr, "%s: %s: out of memory\n", g_prog, files[i]);
            failed++;
        } else if (pdfcompress_file_opts(files[i], out, opts) != 0) {
            fprintf(stderr, "%s: %s: failed: %s\n", g_prog, files[i], pdfcompress_last_error());
            failed++;
        } else if (read_stats(&in_size, &out_size, &ratio)) {
            printf("%s: ok %ld -> %ld bytes (%.2f%%)\n", files[i], in_size, out_size, ratio);
            total_in += (double)in_size;
            total_out += (double)out_size;
            done++;
        } else {
            printf("%s: ok\n", files[i]);
            done++;
        }
        fflush(stdout);
    }
    free_names(outs, n);
    printf("total: %d file%s, %d compressed, %d failed, %.0f -> %.0f bytes", n, n == 1 ? "" : "s",
           done, failed, total_in, total_out);
    if (total_in > 0) printf(" (%.2f%%)", total_out * 100.0 / total_in);
    printf("\n");
    return failed ? 1 : 0;
}

static int check_files(char **files, int n)
{
    int failed = 0, i;
    for (i = 0; i < n; i++) {
        int r;
        /* The check leaves a text in the reader's slot only when the file
         * cannot be loaded; empty it first to tell that from "no". */
        pdfcore_set_error("%s", "");
        r = pdfcompress_check(files[i]);
        if (r == 1) {
            printf("%s: worth recompressing\n", files[i]);
        } else if (pdfcore_last_error()[0] != 0) {
            fprintf(stderr, "%s: %s: %s\n", g_prog, files[i], pdfcore_last_error());
            failed++;
        } else {
            printf("%s: not worth recompressing\n", files[i]);
        }
        fflush(stdout);
    }
    return failed ? 1 : 0;
}

/* A new empty temporary file's path (malloc'd), or NULL. */
static char *temp_pdf(void)
{
#if defined(_WIN32)
    char *name = _tempnam(NULL, "pdfc");
    return name;
#else
    const char *dir = getenv("TMPDIR");
    size_t n;
    char *path;
    int fd;
    if (!dir || !*dir) dir = "/tmp";
    n = strlen(dir) + 32;
    path = (char *)malloc(n);
    if (!path) return NULL;
    snprintf(path, n, "%s/pdfcompress-XXXXXX", dir);
    fd = mkstemp(path);
    if (fd < 0) {
        free(path);
        return NULL;
    }
    close(fd);
    return path;
#endif
}

static void json_string(const char *s)
{
    putchar('"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') printf("\\%c", c);
        else if (c < 0x20) printf("\\u%04x", c);
        else putchar(c);
    }
    putchar('"');
}

/* --analyze: per file, the bytes of each class of content before and after
 * compression with opts, as a table or as one JSON line per file. */
static int analyze_files(char **files, int n, const pdfcompress_options *opts, int json)
{
    int failed = 0, i, k;
    const int classes = analyze_class_count();
    for (i = 0; i < n; i++) {
        long long before[11], after[11], in_total = 0, out_total = 0;
        char err[1100];
        char *tmp;
        int ok_after = 0;
        if (!analyze_file(files[i], before, err, sizeof err)) {
            fprintf(stderr, "%s: %s: %s\n", g_prog, files[i], err);
            failed++;
            continue;
        }
        tmp = temp_pdf();
        if (!tmp) {
            fprintf(stderr, "%s: %s: cannot create a temporary file\n", g_prog, files[i]);
            failed++;
            continue;
        }
        if (pdfcompress_file_opts(files[i], tmp, opts) != 0) {
            snprintf(err, sizeof err, "%s", pdfcompress_last_error());
        } else {
            ok_after = analyze_file(tmp, after, err, sizeof err);
        }
        remove(tmp);
        free(tmp);
        for (k = 0; k < classes; k++) {
            in_total += before[k];
            if (ok_after) out_total += after[k];
        }
        if (json) {
            printf("{\"file\":");
            json_string(files[i]);
            printf(",\"input_size\":%lld", in_total);
            if (ok_after) printf(",\"output_size\":%lld", out_total);
            printf(",\"before\":{");
            for (k = 0; k < classes; k++) printf("%s\"%s\":%lld", k ? "," : "", analyze_class_key(k), before[k]);
            printf("}");
            if (ok_after) {
                printf(",\"after\":{");
                for (k = 0; k < classes; k++) printf("%s\"%s\":%lld", k ? "," : "", analyze_class_key(k), after[k]);
                printf("}");
            } else {
                printf(",\"error\":");
                json_string(err);
            }
            printf("}\n");
        } else {
            printf("%s\n", files[i]);
            printf("  %-28s %14s %14s\n", "", "before", ok_after ? "after" : "");
            for (k = 0; k < classes; k++) {
                if (before[k] == 0 && (!ok_after || after[k] == 0)) continue;
                printf("  %-28s %14lld", analyze_class_label(k), before[k]);
                if (ok_after) printf(" %14lld", after[k]);
                printf("\n");
            }
            printf("  %-28s %14lld", "total", in_total);
            if (ok_after) printf(" %14lld", out_total);
            else printf("   (not compressed: %s)", err);
            printf("\n");
        }
        if (!ok_after) failed++;
        fflush(stdout);
    }
    return failed ? 1 : 0;
}

int main(int argc, char **argv)
{
    int32_t level = 0;
    int classic = 0, lossless = 0;
    pdfcompress_options opts;
    const char *dir = NULL;
    int check = 0, analyze = 0, json = 0, i, n_ops;
    char **ops;

    /* Options come first; the operands follow. */
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == 0) break;
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(k_help, stdout);
            return 0;
        } else if (strcmp(a, "-c") == 0 || strcmp(a, "--check") == 0) {
            check = 1;
        } else if (strcmp(a, "--analyze") == 0) {
            analyze = 1;
        } else if (strcmp(a, "--json") == 0) {
            json = 1;
        } else if (strcmp(a, "--classic") == 0) {
            classic = 1;
        } else if (strcmp(a, "--lossless") == 0) {
            lossless = 1;
        } else if (strcmp(a, "-l") == 0 || strcmp(a, "--level") == 0) {
            if (i + 1 >= argc) return usage_error("option %s needs a level", a);
            if (!parse_level(argv[++i], &level)) return usage_error("bad level '%s'", argv[i]);
        } else if (strncmp(a, "--level=", 8) == 0 || (a[1] == 'l' && a[2] != 0)) {
            const char *v = a[1] == 'l' ? a + 2 : a + 8;
            if (!parse_level(v, &level)) return usage_error("bad level '%s'", v);
        } else if (strcmp(a, "-o") == 0 || strcmp(a, "--output-dir") == 0) {
            if (i + 1 >= argc) return usage_error("option %s needs a folder", a);
            dir = argv[++i];
        } else if (strncmp(a, "--output-dir=", 13) == 0) {
            dir = a + 13;
        } else if (a[1] == 'o' && a[2] != 0) {
            dir = a + 2;
        } else {
            return usage_error("unknown option '%s'", a);
        }
    }
    ops = argv + i;
    n_ops = argc - i;

    /* The modern structure, never larger than the input, with the stronger
     * Deflate; --classic gives exactly the library's pdfcompress_file. */
    pdfcompress_options_init(&opts);
    opts.level = level;
    opts.lossless = lossless;
    if (!classic) {
        opts.structure = PDFCOMPRESS_STRUCTURE_MODERN;
        opts.never_larger = 1;
        opts.deflate_effort = 4;
    }

    if (json && !analyze) return usage_error("%s", "--json goes with --analyze");
    if (analyze) {
        if (check || dir) return usage_error("%s", "--analyze writes nothing and takes no -o or --check");
        if (n_ops < 1) return usage_error("%s", "--analyze needs at least one file");
        return analyze_files(ops, n_ops, &opts, json);
    }
    if (check) {
        if (dir) return usage_error("%s", "--check writes nothing and takes no -o");
        if (n_ops < 1) return usage_error("%s", "--check needs at least one file");
        return check_files(ops, n_ops);
    }
    if (dir) {
        if (*dir == 0) return usage_error("%s", "-o needs a folder");
        if (n_ops < 1) return usage_error("%s", "-o needs at least one file");
        return compress_batch(dir, ops, n_ops, &opts);
    }
    if (n_ops != 2) return usage_error("%s", n_ops < 2 ? "missing INPUT or OUTPUT" : "too many operands (use -o DIR for several files)");
    return compress_one(ops[0], ops[1], &opts);
}
