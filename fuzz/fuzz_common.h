// Helpers shared by the fuzz targets. Every target defines
// LLVMFuzzerTestOneInput; the same source is linked either with libFuzzer or
// with replay_main.cpp, which feeds it stored inputs in a plain test run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

// A property the library must keep on every input. A violation aborts, which
// libFuzzer reports as a crash and the replay driver as a failed test.
#define FUZZ_CHECK(cond, ...)                                                          \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                         \
            std::fprintf(stderr, "\n");                                                \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// A check for a finding that has been reported but not fixed yet: it is
// skipped when its id appears in the environment variable FUZZ_IGNORE
// (comma-separated), so that fuzzing can go on looking for other faults.
#define FUZZ_CHECK_ID(id, cond, ...)                                                   \
    do {                                                                               \
        if (!(cond) && !fuzz::ignored(id)) {                                           \
            std::fprintf(stderr, "%s:%d: check %s failed: %s: ", __FILE__, __LINE__, id, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                         \
            std::fprintf(stderr, "\n");                                                \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace fuzz {

inline bool ignored(const char *id)
{
    const char *list = std::getenv("FUZZ_IGNORE");
    return list && std::strstr(list, id) != nullptr;
}

// A per-process file name in a scratch folder (/dev/shm when present: the
// whole-job and loader targets write and read a file per input). Removed at
// exit. Two fuzzers running side by side get different names.
class scratch_file {
public:
    explicit scratch_file(const char *tag)
    {
        const char *dir = std::getenv("FUZZ_TMPDIR");
        if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path_ = std::string(dir) + "/rk_fuzz_" + std::to_string(static_cast<long>(getpid())) + "_" + tag;
    }
    ~scratch_file() { std::remove(path_.c_str()); }
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;

    const char *path() const { return path_.c_str(); }

    bool write(const uint8_t *data, size_t size) const
    {
        FILE *f = std::fopen(path_.c_str(), "wb");
        if (!f) return false;
        bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }

    void remove() const { std::remove(path_.c_str()); }

    // Size of the file, -1 when it does not exist.
    long size() const
    {
        FILE *f = std::fopen(path_.c_str(), "rb");
        if (!f) return -1;
        std::fseek(f, 0, SEEK_END);
        long n = std::ftell(f);
        std::fclose(f);
        return n;
    }

    // First n bytes of the file (fewer when it is shorter).
    std::string head(size_t n) const
    {
        std::string s(n, '\0');
        FILE *f = std::fopen(path_.c_str(), "rb");
        if (!f) return std::string();
        s.resize(std::fread(&s[0], 1, n, f));
        std::fclose(f);
        return s;
    }

private:
    std::string path_;
};

// Little-endian reads of the control bytes some targets take from the front
// of their input.
inline uint32_t take_u8(const uint8_t *&data, size_t &size)
{
    if (size == 0) return 0;
    uint32_t v = data[0];
    ++data;
    --size;
    return v;
}

inline uint32_t take_u16(const uint8_t *&data, size_t &size)
{
    uint32_t lo = take_u8(data, size);
    return lo | (take_u8(data, size) << 8);
}

// memcmp that accepts empty ranges (whose pointers may be NULL).
inline bool same_bytes(const void *a, const void *b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

inline bool starts_with(const char *s, const char *prefix)
{
    return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace fuzz
