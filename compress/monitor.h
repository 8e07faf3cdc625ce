// Progress and cancellation of one job.
//
// Every stage and every long loop of a job calls into the monitor:
// add_done() at natural points (a stream), poll() from inside long codec
// loops. The host's callback is called when a stage starts and otherwise at
// most every k_interval; a heartbeat thread also calls it every k_interval
// while a single long step (one large stream) gives no chance to. It runs on
// whichever thread happens to call in, but never on two at once. Once the
// callback asks to stop, or a limit is exceeded, every later call answers
// "stop" and the job unwinds at its next poll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace pdfcompress {

class job_monitor {
public:
    using callback = int32_t (*)(void *user, int32_t stage, double fraction);

    job_monitor(callback fn, void *user) : fn_(fn), user_(user)
    {
        if (!fn_) return;
        try {
            beat_ = std::thread([this] { heartbeat(); });
        } catch (...) {
            // No thread: the callback still comes from the job's own polls.
        }
    }
    ~job_monitor() { quiet(); }

    // No more calls to the host from here on: the heartbeat ends, and
    // later polls only answer whether the job was stopped. Called by the
    // job's thread once the job is past its last cancellation point.
    void quiet()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);  // waits for a call in progress
            quiet_ = true;
        }
        if (beat_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(beat_mutex_);
                finished_ = true;
            }
            beat_cv_.notify_all();
            beat_.join();
        }
    }
    job_monitor(const job_monitor &) = delete;
    job_monitor &operator=(const job_monitor &) = delete;

    // A new stage begins (reported at once, fraction 0).
    bool stage(int32_t s)
    {
        if (stop_.load(std::memory_order_relaxed)) return false;
        if (!fn_) {
            stage_.store(s, std::memory_order_relaxed);
            return true;
        }
        // Under the lock, so that no report mixes the new stage with the
        // old stage's amounts.
        std::lock_guard<std::mutex> hold(mutex_);
        stage_.store(s, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        total_.store(1, std::memory_order_relaxed);
        return call_locked(clock::now());
    }
    // The amount of the stage's work and the amount done so far.
    void set_total(uint64_t total) { total_.store(total ? total : 1, std::memory_order_relaxed); }
    bool add_done(uint64_t n)
    {
        done_.fetch_add(n, std::memory_order_relaxed);
        return report(false);
    }
    // From long loops: true while the job may go on.
    bool poll() { return report(false); }
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    // Stops the job without the host asking (a limit was exceeded).
    void stop() { stop_.store(true, std::memory_order_relaxed); }
    bool cancelled_by_host() const { return cancelled_.load(std::memory_order_relaxed); }

    // For codec loops that take a plain function: true while going on.
    static bool poll_hook(void *self) { return static_cast<job_monitor *>(self)->poll(); }

private:
    using clock = std::chrono::steady_clock;
    // The host hears from the job at least this often while work goes on.
    static constexpr std::chrono::milliseconds k_interval{20};

    void heartbeat()
    {
        std::unique_lock<std::mutex> hold(beat_mutex_);
        while (!finished_) {
            beat_cv_.wait_for(hold, k_interval);
            if (finished_) break;
            hold.unlock();
            report(false);
            hold.lock();
        }
    }

    bool report(bool force)
    {
        if (stop_.load(std::memory_order_relaxed)) return false;
        if (!fn_) return true;
        const clock::time_point now = clock::now();
        if (!force) {
            // A cheap look before the lock: most calls return here.
            const int64_t last = last_ns_.load(std::memory_order_relaxed);
            if (now.time_since_epoch().count() - last < std::chrono::nanoseconds(k_interval).count()) return true;
        }
        std::unique_lock<std::mutex> hold(mutex_, std::try_to_lock);
        if (!hold.owns_lock()) {
            if (!force) return !stop_.load(std::memory_order_relaxed);
            hold.lock();
        }
        if (stage_.load(std::memory_order_relaxed) == 0) return true;  // no stage has begun
        return call_locked(now);
    }

    // Calls the host with the current stage and fraction; mutex_ is held.
    bool call_locked(clock::time_point now)
    {
        if (stop_.load(std::memory_order_relaxed)) return false;
        if (quiet_) return true;
        last_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        const uint64_t total = total_.load(std::memory_order_relaxed);
        double f = double(done_.load(std::memory_order_relaxed)) / double(total ? total : 1);
        if (f > 1) f = 1;
        if (fn_(user_, stage_.load(std::memory_order_relaxed), f) != 0) {
            cancelled_.store(true, std::memory_order_relaxed);
            stop_.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    callback fn_;
    void *user_;
    std::atomic<int64_t> last_ns_{0};
    std::atomic<int32_t> stage_{0};
    std::atomic<uint64_t> total_{1};
    std::atomic<uint64_t> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    bool quiet_ = false;  // under mutex_
    // The heartbeat thread and what ends it.
    std::mutex beat_mutex_;
    std::condition_variable beat_cv_;
    bool finished_ = false;
    std::thread beat_;
};

}  // namespace pdfcompress
