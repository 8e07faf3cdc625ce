// Writing a finished output without ever harming what was there before.
//
// A regular file (or a new path) is written to a temporary file in the same
// directory, flushed to the disk and then renamed over the target in one
// step: a failure at any point (a full disk, a file size limit, a crash)
// leaves the target as it was, and the input may be the target itself. A
// target that exists but is not a regular file (a terminal, /dev/null, a
// pipe, a FIFO), and a path naming an open descriptor (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, whatever they lead to), receives the bytes
// directly and is never removed or replaced.

#include "compress/internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pdfcompress {

namespace {

#if defined(_WIN32)

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const unsigned chunk = n > (1u << 30) ? (1u << 30) : unsigned(n);
        const int w = _write(fd, p, chunk);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reserved device names ("NUL", "CON", "\\.\...") are written to directly.
bool is_device_name(const char *path)
{
    if (strncmp(path, "\\\\.\\", 4) == 0) return true;
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    static const char *const names[] = {"NUL", "CON", "PRN", "AUX", "COM1", "LPT1"};
    for (const char *n : names) {
        const size_t k = strlen(n);
        if (_strnicmp(base, n, k) == 0 && (base[k] == 0 || base[k] == '.')) return true;
    }
    return false;
}

#else

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Writes the output into fd, just opened for path (-1: the opening
// failed, errno says why), and closes it.
int32_t write_direct(int fd, const char *path, const uint8_t *data, size_t len)
{
    if (fd < 0) {
        set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, errno, "cannot write %s", path);
        return -1;
    }
    const bool ok = write_all(fd, data, len);
    if (::close(fd) != 0 || !ok) {
        set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, errno, "write error on %s", path);
        return -1;
    }
    return 0;
}

// The descriptor that a path names when it names one of this process's
// open files: /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N. -1 for
// any other path. Such a path may lead to a regular file (a shell's "> log"
// or ">> log"); replacing that file by a renamed copy would throw away what
// it held, so the bytes are written through the descriptor, at its offset
// and in its mode (appending, for ">>").
int named_descriptor(const char *path)
{
    if (strcmp(path, "/dev/stdout") == 0) return 1;
    if (strcmp(path, "/dev/stderr") == 0) return 2;
    const char *digits = nullptr;
    if (strncmp(path, "/dev/fd/", 8) == 0) digits = path + 8;
    if (strncmp(path, "/proc/self/fd/", 14) == 0) digits = path + 14;
    if (!digits || !*digits) return -1;
    long fd = 0;
    for (const char *p = digits; *p; p++) {
        if (*p < '0' || *p > '9' || fd > 1000000) return -1;
        fd = fd * 10 + (*p - '0');
    }
    return int(fd);
}

// Another process's descriptor: its file is written in place, appending,
// never replaced.
bool names_other_descriptor(const char *path)
{
    if (strncmp(path, "/proc/", 6) != 0) return false;
    const char *p = path + 6;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    return strncmp(p, "/fd/", 4) == 0;
}

#endif

// The directory part of a path ("." when it has none), with its separator.
std::string dir_of(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int32_t write_output_file(const char *out_path, const uint8_t *data, size_t len)
{
#if defined(_WIN32)
    if (is_device_name(out_path)) {
        const int fd = _open(out_path, _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, errno, "cannot write %s", out_path);
            return -1;
        }
        const bool ok = write_all(fd, data, len);
        if (_close(fd) != 0 || !ok) {
            set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, errno, "write error on %s", out_path);
            return -1;
        }
        return 0;
    }
    struct _stat64 st;
    const bool exists = _stat64(out_path, &st) == 0;
    if (exists && (st.st_mode & _S_IFDIR)) {
        set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, EISDIR, "cannot write %s", out_path);
        return -1;
    }
    const std::string target = out_path;
#else
    const int named_fd = named_descriptor(out_path);
    if (named_fd >= 0) {
        // Written through a copy of the descriptor, which shares its
        // offset and mode and leaves it open.
        return write_direct(::dup(named_fd), out_path, data, len);
    }
    struct stat st;
    const bool exists = ::stat(out_path, &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || names_other_descriptor(out_path))) {
        if (S_ISDIR(st.st_mode)) {
            set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, EISDIR, "cannot write %s", out_path);
            return -1;
        }
        // A device, a FIFO or a socket: the bytes go straight in; another
        // process's open file gets them appended.
        return write_direct(::open(out_path, O_WRONLY | O_NOCTTY | (S_ISREG(st.st_mode) ? O_APPEND : 0)), out_path,
                            data, len);
    }
    // Through a symbolic link the file it names is replaced, not the link.
    std::string target = out_path;
    struct stat lst;
    if (exists && ::lstat(out_path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = ::realpath(out_path, nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
#endif

    // A temporary name beside the target, unique within the process and
    // created exclusively, so that it never takes over someone else's file.
    static std::atomic<int> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        char suffix[64];
#if defined(_WIN32)
        snprintf(suffix, sizeof suffix, ".%lu.%d.tmp", (unsigned long)GetCurrentProcessId(), ++counter);
#else
        snprintf(suffix, sizeof suffix, ".%ld.%d.tmp", long(getpid()), ++counter);
#endif
        // At most 200 bytes of the target's name, so that a name near the
        // system's limit (255 bytes) still leaves room for the suffix.
        tmp = dir_of(target) + "." + base_of(target).substr(0, 200) + suffix;
#if defined(_WIN32)
        fd = _open(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
#endif
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, errno, "cannot write %s", out_path);
        return -1;
    }
    bool ok = write_all(fd, data, len);
#if defined(_WIN32)
    ok = ok && _commit(fd) == 0;
    ok = (_close(fd) == 0) && ok;
    ok = ok && MoveFileExA(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
    // An existing file keeps its permissions (and, where allowed, owner).
    if (ok && exists) {
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only the superuser may give a file away; the file stays the
            // writer's, as any rewrite by this user would leave it.
        }
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
#endif
    if (!ok) {
        const int reason = errno;
#if defined(_WIN32)
        _unlink(tmp.c_str());
#else
        ::unlink(tmp.c_str());
#endif
        set_io_error(PDFCOMPRESS_E_CANNOT_WRITE, reason, "write error on %s", out_path);
        return -1;
    }
#if !defined(_WIN32)
    // The rename itself reaches the disk with the directory.
    const std::string dir = dir_of(target).empty() ? "." : dir_of(target);
    const int dfd = ::open(dir.c_str(), O_RDONLY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
#endif
    return 0;
}

}  // namespace pdfcompress
