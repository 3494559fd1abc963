// POSIX side of the platform layer.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace {

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Set during static initialisation, so clock_ms() counts from about the program's start.
const int64_t g_start_ms = monotonic_ms();

// The low two bits choose the access mode, and a value of 3 falls back to read-only. The other
// flags are tested one by one and added.
int posix_flags(int flags) {
    int f = 0;
    switch (flags & 3) {
    case kWrOnly: f = O_WRONLY; break;
    case kRdWr: f = O_RDWR; break;
    default: f = O_RDONLY; break;
    }
    if (flags & kAppend) f |= O_APPEND;
    if (flags & kCreat) f |= O_CREAT;
    if (flags & kTrunc) f |= O_TRUNC;
    if (flags & kExcl) f |= O_EXCL;
    return f | O_CLOEXEC;  // text and binary mode are the same here
}

// Only the owner's bits are carried over: 0666 has both 0x100 and 0x080 set and becomes 0600.
mode_t posix_mode(int mode) {
    mode_t m = 0;
    if (mode & 0x100) m |= S_IRUSR;  // _S_IREAD
    if (mode & 0x080) m |= S_IWUSR;  // _S_IWRITE
    return m;
}

// The staged output. The temporary name lives in a fixed buffer so that the
// signal handler can remove it without allocating.
char g_temp[4096];
std::string g_target;
int g_fd = -1;
// Nonzero while g_temp names a file that exists and has not been renamed yet. The signal handler
// reads it, hence the type.
volatile sig_atomic_t g_armed = 0;

// Runs at exit and from the signal handler. The flag is cleared first, so a signal arriving during
// the exit call does not remove the file twice.
void discard() {
    if (g_armed) {
        g_armed = 0;
        unlink(g_temp);
    }
}

// Raising the signal again with its default action lets the parent process see that the signal
// ended the program.
void on_signal(int sig) {
    discard();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool is_staged(int fd) { return fd >= 0 && fd == g_fd; }

}  // namespace

// With the signal ignored, a write past the file size limit fails with EFBIG instead of killing
// the process.
void init() { signal(SIGXFSZ, SIG_IGN); }

int open(const char *path, int flags, int mode) {
    int fd = ::open(path, posix_flags(flags), posix_mode(mode));
    if (fd < 0) return -1;
    struct stat st;
    // A read-only open of a directory succeeds on POSIX, so it is refused here. errno is set after
    // the close, which could change it.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int read(int fd, void *buf, unsigned count) { return int(::read(fd, buf, count)); }
int write(int fd, const void *buf, unsigned count) { return int(::write(fd, buf, count)); }

int close(int fd) { return ::close(fd); }

int64_t filelength(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return int64_t(st.st_size);
}

int error() { return errno; }

int create_staged(const char *path, int mode) {
    struct stat st;
    bool exists = stat(path, &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode))  // a device or a pipe: nothing to replace
        return ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);

    // The temporary file sits in the target's own directory, because rename() cannot cross file
    // systems: "out/a.kov" gives "out/.a.kov.XXXXXX".
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX";
    if (temp.size() >= sizeof g_temp) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(g_temp, temp.c_str(), temp.size() + 1);

    // Arm the clean-up before the file exists, so no window leaves it behind.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        atexit(discard);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    }
    // The signals wait until g_armed is set; otherwise one arriving just after mkostemp() would
    // leave the file behind.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = mkostemp(g_temp, O_CLOEXEC);
    if (fd >= 0) g_armed = 1;
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        errno = saved;
        return -1;
    }

    mode_t keep;
    if (exists) {
        keep = st.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once. fchmod() ignores it,
        // so it is applied by hand.
        mode_t mask = umask(0);
        umask(mask);
        keep = posix_mode(mode) & ~mask;
    }
    fchmod(fd, keep);
    g_target = p;
    g_fd = fd;
    return fd;
}

// The data is flushed before the rename, so the target's name never points to unwritten content.
// On failure g_armed stays set, and discard() removes the temporary file at exit.
int commit_staged(int fd) {
    if (!is_staged(fd)) return ::close(fd);
    g_fd = -1;
    if (fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    if (::close(fd) != 0) return -1;
    if (rename(g_temp, g_target.c_str()) != 0) return -1;
    g_armed = 0;
    // Make the new name durable too; a failure here loses nothing already written.
    std::string dir = g_target.substr(0, g_target.rfind('/') + 1);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

// Continues after a partial write and retries an interrupted one; any other failure drops the rest
// of the text silently.
void write_text(int fd, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

int64_t clock_ms() { return monotonic_ms() - g_start_ms; }

const char *null_device() { return "/dev/null"; }

}  // namespace plat
