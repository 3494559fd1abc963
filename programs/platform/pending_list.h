// The records of pending staged outputs, shared by both sides of the
// platform layer.
//
// How it works:
// - The list only grows. Records are reused, never freed. So a signal
//   handler can walk it at any moment without locks or allocation. (On
//   Windows, the walker is the Ctrl-C handler's own thread.)
// - A record whose temporary file has a name (kNamed) tells the handler
//   what to remove.
// - A thread moves its record between owned and named only inside a kNaming
//   section. A handler that meets one waits for it to end (a system call or
//   two). So it never misses a file that exists, and never removes one that
//   has just become the target.
// - Once the clean-up has begun, ending() is true. A naming section that
//   starts after that must give no file a name. The other threads still run
//   while the process ends, and a name given behind the clean-up would be
//   left.
#pragma once

#include <atomic>
#include <new>

namespace plat {

enum PendingState : int { kFree, kOwned, kNaming, kNamed };

// Record: a struct with std::atomic<int> state (starting kOwned), std::atomic<int>
// fd and Record *next, plus what its side needs to name or remove its file.
template <class Record>
class PendingList {
public:
    // A free record, now kOwned by the caller; nullptr without memory.
    Record *claim() {
        for (Record *p = head_.load(); p; p = p->next) {
            int expected = kFree;
            if (p->state.compare_exchange_strong(expected, kOwned)) return p;
        }
        Record *p = new (std::nothrow) Record;
        if (!p) return nullptr;
        p->next = head_.load();
        while (!head_.compare_exchange_weak(p->next, p)) {
        }
        return p;
    }

    // The record that stages descriptor `fd`, or nullptr.
    Record *find(int fd) const {
        if (fd < 0) return nullptr;
        for (Record *p = head_.load(); p; p = p->next)
            if (p->fd == fd && p->state != kFree) return p;
        return nullptr;
    }

    // Starts a naming section on the caller's record: waits while another
    // thread (the clean-up) holds it, so the two never act on one file.
    static void enter(Record *p) {
        for (;;) {
            int s = p->state.load();
            if (s != kNaming && p->state.compare_exchange_weak(s, kNaming)) return;
        }
    }

    // True once each_named() has begun: checked inside a naming section
    // (after enter()), before a file gets a name.
    bool ending() const { return ending_.load(); }

    // Calls remove(record) for every record with a named temporary file.
    // It waits out any naming section first, and holds the record while it
    // removes. The record stays held: this runs as the process ends.
    // Async-signal-safe when remove is.
    template <class Remove>
    void each_named(Remove remove) {
        ending_.store(true);  // before any record is read: see ending()
        for (Record *p = head_.load(); p; p = p->next) {
            for (;;) {
                int s = p->state.load();
                if (s == kNaming) continue;
                if (s == kNamed && !p->state.compare_exchange_weak(s, kNaming)) continue;
                if (s == kNamed) remove(p);
                break;
            }
        }
    }

private:
    std::atomic<Record *> head_{nullptr};
    std::atomic<bool> ending_{false};
};

}  // namespace plat
