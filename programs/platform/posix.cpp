// POSIX side of the platform layer.
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "pending_list.h"

#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif
#ifndef SYSFS_MAGIC
#define SYSFS_MAGIC 0x62656572
#endif

namespace plat {
namespace {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const int64_t g_start_ns = monotonic_ns();

// Keeps errno across the clean-up calls of a failure path.
struct SavedErrno {
    int value = errno;
    ~SavedErrno() { errno = value; }
};

// ---- Pending outputs ----------------------------------------------------
//
// Every staged output has a record in g_pending (pending_list.h). A named
// record tells the signal handler what to remove: its folder's descriptor
// and the short name. The naming sections run with the handled signals
// blocked on their thread.

constexpr size_t kTempName = 10;  // ".kov" and six characters

struct Pending {
    std::atomic<int> state{kOwned};
    std::atomic<int> fd{-1};
    int dir = -1;           // the target's folder (an O_PATH descriptor)
    Folder folder;          // the held folder whose descriptor `dir` is; else `dir` is the record's own
    bool replaces = false;  // something stood at the target's name when the output was staged
    bool unnamed = false;   // an O_TMPFILE file, which has no name to remove
    bool marked = false;    // carries kMark
    bool bits_set = false;  // has the output's permission bits from its creation
    mode_t mode = 0;
    char temp[kTempName + 1] = {};
    std::string name;       // the target's name in `dir`
    Pending *next = nullptr;
};

PendingList<Pending> g_pending;

// The terminating signals whose default would leave a named temporary file
// behind; SIGPIPE and SIGXFSZ are ignored instead, so their writes fail.
constexpr int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGXCPU};
sigset_t g_handled;
mode_t g_umask = 022;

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

// Async-signal-safe: removes every named temporary file.
void remove_pending() {
    g_pending.each_named([](Pending *p) { unlinkat(p->dir, p->temp, 0); });
}

void on_signal(int sig) {
    remove_pending();
    signal(sig, SIG_DFL);
    raise(sig);  // blocked until the handler returns, then the default action
}

// ---- Views ---------------------------------------------------------------
//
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

// A named staging file carries this extended attribute: "kov " and the
// decimal id of the process that made it. It is set just after the file gets
// its short name (before, for a link to an unnamed file) and removed once the
// file has the target's name. A later run removes a file of its own user by
// it, never by the name alone. A file made under its short name gets only
// its owner's read and write bits (kMadeBits): no one else opens it, and a
// user's extended attribute needs write permission to set, read permission
// to read.
constexpr char kMark[] = "user.kov.staging";
constexpr mode_t kMadeBits = S_IRUSR | S_IWUSR;
const char *g_program = "kov";

bool mark(int fd) {
    char value[32];
    const int n = snprintf(value, sizeof value, "kov %ld", long(getpid()));
    return fsetxattr(fd, kMark, value, size_t(n), 0) == 0;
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
    const ssize_t n = fgetxattr(fd, kMark, value, sizeof value - 1);
    const bool unmarked = n < 0 && (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
    const bool own = fstat(fd, id) == 0 && S_ISREG(id->st_mode) && id->st_uid == geteuid() && id->st_nlink == 1;
    ::close(fd);
    if (!own) return false;
    const mode_t has = id->st_mode & 07777;
    if (unmarked) return derived && (has == (kMadeBits & ~g_umask) || has == bits);
    if (n < 5 || memcmp(value, "kov ", 4) != 0) return false;
    value[n] = '\0';
    char *end;
    const long pid = strtol(value + 4, &end, 10);
    if (*end || pid <= 0 || pid == long(getpid())) return false;
    return kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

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

// Links the unnamed file `fd` as `name` in `dir`: through /proc, which any
// user may do, else by the descriptor itself (which needs privilege on older
// kernels).
int link_unnamed(int fd, int dir, const char *name) {
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return linkat(fd, "", dir, name, AT_EMPTY_PATH);
}

// ---- Where an output goes ----------------------------------------------

bool on_procfs(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// True for the system's process, kernel and device folders (/proc, /sys,
// /dev and what is mounted below it, such as /dev/shm), whose entries are
// written in place, never staged into, renamed or removed. A /dev folder is
// known by its path, from /proc; without it, by its file system.
bool system_folder(int dir) {
    struct statfs fs;
    if (fstatfs(dir, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) return true;
    char proc[40], where[PATH_MAX];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(proc, where, sizeof where - 1);
    if (n > 0) {
        where[n] = '\0';
        return !strcmp(where, "/dev") || !strncmp(where, "/dev/", 5);
    }
    struct stat d, dev, root;
    if (fstat(dir, &d) != 0 || stat("/dev", &dev) != 0 || stat("/", &root) != 0) return false;
    // Where /dev is a plain folder of the root file system, only it counts.
    return d.st_dev == dev.st_dev && (dev.st_dev != root.st_dev || d.st_ino == dev.st_ino);
}

// In a sticky folder that anyone may write (/tmp), an entry is followed (a
// link), opened or replaced only when it belongs to the caller or to the
// folder's owner, whatever it is and whatever the system's fs.protected_*
// settings say: another user's link, FIFO or file there is a trap.
bool may_use(int dir, const struct stat &entry) {
    struct stat d;
    if (fstat(dir, &d) != 0) return false;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || entry.st_uid == geteuid() || entry.st_uid == d.st_uid;
}

// When the procfs link `name` (whose lstat is `link`) is one of this
// process's own descriptor links (/proc/self/fd/N, reached also as /dev/fd/N
// or /dev/stdout), that descriptor N; else -1.
int own_descriptor(const char *name, const struct stat &link) {
    char *end;
    errno = 0;
    const long n = strtol(name, &end, 10);
    if (*name < '0' || *name > '9' || *end || errno || n > INT_MAX) return -1;
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%ld", n);
    struct stat own;
    if (lstat(proc, &own) != 0 || own.st_dev != link.st_dev || own.st_ino != link.st_ino) return -1;
    return int(n);
}

// The result of following an output path: either a descriptor to write
// directly, or the folder and name of the regular file to stage.
struct Target {
    int direct = -1;
    int dir = -1;
    std::string name;
    std::string shown;  // the folder as the user knows it: "" or ending in '/'
};

// Opens `rel`'s folder relative to `at` and splits off its last component.
// `shown` gets the folder's part of `rel`: in place of itself where `rel`
// is absolute, else after it.
int open_parent(int at, const std::string &rel, Target &t) {
    const size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "." : rel.substr(0, slash + 1);
    t.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (rel[0] == '/') t.shown.clear();
    if (slash != std::string::npos) t.shown += folder;
    t.dir = openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return t.dir >= 0 ? 0 : -1;
}

// Follows `path` through its ordinary links (by their text, relative to
// their folders) to its last component: t.dir and t.name, `st` its lstat
// (st_mode 0 when it does not exist) and `own` the process's descriptor it
// names, else -1. -1 with errno on the errors the classic open gives. Only
// the folder's descriptor and the last component are used, so a path of any
// length the system accepts works.
int follow_output(const char *path, Target &t, struct stat &st, int &own) {
    own = -1;
    if (!*path) {
        errno = ENOENT;
        return -1;
    }
    int at = AT_FDCWD;
    std::string rel = path;
    for (int hops = 0;; ++hops) {
        const int r = open_parent(at, rel, t);
        if (at != AT_FDCWD) ::close(at);
        if (r != 0) return -1;
        if (t.name.empty()) {  // "folder/"
            errno = EISDIR;
            return -1;
        }
        const char *name = t.name.c_str();
        if (fstatat(t.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            st.st_mode = 0;
            return errno == ENOENT ? 0 : -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (may_use(t.dir, st)) return 0;
            errno = EACCES;
            return -1;
        }
        if (on_procfs(t.dir)) {  // a process's link, not followed by its text
            own = own_descriptor(name, st);
            return 0;
        }
        if (hops == 40) {
            errno = ELOOP;
            return -1;
        }
        if (!may_use(t.dir, st)) {
            errno = EACCES;
            return -1;
        }
        char text[PATH_MAX];
        const ssize_t n = readlinkat(t.dir, name, text, sizeof text - 1);
        if (n < 0) return -1;
        text[n] = '\0';
        at = t.dir;
        t.dir = -1;
        rel = text;
    }
}

// What an output at `path` must write: -1 with errno on the errors the
// classic open for writing gives.
int resolve(const char *path, int mode, Target &t) {
    struct stat st;
    int own;
    if (follow_output(path, t, st, own) != 0) return -1;
    if (own >= 0) {
        t.direct = fcntl(own, F_DUPFD_CLOEXEC, 3);
        return t.direct >= 0 ? 0 : -1;
    }
    const char *name = t.name.c_str();
    const bool system = system_folder(t.dir);
    if (!st.st_mode) {  // a new file
        if (!system) return 0;
        t.direct = openat(t.dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode_t(mode) & 0777);
        return t.direct >= 0 ? 0 : -1;
    }
    if (S_ISLNK(st.st_mode) && fstatat(t.dir, name, &st, 0) != 0) return -1;  // another process's link
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    // The classic open fails on a file the caller may not write.
    if (S_ISREG(st.st_mode) && !system) return faccessat(t.dir, name, W_OK, AT_EACCESS);
    // A device, a FIFO, a socket, or a file in /dev, /proc or /sys: opened
    // as it is, the system following a process's link.
    t.direct = openat(t.dir, name, O_WRONLY | (S_ISREG(st.st_mode) ? O_TRUNC : 0) | O_CLOEXEC);
    return t.direct >= 0 ? 0 : -1;
}

// An input that names one of the process's descriptors (/dev/stdin,
// /dev/fd/N) is that descriptor itself, not the file reopened: a closed
// standard input (which init() gave a null device it cannot read) then fails
// to read instead of reading as empty.
int own_input(const char *path) {
    Target t;
    struct stat st;
    int own = -1;
    const int r = follow_output(path, t, st, own);
    if (t.dir >= 0) ::close(t.dir);
    return r == 0 && own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 3) : -1;
}

// Gives `fd` the number of `dir` where that is lower, `dir` moving to a new
// one: the output keeps the number the classic open gave it (after the input
// descriptor), which the failure messages name.
void take_lower_number(int &fd, int &dir) {
    if (dir > fd) return;
    const int moved = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (moved < 0) return;
    if (dup3(fd, dir, O_CLOEXEC) < 0) {
        ::close(moved);
        return;
    }
    ::close(fd);
    fd = dir;
    dir = moved;
}

// Removes what an ended run staging `name` with the bits `mode` in `dir`
// left under the first name it tries, if it is_leftover() (by its derived
// name).
void remove_leftover_of(int dir, const std::string &name, mode_t mode, const std::string &shown) {
    char temp[kTempName + 1];
    temp_name(temp, name, 0);
    remove_leftover(dir, temp, true, mode, shown);
}

// Where stage() puts an output: the folder `dir` (a descriptor the record
// takes over, or, with `folder`, that held folder's own, which the record
// holds until the output has its name) and the target's `name` in it.
struct StageIn {
    int dir;
    Folder folder;
    std::string name;
    std::string shown;  // the folder as the user knows it, for a removal's message
    bool tidied;        // the folder was listed, and held no staging file it kept
    bool replaces;      // something stands at `name`
};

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
    // is created for the owner alone (a named one with kMadeBits, see kMark)
    // and gets them at the commit.
    p->bits_set = (p->mode & g_umask) == 0;
    int fd = openat(p->dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, p->bits_set ? p->mode : 0600);
    p->unnamed = fd >= 0;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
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

// file_facts() of the file whose fstat is *st (nullptr: it failed).
FileFacts facts_of(const struct stat *st) {
    if (!st || !S_ISREG(st->st_mode)) return {-1, int(0666 & ~g_umask), -1};
    return {int64_t(st->st_size), int(st->st_mode & 0777),
            int64_t(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
}

// `fd` itself, or -1 for a folder, which is never opened as a file (EISDIR,
// as every platform reports it); -1 stays -1.
int no_folder(int fd) {
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

}  // namespace

void init(const char *program) {
    g_program = program;
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Descriptor 0 gets a null device it cannot read, 1 and 2 one they cannot
    // write (as coreutils do): reading or writing them through /dev/stdin or
    // /dev/stdout then fails instead of quietly losing data.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open(null_device(), fd == 0 ? O_WRONLY : O_RDONLY);
    g_umask = umask(0);
    umask(g_umask);
    sigemptyset(&g_handled);
    for (int sig : kHandled) sigaddset(&g_handled, sig);
    atexit(remove_pending);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sa.sa_mask = g_handled;  // one clean-up at a time
    for (int sig : kHandled) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
    }
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = uintptr_t(page);
    struct sigaction bus;
    memset(&bus, 0, sizeof bus);
    bus.sa_sigaction = on_bus;
    bus.sa_flags = SA_SIGINFO;
    bus.sa_mask = g_handled;
    g_views_guarded = sigaction(SIGBUS, &bus, nullptr) == 0;
}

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
    // Mapped page by page as the view is read, by every thread that reads
    // it at once (mapping it all here would cost a large input's packing on
    // every CPU a tenth of its time), the file read ahead meanwhile.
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

void use_large_pages(void *buf, size_t n) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kLarge = uintptr_t(2) << 20;  // x86-64's and arm64's with 4 KiB pages
    const uintptr_t from = (uintptr_t(buf) + kLarge - 1) & ~(kLarge - 1), to = (uintptr_t(buf) + n) & ~(kLarge - 1);
    if (from < to) {
        SavedErrno saved;  // a hint the system may not take
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
#else
    (void)buf;
    (void)n;
#endif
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

int open_read(const char *path) {
    int fd = own_input(path);
    if (fd < 0) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    return no_folder(fd);
}

int read(int fd, void *buf, unsigned count) { return int(::read(fd, buf, count)); }
int read_at(int fd, void *buf, unsigned count, uint64_t offset) {
    return int(::pread(fd, buf, count, off_t(offset)));
}
int write(int fd, const void *buf, unsigned count) { return int(::write(fd, buf, count)); }

void start_writeback(int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    SavedErrno saved;  // a hint: a pipe's or a device's refusal is no failure
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}

int close(int fd) { return ::close(fd); }

FileFacts file_facts(int fd) {
    struct stat st;
    return facts_of(fstat(fd, &st) == 0 ? &st : nullptr);
}

int64_t filelength(int fd) { return file_facts(fd).length; }

int error() { return errno; }

int64_t modified_time(int fd) { return file_facts(fd).modified; }

int set_modified_time(int fd, int64_t ns) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    return futimens(fd, times);
}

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
    if (p->marked) fremovexattr(fd, kMark);  // the output is no staging file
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
    pthread_sigmask(SIG_BLOCK, &g_handled, &old);
    t_signals_held = true;
    for (size_t i = 0; i < n; ++i) errors[i] = commit_staged(fds[i], false) == 0 ? 0 : errno;
    t_signals_held = false;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int flush_staged(const int *fds, size_t n) {
    // One syncfs per file system, known by its device number; the outputs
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
        if (syncfs(fds[i]) != 0) return -1;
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

bool is_standard_output(int fd) {
    struct stat out, std_out, null;
    if (fstat(fd, &out) != 0 || fstat(1, &std_out) != 0) return false;
    if (out.st_dev != std_out.st_dev || out.st_ino != std_out.st_ino) return false;
    return !(S_ISCHR(out.st_mode) && stat(null_device(), &null) == 0 && null.st_rdev == out.st_rdev);
}

int write_text(int fd, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = ENOSPC;
        if (w <= 0) return -1;
        text += w;
        n -= size_t(w);
    }
    return 0;
}

namespace {

// The kind of `name` in `dir` (AT_FDCWD: a path), as path_kind() has it.
// `listed` is the entry's type as the folder's listing gave it (DT_UNKNOWN
// where it gave none): a folder or anything but a file or a link is known
// from it alone, a link needs no second look to tell it from a folder.
EntryKind kind_at(int dir, const char *name, int64_t *size, int *error, unsigned char listed = DT_UNKNOWN) {
    *size = 0;
    *error = 0;
    if (listed == DT_DIR) return EntryKind::kFolder;
    if (listed != DT_UNKNOWN && listed != DT_REG && listed != DT_LNK) return EntryKind::kOther;
    struct stat st;
    if (fstatat(dir, name, &st, 0) != 0) {
        *error = errno;
        return EntryKind::kBroken;
    }
    if (S_ISDIR(st.st_mode)) {
        if (listed == DT_LNK) return EntryKind::kFolderLink;
        struct stat own;
        return fstatat(dir, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode) ? EntryKind::kFolderLink
                                                                                         : EntryKind::kFolder;
    }
    if (!S_ISREG(st.st_mode)) return EntryKind::kOther;
    *size = int64_t(st.st_size);
    return EntryKind::kFile;
}

// One folder below `at`, following no link: O_NOFOLLOW refuses a link in the
// last component, and each step has only one.
int step_below(int at, const std::string &name, bool make) {
    if (name == "..") {
        errno = EXDEV;
        return -1;
    }
    if (make && mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    const int fd = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {  // a link to a folder looks like one to O_DIRECTORY
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    }
    return fd;
}

}  // namespace

// How to reach a folder again: a root by its path and identity, a folder
// below one by its names below it.
struct FolderWay {
    FolderRef root;    // for a folder below a root, that root; nullptr for a root
    std::string path;  // a root's path as opened; else the names below the root, '/' between
    dev_t dev = 0;     // a root's identity when first opened
    ino_t ino = 0;
    // Listed with its leftovers removed, and no staging file kept: where a
    // folder is opened again, it is taken to be the one listed (one put
    // there since may keep a killed run's staging file a while longer).
    mutable std::atomic<bool> tidied{false};
};

struct FolderHandle {
    FolderHandle(int descriptor, FolderRef how) : fd(descriptor), way(std::move(how)) {}
    ~FolderHandle() {
        SavedErrno saved;  // a copy may go on a failure path
        ::close(fd);
    }
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    const int fd;  // O_PATH: a base for the *at calls (a listing opens it again to read)
    const FolderRef way;
};

namespace {

// The folder `way` leads to as the user named it: "" for the current one,
// else its path ending in '/'.
std::string shown_folder(const FolderWay &way) {
    std::string path = way.root ? shown_folder(*way.root) + way.path : way.path;
    if (path == ".") path.clear();
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

// A held folder for the descriptor `fd` (taken over) reached by `way`;
// nullptr with errno set.
Folder held(int fd, FolderRef way) {
    if (fd < 0) return nullptr;
    if (!way) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    Folder f(new (std::nothrow) FolderHandle(fd, std::move(way)));
    if (!f) {
        ::close(fd);
        errno = ENOMEM;
    }
    return f;
}

FolderRef new_way(FolderRef root, std::string path, dev_t dev, ino_t ino) {
    FolderWay *w = new (std::nothrow) FolderWay;
    if (!w) return nullptr;
    w->root = std::move(root);
    w->path = std::move(path);
    w->dev = dev;
    w->ino = ino;
    return FolderRef(w);
}

// The descriptor of `relative` below `at`, as open_below() has it; -1 with
// errno set.
int open_beneath(int at, const std::string &relative, bool make) {
    if (relative.empty()) return fcntl(at, F_DUPFD_CLOEXEC, 3);
    open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = int(syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how));
    // Without openat2 (ENOSYS, or a filter's EPERM), for a folder to make, or
    // for names longer together than a path may be, one name at a time.
    if (fd >= 0 || !(errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == ENAMETOOLONG ||
                     (make && errno == ENOENT)))
        return fd;
    fd = fcntl(at, F_DUPFD_CLOEXEC, 3);
    for (size_t start = 0; fd >= 0 && start < relative.size();) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        const std::string name = relative.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        const int next = step_below(fd, name, make);
        SavedErrno saved;
        ::close(fd);
        fd = next;
    }
    return fd;
}

// The folders recall() keeps open, the most recently used first. A folder
// is looked up by its way, which the folder itself keeps alive.
class Recalled {
public:
    Folder find(const FolderWay *way) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < kept_.size(); ++i)
            if (kept_[i]->way.get() == way) {
                std::rotate(kept_.begin(), kept_.begin() + std::ptrdiff_t(i), kept_.begin() + std::ptrdiff_t(i) + 1);
                return kept_[0];
            }
        return nullptr;
    }

    void keep(const Folder &folder) {
        Folder dropped;  // closed (where no one else holds it) outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < kept_.size(); ++i)
            if (kept_[i]->way == folder->way) {
                kept_.erase(kept_.begin() + std::ptrdiff_t(i));
                break;
            }
        if (kept_.size() == recalled_folders()) {
            dropped = std::move(kept_.back());
            kept_.pop_back();
        }
        kept_.insert(kept_.begin(), folder);
    }

private:
    std::mutex mutex_;
    std::vector<Folder> kept_;
};

// Never destroyed: a thread may recall a folder while the process exits.
Recalled &recalled() {
    static Recalled *r = new Recalled;
    return *r;
}

// Opens the folder `way` leads to again.
Folder reopen(const FolderRef &way) {
    if (!way->root) {
        const int fd = ::open(way->path.empty() ? "." : way->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != way->dev || st.st_ino != way->ino)) {
            ::close(fd);
            errno = ESTALE;
            return nullptr;
        }
        return held(fd, way);
    }
    const Folder root = recall(way->root);
    return root ? held(open_beneath(root->fd, way->path, false), way) : nullptr;
}

}  // namespace

Folder open_folder(const char *path) {
    const int fd = ::open(*path ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        SavedErrno saved;
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    return held(fd, new_way(nullptr, path, st.st_dev, st.st_ino));
}

Folder open_below(const Folder &at, const std::string &relative, bool make) {
    const int fd = open_beneath(at->fd, relative, make);
    if (fd < 0) return nullptr;
    if (relative.empty()) return held(fd, at->way);
    const FolderWay &above = *at->way;
    return held(fd, above.root ? new_way(above.root, above.path + "/" + relative, 0, 0)
                               : new_way(at->way, relative, 0, 0));
}

FolderRef remember(const Folder &folder) {
    if (!folder) return nullptr;
    recalled().keep(folder);
    return folder->way;
}

bool is_replaced_error(int error) { return error == ESTALE; }

Folder recall(const FolderRef &ref) {
    if (!ref) {
        errno = EBADF;
        return nullptr;
    }
    if (Folder f = recalled().find(ref.get())) return f;
    Folder f = reopen(ref);
    if (f) recalled().keep(f);
    return f;
}

unsigned recalled_folders() {
    // A thirty-second of the descriptors, between 4 and 32: enough for the
    // folders a pool of workers is in and their roots.
    static const unsigned n = std::clamp(descriptor_limit() / 32, 4u, 32u);
    return n;
}

NameKind name_kind(const Folder &folder, const char *name, int64_t *size, int *error) {
    *size = 0;
    *error = 0;
    struct stat st;
    if (fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = errno;
        return errno == ENOENT ? NameKind::kMissing : NameKind::kBroken;
    }
    if (!may_use(folder->fd, st)) return NameKind::kForeign;
    if (S_ISLNK(st.st_mode)) return NameKind::kLink;
    if (S_ISDIR(st.st_mode)) return NameKind::kFolder;
    if (!S_ISREG(st.st_mode)) return NameKind::kOther;
    *size = int64_t(st.st_size);
    return NameKind::kFile;
}

int open_in(const Folder &folder, const char *name, bool follow, FileFacts *facts) {
    const int fd = openat(folder->fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (!facts) return no_folder(fd);
    if (fd < 0) return -1;
    // One look tells a folder (refused) and gives the facts.
    struct stat st;
    const bool looked = fstat(fd, &st) == 0;
    if (looked && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    *facts = facts_of(looked ? &st : nullptr);
    return fd;
}

int create_staged_at(const Folder &folder, const char *name, NameKind seen, int mode, bool replace_link) {
    int64_t size;
    int error = EIO;
    if (seen == NameKind::kBroken) seen = name_kind(folder, name, &size, &error);
    switch (seen) {
    case NameKind::kMissing: break;
    case NameKind::kFile:
        if (faccessat(folder->fd, name, W_OK, AT_EACCESS) != 0) return -1;
        break;
    case NameKind::kLink:
        if (replace_link) break;
        errno = ELOOP;
        return -1;
    case NameKind::kFolder: errno = EISDIR; return -1;
    case NameKind::kOther: errno = EEXIST; return -1;
    case NameKind::kForeign: errno = EACCES; return -1;
    case NameKind::kBroken: errno = error; return -1;
    }
    return stage({folder->fd, folder, name, shown_folder(*folder->way), folder->way->tidied.load(),
                  seen != NameKind::kMissing},
                 mode, false);
}

int may_stage_at(const Folder &folder, const char *name, NameKind seen) {
    if (seen == NameKind::kFile && faccessat(folder->fd, name, W_OK, AT_EACCESS) != 0) return -1;
    return faccessat(folder->fd, ".", W_OK | X_OK, AT_EACCESS);
}

const char *name_refused(const char *) { return nullptr; }

bool is_staging_name(const char *name) {
    if (strncmp(name, ".kov", 4) != 0 || strlen(name) != kTempName) return false;
    for (size_t i = 4; i < kTempName; ++i)
        if (!is_temp_char(name[i])) return false;
    return true;
}

EntryKind path_kind(const char *path, int64_t *size, int *error) { return kind_at(AT_FDCWD, path, size, error); }

int list_folder(const Folder &folder, std::vector<FolderEntry> &entries, bool tidy) {
    const int fd = openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        SavedErrno saved;
        ::close(fd);
        return -1;
    }
    const std::string shown = tidy ? shown_folder(*folder->way) : "";
    bool kept = false;  // a staging file not removed
    errno = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || (tidy && remove_leftover(fd, e->d_name, false, 0, shown))) {
            errno = 0;
            continue;
        }
        kept = kept || is_staging_name(e->d_name);
        FolderEntry entry{name, EntryKind::kOther, 0, 0};
        entry.kind = kind_at(fd, e->d_name, &entry.size, &entry.error, e->d_type);
        entries.push_back(entry);
        errno = 0;
    }
    const int saved = errno;
    closedir(d);
    if (!saved && tidy && !kept) folder->way->tidied = true;
    errno = saved;
    return saved ? -1 : 0;
}

int make_folders(const std::string &path) {
    struct stat st;
    if (path.empty()) return 0;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && make_folders(path.substr(0, slash)) != 0) return -1;
    // Another thread may make the same folder at the same moment.
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    return 0;
}

std::string error_text(int error) {
    char text[256];
    // The GNU strerror_r returns its text; the POSIX one fills the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(error, text, sizeof text);
#else
    return strerror_r(error, text, sizeof text) == 0 ? text : "error " + std::to_string(error);
#endif
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

unsigned cpu_count() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

bool shell_expands_wildcards() { return true; }

bool names_ignore_case() { return false; }

bool console_of_its_own() { return false; }

unsigned descriptor_limit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1u << 20) return 1u << 20;
    return unsigned(r.rlim_cur);
}

uint64_t memory_limit() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    uint64_t most = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : UINT64_MAX;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit r;
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY && uint64_t(r.rlim_cur) < most)
            most = uint64_t(r.rlim_cur);
    }
    return most;
}

void raise_descriptor_limit() {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    // Linux refuses more than fs.nr_open (1048576 by default), which an
    // unlimited hard limit does not say.
    const rlim_t most = r.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : r.rlim_max;
    if (r.rlim_cur >= most) return;
    r.rlim_cur = most;
    setrlimit(RLIMIT_NOFILE, &r);  // where refused, the limit stays as it was
}

void binary_stdio() {}

int64_t clock_ms() { return (monotonic_ns() - g_start_ns) / 1000000; }

const char *null_device() { return "/dev/null"; }

}  // namespace plat
