// The POSIX platform layer's way from an output path to what is written:
// links followed by their text, the system's own folders written in place.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "posix.h"

namespace plat {
namespace detail {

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

namespace {

// Opens `rel`'s folder relative to `at` and splits off its last component.
// `shown` gets the folder's part of `rel`: in place of itself where `rel`
// is absolute, else after it.
int open_parent(int at, const std::string &rel, Target &t) {
    const size_t slash = rel.rfind('/');
    std::string folder = slash == std::string::npos ? "." : rel.substr(0, slash + 1);
    t.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (rel[0] == '/') t.shown.clear();
    if (slash != std::string::npos) t.shown += folder;
    t.dir = openat(at, folder.c_str(), kFolderOnly);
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


}  // namespace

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


}  // namespace detail
}  // namespace plat
