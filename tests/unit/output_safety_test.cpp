// The job never removes, truncates or replaces a file it did not create,
// and never leaves a partial output: in place, into devices and FIFOs, on a
// full disk, into a folder it may not write, and from several threads.

#include "e2e_support.h"
#include "rk_pdfcompress.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A valid input the job compresses (its content stream is unfiltered).
std::string good_pdf() { return rktest::tiny_pdf(std::string(2000, ' ') + "BT /F1 24 Tf 20 100 Td (Hi) Tj ET\n"); }

// Writes good_pdf() to in and the job's output of it into *want, read back
// from a regular file: what a direct write elsewhere must match.
void input_and_output(const rktest::TempDir &dir, const std::string &in, bytes *want)
{
    ASSERT_TRUE(rktest::write_file(in, good_pdf()));
    const std::string reference = dir.file("ref.pdf");
    ASSERT_EQ(pdfcompress_file(in.c_str(), reference.c_str(), 0), 0);
    *want = rktest::read_file(reference);
}

// An input that loads but whose rewrite would lose its page tree: the job
// must fail after building the output and write nothing.
const std::string k_rejected =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pcges/Kids[3 0 R]/Count 1>>/Type/Pages endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>endobj\n"
    "4 0 obj<</Length 20>>stream\nBT (hi) Tj ET 0 0 m\nendstream endobj\n"
    "trailer<</Root 1 0 R/Size 5>>\n%%EOF\n";

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool is_pdf(const bytes &b) { return b.size() > 8 && memcmp(b.data(), "%PDF-", 5) == 0; }

// Runs fn in a child process; its exit status (0: fn returned true).
template <class Fn> int in_child(Fn fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

TEST(OutputSafety, InPlace)
{
    rktest::TempDir dir;
    // A good file is replaced by its smaller, valid rewrite.
    const std::string p = dir.file("doc.pdf");
    ASSERT_TRUE(rktest::write_file(p, good_pdf()));
    ASSERT_EQ(pdfcompress_file(p.c_str(), p.c_str(), 0), 0) << pdfcompress_last_error();
    const bytes done = rktest::read_file(p);
    EXPECT_TRUE(is_pdf(done));
    EXPECT_LT(done.size(), good_pdf().size());
    EXPECT_EQ(rktest::qpdf_pages(p), 1);
    // A file whose rewrite is rejected stays exactly as it was.
    const std::string q = dir.file("rejected.pdf");
    ASSERT_TRUE(rktest::write_file(q, k_rejected));
    EXPECT_EQ(pdfcompress_file(q.c_str(), q.c_str(), 0), -1);
    const bytes kept = rktest::read_file(q);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), k_rejected);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.pdf", "rejected.pdf"}));
}

TEST(OutputSafety, ExistingFileKeepsItsModeAndSymlinkItsLink)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf"), link = dir.file("link.pdf");
    ASSERT_TRUE(rktest::write_file(in, good_pdf()));
    ASSERT_TRUE(rktest::write_file(out, "old"));
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    ASSERT_EQ(symlink("out.pdf", link.c_str()), 0);
    ASSERT_EQ(pdfcompress_file(in.c_str(), link.c_str(), 0), 0) << pdfcompress_last_error();
    struct stat st, lst;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));  // the link still names the file it named
    EXPECT_TRUE(is_pdf(rktest::read_file(out)));
}

TEST(OutputSafety, DevicesAndFifosAreWrittenNeverRemoved)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf");
    bytes want;
    ASSERT_NO_FATAL_FAILURE(input_and_output(dir, in, &want));

    // /dev/null directly and through a symbolic link.
    const std::string link = dir.file("null-link");
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    for (const std::string &target : {std::string("/dev/null"), link}) {
        EXPECT_EQ(pdfcompress_file(in.c_str(), target.c_str(), 0), 0) << target << ": " << pdfcompress_last_error();
        struct stat st;
        ASSERT_EQ(stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // A rejected rewrite into /dev/null fails and leaves the device alone.
    const std::string rejected = dir.file("rejected.pdf");
    ASSERT_TRUE(rktest::write_file(rejected, k_rejected));
    EXPECT_EQ(pdfcompress_file(rejected.c_str(), "/dev/null", 0), -1);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO gets the verified bytes, in one piece, without a hang.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bytes got;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        unsigned char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
        close(fd);
    });
    EXPECT_EQ(pdfcompress_file(in.c_str(), fifo.c_str(), 0), 0) << pdfcompress_last_error();
    reader.join();
    EXPECT_EQ(got, want);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A name near the system's limit of 255 bytes still gets its temporary
// file beside it.
TEST(OutputSafety, NamesNearTheLengthLimitAreWritten)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf");
    ASSERT_TRUE(rktest::write_file(in, good_pdf()));
    const std::string out = dir.file(std::string(250, 'n') + ".pdf");
    EXPECT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), 0) << pdfcompress_last_error();
    EXPECT_TRUE(rktest::path_exists(out));
}

// A path that names an open descriptor (what a shell makes of "> log" or
// ">> log" behind /dev/stdout) leads to a regular file: the bytes go through
// the descriptor, after what the file held, and the file is never replaced.
TEST(OutputSafety, DescriptorPathsWriteThroughTheDescriptor)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf");
    bytes want;
    ASSERT_NO_FATAL_FAILURE(input_and_output(dir, in, &want));
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        SCOPED_TRACE(prefix);
        const std::string log = dir.file("app.log");
        ASSERT_TRUE(rktest::write_file(log, std::string("LOG\n")));
        struct stat before, after;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string path = prefix + std::to_string(fd);
        EXPECT_EQ(pdfcompress_file(in.c_str(), path.c_str(), 0), 0) << pdfcompress_last_error();
        close(fd);
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        bytes expect{'L', 'O', 'G', '\n'};
        expect.insert(expect.end(), want.begin(), want.end());
        EXPECT_EQ(rktest::read_file(log), expect);
        remove(log.c_str());
    }
}

TEST(OutputSafety, FullDiskLeavesTheOlderOutput)
{
    rktest::TempDir dir;
    const std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
    ASSERT_TRUE(rktest::write_file(in, good_pdf()));
    ASSERT_EQ(pdfcompress_file(in.c_str(), out.c_str(), 0), 0);
    const rlim_t limit = rlim_t(rktest::read_file(out).size() / 2);
    ASSERT_TRUE(rktest::write_file(out, "an older output that must survive"));
    // A file size limit below the output's size: writes fail with EFBIG
    // (the signal that would end the process is ignored).
    const int status = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
        if (pdfcompress_file(in.c_str(), out.c_str(), 0) != -1) return false;
        return std::string(pdfcompress_last_error()) == "write error on " + out;
    });
    EXPECT_EQ(status, 0);
    const bytes kept = rktest::read_file(out);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "an older output that must survive");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"in.pdf", "out.pdf"}));
}

TEST(OutputSafety, ReadOnlyFolderFailsAndKeepsItsFiles)
{
    rktest::TempDir dir;
    const std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    const std::string in = dir.file("in.pdf"), out = ro + "/out.pdf";
    ASSERT_TRUE(rktest::write_file(in, good_pdf()));
    ASSERT_TRUE(rktest::write_file(out, "older"));
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    ASSERT_EQ(chmod(out.c_str(), 0644), 0);
    // The superuser may write anywhere: the job then runs as an ordinary user.
    const int status = in_child([&] {
        if (geteuid() == 0) {
            struct passwd *nobody = getpwnam("nobody");
            if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return false;
        }
        if (pdfcompress_file(in.c_str(), out.c_str(), 0) != -1) return false;
        return std::string(pdfcompress_last_error()) == "cannot write " + out;
    });
    chmod(ro.c_str(), 0755);
    EXPECT_EQ(status, 0);
    const bytes kept = rktest::read_file(out);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "older");
    EXPECT_EQ(names_in(ro), (std::vector<std::string>{"out.pdf"}));
}

TEST(OutputSafety, JobsFromSeveralThreads)
{
    // Two threads at once, each job's output equal to the one made alone.
    std::vector<std::string> inputs;
    for (const std::string &p : rktest::corpus_pdfs())
        if (p.find("pdflatex") != std::string::npos || p.find("habibi") != std::string::npos) inputs.push_back(p);
    if (inputs.empty()) GTEST_SKIP() << "needs the corpus beside the repository";
    rktest::TempDir dir;
    std::vector<bytes> alone;
    for (size_t i = 0; i < inputs.size(); i++) {
        const std::string out = dir.file("alone" + std::to_string(i) + ".pdf");
        ASSERT_EQ(pdfcompress_file(inputs[i].c_str(), out.c_str(), 1), 0) << pdfcompress_last_error();
        alone.push_back(rktest::read_file(out));
    }
    std::vector<std::thread> threads;
    std::vector<int> failures(2, 0);
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++) {
                for (size_t i = 0; i < inputs.size(); i++) {
                    const std::string out = dir.file("t" + std::to_string(t) + "-" + std::to_string(i) + ".pdf");
                    if (pdfcompress_file(inputs[i].c_str(), out.c_str(), 1) != 0 ||
                        rktest::read_file(out) != alone[i])
                        failures[size_t(t)]++;
                    pdfcompress_check(inputs[i].c_str());
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures[0] + failures[1], 0);
}
