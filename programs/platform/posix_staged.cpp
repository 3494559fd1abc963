// The POSIX platform layer's staged outputs: each written under no name or a
// short one in its target's folder, then given the target's name.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "pending_list.h"
#include "posix.h"

namespace plat {
namespace detail {
namespace {

// Every staged output has a record in g_pending (pending_list.h). A named
// record tells the signal handler what to remove: its folder's descriptor
// and the short name. The naming sections run with the handled signals
// blocked on their thread.

constexpr size_t kTempName = 10;  // ".kov" and six characters

struct Pending {
    std::atomic<int> state{kOwned};
    std::atomic<int> fd{-1};
    int dir = -1;           // the target's folder (opened with kFolderOnly)
    Folder folder;          // the held folder whose descriptor `dir` is; else `dir` is the record's own
    bool replaces = false;  // something stood at the target's name when the output was staged
    bool unnamed = false;   // an open_unnamed() file, which has no name to remove
    bool marked = false;    // carries the mark (set_mark)
    bool bits_set = false;  // has the output's permission bits from its creation
    mode_t mode = 0;
    char temp[kTempName + 1] = {};
    std::string name;       // the target's name in `dir`
    Pending *next = nullptr;
};

PendingList<Pending> g_pending;

void release(Pending *p) {
    if (p->folder)
        p->folder.reset();
    else
        ::close(p->dir);
    p->dir = -1;
    p->fd = -1;
    p->name.clear();
    p->state = kFree;
}


// Whether this thread holds the handled signals off for a whole batch of
// names (commit_staged_all), so that its naming sections need not.
thread_local bool t_signals_held = false;

class Naming {
public:
    explicit Naming(Pending &p) : p_(p), mask_(!t_signals_held) {
        if (mask_) pthread_sigmask(SIG_BLOCK, &g_handled, &old_);
        PendingList<Pending>::enter(&p_);
    }
    void end(PendingState s) {
        p_.state = s;
        if (mask_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    Pending &p_;
    const bool mask_;
    sigset_t old_;
};

// A temporary name: ".kov" and six characters. The first try takes them
// from the target's name, so that the next run for the same target finds
// what a killed one left without listing the folder; later tries (after a
// collision, or anything planted there) from the time, the process and a
// counter, so that threads and processes rarely collide.
void temp_name(char *out, const std::string &target, int attempt) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = 0xcbf29ce484222325ull;  // FNV-1a
    if (attempt == 0) {
        for (unsigned char c : target) x = (x ^ c) * 0x100000001b3ull;
    } else {
        x = uint64_t(monotonic_ns()) ^ (uint64_t(getpid()) << 40) ^ (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    }
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    memcpy(out, ".kov", 4);
    for (size_t i = 4; i < kTempName; ++i, x /= 62) out[i] = kChars[x % 62];
    out[kTempName] = '\0';
}

// A named staging file carries a mark (set_mark(); on Linux the extended
// attribute user.kov.staging): "kov " and the id of the process that made it.
// - It is set just after the file gets its short name (before, for a link
//   to an unnamed file), and removed once the file has the target's name.
// - A later run removes a file of its own user by it, never by the name alone.
// - A file made under its short name gets its owner's read and write bits
//   alone (kMadeBits): no one else opens it, and a mark needs write
//   permission to set, read permission to read.
constexpr mode_t kMadeBits = S_IRUSR | S_IWUSR;

bool mark(int fd) {
    char value[32];
    const int n = snprintf(value, sizeof value, "kov %ld", long(getpid()));
    return set_mark(fd, value, size_t(n));
}


bool is_temp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `name` in `dir` is a staging file that a run of this user, now
// ended, left behind. It must have the name's form and be a regular file of
// this user with one link. Then either:
// - its mark names a process that no longer runs; or
// - it has no mark, `derived` says the name is the one derived from the
//   output being written now, and its bits are those a staging file has:
//   kMadeBits, or the output's `bits` (the unnamed file's from its creation,
//   a named one's from just before its rename). That is a file system that
//   keeps no marks, or a run killed before it marked it.
// On a match, *id is the file's identity, for the removal.
bool is_leftover(int dir, const char *name, bool derived, mode_t bits, struct stat *id) {
    if (!is_staging_name(name)) return false;
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char value[32];
    const int n = read_mark(fd, value, sizeof value - 1);
    const bool unmarked = n == 0;
    const bool own = fstat(fd, id) == 0 && S_ISREG(id->st_mode) && id->st_uid == geteuid() && id->st_nlink == 1;
    ::close(fd);
    if (!own) return false;
    const mode_t has = id->st_mode & 07777;
    if (unmarked) return derived && (has == (kMadeBits & ~g_umask) || has == bits);
    if (n < 5 || memcmp(value, "kov ", 4) != 0) return false;  // also on failure (-1)
    value[n] = '\0';
    char *end;
    const long pid = strtol(value + 4, &end, 10);
    if (*end || pid <= 0 || pid == long(getpid())) return false;
    return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}


}  // namespace

// Removes `name` in `dir` where is_leftover() says so, and names it on
// standard error (`shown` is its folder as the user knows it, "" or ending
// in '/'). True when it was removed.
bool remove_leftover(int dir, const char *name, bool derived, mode_t bits, const std::string &shown) {
    SavedErrno saved;
    struct stat id, now;
    if (!is_leftover(dir, name, derived, bits, &id)) return false;
    // Still the file looked at, not one put in its place since.
    if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != id.st_dev || now.st_ino != id.st_ino ||
        unlinkat(dir, name, 0) != 0)
        return false;
    const std::string text = std::string(g_program) + ": " + shown + name +
                             ": removed, a staging file left by a run that ended\n";
    write_text(2, text.data(), text.size());
    return true;
}


namespace {

// Gives the temporary a new short name in its folder (for a named file, the
// one it is created under; for an unnamed one, a link to it), under which the
// clean-up finds it. Once the process is ending (a terminating signal's
// clean-up has begun) no file gets a name any more: EINTR.
template <class Make>
int under_temp_name(Pending &p, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_name(p.temp, p.name, attempt);
        Naming n(p);
        if (g_pending.ending()) {
            n.end(kOwned);
            errno = EINTR;
            return -1;
        }
        const int r = make(p.temp);
        SavedErrno saved;
        n.end(r >= 0 ? kNamed : kOwned);
        if (r >= 0 || saved.value != EEXIST) return r;
    }
    return -1;  // errno is EEXIST
}


// Removes what an ended run staging `name` with the bits `mode` in `dir`
// left under the first name it tries, if it is_leftover() (by its derived
// name).
void remove_leftover_of(int dir, const std::string &name, mode_t mode, const std::string &shown) {
    char temp[kTempName + 1];
    temp_name(temp, name, 0);
    remove_leftover(dir, temp, true, mode, shown);
}


}  // namespace

// Stages an output in `in`. With `low_number`, the output takes the lower of
// its and the folder's descriptor numbers, as the classic open would give it.
int stage(StageIn in, int mode, bool low_number) {
    Pending *p = g_pending.claim();
    if (!p) {
        if (!in.folder) ::close(in.dir);
        errno = ENOMEM;
        return -1;
    }
    p->dir = in.dir;
    p->folder = std::move(in.folder);
    p->name = std::move(in.name);
    p->replaces = in.replaces;
    p->mode = mode_t(mode) & 0777;
    p->marked = false;
    if (!in.tidied) remove_leftover_of(p->dir, p->name, p->mode, in.shown);
    // An unnamed file, which no one else can open before it is named, gets
    // the output's bits at once where the umask leaves them whole; else it
    // is created for the owner alone (a named one with kMadeBits, see mark())
    // and gets them at the commit.
    p->bits_set = (p->mode & g_umask) == 0;
    int fd = open_unnamed(p->dir, p->bits_set ? p->mode : 0600);
    p->unnamed = fd >= 0;
    if (fd < 0 && errno == EOPNOTSUPP) {
        p->bits_set = false;
        const int at = p->dir;
        fd = under_temp_name(*p, [at](const char *temp) {
            return openat(at, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMadeBits);
        });
        if (fd >= 0) p->marked = mark(fd);
    }
    if (fd < 0) {
        SavedErrno saved;
        release(p);
        return -1;
    }
    if (low_number && p->dir < fd) {
        Naming n(*p);  // the clean-up uses the folder's descriptor
        take_lower_number(fd, p->dir);
        n.end(p->unnamed ? kOwned : kNamed);
    }
    p->fd = fd;
    return fd;
}

// Async-signal-safe: removes every named temporary file.
void remove_pending() {
    g_pending.each_named([](Pending *p) { unlinkat(p->dir, p->temp, 0); });
}

// commit_staged_all(): at most this many threads beside the caller, one for
// each kPerHelper outputs past the first kPerHelper.
constexpr size_t kHelpers = 15;
constexpr size_t kPerHelper = 4;

}  // namespace detail

using namespace detail;

int create_staged(const char *path, int mode) {
    Target t;
    if (resolve(path, mode, t) != 0) {
        SavedErrno saved;
        if (t.dir >= 0) ::close(t.dir);
        return -1;
    }
    if (t.direct >= 0) {
        take_lower_number(t.direct, t.dir);
        ::close(t.dir);
        return t.direct;
    }
    return stage({t.dir, nullptr, std::move(t.name), std::move(t.shown), false, false}, mode, true);
}

int commit_staged(int fd, bool flush) {
    Pending *p = g_pending.find(fd);
    if (!p) {  // written directly: a regular file behind a descriptor is flushed too
        struct stat st;
        if (flush && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) != 0) {
            SavedErrno saved;
            ::close(fd);
            return -1;
        }
        return ::close(fd);
    }
    if (!p->bits_set) fchmod(fd, p->mode);  // where the file system has no modes, it stays the owner's
    int r = flush ? fsync(fd) : 0;
    const char *name = p->name.c_str();
    if (r == 0 && p->unnamed) {
        // A new target is linked in one step; an existing one is replaced by
        // renaming a link under a temporary name over it.
        if (p->replaces) {
            r = -1;
            errno = EEXIST;
        } else {
            r = link_unnamed(fd, p->dir, name);
        }
        if (r != 0 && errno == EEXIST) {
            const int dir = p->dir;
            p->marked = mark(fd);
            r = under_temp_name(*p, [fd, dir](const char *temp) { return link_unnamed(fd, dir, temp); });
        } else if (r == 0) {
            name = nullptr;  // already the target: nothing to rename
        }
    }
    if (r == 0 && name) {
        Naming n(*p);
        r = renameat(p->dir, p->temp, p->dir, name);
        n.end(r == 0 ? kOwned : kNamed);
    }
    if (r != 0) {
        SavedErrno saved;
        discard_staged(fd);
        return -1;
    }
    if (p->marked) remove_mark(fd);  // the output is no staging file
    if (flush) {  // the new name too; a failure here loses nothing already written
        const int d = openat(p->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            fsync(d);
            ::close(d);
        }
    }
    release(p);  // before the number is free for another thread's file
    ::close(fd);
    return 0;
}

void discard_staged(int fd) {
    Pending *p = g_pending.find(fd);
    if (p && p->state == kNamed) {
        Naming n(*p);
        unlinkat(p->dir, p->temp, 0);
        n.end(kOwned);
    }
    if (p) release(p);  // before the number is free for another thread's file
    ::close(fd);
}

void commit_staged_all(const int *fds, size_t n, int *errors) {
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &g_handled, &old);  // the helpers inherit the mask
    std::atomic<size_t> next{0};
    auto commit = [&] {
        t_signals_held = true;
        for (size_t i; (i = next++) < n;) errors[i] = commit_staged(fds[i], false) == 0 ? 0 : errno;
        t_signals_held = false;
    };
    // A name given over an existing file waits on the file system (the
    // replaced file is freed) for up to milliseconds: several threads name
    // the batch, each output once.
    std::vector<std::thread> helpers;
    for (size_t i = kPerHelper; i < n && helpers.size() < kHelpers; i += kPerHelper) {
        try {
            helpers.emplace_back(commit);
        } catch (const std::system_error &) {  // fewer helpers, or none
            break;
        }
    }
    commit();
    for (std::thread &t : helpers) t.join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int flush_staged(const int *fds, size_t n) {
    // One flush per file system, known by its device number; the outputs
    // staged in one folder (one descriptor) are on its file system, so the
    // first of them is looked at for all.
    std::vector<dev_t> synced;
    std::vector<int> folders;
    for (size_t i = 0; i < n; ++i) {
        const Pending *p = g_pending.find(fds[i]);
        if (p && std::find(folders.begin(), folders.end(), p->dir) != folders.end()) continue;
        struct stat st;
        if (fstat(fds[i], &st) != 0) return -1;
        if (p) folders.push_back(p->dir);
        if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
        if (sync_file_system(fds[i]) != 0) return -1;
        synced.push_back(st.st_dev);
    }
    return 0;
}

int staged_mode(int in_fd) { return file_facts(in_fd).mode; }

bool leaves_no_trace(int fd) {
    if (g_pending.find(fd)) return true;
    struct stat out, null;
    return fstat(fd, &out) == 0 && S_ISCHR(out.st_mode) && stat(null_device(), &null) == 0 &&
           null.st_rdev == out.st_rdev;
}


bool is_staging_name(const char *name) {
    if (strncmp(name, ".kov", 4) != 0 || strlen(name) != kTempName) return false;
    for (size_t i = 4; i < kTempName; ++i)
        if (!is_temp_char(name[i])) return false;
    return true;
}


}  // namespace plat
