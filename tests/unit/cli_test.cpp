// The pdfcompress command-line program, run as a separate process.

#include "e2e_support.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string binary() { return rktest::binary_dir() + "/tools/pdfcompress"; }

#define REQUIRE_CLI()                                                                       \
    do {                                                                                    \
        if (!rktest::path_exists(binary()))                                                 \
            GTEST_SKIP() << "needs the program " << binary() << " (build target pdfcompress)"; \
    } while (0)

struct run_result {
    int status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Standard output is captured by run_command, while standard error goes to stderr.txt in dir and
// is read back. args is pasted into the shell line as is, so callers quote paths with q and may
// add their own redirections.
run_result run(const std::string &args, const rktest::TempDir &dir)
{
    run_result r;
    std::string err_file = dir.file("stderr.txt");
    r.status = rktest::run_command(rktest::shell_quote(binary()) + " " + args + " 2>" +
                                       rktest::shell_quote(err_file),
                                   &r.out);
    std::vector<unsigned char> e = rktest::read_file(err_file);
    r.err.assign(e.begin(), e.end());
    return r;
}

std::string q(const std::string &s) { return rktest::shell_quote(s); }

// "NAME: ok IN -> OUT bytes (RATIO%)" for the file name, exactly.
bool batch_ok_line(const std::string &line, const std::string &name)
{
    const std::string head = name + ": ok ";
    if (line.compare(0, head.size(), head) != 0) return false;
    long in = 0, out = 0;
    double ratio = 0;
    // sscanf returns 3 only when both sizes and the ratio were read.
    if (sscanf(line.c_str() + head.size(), "%ld -> %ld bytes (%lf%%)", &in, &out, &ratio) != 3) return false;
    char again[128];
    snprintf(again, sizeof again, "%ld -> %ld bytes (%.2f%%)", in, out, ratio);
    return line.substr(head.size()) == again;
}

TEST(Cli, HelpIsAManualPage)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    // Both spellings must exit 0, write nothing to standard error and print every section heading.
    for (const char *opt : {"--help", "-h"}) {
        run_result r = run(opt, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char *section : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "OPTIONS\n", "EXIT STATUS\n",
                                    "EXAMPLES\n"})
            EXPECT_NE(r.out.find(section), std::string::npos) << section;
    }
}

TEST(Cli, BadCommandLinesExitWithUsage)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    const char *const cases[] = {
        "",                       // nothing to do
        "a.pdf",                  // one operand
        "a.pdf b.pdf c.pdf",      // three without -o
        "-x a.pdf b.pdf",         // unknown option
        "-l high a.pdf b.pdf",    // level is not a number
        "-l",                     // level missing
        "--level=2x a.pdf b.pdf", // trailing junk
        "-o",                     // folder missing
        "-o dir",                 // no files for the batch
        "--check",                // no files to check
        "--check -o dir a.pdf",   // check writes nothing
    };
    for (const char *args : cases) {
        SCOPED_TRACE(args);
        run_result r = run(args, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // "pdfcompress: " is 13 characters, so the message must begin with the program's prefix.
        EXPECT_EQ(r.err.compare(0, 13, "pdfcompress: "), 0) << r.err;
        EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
    }
}

TEST(Cli, SingleFile)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    std::string in = dir.file("in.pdf");
    ASSERT_TRUE(rktest::write_file(in, rktest::tiny_pdf()));

    // --classic is the library's pdfcompress_file: its statistics line.
    for (const char *level : {"", "-l 2 ", "--level=1 ", "-l-3 "}) {
        SCOPED_TRACE(level);
        std::string out = dir.file("out.pdf");
        std::remove(out.c_str());
        run_result r = run("--classic " + std::string(level) + q(in) + " " + q(out), dir);
        EXPECT_EQ(r.status, 0) << r.err;
        rktest::job_stats st;
        // The output must end in a newline; '?' stands in for empty output so the assertion fails
        // instead of calling back() on an empty string.
        ASSERT_EQ(r.out.empty() ? '?' : r.out.back(), '\n');
        const std::string line = r.out.substr(0, r.out.size() - 1);
        const std::string tail = ",\"structure\":\"classic\",\"input_kept\":false,\"warnings\":0}";
        ASSERT_GT(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        // The fixed tail is cut off and a closing brace put back, leaving a JSON object that
        // parse_stats can read.
        EXPECT_TRUE(rktest::parse_stats(line.substr(0, line.size() - tail.size()) + "}", &st)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(rktest::path_exists(out));
    }
    // The default: the modern structure, never larger than the input.
    {
        std::string out = dir.file("out.pdf");
        run_result r = run(q(in) + " " + q(out), dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"input_kept\":"), std::string::npos) << r.out;
        EXPECT_LE(rktest::read_file(out).size(), rktest::tiny_pdf().size());
        EXPECT_EQ(rktest::qpdf_pages(out), 1);
    }

    // A failure: the library's text on standard error, nothing on output.
    std::string missing = dir.file("missing.pdf");
    run_result r = run(q(missing) + " " + q(dir.file("o.pdf")), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pdfcompress: cannot open " + missing + ": No such file or directory\n");
    r = run(q(dir.path()) + " " + q(dir.file("o.pdf")), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pdfcompress: cannot read " + dir.path() + ": Is a directory\n");

    // Standard input and output, options after the operands, the version.
    const std::string piped = dir.file("piped.pdf");
    // With "-" for both, the PDF goes to standard output, here redirected to piped, so the
    // statistics must appear on standard error.
    r = run("- - --classic < " + q(in) + " > " + q(piped), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"structure\":\"classic\""), std::string::npos) << r.err;  // statistics on stderr
    std::remove(dir.file("o.pdf").c_str());
    EXPECT_EQ(run(q(in) + " " + q(dir.file("o.pdf")) + " --classic", dir).status, 0);
    // The piped output must equal the file written with --classic placed after the operands, so
    // option position and the pipes change nothing.
    EXPECT_EQ(rktest::read_file(piped), rktest::read_file(dir.file("o.pdf")));
    // /dev/stdout appended to a log: the log keeps its line, the PDF follows
    // it, and the statistics go to standard error.
    const std::string log = dir.file("app.log");
    ASSERT_TRUE(rktest::write_file(log, std::string("LOG\n")));
    r = run(q(in) + " /dev/stdout --classic >> " + q(log), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\"structure\":\"classic\""), std::string::npos) << r.err;
    std::vector<unsigned char> expect{'L', 'O', 'G', '\n'};
    const std::vector<unsigned char> pdf = rktest::read_file(dir.file("o.pdf"));
    expect.insert(expect.end(), pdf.begin(), pdf.end());
    // The log must be "LOG\n" followed byte for byte by the same PDF as o.pdf, showing the output
    // was appended, not rewritten.
    EXPECT_TRUE(rktest::read_file(log) == expect);
    r = run("--version", dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 12, "pdfcompress "), 0) << r.out;

    // Never over the input itself.
    r = run(q(in) + " " + q(in), dir);
    // Using the input as output is refused with status 1, and the input keeps its size.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("would replace the input"), std::string::npos) << r.err;
    EXPECT_EQ(rktest::read_file(in).size(), rktest::tiny_pdf().size());
}

TEST(Cli, BatchGoesOnAfterAFailingFile)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    std::string a = dir.file("a.pdf"), bad = dir.file("bad.pdf"), c = dir.file("c.pdf");
    ASSERT_TRUE(rktest::write_file(a, rktest::tiny_pdf()));
    ASSERT_TRUE(rktest::write_file(bad, "this is not a PDF file\n"));
    ASSERT_TRUE(rktest::write_file(c, rktest::tiny_pdf("0 0 m 10 10 l S\n")));
    ASSERT_EQ(rktest::run_command("mkdir " + q(dir.file("out"))), 0);

    // Files in parallel or not: lines in operand order, the same status.
    for (const char *jobs : {"", "-j 1 ", "-j3 ", "--jobs=8 "}) {
        SCOPED_TRACE(jobs);
        // The output folder is emptied so existence checks see only this run's files.
        rktest::run_command("rm -f " + q(dir.file("out")) + "/*");
        run_result r = run(std::string(jobs) + "-l 1 -o " + q(dir.file("out")) + " " + q(a) + " " + q(bad) + " " + q(c), dir);
        // One failing file makes the batch exit 1, yet the other two are still written.
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines;
        // Stdout is split into lines; the failing file gets no line, so c's ok line is at index 1.
        for (size_t p = 0, e; (e = r.out.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(r.out.substr(p, e - p));
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_TRUE(batch_ok_line(lines[0], a)) << lines[0];
        EXPECT_TRUE(batch_ok_line(lines[1], c)) << lines[1];
        // The prefix is exactly 40 characters: "total: " (7) + "3 files, " (9) + "2 compressed, "
        // (14) + "1 failed, " (10).
        EXPECT_EQ(lines[2].compare(0, 40, "total: 3 files, 2 compressed, 1 failed, "), 0) << lines[2];
        EXPECT_EQ(r.err, "pdfcompress: " + bad + ": failed: not a PDF file (missing %PDF header): " + bad + "\n");
        EXPECT_TRUE(rktest::path_exists(dir.file("out/a.pdf")));
        EXPECT_TRUE(rktest::path_exists(dir.file("out/c.pdf")));
        EXPECT_FALSE(rktest::path_exists(dir.file("out/bad.pdf")));
    }
    // A job count of 0 is a usage error, status 2.
    run_result r = run("-j 0 -o " + q(dir.file("out")) + " " + q(a), dir);
    EXPECT_EQ(r.status, 2);

    // All good: status 0. Into the inputs' own folder: refused.
    r = run("-o " + q(dir.file("out")) + " " + q(a), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // Writing into the input's own folder would overwrite it, so it is refused.
    r = run("-o " + q(dir.path()) + " " + q(a), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("would replace the input"), std::string::npos) << r.err;
    // A folder that does not exist, a file that is not a folder: the
    // system's reason.
    r = run("-o " + q(dir.file("nowhere")) + " " + q(a), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pdfcompress: " + dir.file("nowhere") + ": No such file or directory\n");
    // An existing file given as the output folder fails with the system's "Not a directory".
    r = run("-o " + q(a) + " " + q(c), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pdfcompress: " + a + ": Not a directory\n");
}

// An encrypted input has its own exit status in every mode: alone, or when
// every file that failed was encrypted.
TEST(Cli, EncryptedInputsHaveTheirOwnStatus)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    const std::string a = dir.file("a.pdf"), bad = dir.file("bad.pdf"), locked = dir.file("locked.pdf");
    std::string enc = rktest::tiny_pdf();
    // An /Encrypt dictionary is spliced in before the first "/Root", which is enough to have the
    // input refused as encrypted.
    enc.insert(enc.find("/Root"), "/Encrypt << /Filter /Standard /V 1 /R 2 /P -4 >> ");
    ASSERT_TRUE(rktest::write_file(a, rktest::tiny_pdf()));
    ASSERT_TRUE(rktest::write_file(bad, "this is not a PDF file\n"));
    ASSERT_TRUE(rktest::write_file(locked, enc));
    ASSERT_EQ(rktest::run_command("mkdir " + q(dir.file("out"))), 0);
    const std::string out = q(dir.file("out"));
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {q(locked) + " " + q(dir.file("l.pdf")), 3},
        {"-o " + out + " " + q(a) + " " + q(locked), 3},
        {"-o " + out + " " + q(bad) + " " + q(locked), 1},
        {"--check " + q(locked), 3},
        {"--check " + q(a) + " " + q(locked), 3},
        {"--check " + q(bad) + " " + q(locked), 1},
        {"--analyze " + q(locked), 3},
        {"--analyze --json " + q(a) + " " + q(locked), 3},
        {"--analyze " + q(locked) + " " + q(bad), 1},
    };
    // Status 3 holds when every failing input was encrypted, even beside a good file; one non-PDF
    // failure among them gives 1. Each case's standard error still names the encryption.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        rktest::run_command("rm -f " + out + "/*");
        run_result r = run(c.args, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(": encrypted PDFs are not supported"), std::string::npos) << r.err;
    }
}

TEST(Cli, BatchRefusesConflictingOutputsBeforeWritingAnything)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    ASSERT_EQ(rktest::run_command("mkdir " + q(dir.file("out")) + " " + q(dir.file("x"))), 0);
    const std::string a = dir.file("a.pdf"), later = dir.file("out/b.pdf"), b = dir.file("b.pdf");
    const std::string twin = dir.file("x/a.pdf");
    for (const std::string &p : {a, later, b, twin}) ASSERT_TRUE(rktest::write_file(p, rktest::tiny_pdf()));
    const std::vector<unsigned char> later_bytes = rktest::read_file(later);

    // b.pdf's output would overwrite out/b.pdf, an input that comes later.
    run_result r = run("-o " + q(dir.file("out")) + " " + q(a) + " " + q(b) + " " + q(later), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("would replace the input " + later), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(rktest::path_exists(dir.file("out/a.pdf")));
    EXPECT_EQ(rktest::read_file(later), later_bytes);

    // Two inputs with the same base name.
    r = run("-o " + q(dir.file("out")) + " " + q(a) + " " + q(twin), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(a + " and " + twin + " would both be written to"), std::string::npos) << r.err;
    EXPECT_FALSE(rktest::path_exists(dir.file("out/a.pdf")));

    // Two output names that are links to one file.
    const std::string target = dir.file("target.pdf");
    ASSERT_TRUE(rktest::write_file(target, std::string("keep me")));
    // Both outputs in links/ are symlinks to target.pdf, so two different names would write one
    // file.
    ASSERT_EQ(rktest::run_command("mkdir " + q(dir.file("links")) + " && ln -s ../target.pdf " +
                                  q(dir.file("links/a.pdf")) + " && ln -s ../target.pdf " + q(dir.file("links/b.pdf"))),
              0);
    r = run("-o " + q(dir.file("links")) + " " + q(a) + " " + q(b), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(a + " and " + b + " would both be written to"), std::string::npos) << r.err;
    // The link target keeps its original seven bytes.
    EXPECT_EQ(rktest::read_file(target), (std::vector<unsigned char>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST(Cli, AnalyzeTellsWhereTheBytesAre)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf");
    // 4000 blanks make the content stream large enough to show up in the byte classes.
    ASSERT_TRUE(rktest::write_file(in, rktest::tiny_pdf(std::string(4000, ' ') + "0 0 m\n")));
    run_result r = run("--analyze --json " + q(in), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // One line; each side's classes add up to its size.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    for (const char *side : {"before", "after"}) {
        const size_t at = r.out.find(std::string("\"") + side + "\":{");
        ASSERT_NE(at, std::string::npos) << r.out;
        long sum = 0;
        const size_t stop = r.out.find('}', at);
        // The first ':' found from at+3 is the one after the side's own key, where atol reads '{'
        // and adds 0. The loop then sums each class's number up to the first '}', so the side's
        // object must be flat.
        for (size_t p = r.out.find(':', at + 3); p < stop; p = r.out.find(':', p + 1)) sum += atol(r.out.c_str() + p + 1);
        // The classes before compression must add up to the input size, and those after to the
        // output size.
        const char *size_key = std::string(side) == "before" ? "\"input_size\":" : "\"output_size\":";
        EXPECT_EQ(sum, atol(r.out.c_str() + r.out.find(size_key) + strlen(size_key))) << side << ": " << r.out;
    }
    EXPECT_NE(r.out.find("\"page_content\":"), std::string::npos);
    // Nothing is written beside the input; a table without --json.
    r = run("--analyze " + q(in), dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("page content"), std::string::npos) << r.out;
    // --json without --analyze is not accepted.
    EXPECT_NE(run("--json " + q(in), dir).status, 0);
}

TEST(Cli, CheckReportsEachFile)
{
    REQUIRE_CLI();
    rktest::TempDir dir;
    std::string a = dir.file("a.pdf"), missing = dir.file("missing.pdf");
    ASSERT_TRUE(rktest::write_file(a, rktest::tiny_pdf()));
    run_result r = run("--check " + q(a) + " " + q(missing), dir);
    // One missing file makes --check exit 1, while the readable file is still reported on standard
    // output.
    EXPECT_EQ(r.status, 1);
    // The tiny file's content stream has no filter.
    EXPECT_EQ(r.out, a + ": worth recompressing\n");
    EXPECT_EQ(r.err, "pdfcompress: " + missing + ": cannot open " + missing + ": No such file or directory\n");
    // -c with only a readable file exits 0.
    r = run("-c " + q(a), dir);
    EXPECT_EQ(r.status, 0) << r.err;

    // Inputs that cannot be read, checked or analyzed: the system's reason.
    for (const char *mode : {"--check ", "--analyze "}) {
        SCOPED_TRACE(mode);
        // Both modes carry on past the first failure, reporting each input on standard error in
        // operand order with nothing on output.
        r = run(mode + q(missing) + " " + q(dir.path()), dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "pdfcompress: " + missing + ": cannot open " + missing + ": No such file or directory\n" +
                             "pdfcompress: " + dir.path() + ": cannot read " + dir.path() + ": Is a directory\n");
    }
}

}  // namespace
