/*
 * Allocation-failure injection. Force-included (-include) into every
 * library source of the allocation-failure build, this header sends the
 * library's malloc, calloc, realloc and strdup calls through counting
 * wrappers (alloc_fail.cpp). A driver arms the wrappers with a number N:
 * the Nth allocation after arming returns NULL (and, in sticky mode, every
 * later one too), which walks a job through each of its failure paths.
 *
 * A driver includes it with RK_ALLOC_FAIL_NO_MACROS defined to get the
 * control functions without redirecting its own allocations.
 */
#ifndef RK_ALLOC_FAIL_H
#define RK_ALLOC_FAIL_H

#include <stddef.h>

#ifdef __cplusplus
/* Everything that declares the allocation functions comes first, so that
 * the macros below only touch the library's own calls. */
#include <cstdlib>
#include <cstring>
#include <memory>
extern "C" {
#else
#include <stdlib.h>
#include <string.h>
#endif

void *rk_af_malloc(size_t n);
void *rk_af_calloc(size_t n, size_t size);
void *rk_af_realloc(void *p, size_t n);
char *rk_af_strdup(const char *s);

/* Counting: each call of a wrapper (and each operator new a driver routes
 * here) is one allocation. rk_af_arm resets the tallies and starts counting
 * (fail_at 0: count without failing); rk_af_disarm stops counting and
 * failing but keeps the tallies for rk_af_count and rk_af_failures. */
void rk_af_arm(long long fail_at, int sticky);
void rk_af_disarm(void);
/* 1 when the call that is due to fail now fails (counts the call). */
int rk_af_should_fail(void);
long long rk_af_count(void);
/* How many allocations were made to fail since the last arming. */
long long rk_af_failures(void);

#ifdef __cplusplus
}
namespace std {
using ::rk_af_calloc;
using ::rk_af_malloc;
using ::rk_af_realloc;
}  // namespace std
#endif

#ifndef RK_ALLOC_FAIL_NO_MACROS
#define malloc(n) rk_af_malloc(n)
#define calloc(n, size) rk_af_calloc(n, size)
#define realloc(p, n) rk_af_realloc(p, n)
#define strdup(s) rk_af_strdup(s)
#endif

#endif /* RK_ALLOC_FAIL_H */
