// The context entry points: error codes, buffer and file forms, progress
// and cancellation, limits, and contexts used from many threads at once.

#include "e2e_support.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A PDF from numbered object bodies ("<< ... >>", or a dictionary followed
// by a stream) with a correct cross-reference table; `trailer_extra` goes
// into the trailer dictionary.
std::string make_pdf(const std::vector<std::string> &bodies, const std::string &trailer_extra = "")
{
    std::string f = "%PDF-1.4\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < bodies.size(); i++) {
        at.push_back(f.size());
        f += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    size_t xref = f.size();
    f += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : at) {
        char line[32];
        snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        f += line;
    }
    f += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R" + trailer_extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return f;
}

struct ctx_owner {
    pdfcompress_ctx *p = pdfcompress_ctx_new();
    ~ctx_owner() { pdfcompress_ctx_free(p); }
};

struct buffer_owner {
    uint8_t *p = nullptr;
    size_t n = 0;
    ~buffer_owner() { pdfcompress_free(p); }
    bytes vec() const { return bytes(p, p + n); }
};

int32_t cancel_at_once(void *, int32_t, double) { return 1; }

// RK_TEST_QUICK set (the ThreadSanitizer run, many times slower): the
// threaded tests take fewer files and points.
bool quick() { return getenv("RK_TEST_QUICK") != nullptr; }

std::vector<std::string> some_corpus_files(size_t full_run)
{
    std::vector<std::string> files = rktest::corpus_pdfs();
    const size_t cap = quick() ? 4 : full_run;
    if (files.size() > cap) files.resize(cap);
    return files;
}

// Every error code a host can branch on, each reached by a small input.
TEST(CtxApi, EveryErrorCodeFromACraftedInput)
{
    rktest::TempDir dir;
    const std::string good = rktest::tiny_pdf();
    std::string encrypted = good;
    encrypted.insert(encrypted.find("/Root"), "/Encrypt << /Filter /Standard /V 1 /R 2 /P -4 >> ");
    const std::string no_pages =
        make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
    const std::string not_pdf = "hello, world";
    const std::string no_catalog = "%PDF-1.4\n1 0 obj\n<< /Foo 1 >>\nendobj\n";
    // Object numbers beyond what the classic cross-reference table of this
    // library writes; the modern structure renumbers them.
    const std::string far_numbers = [&] {
        std::string f = "%PDF-1.4\n";
        f += "500001 0 obj\n<< /Type /Catalog /Pages 500002 0 R >>\nendobj\n";
        f += "500002 0 obj\n<< /Type /Pages /Kids [500003 0 R] /Count 1 >>\nendobj\n";
        f += "500003 0 obj\n<< /Type /Page /Parent 500002 0 R /MediaBox [0 0 10 10] >>\nendobj\n";
        f += "trailer\n<< /Root 500001 0 R >>\n%%EOF\n";
        return f;
    }();
    // A second page numbered beyond what the reader holds.
    const std::string above_cap = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                                  "2 0 obj\n<< /Type /Pages /Kids [3 0 R 9000000 0 R] /Count 2 >>\nendobj\n"
                                  "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"
                                  "9000000 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n"
                                  "trailer\n<< /Root 1 0 R >>\n%%EOF\n";

    pdfcompress_options defaults;
    pdfcompress_options_init(&defaults);
    pdfcompress_options bad = defaults;
    bad.struct_size = 3;
    pdfcompress_options tiny_limit = defaults;
    tiny_limit.max_input_bytes = 10;
    pdfcompress_options cancel = defaults;
    cancel.progress = cancel_at_once;
    pdfcompress_options tiny_job = defaults;
    tiny_job.max_job_decoded = 4;

    // Inputs that are not regular files: a folder, and a link to a device
    // (which opens, but has no size to measure).
    ASSERT_EQ(rktest::run_command("mkdir " + rktest::shell_quote(dir.file("a_folder.pdf")) + " && ln -s /dev/null " +
                                  rktest::shell_quote(dir.file("a_device.pdf"))),
              0);

    struct error_case {
        const char *name;
        const std::string *input;  // nullptr: the input path is not written (absent, or made above)
        const pdfcompress_options *opts;
        bool out_in_missing_dir;
        int32_t code;
        const char *text_prefix;
        const char *text_suffix = "";
    };
    const error_case cases[] = {
        {"ok", &good, &defaults, false, PDFCOMPRESS_OK, ""},
        {"bad_options", &good, &bad, false, PDFCOMPRESS_E_INVALID_ARGUMENT, "bad options"},
        {"missing_input", nullptr, &defaults, false, PDFCOMPRESS_E_CANNOT_READ, "cannot open ",
         ": No such file or directory"},
        {"a_folder", nullptr, &defaults, false, PDFCOMPRESS_E_CANNOT_READ, "cannot read ", ": Is a directory"},
        {"a_device", nullptr, &defaults, false, PDFCOMPRESS_E_CANNOT_READ, "cannot read ", ": not a regular file"},
        {"not_pdf", &not_pdf, &defaults, false, PDFCOMPRESS_E_NOT_PDF, "not a PDF file"},
        {"encrypted", &encrypted, &defaults, false, PDFCOMPRESS_E_ENCRYPTED, "pdf parse failed: encrypted"},
        {"no_catalog", &no_catalog, &defaults, false, PDFCOMPRESS_E_DAMAGED, "pdf parse failed: "},
        {"no_pages", &no_pages, &defaults, false, PDFCOMPRESS_E_NO_PAGES, ""},
        {"input_limit", &good, &tiny_limit, false, PDFCOMPRESS_E_LIMIT, "limit exceeded"},
        {"job_limit", &good, &tiny_job, false, PDFCOMPRESS_E_LIMIT, "limit exceeded"},
        {"cannot_write", &good, &defaults, true, PDFCOMPRESS_E_CANNOT_WRITE, "cannot write "},
        {"cancelled", &good, &cancel, false, PDFCOMPRESS_E_CANCELLED, "cancelled"},
        {"classic_range", &far_numbers, &defaults, false, PDFCOMPRESS_E_UNSUPPORTED, ""},
        {"reader_range", &above_cap, &defaults, false, PDFCOMPRESS_E_UNSUPPORTED,
         "pdf parse failed: object number 9000000 out of range"},
    };
    ctx_owner ctx;
    ASSERT_NE(ctx.p, nullptr);
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(std::string(c.name) + ".pdf");
        if (c.input) {
            ASSERT_TRUE(rktest::write_file(in, *c.input));
        }
        const std::string out =
            c.out_in_missing_dir ? dir.file("missing/dir/out.pdf") : dir.file(std::string(c.name) + ".out.pdf");
        const int32_t rc = pdfcompress_ctx_file(ctx.p, in.c_str(), out.c_str(), c.opts);
        EXPECT_EQ(rc, c.code) << pdfcompress_ctx_error(ctx.p);
        EXPECT_EQ(pdfcompress_ctx_error_code(ctx.p), c.code);
        const std::string err = pdfcompress_ctx_error(ctx.p);
        EXPECT_EQ(err.compare(0, strlen(c.text_prefix), c.text_prefix), 0) << err;
        const size_t suffix = strlen(c.text_suffix);
        EXPECT_TRUE(err.size() >= suffix && err.compare(err.size() - suffix, suffix, c.text_suffix) == 0) << err;
        EXPECT_EQ(err.empty(), c.code == PDFCOMPRESS_OK) << err;
        EXPECT_EQ(rktest::path_exists(out), c.code == PDFCOMPRESS_OK);
        // An input path that cannot be read fails the check the same way.
        if (!c.input) {
            int32_t worth = -1;
            EXPECT_EQ(pdfcompress_ctx_check(ctx.p, in.c_str(), &worth), c.code);
            EXPECT_EQ(err, pdfcompress_ctx_error(ctx.p));
        }
        // The buffer form gives the same code (writing aside), and the same
        // text without the path, as a buffer has none.
        if (c.input && !c.out_in_missing_dir) {
            buffer_owner o;
            EXPECT_EQ(pdfcompress_ctx_buffer(ctx.p, reinterpret_cast<const uint8_t *>(c.input->data()),
                                             c.input->size(), &o.p, &o.n, c.opts),
                      c.code);
            EXPECT_EQ(o.p == nullptr, c.code != PDFCOMPRESS_OK);
            std::string unnamed = err;
            for (size_t at; (at = unnamed.find(": " + in)) != std::string::npos;) unnamed.erase(at, 2 + in.size());
            EXPECT_EQ(pdfcompress_ctx_error(ctx.p), unnamed);
        }
    }

    // NULL arguments.
    uint8_t *o = reinterpret_cast<uint8_t *>(1);
    size_t n = 1;
    EXPECT_EQ(pdfcompress_ctx_file(nullptr, "a", "b", nullptr), PDFCOMPRESS_E_INVALID_ARGUMENT);
    EXPECT_EQ(pdfcompress_ctx_file(ctx.p, nullptr, "b", nullptr), PDFCOMPRESS_E_INVALID_ARGUMENT);
    EXPECT_EQ(pdfcompress_ctx_buffer(ctx.p, nullptr, 10, &o, &n, nullptr), PDFCOMPRESS_E_INVALID_ARGUMENT);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(pdfcompress_ctx_error_code(nullptr), PDFCOMPRESS_E_INVALID_ARGUMENT);

    // The classic-range file is fine in the modern structure.
    pdfcompress_options modern = defaults;
    modern.structure = PDFCOMPRESS_STRUCTURE_MODERN;
    buffer_owner mo;
    EXPECT_EQ(pdfcompress_ctx_buffer(ctx.p, reinterpret_cast<const uint8_t *>(far_numbers.data()),
                                     far_numbers.size(), &mo.p, &mo.n, &modern),
              PDFCOMPRESS_OK)
        << pdfcompress_ctx_error(ctx.p);
}

// A context's texts are its own: the design's process-wide texts are not
// touched by context calls, and a failure keeps the last statistics.
TEST(CtxApi, TextsBelongToTheContext)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf");
    ASSERT_TRUE(rktest::write_file(in, rktest::tiny_pdf()));
    pdfcompress_init();
    ctx_owner a, b;
    EXPECT_EQ(pdfcompress_ctx_file(a.p, in.c_str(), dir.file("a.pdf").c_str(), nullptr), PDFCOMPRESS_OK);
    EXPECT_EQ(pdfcompress_ctx_file(b.p, dir.file("nope.pdf").c_str(), dir.file("b.pdf").c_str(), nullptr),
              PDFCOMPRESS_E_CANNOT_READ);
    const std::string stats = pdfcompress_ctx_stats(a.p);
    EXPECT_NE(stats.find("\"structure\":\"classic\""), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"warnings\":0}"), std::string::npos) << stats;
    EXPECT_STREQ(pdfcompress_ctx_error(a.p), "");
    EXPECT_STREQ(pdfcompress_ctx_stats(b.p), "");
    EXPECT_STREQ(pdfcompress_last_error(), "");
    EXPECT_STREQ(pdfcompress_stats(), "");
    // A failure on a keeps its earlier statistics.
    EXPECT_NE(pdfcompress_ctx_file(a.p, "", dir.file("c.pdf").c_str(), nullptr), PDFCOMPRESS_OK);
    EXPECT_EQ(stats, pdfcompress_ctx_stats(a.p));
}

// A repaired input says so in the statistics, one warning per repaired
// item (a stream, an object, a kid) and one for a cross-reference that
// could not be used; a clean file reports none.
TEST(CtxApi, RepairsAreCountedAsWarnings)
{
    const std::string clean = rktest::tiny_pdf();
    const size_t sx = clean.find("startxref\n") + 10;
    const std::string xref_at = clean.substr(sx, clean.find('\n', sx) - sx);
    auto with_startxref = [&](const std::string &offset) {
        std::string f = clean;
        f.replace(sx, xref_at.size(), offset);
        return f;
    };
    // The table entry of object num given another offset (ten digits, so
    // that nothing moves).
    auto with_entry = [](std::string f, int num, const char *offset) {
        const size_t table = f.find("xref\n");
        f.replace(f.find('\n', table + 5) + 1 + size_t(num) * 20, 10, offset);
        return f;
    };
    std::string prev = clean;
    prev.insert(prev.find("/Root 1 0 R/Info"), "/Prev 3 ");
    const char *page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>";
    struct {
        const char *name;
        std::string input;
        int32_t warnings;
    } cases[] = {
        {"clean", clean, 0},
        {"startxref past the end", with_startxref(std::to_string(clean.size() + 100)), 1},
        {"startxref at an object, not at a cross-reference section", with_startxref("9"), 1},
        {"a /Prev that leads to no section", prev, 1},
        {"one object away from its offset", with_entry(clean, 5, "0000000001"), 1},
        {"two objects away from their offsets", with_entry(with_entry(clean, 5, "0000000001"), 3, "0000000002"), 2},
        {"an offset past the end", with_entry(clean, 5, "9999999999"), 1},
        {"kids missing and met again",
         make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 9 0 R 3 0 R 4 0 R] /Count 3 >>",
                   page, page}),
         2},
        {"a stream /Length that is wrong",
         make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>",
                   "<< /Length 99 >>\nstream\n0 0 m 5 5 l S\nendstream"}),
         1},
    };
    ctx_owner ctx;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        buffer_owner o;
        ASSERT_EQ(pdfcompress_ctx_buffer(ctx.p, reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size(),
                                         &o.p, &o.n, nullptr),
                  PDFCOMPRESS_OK)
            << pdfcompress_ctx_error(ctx.p);
        const std::string stats = pdfcompress_ctx_stats(ctx.p);
        const size_t at = stats.find("\"warnings\":");
        ASSERT_NE(at, std::string::npos) << stats;
        EXPECT_EQ(atol(stats.c_str() + at + 11), long(c.warnings)) << stats;
    }
}

// Files in, buffers out, and every mix of the two: the same bytes; and the
// file form writes exactly what pdfcompress_file_opts writes.
TEST(CtxApi, BufferAndFileFormsGiveIdenticalBytes)
{
    std::vector<std::string> files = rktest::corpus_pdfs();
    if (files.empty()) GTEST_SKIP() << "no corpus in " << rktest::corpus_dir();
    if (files.size() > 6) files.resize(6);
    rktest::TempDir dir;
    ctx_owner ctx;
    for (int structure : {PDFCOMPRESS_STRUCTURE_CLASSIC, PDFCOMPRESS_STRUCTURE_MODERN}) {
        pdfcompress_options opts;
        pdfcompress_options_init(&opts);
        opts.structure = structure;
        opts.level = 1;
        for (const std::string &path : files) {
            SCOPED_TRACE(path);
            const bytes in = rktest::read_file(path);
            const std::string out_file = dir.file("f.pdf"), out_mixed = dir.file("m.pdf"),
                              out_design = dir.file("d.pdf");
            const int32_t rc = pdfcompress_ctx_file(ctx.p, path.c_str(), out_file.c_str(), &opts);
            if (rc != PDFCOMPRESS_OK) continue;  // refused files are covered elsewhere
            buffer_owner from_buffer, from_file;
            ASSERT_EQ(pdfcompress_ctx_buffer(ctx.p, in.data(), in.size(), &from_buffer.p, &from_buffer.n, &opts),
                      PDFCOMPRESS_OK);
            ASSERT_EQ(pdfcompress_ctx_file_to_buffer(ctx.p, path.c_str(), &from_file.p, &from_file.n, &opts),
                      PDFCOMPRESS_OK);
            ASSERT_EQ(pdfcompress_ctx_buffer_to_file(ctx.p, in.data(), in.size(), out_mixed.c_str(), &opts),
                      PDFCOMPRESS_OK);
            ASSERT_EQ(pdfcompress_file_opts(path.c_str(), out_design.c_str(), &opts), 0);
            const bytes ref = rktest::read_file(out_file);
            EXPECT_EQ(from_buffer.vec(), ref);
            EXPECT_EQ(from_file.vec(), ref);
            EXPECT_EQ(rktest::read_file(out_mixed), ref);
            EXPECT_EQ(rktest::read_file(out_design), ref);
            int32_t worth_file = -1, worth_buffer = -1;
            EXPECT_EQ(pdfcompress_ctx_check(ctx.p, path.c_str(), &worth_file), PDFCOMPRESS_OK);
            EXPECT_EQ(pdfcompress_ctx_check_buffer(ctx.p, in.data(), in.size(), &worth_buffer), PDFCOMPRESS_OK);
            EXPECT_EQ(worth_file, pdfcompress_check(path.c_str()));
            EXPECT_EQ(worth_buffer, worth_file);
        }
    }
}

struct progress_log {
    int32_t calls = 0;
    int32_t cancel_at = 0;  // 0: never
    int32_t last_stage = 0;
    double last_fraction = 0;
    bool in_order = true;
    // Cancel at the n-th call of one stage instead (0: not used).
    int32_t cancel_stage = 0, cancel_stage_call = 0, stage_calls = 0;
    bool asked = false;  // the callback asked to stop
};

int32_t record_progress(void *user, int32_t stage, double fraction)
{
    progress_log *log = static_cast<progress_log *>(user);
    log->calls++;
    if (stage < log->last_stage || stage < PDFCOMPRESS_STAGE_LOAD || stage > PDFCOMPRESS_STAGE_STORE ||
        fraction < 0 || fraction > 1 || (stage == log->last_stage && fraction < log->last_fraction))
        log->in_order = false;
    log->last_stage = stage;
    log->last_fraction = fraction;
    if (stage == log->cancel_stage) log->stage_calls++;
    const bool stop = (log->cancel_at != 0 && log->calls >= log->cancel_at) ||
                      (log->cancel_stage != 0 && stage == log->cancel_stage &&
                       log->stage_calls >= log->cancel_stage_call);
    log->asked |= stop;
    return stop;
}

// The largest corpus file, where progress has the most to say.
std::string largest_corpus_file()
{
    std::string best;
    size_t best_size = 0;
    for (const std::string &p : rktest::corpus_pdfs()) {
        const size_t n = rktest::read_file(p).size();
        if (n > best_size) best = p, best_size = n;
    }
    return best;
}

// Stages arrive in order with growing fractions; cancelling at any call
// returns the cancelled code and leaves no output (leaks: the sanitizer
// build checks).
TEST(CtxApi, CancelAtEveryProgressCall)
{
    // Quick runs take a middle-sized file.
    const std::string path = quick() ? rktest::corpus_dir() + "/pdflatex-4-pages.pdf" : largest_corpus_file();
    if (path.empty() || !rktest::path_exists(path)) GTEST_SKIP() << "no corpus in " << rktest::corpus_dir();
    rktest::TempDir dir;
    // The classic structure, and the modern one whose writer deflates its
    // object streams with an effort encoder that polls the job.
    struct run_kind {
        int32_t threads, structure, effort;
    } kinds[] = {{1, PDFCOMPRESS_STRUCTURE_CLASSIC, 0},
                 {2, PDFCOMPRESS_STRUCTURE_CLASSIC, 0},
                 {1, PDFCOMPRESS_STRUCTURE_MODERN, 1}};
    for (const run_kind &kind : kinds) {
        SCOPED_TRACE(std::to_string(kind.threads) + " threads, structure " + std::to_string(kind.structure));
        pdfcompress_options opts;
        pdfcompress_options_init(&opts);
        opts.level = 1;
        opts.threads = kind.threads;
        opts.structure = kind.structure;
        opts.deflate_effort = kind.effort;
        opts.progress = record_progress;
        progress_log full;
        opts.progress_user = &full;
        ctx_owner ctx;
        const std::string out = dir.file("out.pdf");
        ASSERT_EQ(pdfcompress_ctx_file(ctx.p, path.c_str(), out.c_str(), &opts), PDFCOMPRESS_OK);
        EXPECT_TRUE(full.in_order);
        EXPECT_EQ(full.last_stage, PDFCOMPRESS_STAGE_STORE);
        ASSERT_GE(full.calls, 5);
        const bytes reference = rktest::read_file(out);
        remove(out.c_str());
        // Every call for short runs; a spread of calls otherwise. How
        // often the callback is called depends on timing, so a run may end
        // before call k: then it succeeds. A run whose callback asked to
        // stop is cancelled and writes nothing.
        const int32_t points = quick() ? 8 : 40;
        const int32_t step = full.calls <= points ? 1 : full.calls / points;
        for (int32_t k = 1; k <= full.calls; k += step) {
            SCOPED_TRACE(k);
            progress_log log;
            log.cancel_at = k;
            opts.progress_user = &log;
            const int32_t rc = pdfcompress_ctx_file(ctx.p, path.c_str(), out.c_str(), &opts);
            if (log.calls >= k) {
                EXPECT_EQ(rc, PDFCOMPRESS_E_CANCELLED);
                EXPECT_STREQ(pdfcompress_ctx_error(ctx.p), "cancelled");
                EXPECT_FALSE(rktest::path_exists(out));
            } else {
                EXPECT_EQ(rc, PDFCOMPRESS_OK);
                EXPECT_EQ(rktest::read_file(out), reference);
            }
            remove(out.c_str());
        }
        // The first calls of every stage, where each stage's own loops
        // (the writer's Deflate among them) must give way to the cancel.
        for (int32_t stage = PDFCOMPRESS_STAGE_LOAD; stage <= PDFCOMPRESS_STAGE_STORE; stage++) {
            for (int32_t k = 1; k <= 3; k++) {
                SCOPED_TRACE("stage " + std::to_string(stage) + " call " + std::to_string(k));
                progress_log log;
                log.cancel_stage = stage;
                log.cancel_stage_call = k;
                opts.progress_user = &log;
                const int32_t rc = pdfcompress_ctx_file(ctx.p, path.c_str(), out.c_str(), &opts);
                if (log.asked) {
                    EXPECT_EQ(rc, PDFCOMPRESS_E_CANCELLED) << pdfcompress_ctx_error(ctx.p);
                    EXPECT_FALSE(rktest::path_exists(out));
                } else {
                    EXPECT_EQ(rc, PDFCOMPRESS_OK);
                    EXPECT_EQ(rktest::read_file(out), reference);
                }
                remove(out.c_str());
            }
        }
        // The context is usable after cancellations and gives the same bytes.
        opts.progress_user = &full;
        full = progress_log();
        ASSERT_EQ(pdfcompress_ctx_file(ctx.p, path.c_str(), out.c_str(), &opts), PDFCOMPRESS_OK);
        EXPECT_EQ(rktest::read_file(out), reference);
        remove(out.c_str());
    }
}

// Limits on decoded data keep a stream unchanged (per stream) or stop the
// job (whole job), and image pixels leave an image as it is.
TEST(CtxApi, StreamLimitsLeaveStreamsUnchanged)
{
    const std::string path = largest_corpus_file();
    if (path.empty()) GTEST_SKIP() << "no corpus in " << rktest::corpus_dir();
    const bytes in = rktest::read_file(path);
    ctx_owner ctx;
    pdfcompress_options opts;
    pdfcompress_options_init(&opts);
    opts.level = 2;
    buffer_owner free_run;
    ASSERT_EQ(pdfcompress_ctx_buffer(ctx.p, in.data(), in.size(), &free_run.p, &free_run.n, &opts), PDFCOMPRESS_OK);
    opts.max_stream_decoded = 1;
    opts.max_image_pixels = 1;
    buffer_owner limited;
    ASSERT_EQ(pdfcompress_ctx_buffer(ctx.p, in.data(), in.size(), &limited.p, &limited.n, &opts), PDFCOMPRESS_OK);
    const std::string stats = pdfcompress_ctx_stats(ctx.p);
    EXPECT_NE(stats.find("\"streams_recompressed\":0,\"images_reencoded\":0"), std::string::npos) << stats;
}

// Contexts used from many threads at once, each on its own files, with the
// per-job pool on as well: every output equals the single-threaded one.
TEST(CtxApi, ManyThreadsManyContextsSameBytes)
{
    const std::vector<std::string> files = some_corpus_files(16);
    if (files.empty()) GTEST_SKIP() << "no corpus in " << rktest::corpus_dir();
    pdfcompress_options opts;
    pdfcompress_options_init(&opts);
    opts.level = 1;
    opts.threads = 1;
    std::vector<bytes> inputs, expected(files.size());
    std::vector<int32_t> expected_rc(files.size());
    for (const std::string &f : files) inputs.push_back(rktest::read_file(f));
    {
        ctx_owner ctx;
        for (size_t i = 0; i < files.size(); i++) {
            buffer_owner o;
            expected_rc[i] = pdfcompress_ctx_buffer(ctx.p, inputs[i].data(), inputs[i].size(), &o.p, &o.n, &opts);
            expected[i] = o.vec();
        }
    }
    const int k_threads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < k_threads; t++) {
        pool.emplace_back([&, t] {
            ctx_owner ctx;
            pdfcompress_options mine = opts;
            mine.threads = 1 + t % 3;
            for (size_t r = 0; r < files.size(); r++) {
                const size_t i = (r + size_t(t) * 5) % files.size();
                buffer_owner o;
                const int32_t rc = pdfcompress_ctx_buffer(ctx.p, inputs[i].data(), inputs[i].size(), &o.p, &o.n, &mine);
                if (rc != expected_rc[i] || o.vec() != expected[i]) mismatches++;
            }
        });
    }
    for (std::thread &th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The per-object pool gives the same bytes and statistics at every thread
// count, level and structure.
TEST(CtxApi, ThreadCountNeverChangesTheOutput)
{
    const std::vector<std::string> files = some_corpus_files(SIZE_MAX);
    if (files.empty()) GTEST_SKIP() << "no corpus in " << rktest::corpus_dir();
    ctx_owner ctx;
    for (const std::string &path : files) {
        const bytes in = rktest::read_file(path);
        for (int32_t level = quick() ? 1 : 0; level <= (quick() ? 1 : 2); level++) {
            for (int structure : {PDFCOMPRESS_STRUCTURE_CLASSIC, PDFCOMPRESS_STRUCTURE_MODERN}) {
                SCOPED_TRACE(path + " level " + std::to_string(level) + " structure " + std::to_string(structure));
                pdfcompress_options opts;
                pdfcompress_options_init(&opts);
                opts.level = level;
                opts.structure = structure;
                opts.deflate_effort = structure == PDFCOMPRESS_STRUCTURE_MODERN ? 2 : 0;
                bytes first;
                std::string first_stats;
                int32_t first_rc = -1;
                for (int32_t threads : {1, 2, 8}) {
                    opts.threads = threads;
                    buffer_owner o;
                    const int32_t rc = pdfcompress_ctx_buffer(ctx.p, in.data(), in.size(), &o.p, &o.n, &opts);
                    if (threads == 1) {
                        first = o.vec(), first_rc = rc, first_stats = pdfcompress_ctx_stats(ctx.p);
                        continue;
                    }
                    EXPECT_EQ(rc, first_rc) << threads;
                    EXPECT_TRUE(o.vec() == first) << threads;
                    if (rc == PDFCOMPRESS_OK) {
                        EXPECT_EQ(first_stats, pdfcompress_ctx_stats(ctx.p));
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// A host built with an older, shorter record: initialising it writes
// nothing beyond its size, and a job reads the rest as defaults.
TEST(CtxApi, OlderRecordsAreFilledOnlyToTheirSize)
{
    unsigned char raw[sizeof(pdfcompress_options) + 16];
    for (size_t v1 : {size_t(24), size_t(80), sizeof(pdfcompress_options)}) {
        SCOPED_TRACE(v1);
        memset(raw, 0xAA, sizeof raw);
        pdfcompress_options_init_size(reinterpret_cast<pdfcompress_options *>(raw), v1);
        for (size_t k = v1; k < sizeof raw; k++) ASSERT_EQ(raw[k], 0xAA) << k;
        uint32_t declared = 0;
        memcpy(&declared, raw, sizeof declared);
        EXPECT_EQ(declared, uint32_t(v1));
        const std::string in = rktest::tiny_pdf();
        ctx_owner ctx;
        buffer_owner o;
        EXPECT_EQ(pdfcompress_ctx_buffer(ctx.p, reinterpret_cast<const uint8_t *>(in.data()), in.size(), &o.p, &o.n,
                                         reinterpret_cast<const pdfcompress_options *>(raw)),
                  PDFCOMPRESS_OK);
    }
}

}  // namespace
