// Helpers shared by the tests: where the real files live, temporary files,
// whole-file reading and running external oracles.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace rktest {

// Folder holding corpus/ and pngsuite/ (beside the repository).
inline std::string shared_dir() { return RK_SHARED_DIR; }
inline std::string corpus_dir() { return shared_dir() + "/corpus"; }
inline std::string source_dir() { return RK_SOURCE_DIR; }
inline std::string binary_dir() { return RK_BINARY_DIR; }

bool path_exists(const std::string &path);

// Skip the current test with a clear message when the shared folder (or a
// file in it) is missing.
#define RK_REQUIRE_SHARED(path)                                                              \
    do {                                                                                     \
        if (!::rktest::path_exists(path))                                                    \
            GTEST_SKIP() << "needs " << (path) << " (the shared corpus beside the repository)"; \
    } while (0)

// Skip when an external program is not installed.
#define RK_REQUIRE_TOOL(tool)                                                                \
    do {                                                                                     \
        if (!::rktest::have_tool(tool)) GTEST_SKIP() << "needs the program " << (tool);      \
    } while (0)

bool have_tool(const std::string &name);

// Every *.pdf of corpus/ and corpus/generated/ (sorted), empty when absent.
std::vector<std::string> corpus_pdfs();

std::vector<unsigned char> read_file(const std::string &path);
bool write_file(const std::string &path, const void *data, size_t len);
inline bool write_file(const std::string &path, const std::string &s)
{
    return write_file(path, s.data(), s.size());
}

// A fresh private folder for one test; removed with its contents on exit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Run a shell command; returns its exit status and fills out with stdout.
int run_command(const std::string &cmd, std::string *out = nullptr);

// Quote a path for the shell.
std::string shell_quote(const std::string &s);

// zlib data of one stored block (final or not), without a checksum: its
// cut points are exact, for tests of damaged Flate data.
std::string zlib_stored_block(const std::string &data, bool final_block);
// The Adler-32 of data, as the four bytes that end a zlib stream.
std::string adler32_bytes(const std::string &data);

}  // namespace rktest
