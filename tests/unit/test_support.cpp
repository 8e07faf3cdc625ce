/*
 * Provides test helpers for the filesystem and the shell: existence checks, listing the corpus's
 * PDF files, whole-file reads and writes, and a temporary directory. The temporary directory is
 * made with mkdtemp and removed by its destructor. Shell work goes through run_command, which runs
 * a command with popen and turns its wait status into an exit code; have_tool and the TempDir
 * destructor build on it, with shell_quote protecting paths. The last two helpers build an
 * uncompressed zlib stream by hand: a stored deflate block and, separately, the big-endian
 * Adler-32 trailer.
 */
#include "test_support.h"

#include <zlib.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rktest {

bool path_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool have_tool(const std::string &name)
{
    // The shell's `command -v` exits 0 only when the name resolves; all output is discarded.
    return run_command("command -v " + name + " >/dev/null 2>&1") == 0;
}

static void list_pdfs(const std::string &dir, std::vector<std::string> *out)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Only names longer than ".pdf" that end with it are kept; readdir gives no particular
        // order.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pdf") == 0) out->push_back(dir + "/" + n);
    }
    closedir(d);
}

std::vector<std::string> corpus_pdfs()
{
    std::vector<std::string> v;
    list_pdfs(corpus_dir(), &v);
    list_pdfs(corpus_dir() + "/generated", &v);
    // Sorting gives the corpus a stable order across runs and filesystems.
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<unsigned char> read_file(const std::string &path)
{
    std::vector<unsigned char> v;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return v;
    unsigned char tmp[65536];
    size_t n;
    while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) v.insert(v.end(), tmp, tmp + n);
    fclose(f);
    return v;
}

bool write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, len, f) == len;
    // fclose is checked as well as fwrite, because buffered data is flushed there and can fail at
    // that point.
    return fclose(f) == 0 && ok;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR is treated as unset. If mkdtemp fails, path_ stays empty and the destructor
    // removes nothing.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rktest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir()
{
    if (!path_.empty()) run_command("rm -rf " + shell_quote(path_));
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Each quote closes the quoted run, adds an escaped quote and reopens the run, so it's
        // becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

int run_command(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char tmp[4096];
    size_t n;
    while ((n = fread(tmp, 1, sizeof tmp, p)) > 0)
        if (out) out->append(tmp, n);
    int st = pclose(p);
    if (st == -1) return -1;
    // A normal exit gives its status; a command killed by a signal gives 128 plus the signal
    // number, following the shell's convention.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string zlib_stored_block(const std::string &data, bool final_block)
{
    std::string z = "\x78\x01";
    // A block-header byte of 1 marks the final block; in both cases the type bits are 00, meaning
    // stored.
    z += char(final_block ? 1 : 0);
    // LEN is written little-endian and followed by NLEN, its one's complement; for 5 bytes the
    // four bytes are 05 00 FA FF.
    z += char(data.size() & 0xff);
    z += char(data.size() >> 8);
    z += char(~data.size() & 0xff);
    z += char((~data.size() >> 8) & 0xff);
    return z + data;
}

std::string adler32_bytes(const std::string &data)
{
    const uLong a = adler32(1, reinterpret_cast<const Bytef *>(data.data()), uInt(data.size()));
    // The zlib trailer stores Adler-32 most significant byte first.
    return std::string{char(a >> 24), char(a >> 16), char(a >> 8), char(a)};
}

}  // namespace rktest
