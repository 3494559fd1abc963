// The library's pool of threads, the crews over it, and the CPU count. This
// is the one place that starts threads or asks the system about CPUs.
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace kovlib::threads {

namespace {

// The library's threads.
// - They start as encodings first need them and are kept for the next ones.
//   Starting and ending threads for every call would cost more than the
//   parse of a few megabytes.
// - Any number of encodings share them. A job never waits for another. So a
//   job held up behind another caller's only starts late, and finds its
//   work already done.
//
// Fork:
// - A child of fork() has none of its parent's threads. One of them may have
//   held the pool's lock at the fork.
// - So the child drops the pool without touching its lock or its jobs, and
//   makes its own on first need.
// - The parent's pool goes on as it was.
class Pool {
public:
    // Never destroyed: its threads wait for jobs until the process ends.
    static Pool &shared() {
        Pool *pool = current_.load(std::memory_order_acquire);
        if (pool) return *pool;
        static const bool dropped_in_children = drop_in_children();
        (void)dropped_in_children;
        Pool *made = new Pool;
        if (current_.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
        delete made;  // another thread's came first; this one started no thread
        return *pool;
    }
    // Queues a job and starts threads up to `threads`. It never starts more
    // than the processors the process may use. Where the system gives no
    // thread at all, the caller runs the job itself.
    void submit(std::function<void()> job, size_t threads) {
        threads = std::min(threads, size_t(usable_cpus()));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                for (; started_ < threads; ++started_) std::thread([this] { serve(); }).detach();
            } catch (const std::system_error &) {
                // Fewer threads: the ones there are share the jobs.
            }
            if (started_ > 0) {
                jobs_.push_back(std::move(job));
                job = nullptr;
            }
        }
        if (job) job();
        else wake_.notify_one();
    }

private:
    void serve() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    // Registers what a child of fork() does first: drop its parent's pool.
    static bool drop_in_children() {
#if !defined(_WIN32)
        pthread_atfork(nullptr, nullptr, [] {
            if (Pool *parents = current_.exchange(nullptr, std::memory_order_relaxed)) {
                parents->dropped_before_ = dropped_;
                dropped_ = parents;
            }
        });
#endif
        return true;
    }

    static std::atomic<Pool *> current_;
#if !defined(_WIN32)
    // The pools of this process's ancestors, never used again. They are kept
    // in a chain where a leak checker finds them.
    static Pool *dropped_;
    Pool *dropped_before_ = nullptr;
#endif

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t started_ = 0;
};

std::atomic<Pool *> Pool::current_{nullptr};
#if !defined(_WIN32)
Pool *Pool::dropped_ = nullptr;
#endif

}  // namespace

void Crew::run(size_t n, const std::function<void(size_t)> &task, const std::function<void()> &waiting) {
    n = std::min(n, workers_);
    busy_ = n - 1;
    size_t queued = 1;
    try {
        for (; queued < n; ++queued)
            Pool::shared().submit([this, &task, k = queued] {
                perform(task, k);
                std::lock_guard<std::mutex> lock(mutex_);
                if (--busy_ == 0) idle_.notify_one();
            }, n - 1);
    } catch (const std::bad_alloc &) {
        // No memory to queue a job (or to make the pool). The calling thread
        // does the rest, as where the system gives no thread. The queued jobs
        // refer to this crew, so it waits for them all the same.
    }
    for (size_t k = queued; k < n; ++k) {
        perform(task, k);
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
    }
    perform(task, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!idle_.wait_for(lock, std::chrono::milliseconds(10), [&] { return busy_ == 0; })) {
        lock.unlock();
        waiting();
        lock.lock();
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void Crew::perform(const std::function<void(size_t)> &task, size_t k) {
    try {
        task(k);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
    }
}

unsigned usable_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kovlib::threads
