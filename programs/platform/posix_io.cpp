// The POSIX platform layer's descriptor calls: open, read, write, look.
#include <fcntl.h>
#include <unistd.h>

#include "posix.h"

namespace plat {
namespace detail {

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


}  // namespace detail

using namespace detail;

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


bool is_terminal(int fd) { return isatty(fd) == 1; }

}  // namespace plat
