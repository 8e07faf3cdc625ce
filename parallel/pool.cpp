// Running independent tasks on several threads; see pool.h.

#include "parallel/pool.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace rkpar {

int32_t thread_count(int32_t requested)
{
    int32_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        // hardware_concurrency returns 0 when the core count is unknown, so one thread is used
        // then.
        n = hw ? int32_t(hw) : 1;
    }
    if (const char *env = getenv("RK_PDFCOMPRESS_THREADS")) {
        char *end = nullptr;
        const long v = strtol(env, &end, 10);
        // The value only ever lowers n and counts only when the whole string is a number: with n =
        // 16, "8" gives 8, while "8x", "0" or "32" leave 16.
        if (end != env && *end == 0 && v > 0 && v < n) n = int32_t(v);
    }
    if (n > k_max_threads) n = k_max_threads;
    return n < 1 ? 1 : n;
}

}  // namespace rkpar
