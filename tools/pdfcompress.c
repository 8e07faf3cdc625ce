/*
 * pdfcompress - command-line front end of rk_pdfcompress.
 *
 * Compresses one PDF into another, many PDFs into a folder, or reports which
 * PDFs hold streams worth recompressing. Uses only the public interface.
 */
#include "analyze.h"
#include "rk_pdfcompress.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#define EXIT_FAILED 1
#define EXIT_USAGE 2
#define EXIT_ENCRYPTED 3

static const char *g_prog = "pdfcompress";

static const char k_help[] =
    "NAME\n"
    "    pdfcompress - make PDF files smaller\n"
    "\n"
    "SYNOPSIS\n"
    "    pdfcompress [-l LEVEL] [--dpi N] [--lossless] [--classic] INPUT OUTPUT\n"
    "    pdfcompress [-l LEVEL] [--dpi N] [--lossless] [--classic] [-j N] -o DIR FILE...\n"
    "    pdfcompress --check FILE...\n"
    "    pdfcompress --analyze [--json] [-l LEVEL] [--lossless] [--classic] FILE...\n"
    "    pdfcompress --help | --version\n"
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
    "    structure (\"modern\" or \"classic\"), input_kept (true when the\n"
    "    output is the input unchanged) and warnings (problems of the input\n"
    "    that were repaired; 0 for a clean file). A damaged input whose\n"
    "    catalog leads to no page tree has its page objects listed under a\n"
    "    new one; the line then ends with pages_rebuilt, their count.\n"
    "\n"
    "    INPUT may be - for standard input and OUTPUT - for standard output\n"
    "    (the statistics line then goes to standard error, as it does when\n"
    "    OUTPUT names where standard output goes, such as /dev/stdout).\n"
    "    Options may stand anywhere among the operands; -- ends them.\n"
    "\n"
    "    With -o, every FILE is compressed into DIR under its own base name;\n"
    "    several files are compressed at once (see -j); one line per file is\n"
    "    printed in the order of the operands, and a total at the end. On a\n"
    "    terminal, standard error shows the progress (files done, bytes saved,\n"
    "    rate).\n"
    "    A file that fails is reported on standard error and the batch goes on.\n"
    "    Before anything is written, the batch is refused when an output would\n"
    "    replace one of the inputs or two inputs share a base name.\n"
    "\n"
    "    With --check, nothing is written: each FILE is reported as worth\n"
    "    recompressing (it holds a stream stored without a filter or whose\n"
    "    first filter is LZWDecode, ASCIIHexDecode or ASCII85Decode) or not,\n"
    "    or with the reason it could not be read.\n"
    "\n"
    "    Errors name the file and, where the system gave one, its reason\n"
    "    (for example \"No such file or directory\").\n"
    "\n"
    "OPTIONS\n"
    "    --lossless\n"
    "        Keep every image as it is: nothing is re-encoded as JPEG.\n"
    "    --classic\n"
    "        Write the classic structure instead: every object under its own\n"
    "        number as a plain PDF 1.4 object, a classic cross-reference table,\n"
    "        even when the file grows (the library's pdfcompress_file).\n"
    "    --dpi=N\n"
    "        Scale images down (never up, by averaging) to at most N pixels\n"
    "        per inch at the largest size a page draws them, before JPEG\n"
    "        re-encoding. Images drawn nowhere, drawn at a size the page\n"
    "        content does not make certain, or with a soft mask keep their\n"
    "        pixels. N from 1 to 100000. Default: no scaling for resolution.\n"
    "        Not used with --lossless.\n"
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
    "    --effort=N\n"
    "        Deflate effort of the default structure: 1 (fastest of the\n"
    "        strong encoders) to 7 (smallest); 0 is the fixed-output encoder of\n"
    "        --classic, without image predictors. Default 1, which measured best\n"
    "        for size per time; 4 makes the corpus about 3% smaller in about\n"
    "        2.7 times the time. Not used with --classic.\n"
    "    -j N, --jobs=N\n"
    "        With -o, compress N files at once. Default: the number of\n"
    "        processor cores. A single file uses every core by itself.\n"
    "    -c, --check\n"
    "        Report whether each FILE is worth recompressing.\n"
    "    -h, --help\n"
    "        Print this text and exit.\n"
    "    --version\n"
    "        Print the library's version and exit.\n"
    "    --\n"
    "        End of options; what follows are file names.\n"
    "\n"
    "EXIT STATUS\n"
    "    0   every file was compressed (or checked, or analyzed).\n"
    "    1   at least one file failed; the reason is on standard error.\n"
    "    2   the command line was wrong.\n"
    "    3   the input is encrypted; with several files (-o, --check,\n"
    "        --analyze): every file that failed was encrypted. Encrypted\n"
    "        files are refused, never decrypted.\n"
    "\n"
    "EXAMPLES\n"
    "    pdfcompress scan.pdf scan-small.pdf\n"
    "        Compress one file with the default level.\n"
    "    pdfcompress -l 2 -o small/ *.pdf\n"
    "        Compress every PDF here into small/, scaling large images down.\n"
    "    pdfcompress --check *.pdf\n"
    "        List which files would profit from recompression.\n"
    "    pdfcompress - - < scan.pdf > scan-small.pdf\n"
    "        Compress from standard input to standard output; the statistics\n"
    "        go to standard error.\n";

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

/* NULL when path names a folder; else why not, as the system says it. */
static const char *not_a_directory(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) return strerror(errno);
    return (st.st_mode & S_IFMT) == S_IFDIR ? NULL : strerror(ENOTDIR);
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

/* The identity of an existing file, read once per path; on Windows the
 * path itself stands for it. */
typedef struct file_id {
    int exists;
#if !defined(_WIN32)
    dev_t dev;
    ino_t ino;
#endif
} file_id;

static file_id id_of(const char *path)
{
    file_id id;
    memset(&id, 0, sizeof id);
#if defined(_WIN32)
    (void)path;
    id.exists = 1;
#else
    {
        struct stat st;
        if (path && stat(path, &st) == 0) {
            id.exists = 1;
            id.dev = st.st_dev;
            id.ino = st.st_ino;
        }
    }
#endif
    return id;
}

static int same_id(const file_id *a, const char *pa, const file_id *b, const char *pb)
{
    if (!a->exists || !b->exists) return 0;
#if defined(_WIN32)
    return strcmp(pa, pb) == 0;
#else
    (void)pa;
    (void)pb;
    return a->dev == b->dev && a->ino == b->ino;
#endif
}

/* Sizes and ratio from a statistics line. */
static int read_stats(const char *stats, long *in, long *out, double *ratio)
{
    return sscanf(stats, "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%lf", in, out, ratio) == 3;
}

/* Processor cores available, at least 1. */
static int core_count(void)
{
#if defined(_WIN32)
    return 1;
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)(n > 64 ? 64 : n) : 1;
#endif
}

/* The exit status for a job's result code. */
static int exit_status_of(int32_t code)
{
    if (code == PDFCOMPRESS_OK) return 0;
    return code == PDFCOMPRESS_E_ENCRYPTED ? EXIT_ENCRYPTED : EXIT_FAILED;
}

/* The exit status of a command on several files (a batch, --check,
 * --analyze): 0 when none failed, EXIT_ENCRYPTED when every failure was an
 * encrypted input, else EXIT_FAILED. */
static int exit_status_of_files(int failed, int encrypted)
{
    if (failed == 0) return 0;
    return encrypted == failed ? EXIT_ENCRYPTED : EXIT_FAILED;
}

/* All of standard input in a malloc'd buffer, or NULL (errno set). */
static uint8_t *read_stdin(size_t *len)
{
    size_t cap = 1 << 16, n = 0;
    uint8_t *buf = (uint8_t *)malloc(cap);
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    while (buf) {
        size_t got;
        if (n == cap) {
            uint8_t *bigger = cap > ((size_t)-1) / 2 ? NULL : (uint8_t *)realloc(buf, cap * 2);
            if (!bigger) {
                free(buf);
                errno = ENOMEM;
                return NULL;
            }
            buf = bigger;
            cap *= 2;
        }
        got = fread(buf + n, 1, cap - n, stdin);
        n += got;
        if (got == 0) {
            if (ferror(stdin)) {
                free(buf);
                return NULL;
            }
            break;
        }
    }
    *len = n;
    return buf;
}

/* OUTPUT leads to where standard output goes (/dev/stdout, or the file or
 * device standard output is): the statistics must not go there too. */
static int names_stdout(const char *out)
{
#if defined(_WIN32)
    (void)out;
    return 0;
#else
    struct stat a, b;
    if (strcmp(out, "/dev/stdout") == 0 || strcmp(out, "/dev/fd/1") == 0 || strcmp(out, "/proc/self/fd/1") == 0)
        return 1;
    return stat(out, &a) == 0 && fstat(1, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
#endif
}

/* One file: INPUT and OUTPUT may be "-" (standard input, standard output;
 * with the PDF on standard output the statistics go to standard error). */
static int compress_one(const char *in, const char *out, const pdfcompress_options *opts)
{
    pdfcompress_ctx *ctx;
    int32_t rc;
    const int from_stdin = strcmp(in, "-") == 0, to_stdout = strcmp(out, "-") == 0;
    uint8_t *in_buf = NULL, *out_buf = NULL;
    size_t in_len = 0, out_len = 0;
    if (!from_stdin && !to_stdout && same_file(in, out)) {
        fprintf(stderr, "%s: %s: output would replace the input\n", g_prog, in);
        return EXIT_FAILED;
    }
    if (from_stdin) {
        in_buf = read_stdin(&in_len);
        if (!in_buf) {
            fprintf(stderr, "%s: cannot read standard input: %s\n", g_prog, strerror(errno));
            return EXIT_FAILED;
        }
    }
    ctx = pdfcompress_ctx_new();
    if (!ctx) {
        free(in_buf);
        fprintf(stderr, "%s: out of memory\n", g_prog);
        return EXIT_FAILED;
    }
    if (from_stdin && to_stdout)
        rc = pdfcompress_ctx_buffer(ctx, in_buf, in_len, &out_buf, &out_len, opts);
    else if (from_stdin)
        rc = pdfcompress_ctx_buffer_to_file(ctx, in_buf, in_len, out, opts);
    else if (to_stdout)
        rc = pdfcompress_ctx_file_to_buffer(ctx, in, &out_buf, &out_len, opts);
    else
        rc = pdfcompress_ctx_file(ctx, in, out, opts);
    free(in_buf);
    if (rc == PDFCOMPRESS_OK && to_stdout) {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        if (fwrite(out_buf, 1, out_len, stdout) != out_len || fflush(stdout) != 0) {
            fprintf(stderr, "%s: cannot write standard output: %s\n", g_prog, strerror(errno));
            rc = PDFCOMPRESS_E_CANNOT_WRITE;
        }
    }
    pdfcompress_free(out_buf);
    if (rc == PDFCOMPRESS_E_CANNOT_WRITE && to_stdout) {
        /* reported above */
    } else if (rc != PDFCOMPRESS_OK) {
        fprintf(stderr, "%s: %s\n", g_prog, pdfcompress_ctx_error(ctx));
    } else {
        fprintf(to_stdout || names_stdout(out) ? stderr : stdout, "%s\n", pdfcompress_ctx_stats(ctx));
    }
    pdfcompress_ctx_free(ctx);
    return exit_status_of(rc);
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
    /* Each path is looked up once: the pairs are many in a long batch. */
    file_id *in_ids = (file_id *)malloc(sizeof *in_ids * (size_t)(n > 0 ? n : 1));
    file_id *out_ids = (file_id *)malloc(sizeof *out_ids * (size_t)(n > 0 ? n : 1));
    if (!in_ids || !out_ids) {
        free(in_ids);
        free(out_ids);
        fprintf(stderr, "%s: out of memory\n", g_prog);
        return 0;
    }
    for (i = 0; i < n; i++) {
        in_ids[i] = id_of(files[i]);
        out_ids[i] = id_of(outs[i]);
    }
    for (i = 0; i < n; i++) {
        if (!outs[i]) continue;
        for (j = 0; j < n; j++) {
            if (same_id(&in_ids[j], files[j], &out_ids[i], outs[i])) {
                fprintf(stderr, "%s: %s: its output %s would replace the input %s\n", g_prog, files[i],
                        outs[i], files[j]);
                ok = 0;
            }
        }
        for (j = 0; j < i; j++) {
            /* By name, and by the file an existing name leads to (two
             * links to one file). */
            if (outs[j] && (strcmp(outs[i], outs[j]) == 0 || same_id(&out_ids[j], outs[j], &out_ids[i], outs[i]))) {
                fprintf(stderr, "%s: %s and %s would both be written to %s\n", g_prog, files[j],
                        files[i], outs[i]);
                ok = 0;
            }
        }
    }
    free(in_ids);
    free(out_ids);
    return ok;
}

/* One file of a batch: what was asked and, once done, how it went. */
typedef struct batch_item {
    const char *in;
    const char *out;  /* NULL when no output name could be formed */
    int done;
    int32_t code;
    char text[1100];  /* the error text, or the statistics line */
} batch_item;

typedef struct batch {
    batch_item *items;
    int n;
    int next;         /* the next place in `order` that a worker takes */
    const int *order; /* items by decreasing input size; NULL: operand order */
    const pdfcompress_options *opts;
#if !defined(_WIN32)
    pthread_mutex_t lock;
    pthread_cond_t item_done;
#endif
} batch;

/* Input sizes for the batch's schedule (0 when unknown). */
typedef struct sized_item {
    long long size;
    int index;
} sized_item;

static int larger_first(const void *a, const void *b)
{
    const sized_item *x = (const sized_item *)a, *y = (const sized_item *)b;
    if (x->size != y->size) return x->size > y->size ? -1 : 1;
    return x->index - y->index;
}

/* The items by decreasing input size, so that the largest files start
 * first and no large file is left to run alone at the end of the batch.
 * NULL (operand order) when memory runs short. */
static int *schedule(char **files, int n)
{
    sized_item *s = (sized_item *)malloc(sizeof *s * (size_t)(n > 0 ? n : 1));
    int *order = (int *)malloc(sizeof *order * (size_t)(n > 0 ? n : 1));
    int i;
    if (!s || !order) {
        free(s);
        free(order);
        return NULL;
    }
    for (i = 0; i < n; i++) {
        struct stat st;
        s[i].size = stat(files[i], &st) == 0 ? (long long)st.st_size : 0;
        s[i].index = i;
    }
    qsort(s, (size_t)n, sizeof *s, larger_first);
    for (i = 0; i < n; i++) order[i] = s[i].index;
    free(s);
    return order;
}

/* Runs one item in ctx and keeps its result text in the item. */
static void run_item(pdfcompress_ctx *ctx, batch_item *it, const pdfcompress_options *opts)
{
    if (!ctx) {
        it->code = PDFCOMPRESS_E_OUT_OF_MEMORY;
        snprintf(it->text, sizeof it->text, "out of memory");
        return;
    }
    it->code = pdfcompress_ctx_file(ctx, it->in, it->out, opts);
    snprintf(it->text, sizeof it->text, "%s",
             it->code == PDFCOMPRESS_OK ? pdfcompress_ctx_stats(ctx) : pdfcompress_ctx_error(ctx));
}

#if defined(__GLIBC__)
/* Memory a batch keeps between its files. Each worker thread has its own
 * heap arena; giving every file's pages back and faulting them in again
 * for the next file costs more than a small file's work. So a file's
 * memory stays with the process for the next files while the process holds
 * at most this much; beyond it, the free pages are given back after each
 * file, as they always were. */
#define BATCH_SPARE_BYTES ((size_t)64 << 20)
/* Buffers up to this size come from the arenas, and are reused, rather
 * than from mappings made and unmapped for each file. */
#define BATCH_MMAP_THRESHOLD (32 << 20)

static void batch_memory_setup(void)
{
    mallopt(M_MMAP_THRESHOLD, BATCH_MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, BATCH_MMAP_THRESHOLD);
}

/* Resident bytes of the process (0 when unknown). */
static size_t resident_bytes(void)
{
    unsigned long size = 0, resident = 0;
    long page = sysconf(_SC_PAGESIZE);
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    fclose(f);
    return page > 0 ? (size_t)resident * (size_t)page : 0;
}

static void release_spare_memory(void)
{
    const size_t held = resident_bytes();
    if (held != 0 && held <= BATCH_SPARE_BYTES) return;
    malloc_trim(0);
}
#else
#define batch_memory_setup() ((void)0)
#define release_spare_memory() ((void)0)
#endif

#if !defined(_WIN32)
/* A worker of the batch: takes the next item until none is left, each in
 * the worker's own context. */
static void *batch_worker(void *arg)
{
    batch *b = (batch *)arg;
    pdfcompress_ctx *ctx = pdfcompress_ctx_new();
    for (;;) {
        int i;
        pthread_mutex_lock(&b->lock);
        i = b->next < b->n ? b->next++ : -1;
        pthread_mutex_unlock(&b->lock);
        if (i < 0) break;
        if (b->order) i = b->order[i];
        if (b->items[i].done) continue; /* settled before the batch started */
        run_item(ctx, &b->items[i], b->opts);
        release_spare_memory();
        pthread_mutex_lock(&b->lock);
        b->items[i].done = 1;
        pthread_cond_broadcast(&b->item_done);
        pthread_mutex_unlock(&b->lock);
    }
    pdfcompress_ctx_free(ctx);
    return NULL;
}
#endif

/* Totals of a batch, kept as its lines are printed. */
typedef struct batch_totals {
    int done, failed, encrypted;
    double in, out;
    int n;          /* files in the batch */
    int progress;   /* 1: a progress line on standard error (a terminal) */
    double start;   /* when the batch began, in seconds */
} batch_totals;

/* Seconds from an arbitrary origin, for rates. */
static double now_seconds(void)
{
#if defined(_WIN32)
    return (double)clock() / CLOCKS_PER_SEC;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
#endif
}

/* Standard error is a terminal: the batch shows its progress there. */
static int stderr_is_terminal(void)
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr));
#else
    return isatty(fileno(stderr));
#endif
}

/* The progress line (files done, bytes saved, rate), rewritten in place;
 * erased before anything else is printed. */
static void show_progress(const batch_totals *t, int erase_only)
{
    double secs;
    if (!t->progress) return;
    fputs("\r\033[K", stderr);
    if (!erase_only) {
        secs = now_seconds() - t->start;
        fprintf(stderr, "[%d/%d] %.1f MB saved, %.1f MB/s", t->done + t->failed, t->n, (t->in - t->out) / 1e6,
                secs > 0 ? t->in / 1e6 / secs : 0.0);
    }
    fflush(stderr);
}

/* Prints one finished item's line and adds it to the totals. */
static void report_item(const batch_item *it, batch_totals *t)
{
    long in_size = 0, out_size = 0;
    double ratio = 0;
    show_progress(t, 1);
    if (it->code != PDFCOMPRESS_OK) {
        fprintf(stderr, "%s: %s: failed: %s\n", g_prog, it->in, it->text);
        t->failed++;
        if (it->code == PDFCOMPRESS_E_ENCRYPTED) t->encrypted++;
    } else if (read_stats(it->text, &in_size, &out_size, &ratio)) {
        printf("%s: ok %ld -> %ld bytes (%.2f%%)\n", it->in, in_size, out_size, ratio);
        t->in += (double)in_size;
        t->out += (double)out_size;
        t->done++;
    } else {
        printf("%s: ok\n", it->in);
        t->done++;
    }
    fflush(stdout);
    fflush(stderr);
    show_progress(t, 0);
}

/* Runs the items on up to `jobs` worker threads while the calling thread
 * prints each result in operand order, as soon as it and every item before
 * it are done. */
static void run_batch(batch *b, int jobs, batch_totals *t)
{
    int i;
#if !defined(_WIN32)
    pthread_t threads[64];
    int started = 0;
    if (jobs > 64) jobs = 64;
    if (jobs > b->n) jobs = b->n;
    pthread_mutex_init(&b->lock, NULL);
    pthread_cond_init(&b->item_done, NULL);
    for (; started < jobs && jobs > 1; started++)
        if (pthread_create(&threads[started], NULL, batch_worker, b) != 0) break;
    if (started == 0) batch_worker(b); /* one job, or no thread could start */
    for (i = 0; i < b->n; i++) {
        pthread_mutex_lock(&b->lock);
        while (!b->items[i].done) pthread_cond_wait(&b->item_done, &b->lock);
        pthread_mutex_unlock(&b->lock);
        report_item(&b->items[i], t);
    }
    for (i = 0; i < started; i++) pthread_join(threads[i], NULL);
    pthread_cond_destroy(&b->item_done);
    pthread_mutex_destroy(&b->lock);
#else
    pdfcompress_ctx *ctx = pdfcompress_ctx_new();
    (void)jobs;
    for (i = 0; i < b->n; i++) {
        if (!b->items[i].done) run_item(ctx, &b->items[i], b->opts);
        b->items[i].done = 1;
        report_item(&b->items[i], t);
    }
    pdfcompress_ctx_free(ctx);
#endif
}

static int compress_batch(const char *dir, char **files, int n, const pdfcompress_options *opts, int jobs)
{
    batch_totals t;
    char **outs;
    batch b;
    int i;
    pdfcompress_options per_file = *opts;
    const char *why_not = not_a_directory(dir);
    if (why_not) {
        fprintf(stderr, "%s: %s: %s\n", g_prog, dir, why_not);
        return EXIT_FAILED;
    }
    outs = output_names(dir, files, n);
    if (!outs) {
        fprintf(stderr, "%s: out of memory\n", g_prog);
        return EXIT_FAILED;
    }
    if (!outputs_are_distinct(files, outs, n)) {
        fprintf(stderr, "%s: nothing was written\n", g_prog);
        free_names(outs, n);
        return EXIT_FAILED;
    }
    memset(&t, 0, sizeof t);
    t.n = n;
    t.progress = stderr_is_terminal();
    t.start = now_seconds();
    memset(&b, 0, sizeof b);
    b.items = (batch_item *)calloc((size_t)n, sizeof *b.items);
    if (!b.items) {
        fprintf(stderr, "%s: out of memory\n", g_prog);
        free_names(outs, n);
        return EXIT_FAILED;
    }
    /* Items without an output are settled here; the rest go to the workers
     * in operand order. */
    for (i = 0; i < n; i++) {
        batch_item *it = &b.items[i];
        it->in = files[i];
        it->out = outs[i];
        if (*base_name(files[i]) == 0) {
            it->done = 1;
            it->code = PDFCOMPRESS_E_INVALID_ARGUMENT;
            snprintf(it->text, sizeof it->text, "not a file name");
        } else if (!outs[i]) {
            it->done = 1;
            it->code = PDFCOMPRESS_E_OUT_OF_MEMORY;
            snprintf(it->text, sizeof it->text, "out of memory");
        }
    }
    /* Files run side by side, the largest first; each may use the batch's
     * threads for its streams, which keeps every core busy while the last
     * files finish. */
    if (jobs > 1 && per_file.threads == 0) per_file.threads = jobs;
    b.opts = &per_file;
    b.n = n;
    b.order = jobs > 1 ? schedule(files, n) : NULL;
    batch_memory_setup();
    run_batch(&b, jobs, &t);
    free((void *)b.order);
    free(b.items);
    free_names(outs, n);
    show_progress(&t, 1);
    printf("total: %d file%s, %d compressed, %d failed, %.0f -> %.0f bytes", n, n == 1 ? "" : "s",
           t.done, t.failed, t.in, t.out);
    if (t.in > 0) printf(" (%.2f%%)", t.out * 100.0 / t.in);
    printf("\n");
    return exit_status_of_files(t.failed, t.encrypted);
}

static int check_files(char **files, int n)
{
    int failed = 0, encrypted = 0, i;
    /* The context's check gives a result code (for the exit status) and
     * the system's reason when a file cannot be read. */
    pdfcompress_ctx *ctx = pdfcompress_ctx_new();
    if (!ctx) {
        fprintf(stderr, "%s: out of memory\n", g_prog);
        return EXIT_FAILED;
    }
    for (i = 0; i < n; i++) {
        int32_t worth = 0;
        const int32_t code = pdfcompress_ctx_check(ctx, files[i], &worth);
        if (code != PDFCOMPRESS_OK) {
            fprintf(stderr, "%s: %s: %s\n", g_prog, files[i], pdfcompress_ctx_error(ctx));
            failed++;
            if (code == PDFCOMPRESS_E_ENCRYPTED) encrypted++;
        } else {
            printf("%s: %s\n", files[i], worth ? "worth recompressing" : "not worth recompressing");
        }
        fflush(stdout);
    }
    pdfcompress_ctx_free(ctx);
    return exit_status_of_files(failed, encrypted);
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
    int failed = 0, encrypted = 0, i, k;
    const int classes = analyze_class_count();
    pdfcompress_ctx *ctx = pdfcompress_ctx_new();
    if (!ctx) {
        fprintf(stderr, "%s: out of memory\n", g_prog);
        return EXIT_FAILED;
    }
    for (i = 0; i < n; i++) {
        long long before[11], after[11], in_total = 0, out_total = 0;
        char err[1100];
        char *tmp;
        int ok_after = 0;
        int32_t code = PDFCOMPRESS_OK;
        if (!analyze_file(files[i], before, err, sizeof err)) {
            /* The reader's text has neither a result code nor the system's
             * reason; the context's check loads the file the same way and
             * gives both. */
            int32_t worth = 0;
            code = pdfcompress_ctx_check(ctx, files[i], &worth);
            if (code != PDFCOMPRESS_OK) snprintf(err, sizeof err, "%s", pdfcompress_ctx_error(ctx));
            fprintf(stderr, "%s: %s: %s\n", g_prog, files[i], err);
            failed++;
            if (code == PDFCOMPRESS_E_ENCRYPTED) encrypted++;
            continue;
        }
        tmp = temp_pdf();
        if (!tmp) {
            fprintf(stderr, "%s: %s: cannot create a temporary file: %s\n", g_prog, files[i], strerror(errno));
            failed++;
            continue;
        }
        code = pdfcompress_ctx_file(ctx, files[i], tmp, opts);
        if (code != PDFCOMPRESS_OK) {
            snprintf(err, sizeof err, "%s", pdfcompress_ctx_error(ctx));
            if (code == PDFCOMPRESS_E_ENCRYPTED) encrypted++;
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
    pdfcompress_ctx_free(ctx);
    return exit_status_of_files(failed, encrypted);
}

int main(int argc, char **argv)
{
    int32_t level = 0;
    int classic = 0, lossless = 0;
    pdfcompress_options opts;
    const char *dir = NULL;
    int check = 0, analyze = 0, json = 0, i, n_ops;
    int32_t jobs = 0; /* 0: the number of cores */
    int32_t dpi = 0;  /* 0: no scaling for resolution */
    char **ops;
    int32_t effort = 1; /* measured: the knee of size against time */
    enum { OPT_ANALYZE = 256, OPT_JSON, OPT_CLASSIC, OPT_LOSSLESS, OPT_VERSION, OPT_EFFORT, OPT_DPI };
    static const struct option long_opts[] = {
        {"help", no_argument, NULL, 'h'},
        {"check", no_argument, NULL, 'c'},
        {"level", required_argument, NULL, 'l'},
        {"output-dir", required_argument, NULL, 'o'},
        {"jobs", required_argument, NULL, 'j'},
        {"analyze", no_argument, NULL, OPT_ANALYZE},
        {"json", no_argument, NULL, OPT_JSON},
        {"classic", no_argument, NULL, OPT_CLASSIC},
        {"lossless", no_argument, NULL, OPT_LOSSLESS},
        {"version", no_argument, NULL, OPT_VERSION},
        {"effort", required_argument, NULL, OPT_EFFORT},
        {"dpi", required_argument, NULL, OPT_DPI},
        {NULL, 0, NULL, 0},
    };
    int c;

    /* Options may stand anywhere among the operands; "--" ends them. A
     * lone "-" is an operand: standard input or output. */
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":hcl:o:j:", long_opts, NULL)) != -1) {
        switch (c) {
        case 'h': fputs(k_help, stdout); return 0;
        case OPT_VERSION: printf("pdfcompress %s\n", pdfcompress_version()); return 0;
        case 'c': check = 1; break;
        case OPT_ANALYZE: analyze = 1; break;
        case OPT_JSON: json = 1; break;
        case OPT_CLASSIC: classic = 1; break;
        case OPT_LOSSLESS: lossless = 1; break;
        case 'l':
            if (!parse_level(optarg, &level)) return usage_error("bad level '%s'", optarg);
            break;
        case OPT_DPI:
            if (!parse_level(optarg, &dpi) || dpi < 1 || dpi > 100000) return usage_error("bad resolution '%s'", optarg);
            break;
        case 'o': dir = optarg; break;
        case OPT_EFFORT:
            if (!parse_level(optarg, &effort) || effort < 0 || effort > 7)
                return usage_error("bad effort '%s' (0 to 7)", optarg);
            break;
        case 'j':
            if (!parse_level(optarg, &jobs) || jobs < 1) return usage_error("bad job count '%s'", optarg);
            break;
        case ':': return usage_error("option %s needs a value", argv[optind - 1]);
        default: return usage_error("unknown option '%s'", argv[optind - 1]);
        }
    }
    i = optind;
    ops = argv + i;
    n_ops = argc - i;

    /* The modern structure, never larger than the input, with a stronger
     * Deflate; --classic gives exactly the library's pdfcompress_file. */
    pdfcompress_options_init(&opts);
    opts.level = level;
    opts.lossless = lossless;
    opts.target_dpi = dpi;
    if (!classic) {
        opts.structure = PDFCOMPRESS_STRUCTURE_MODERN;
        opts.never_larger = 1;
        opts.deflate_effort = effort;
        opts.reencode_icc = 1; /* the lossy levels take the wider set of images */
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
        return compress_batch(dir, ops, n_ops, &opts, jobs > 0 ? jobs : core_count());
    }
    if (n_ops != 2) return usage_error("%s", n_ops < 2 ? "missing INPUT or OUTPUT" : "too many operands (use -o DIR for several files)");
    return compress_one(ops[0], ops[1], &opts);
}
