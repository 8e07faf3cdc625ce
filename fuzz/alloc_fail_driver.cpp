// Allocation-failure sweeps. For every input file and every entry point that
// allocates, the call is repeated with the 1st, 2nd, ... allocation failing
// until a run completes without reaching the armed allocation. Every run
// must either succeed with a sound result or fail cleanly:
//   - job: 0 with an output that loads with the same page and object counts
//     as the output of the undisturbed job (and, with --qpdf, passes
//     qpdf --check when it differs from that output), or -1 with a message;
//   - loader: 1 with the same page and object counts, or 0 with "out of
//     memory" (a "read error on" message for the whole-file buffer);
//   - codecs: the same bytes as the undisturbed call, or their failure
//     result with the outputs their interface promises.
// Leaks are left to LeakSanitizer: in a sanitizer build each sweep ends with
// a leak check, so a leak is reported with the sweep that caused it.
//
// Usage: alloc_fail_driver [--max-n N] [--step S] [--sticky] [--levels L,..]
//                          [--qpdf] [--no-new] [-v] FILE...
// FILE: *.pdf (job at each level, loader, check), *.jpg (decoder; encoder on
// a corner of the image), *.png (decoder; encoder), *.lzw (LZW decoder),
// anything else (Deflate encoder on its first 256 KiB).
#define RK_ALLOC_FAIL_NO_MACROS
#include "alloc_fail.h"

#include "ko_codecs.h"
#include "pdfcore.h"
#include "rk_pdfcompress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <execinfo.h>
#include <unistd.h>
#include <zlib.h>

extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));
extern "C" void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out, size_t n) __attribute__((weak));

// Function names on the stack of the last allocation made to fail (sanitizer
// builds only: the sanitizer runtime symbolises them).
static char g_fail_stack[8192];

extern "C" void rk_af_on_fail(void)
{
    g_fail_stack[0] = 0;
    if (!__sanitizer_symbolize_pc) return;
    void *pcs[40];
    int n = backtrace(pcs, 40);
    size_t used = 0;
    for (int i = 1; i < n && used + 300 < sizeof g_fail_stack; ++i) {
        char name[256];
        __sanitizer_symbolize_pc(pcs[i], "%f", name, sizeof name);
        used += std::snprintf(g_fail_stack + used, sizeof g_fail_stack - used, "%s;", name);
    }
}

// True when the last failed allocation happened inside the per-object pass:
// its own function or one only it calls (the optimiser may inline the pass
// into the job, so the callees are looked for too).
static bool failed_in_object_pass()
{
    static const char *const marks[] = {"run_object_pass", "reencode_image", "deflate_stream", "decode_stream",
                                        "soft_mask_numbers", "ko_jpeg_decode_impl", "ko_jpeg_write_mem",
                                        "ko_deflate", "rewrite_dict"};
    for (const char *m : marks)
        if (std::strstr(g_fail_stack, m)) return true;
    return false;
}

// operator new and delete go through the same counter, so that a container
// inside the library meets a failing allocation too (as std::bad_alloc).
static bool g_count_new = true;

void *operator new(size_t n)
{
    if (g_count_new && rk_af_should_fail()) throw std::bad_alloc();
    void *p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    if (g_count_new && rk_af_should_fail()) return nullptr;
    return std::malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

struct options {
    long long max_n = 0;  // 0: no cap
    long long step = 1;
    int sticky = 0;
    bool qpdf = false;
    bool verbose = false;
    std::vector<int> levels = {0, 1, 2};
};

options g_opt;
int g_violations = 0;
std::string g_tmp;

#define VIOLATION(...)                                   \
    do {                                                 \
        std::printf("  VIOLATION: " __VA_ARGS__);        \
        std::printf("\n");                               \
        ++g_violations;                                  \
    } while (0)

std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string base_name(const std::string &p)
{
    size_t k = p.find_last_of('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

// Runs `call` with allocation N failing for N = 1, 1 + step, ... until a run
// makes fewer than N allocations (nothing failed) or the cap is reached.
// `call` returns false when it found a violation (already printed).
void sweep(const std::string &what, const std::function<bool(long long n)> &call)
{
    long long runs = 0, total = 0;
    bool capped = false;
    for (long long n = 1;; n += g_opt.step) {
        if (g_opt.max_n > 0 && n > g_opt.max_n) {
            capped = true;
            break;
        }
        rk_af_arm(n, g_opt.sticky);
        bool ok;
        // No exception may leave the library's C interface; one that does
        // is reported here so that the sweep can go on.
        try {
            ok = call(n);
        } catch (const std::exception &e) {
            rk_af_disarm();
            VIOLATION("%s: exception \"%s\" escaped from the library", what.c_str(), e.what());
            ok = false;
        }
        long long seen = rk_af_count();
        long long failed = rk_af_failures();
        rk_af_disarm();
        ++runs;
        if (!ok) std::printf("  ^ %s with allocation %lld failing\n", what.c_str(), n);
        if (failed == 0) {
            total = seen;
            break;
        }
    }
    // A leak check reports every unreachable block, old ones too: after the
    // first leak, later sweeps are left to the report at exit (whose stacks
    // name the leaking code).
    static bool leaked_before = false;
    if (__lsan_do_recoverable_leak_check && !leaked_before && __lsan_do_recoverable_leak_check()) {
        leaked_before = true;
        VIOLATION("%s leaks (see the LeakSanitizer report above); no further per-sweep leak checks",
                  what.c_str());
    }
    if (capped)
        std::printf("%-44s %6lld runs (capped at %lld)\n", what.c_str(), runs, g_opt.max_n);
    else
        std::printf("%-44s %6lld runs, %lld allocations in a clean run\n", what.c_str(), runs, total);
    std::fflush(stdout);
}

struct doc_shape {
    int32_t pages = -1;
    int32_t objs = -1;
};

doc_shape load_shape(const std::string &path)
{
    doc_shape s;
    pdf_doc d = {};
    if (pdfcore_load(path.c_str(), &d) == 1) {
        s.pages = d.pages.count;
        s.objs = d.objs.count;
    }
    pdfcore_doc_free(&d);
    return s;
}

bool qpdf_ok(const std::string &path)
{
    std::string cmd = "qpdf --check '" + path + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // qpdf exits 0 when clean and 3 with warnings only.
    return rc != -1 && WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3);
}

void sweep_pdf(const std::string &path)
{
    std::string name = base_name(path);
    std::string out = g_tmp + "/out.pdf";
    for (int level : g_opt.levels) {
        std::remove(out.c_str());
        int32_t ref_rc = pdfcompress_file(path.c_str(), out.c_str(), level);
        if (ref_rc != 0) {
            std::printf("%-44s skipped: the job fails without injection (%s)\n",
                        ("job L" + std::to_string(level) + " " + name).c_str(), pdfcompress_last_error());
            continue;
        }
        std::vector<uint8_t> ref_out = read_file(out);
        doc_shape ref_shape = load_shape(out);
        if (g_opt.qpdf && !qpdf_ok(out)) VIOLATION("undisturbed output of %s fails qpdf --check", name.c_str());
        sweep("job L" + std::to_string(level) + " " + name, [&](long long n) {
            std::remove(out.c_str());
            int before = g_violations;
            pdfcompress_init();
            int32_t rc = pdfcompress_file(path.c_str(), out.c_str(), level);
            bool fired = rk_af_failures() > 0;
            rk_af_disarm();  // checking must not be disturbed
            if (g_opt.verbose)
                std::printf("    allocation %lld failing: job %d%s%s\n      at %.200s\n", n, (int)rc, rc ? ", " : "",
                            rc ? pdfcompress_last_error() : "", fired ? g_fail_stack : "-");
            if (rc == -1) {
                if (!fired) VIOLATION("job failed without an injected failure: %s", pdfcompress_last_error());
                // The per-object pass never fails a job: an object it cannot
                // re-encode is written unchanged.
                if (fired && failed_in_object_pass())
                    VIOLATION("allocation %lld failed inside the per-object pass and failed the job (\"%s\"): %.300s",
                              n, pdfcompress_last_error(), g_fail_stack);
                if (pdfcompress_last_error()[0] == 0) VIOLATION("job failed without a message");
                if (pdfcompress_stats()[0] != 0) VIOLATION("failed job left statistics");
                return g_violations == before;
            }
            if (rc != 0) {
                VIOLATION("job returned %d", (int)rc);
                return false;
            }
            std::vector<uint8_t> got = read_file(out);
            if (got != ref_out) {
                doc_shape s = load_shape(out);
                if (s.pages != ref_shape.pages || s.objs != ref_shape.objs) {
                    VIOLATION("job reported success after allocation %lld failed but its output has %d pages and "
                              "%d objects (expected %d and %d)",
                              n, (int)s.pages, (int)s.objs, (int)ref_shape.pages, (int)ref_shape.objs);
                    return false;
                }
                if (g_opt.qpdf && !qpdf_ok(out)) {
                    VIOLATION("output after allocation %lld failed does not pass qpdf --check", n);
                    return false;
                }
            }
            return true;
        });
    }

    doc_shape ref = load_shape(path);
    sweep("load " + name, [&](long long) {
        pdf_doc d = {};
        int32_t ok = pdfcore_load(path.c_str(), &d);
        int32_t pages = d.pages.count, objs = d.objs.count;
        pdfcore_doc_free(&d);
        rk_af_disarm();
        if (ok == 1 && (pages != ref.pages || objs != ref.objs)) {
            VIOLATION("load succeeded with %d pages and %d objects instead of %d and %d", (int)pages, (int)objs,
                      (int)ref.pages, (int)ref.objs);
            return false;
        }
        const char *msg = pdfcore_last_error();
        if (ok != 1 && msg[0] == 0) {
            VIOLATION("load failed without a message");
            return false;
        }
        // A file that loads without injection can only fail for lack of
        // memory; the whole-file buffer is reported as a read error.
        if (ok != 1 && ref.pages >= 0 && std::strcmp(msg, "out of memory") != 0 &&
            std::strncmp(msg, "read error on ", 14) != 0) {
            VIOLATION("load failed with \"%s\" instead of \"out of memory\"", msg);
            return false;
        }
        return true;
    });

    int32_t ref_check = pdfcompress_check(path.c_str());
    sweep("check " + name, [&](long long) {
        int32_t c = pdfcompress_check(path.c_str());
        rk_af_disarm();
        if (c != ref_check && c != 0) {
            VIOLATION("check gave %d instead of %d", (int)c, (int)ref_check);
            return false;
        }
        return true;
    });
}

// The encoders run on a corner of at most 48 x 48 pixels, to keep sweeps short.
std::vector<uint8_t> corner(const uint8_t *px, int w, int h, int *cw, int *ch)
{
    *cw = w < 48 ? w : 48;
    *ch = h < 48 ? h : 48;
    std::vector<uint8_t> c(size_t(*cw) * size_t(*ch) * 4);
    for (int y = 0; y < *ch; ++y) std::memcpy(&c[size_t(y) * *cw * 4], px + size_t(y) * w * 4, size_t(*cw) * 4);
    return c;
}

void sweep_encoders(const std::string &name, const std::vector<uint8_t> &px, int w, int h)
{
    size_t ref_len = 0;
    uint8_t *ref = ko_jpeg_write_mem(w, h, px.data(), 70, &ref_len);
    if (ref) {
        sweep("jpeg_write_mem " + name, [&](long long) {
            size_t len = 12345;
            uint8_t *z = ko_jpeg_write_mem(w, h, px.data(), 70, &len);
            rk_af_disarm();
            bool ok = true;
            if (z && (len != ref_len || std::memcmp(z, ref, len) != 0)) {
                VIOLATION("encoder output differs after an allocation failure");
                ok = false;
            }
            if (!z && len != 0) {
                VIOLATION("failed encode left length %zu", len);
                ok = false;
            }
            std::free(z);
            return ok;
        });
        std::free(ref);
    }
    size_t ref_png_len = 0;
    uint8_t *ref_png = ko_png_encode(w, h, px.data(), &ref_png_len);
    if (ref_png) {
        sweep("png_encode " + name, [&](long long) {
            size_t len = 12345;
            uint8_t *z = ko_png_encode(w, h, px.data(), &len);
            rk_af_disarm();
            bool ok = true;
            if (z && (len != ref_png_len || std::memcmp(z, ref_png, len) != 0)) {
                VIOLATION("PNG encoder output differs after an allocation failure");
                ok = false;
            }
            if (!z && len != 12345) {
                VIOLATION("failed PNG encode wrote the length");
                ok = false;
            }
            std::free(z);
            return ok;
        });
        std::free(ref_png);
    }
}

// A decoder with the codecs' image interface: pixels or null, the size, and
// a message.
using image_decoder = std::function<uint8_t *(int *w, int *h, const char **msg)>;

// Sweeps an image decoder, whose failures must leave 0x0 and a message with
// `prefix`, then the encoders on a corner of the decoded image.
void sweep_image(const std::string &name, const char *label, const char *prefix, const image_decoder &decode)
{
    int w = 0, h = 0;
    const char *msg = nullptr;
    uint8_t *ref = decode(&w, &h, &msg);
    if (!ref) {
        std::printf("%-44s skipped: %s\n", (std::string(label) + " " + name).c_str(), msg ? msg : "");
        return;
    }
    size_t n = size_t(w) * size_t(h) * 4;
    size_t plen = std::strlen(prefix);
    sweep(std::string(label) + " " + name, [&](long long) {
        int dw = -1, dh = -1;
        const char *m = nullptr;
        uint8_t *px = decode(&dw, &dh, &m);
        rk_af_disarm();
        bool ok = true;
        if (px && (dw != w || dh != h || std::memcmp(px, ref, n) != 0)) {
            VIOLATION("decoded image differs after an allocation failure");
            ok = false;
        }
        if (!px && (dw != 0 || dh != 0 || !m || std::strncmp(m, prefix, plen) != 0)) {
            VIOLATION("failed decode: %dx%d, message \"%s\"", dw, dh, m ? m : "(null)");
            ok = false;
        }
        std::free(px);
        return ok;
    });
    int cw, ch;
    std::vector<uint8_t> c = corner(ref, w, h, &cw, &ch);
    std::free(ref);
    sweep_encoders(name, c, cw, ch);
}

void sweep_jpeg(const std::string &path)
{
    std::vector<uint8_t> data = read_file(path);
    sweep_image(base_name(path), "jpeg_decode", "jpeg: ", [&](int *w, int *h, const char **m) {
        return ko_jpeg_decode_impl(data.data(), data.size(), w, h, m);
    });
}

void sweep_png(const std::string &path)
{
    sweep_image(base_name(path), "png_decode", "png: ", [&](int *w, int *h, const char **m) {
        return ko_png_decode(path.c_str(), w, h, m);
    });
}

void sweep_lzw(const std::string &path)
{
    std::string name = base_name(path);
    std::vector<uint8_t> data = read_file(path);
    size_t cap = 4 * data.size() + 4096;
    std::vector<uint8_t> ref(cap), out(cap);
    size_t ref_len = 0;
    if (lzw_decompress(data.data(), data.size(), ref.data(), cap, &ref_len) != 0) {
        std::printf("%-44s skipped: not decodable\n", ("lzw " + name).c_str());
        return;
    }
    sweep("lzw " + name, [&](long long) {
        size_t len = 0;
        int32_t rc = lzw_decompress(data.data(), data.size(), out.data(), cap, &len);
        rk_af_disarm();
        if (rc == 0 && (len != ref_len || std::memcmp(out.data(), ref.data(), len) != 0)) {
            VIOLATION("LZW output differs after an allocation failure");
            return false;
        }
        return true;
    });
}

void sweep_deflate(const std::string &path)
{
    std::string name = base_name(path);
    std::vector<uint8_t> data = read_file(path);
    if (data.size() > 262144) data.resize(262144);
    sweep("deflate " + name, [&](long long) {
        uint8_t *z = reinterpret_cast<uint8_t *>(16);
        size_t len = 12345;
        int32_t rc = ko_deflate(data.data(), data.size(), &z, &len);
        rk_af_disarm();
        if (rc == -1) {
            if (z != reinterpret_cast<uint8_t *>(16) || len != 12345) {
                VIOLATION("failed ko_deflate touched its outputs");
                return false;
            }
            return true;
        }
        std::vector<uint8_t> back(data.size() + 1);
        uLongf back_len = static_cast<uLongf>(back.size());
        bool ok = rc == 0 && uncompress(back.data(), &back_len, z, static_cast<uLong>(len)) == Z_OK &&
                  back_len == data.size() && (data.empty() || std::memcmp(back.data(), data.data(), data.size()) == 0);
        if (!ok) VIOLATION("ko_deflate returned %d with a stream that does not inflate to the input", (int)rc);
        if (rc == 0) std::free(z);
        return ok;
    });
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--max-n" && i + 1 < argc) {
            g_opt.max_n = std::atoll(argv[++i]);
        } else if (a == "--step" && i + 1 < argc) {
            g_opt.step = std::atoll(argv[++i]);
            if (g_opt.step < 1) g_opt.step = 1;
        } else if (a == "--sticky") {
            g_opt.sticky = 1;
        } else if (a == "--qpdf") {
            g_opt.qpdf = true;
        } else if (a == "-v") {
            g_opt.verbose = true;
        } else if (a == "--no-new") {
            g_count_new = false;
        } else if (a == "--levels" && i + 1 < argc) {
            g_opt.levels.clear();
            for (const char *p = argv[++i]; *p;) {
                g_opt.levels.push_back(std::atoi(p));
                while (*p && *p != ',') ++p;
                if (*p == ',') ++p;
            }
        } else {
            files.push_back(a);
        }
    }
    void *warm[2];
    backtrace(warm, 2);  // loads the unwinder before any allocation is armed
    char tmpl[] = "/tmp/rk_alloc_fail_XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 2;
    }
    g_tmp = tmpl;

    for (const std::string &f : files) {
        if (ends_with(f, ".pdf"))
            sweep_pdf(f);
        else if (ends_with(f, ".jpg") || ends_with(f, ".jpeg"))
            sweep_jpeg(f);
        else if (ends_with(f, ".png"))
            sweep_png(f);
        else if (ends_with(f, ".lzw"))
            sweep_lzw(f);
        else
            sweep_deflate(f);
    }
    std::remove((g_tmp + "/out.pdf").c_str());
    rmdir(g_tmp.c_str());
    std::printf("%d violation(s)\n", g_violations);
    return g_violations == 0 ? 0 : 1;
}
