// What Linux does its own way, for the POSIX files of the platform layer
// (posix.h): O_PATH, openat2, O_TMPFILE, syncfs, /proc/self/fd, extended
// attributes, sched_getaffinity and the kernel's hints. Another POSIX
// system gets a file like this one.
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "posix.h"

#ifndef PROC_SUPER_MAGIC
#define PROC_SUPER_MAGIC 0x9fa0
#endif
#ifndef SYSFS_MAGIC
#define SYSFS_MAGIC 0x62656572
#endif

namespace plat {
namespace detail {

const int kFolderOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;

int open_beneath_at_once(int at, const char *relative) {
    open_how how;
    memset(&how, 0, sizeof how);
    how.flags = uint64_t(kFolderOnly);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return int(syscall(SYS_openat2, at, relative, &how, sizeof how));
}

int open_unnamed(int dir, mode_t mode) {
    const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Kernels before O_TMPFILE take it for O_DIRECTORY (EISDIR) or refuse it (EINVAL).
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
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

int sync_file_system(int fd) { return syncfs(fd); }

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

namespace {
constexpr char kMark[] = "user.kov.staging";
}

bool set_mark(int fd, const char *value, size_t n) { return fsetxattr(fd, kMark, value, n, 0) == 0; }

int read_mark(int fd, char *value, size_t n) {
    const ssize_t got = fgetxattr(fd, kMark, value, n);
    if (got >= 0) return int(got);
    return errno == ENODATA || errno == ENOTSUP ? 0 : -1;  // ENOTSUP: a file system that keeps none
}

void remove_mark(int fd) { fremovexattr(fd, kMark); }

unsigned affinity_cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 0;
}

}  // namespace detail

using namespace detail;

void start_writeback(int fd) {
    SavedErrno saved;  // a hint: a pipe's or a device's refusal is no failure
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void use_large_pages(void *buf, size_t n) {
    constexpr uintptr_t kLarge = uintptr_t(2) << 20;  // x86-64's and arm64's with 4 KiB pages
    const uintptr_t from = (uintptr_t(buf) + kLarge - 1) & ~(kLarge - 1), to = (uintptr_t(buf) + n) & ~(kLarge - 1);
    if (from < to) {
        SavedErrno saved;  // a hint the system may not take
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
}

}  // namespace plat
