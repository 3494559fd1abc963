// kovtool's job runner: a pool of worker threads takes the files one at a
// time; the calling thread hands each result to the observer as it arrives
// and gathers the staged outputs in batches. Two more threads take the
// batches in turn, one flushing each batch, the other naming the batch the
// first has flushed, while the workers go on with the next.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "files.h"
#include "kovtool.h"
#include "platform.h"

namespace kovtool {
namespace {

// A batch is named after one flush: at most this many files, and a finished
// file waits at most this long for its name.
constexpr size_t kBatchFiles = 128;
constexpr int64_t kBatchMs = 250;
// How often the runner's thread takes the finished files (and the observer
// hears of progress) when the workers do not wake it: they do for a batch's
// worth, for the last file, and when they wait for room.
constexpr int64_t kTickMs = 100;

// Descriptors: the folders plat::recall() keeps and the -o folder are held
// for the whole run. A worker holds at most five at once: its job's folder
// (which other workers' recalls may have pushed out of those kept), the
// output's folder below the -o folder, one file it reads (its input, or a
// file it compares with), a staged output and that output's folder; opening
// a folder again name by name takes three for a moment (the folder it starts
// from, the step and the next), while the worker holds at most its job's
// folder. A staged output waiting for its name holds two, and the process
// keeps a few of its own. kBatchesHeld batches wait at once: one being
// named, one being flushed, one filling. The pool and the batches are sized
// so that their sum stays within the limit.
constexpr size_t kWorkerFds = 5, kWaitingFds = 2, kOwnFds = 16;
constexpr size_t kBatchesHeld = 3;

// The share of the memory the process may use that files worked on at once
// hold together: the rest is left to the codec's smaller buffers, the
// system's file cache and the other programs.
constexpr uint64_t kMemoryShare = 2;  // a half

struct Finished {
    size_t job;
    Result result;
    int64_t when;      // plat::clock_ms() as it finished
    uint64_t counted;  // its bytes in the run's in-hand count
};

}  // namespace

MemoryBudget::Share &MemoryBudget::Share::operator=(Share &&other) noexcept {
    if (this != &other) {
        if (owner_) owner_->give_back(bytes_);
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

MemoryBudget::Share::~Share() {
    if (owner_) owner_->give_back(bytes_);
}

MemoryBudget::Share MemoryBudget::take(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return held_ == 0 || (held_ <= budget_ && bytes <= budget_ - held_); });
    held_ += bytes;
    return Share(this, bytes);
}

void MemoryBudget::give_back(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= bytes;
    }
    freed_.notify_all();
}

int FileProgress::report(uint64_t done, uint64_t total, void *user) {
    FileProgress &p = *static_cast<FileProgress *>(user);
    if (total == 0) return 0;
    const double fraction = p.from_ + (p.to_ - p.from_) * (double(std::min(done, total)) / double(total));
    const uint64_t now = std::min(p.size_, uint64_t(fraction * double(p.size_)));
    const uint64_t before = p.counted_.load(std::memory_order_relaxed);
    if (now > before) {
        p.counted_.store(now, std::memory_order_relaxed);
        p.in_hand_.fetch_add(now - before, std::memory_order_relaxed);
    }
    return 0;
}

void run_all(const std::vector<Job> &jobs, const Settings &settings, RunObserver &observer) {
    const size_t limit = plat::descriptor_limit(), held = plat::recalled_folders() + (settings.out_root ? 1 : 0);
    const size_t fds = std::max<size_t>(limit > held ? limit - held : 0, kOwnFds + kWorkerFds + kWaitingFds);
    const size_t threads = std::max<size_t>(
        1, std::min({size_t(std::max(1u, settings.jobs)), jobs.size(), (fds - kOwnFds) / (2 * kWorkerFds)}));
    const size_t batch =
        std::clamp<size_t>((fds - kOwnFds - threads * kWorkerFds) / (kBatchesHeld * kWaitingFds), 1, kBatchFiles);

    MemoryBudget budget(plat::memory_limit() / kMemoryShare);
    std::mutex mutex;
    std::condition_variable arrived, room, handed, flushed;
    // Guarded by mutex: the results not yet taken, the batches to flush and
    // those flushed, the outputs named (or failed) but not yet reported,
    // whether the last batch has been handed on and whether the last has been
    // flushed, how many jobs are started
    // but not reported, and how many have ended. A worker starts a job only
    // while fewer than threads + kBatchesHeld * batch are: the workers fill
    // the next batch while the others are flushed and named, and outputs
    // waiting for their names never exceed what the descriptors allow.
    std::deque<Finished> finished, named;
    std::deque<std::vector<Finished>> to_flush, to_name;
    bool all_handed = false, all_flushed = false;
    size_t unreported = 0;
    size_t next = 0, ended = 0;
    const size_t most_unreported = threads + kBatchesHeld * batch;
    // The bytes done inside the files the workers have in hand (and those
    // finished but not yet reported).
    std::atomic<uint64_t> in_hand{0};

    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (unreported >= most_unreported && next < jobs.size()) {
                    arrived.notify_one();  // room is made as the finished files are reported
                    room.wait(lock, [&] { return unreported < most_unreported || next >= jobs.size(); });
                }
                if (next >= jobs.size()) return;
                i = next++;
                ++unreported;
            }
            Result r;
            FileProgress progress(in_hand, uint64_t(jobs[i].size));
            try {
                r = run_job(jobs[i], settings, budget, progress);
            } catch (const std::bad_alloc &) {
                r = {Verdict::kFailed, "not enough memory", {}, -1};
            }
            // The disk starts on the output's bytes now, so its batch's flush
            // has less left to wait for.
            if (r.staged >= 0) plat::start_writeback(r.staged);
            bool wake;
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back({i, std::move(r), plat::clock_ms(), progress.counted()});
                wake = ++ended == jobs.size() || finished.size() >= batch;
            }
            if (wake) arrived.notify_one();
        }
    };
    // A batch's outputs are flushed together, then named: no name is given
    // to an output whose bytes may not be on the disk yet.
    auto settle = [&](std::vector<Finished> &b, const std::vector<int> &errors) {
        for (size_t i = 0; i < b.size(); ++i) {
            Finished &f = b[i];
            f.result.staged = -1;
            if (errors[i] != 0)
                f.result = {Verdict::kFailed,
                            "cannot write " + jobs[f.job].output + ": " + plat::error_text(errors[i]), {}, -1};
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (Finished &f : b) named.push_back(std::move(f));
        }
        arrived.notify_one();
    };
    auto staged_of = [](const std::vector<Finished> &b) {
        std::vector<int> staged;
        for (const Finished &f : b) staged.push_back(f.result.staged);
        return staged;
    };
    auto flush = [&] {
        for (;;) {
            std::vector<Finished> b;
            {
                std::unique_lock<std::mutex> lock(mutex);
                handed.wait(lock, [&] { return !to_flush.empty() || all_handed; });
                if (to_flush.empty()) {
                    all_flushed = true;
                    break;
                }
                b = std::move(to_flush.front());
                to_flush.pop_front();
            }
            std::vector<int> errors;
            if (!ruk::File::flush_together(staged_of(b), errors)) {
                settle(b, errors);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                to_name.push_back(std::move(b));
            }
            flushed.notify_one();
        }
        flushed.notify_one();
    };
    auto name = [&] {
        for (;;) {
            std::vector<Finished> b;
            {
                std::unique_lock<std::mutex> lock(mutex);
                flushed.wait(lock, [&] { return !to_name.empty() || all_flushed; });
                if (to_name.empty()) return;
                b = std::move(to_name.front());
                to_name.pop_front();
            }
            std::vector<int> errors;
            ruk::File::name_together(staged_of(b), errors);
            settle(b, errors);
        }
    };
    std::thread flusher(flush), namer(name);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);

    uint64_t bytes = 0, bytes_done = 0;
    for (const Job &j : jobs) bytes += uint64_t(j.size);
    size_t received = 0, reported = 0;
    // Reported since the workers were last told, which makes them room.
    size_t untold = 0;
    auto report = [&](const Finished &f) {
        observer.finished(jobs[f.job], f.result);
        ++reported;
        ++untold;
        bytes_done += uint64_t(jobs[f.job].size);
        in_hand.fetch_sub(f.counted, std::memory_order_relaxed);
    };

    observer.progress(0, jobs.size(), 0, bytes);
    std::vector<Finished> waiting;  // staged, not yet named
    int64_t first_wait = 0;
    auto hand_batch = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            to_flush.push_back(std::move(waiting));
        }
        handed.notify_one();
        waiting.clear();
    };

    while (reported < jobs.size()) {
        std::deque<Finished> got, done;
        {
            std::unique_lock<std::mutex> lock(mutex);
            unreported -= std::exchange(untold, 0);
            room.notify_all();
            const int64_t wait = waiting.empty() ? kTickMs
                                                 : std::clamp<int64_t>(first_wait + kBatchMs - plat::clock_ms(), 0, kTickMs);
            arrived.wait_for(lock, std::chrono::milliseconds(wait),
                             [&] { return !finished.empty() || !named.empty(); });
            got.swap(finished);
            done.swap(named);
        }
        for (const Finished &f : done) report(f);
        for (Finished &f : got) {
            ++received;
            if (f.result.staged < 0) {
                report(f);
                continue;
            }
            if (waiting.empty()) first_wait = f.when;
            waiting.push_back(std::move(f));
        }
        if (!waiting.empty() && (waiting.size() >= batch || received == jobs.size() ||
                                 plat::clock_ms() - first_wait >= kBatchMs))
            hand_batch();
        observer.progress(reported, jobs.size(), bytes_done + in_hand.load(std::memory_order_relaxed), bytes);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        all_handed = true;
    }
    handed.notify_one();
    flusher.join();
    namer.join();
    for (std::thread &t : pool) t.join();
}

}  // namespace kovtool
