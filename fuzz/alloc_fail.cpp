// Counting allocation wrappers of the allocation-failure build (see
// alloc_fail.h). This file is compiled with the same forced include as the
// library, so the redirecting macros are undone first.
#include "alloc_fail.h"

#undef malloc
#undef calloc
#undef realloc
#undef strdup

#include <cstdlib>
#include <cstring>

namespace {

long long s_count = 0;     // allocations since the last arming
long long s_fail_at = 0;   // 1-based number of the allocation to fail; 0: none
long long s_failures = 0;  // allocations made to fail since the last arming
int s_sticky = 0;          // fail every allocation from s_fail_at on
bool s_active = false;     // counting and failing

}  // namespace

extern "C" {

// Called at each allocation made to fail; a driver may define it to record
// where the failure happened.
void rk_af_on_fail(void) __attribute__((weak));

void rk_af_arm(long long fail_at, int sticky)
{
    s_count = 0;
    s_failures = 0;
    s_fail_at = fail_at;
    s_sticky = sticky;
    s_active = true;
}

void rk_af_disarm(void) { s_active = false; }

int rk_af_should_fail(void)
{
    if (!s_active) return 0;
    ++s_count;
    if (s_fail_at <= 0) return 0;
    if (s_count == s_fail_at || (s_sticky && s_count > s_fail_at)) {
        ++s_failures;
        if (rk_af_on_fail) rk_af_on_fail();
        return 1;
    }
    return 0;
}

long long rk_af_count(void) { return s_count; }
long long rk_af_failures(void) { return s_failures; }

void *rk_af_malloc(size_t n) { return rk_af_should_fail() ? nullptr : std::malloc(n); }

void *rk_af_calloc(size_t n, size_t size) { return rk_af_should_fail() ? nullptr : std::calloc(n, size); }

// A failed realloc leaves the old block in place, as the real one does.
void *rk_af_realloc(void *p, size_t n) { return rk_af_should_fail() ? nullptr : std::realloc(p, n); }

char *rk_af_strdup(const char *s)
{
    if (rk_af_should_fail()) return nullptr;
    size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(std::malloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

}  // extern "C"
