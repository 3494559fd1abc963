// The library's pool of threads, the crews over it, and the CPU count: the
// one place that starts threads or asks the system about CPUs.
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kovlib::threads {

namespace {

// The library's threads, started as encodings first need them and kept for
// the next ones (starting and ending threads for every call cost more than
// the parse of a few megabytes). Any number of encodings share them: a job
// never waits for another, so one held up behind another caller's only
// starts late, and finds its work already done.
class Pool {
public:
    // Never destroyed: its threads wait for jobs until the process ends.
    static Pool &shared() {
        static Pool *const pool = new Pool;
        return *pool;
    }
    // Queues a job, starting threads up to `threads`. Where the system
    // gives no thread at all, the caller runs the job itself.
    void submit(std::function<void()> job, size_t threads) {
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
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t started_ = 0;
};

}  // namespace

void Crew::run(size_t n, const std::function<void(size_t)> &task, const std::function<void()> &waiting) {
    n = std::min(n, workers_);
    busy_ = n - 1;
    for (size_t k = 1; k < n; ++k)
        Pool::shared().submit([this, &task, k] {
            perform(task, k);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) idle_.notify_one();
        }, n - 1);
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
