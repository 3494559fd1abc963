// The library's threads and the CPU count. A crew runs one encoding's task
// on several workers at once. It runs over a pool of threads that the
// library starts as encodings first need them and keeps for the next ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

namespace kovlib::threads {

// Runs a task on the workers 0..n-1 of one encoding. The calling thread
// takes worker 0, the pool the others. Workers are the caller's. A task is
// told which one it runs as, so each worker's state is made by the thread
// that first runs it.
class Crew {
public:
    explicit Crew(size_t workers) : workers_(workers) {}

    // task(k) for k below n (at most the crew's workers). The caller, done
    // with its own part, calls waiting() every few milliseconds until the
    // others are done. The first exception a task met is thrown here.
    void run(size_t n, const std::function<void(size_t)> &task, const std::function<void()> &waiting);

private:
    void perform(const std::function<void(size_t)> &task, size_t k);

    size_t workers_;
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t busy_ = 0;
    std::exception_ptr error_;
};

// The CPUs this process may run on.
unsigned usable_cpus();

}  // namespace kovlib::threads
