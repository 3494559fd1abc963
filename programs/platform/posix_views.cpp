// The POSIX platform layer's mapped views of files.
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include "posix.h"

namespace plat {
namespace detail {
namespace {

// A read past the end of a file that shrank under its map raises SIGBUS. The
// handler finds the view holding the address in g_views, maps zeros from the
// faulting page to the view's end and marks the view lost; the read then
// goes on. A SIGBUS that no view explains ends the process as the default
// would, once the staged outputs are gone.
//
// A slot is claimed with the placeholder `begin` 1, then given its range,
// `begin` last. It is released before its view is unmapped (`begin` back to
// the placeholder, then `end`, then free), so no two slots ever hold the same
// address and the handler never takes a range that is not a view.

struct ViewSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // rounded up to a page
    std::atomic<bool> lost{false};
    int fd = -1;      // a copy of the file's descriptor, to look at its size again
    size_t size = 0;  // the bytes viewed
};
constexpr size_t kViews = 64;
ViewSlot g_views[kViews];
uintptr_t g_page = 4096;
std::atomic<bool> g_views_guarded{false};

void on_bus(int sig, siginfo_t *info, void *) {
    const uintptr_t at = uintptr_t(info->si_addr);
    // Sent by a process (kill, sigqueue, tgkill), not a fault: si_addr means nothing.
    const bool fault = info->si_code > 0;
    for (ViewSlot &v : g_views) {
        if (!fault) break;
        const uintptr_t begin = v.begin.load(), end = v.end.load();
        if (begin < 2 || at < begin || at >= end) continue;
        const uintptr_t page = at & ~(g_page - 1);
        if (mmap(reinterpret_cast<void *>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0) != MAP_FAILED) {
            v.lost = true;
            return;
        }
    }
    // Not a view's: the default, once the staged outputs are gone.
    remove_pending();
    signal(sig, SIG_DFL);
    raise(sig);  // blocked until the handler returns
}

}  // namespace

bool guard_views() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = uintptr_t(page);
    struct sigaction bus;
    memset(&bus, 0, sizeof bus);
    bus.sa_sigaction = on_bus;
    bus.sa_flags = SA_SIGINFO;
    bus.sa_mask = g_handled;
    g_views_guarded = sigaction(SIGBUS, &bus, nullptr) == 0;
    return g_views_guarded;
}

namespace {

// The slot of the open view at `view`; nullptr with EINVAL for none.
ViewSlot *slot_of(const uint8_t *view) {
    for (ViewSlot &v : g_views)
        if (v.begin.load() == uintptr_t(view)) return &v;
    errno = EINVAL;
    return nullptr;
}

// Whether the view's bytes were all the file's: no fault past its end, and
// the file no shorter now (a cut within the last page faults nowhere, its
// bytes read as zeros).
bool whole(const ViewSlot &v) {
    struct stat st;
    return !v.lost && fstat(v.fd, &st) == 0 && uint64_t(st.st_size) >= v.size;
}


}  // namespace
}  // namespace detail

using namespace detail;

const uint8_t *open_view(int fd, size_t size) {
    ViewSlot *slot = nullptr;
    for (ViewSlot &v : g_views) {
        uintptr_t free_slot = 0;
        if (g_views_guarded && v.begin.compare_exchange_strong(free_slot, uintptr_t(1))) {
            slot = &v;
            break;
        }
    }
    if (!slot) {
        errno = g_views_guarded ? EMFILE : ENOSYS;
        return nullptr;
    }
    // Mapped page by page as it is read, by every thread that reads it (more
    // at once here costs more than it saves); the file is read ahead.
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
        SavedErrno saved;
        slot->begin = 0;
        return nullptr;
    }
    slot->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (slot->fd < 0) {
        SavedErrno saved;
        munmap(p, size);
        slot->begin = 0;
        return nullptr;
    }
    madvise(p, size, MADV_WILLNEED);
    slot->size = size;
    slot->lost = false;
    slot->end = (uintptr_t(p) + size + g_page - 1) & ~(g_page - 1);
    slot->begin = uintptr_t(p);
    return static_cast<const uint8_t *>(p);
}

int view_whole(const uint8_t *view) {
    const ViewSlot *v = slot_of(view);
    if (!v) return -1;
    if (whole(*v)) return 0;
    errno = EIO;
    return -1;
}

int close_view(const uint8_t *view, size_t size) {
    ViewSlot *v = slot_of(view);
    if (!v) return -1;
    const bool was_whole = whole(*v);
    ::close(v->fd);
    v->fd = -1;
    v->begin = 1;  // no one finds it, no one claims it
    v->end = 0;
    munmap(const_cast<uint8_t *>(view), size);
    v->begin = 0;
    if (was_whole) return 0;
    errno = EIO;
    return -1;
}

}  // namespace plat
