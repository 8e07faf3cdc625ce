// Running independent tasks on several threads.
//
// run_tasks(n, threads, fn) calls fn(i) once for every i in 0..n-1, on the
// calling thread and threads - 1 helpers started for the call, each taking
// the next index as it becomes free; it returns when every call has
// returned. At most `threads` tasks run at once, so a job's memory grows
// with the thread count, not with the number of tasks. fn must not throw
// and must not depend on the order or the thread it runs on; the caller
// gets the same results whatever the thread count.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace rkpar {

// Threads a job may use: `requested` when above 0, else the machine's
// cores; never more than the environment variable RK_PDFCOMPRESS_THREADS
// says (when it is set to a positive number), never more than k_max_threads.
int32_t thread_count(int32_t requested);

constexpr int32_t k_max_threads = 64;

// Runs the tasks as described above. With threads <= 1 (or a thread that
// cannot be started) the remaining tasks run on the calling thread. Needs no
// memory of its own beyond the helper threads, so that a job out of memory
// still gets through its tasks on the calling thread.
template <class Fn>
void run_tasks(int32_t n, int32_t threads, const Fn &fn)
{
    if (n <= 0) return;
    if (threads > n) threads = n;
    std::atomic<int32_t> next{0};
    auto worker = [&]() {
        for (int32_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    };
    std::vector<std::thread> helpers;
    for (int32_t t = 1; t < threads; t++) {
        try {
            helpers.emplace_back(worker);
        } catch (...) {
            break;  // no more threads (or memory) to be had: fewer do the work
        }
    }
    worker();
    for (std::thread &h : helpers) h.join();
}

}  // namespace rkpar
