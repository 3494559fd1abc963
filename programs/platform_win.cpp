// Windows side of the platform layer: the C runtime's own calls.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace plat {
namespace {

// The staged output; fixed storage so the signal handler can remove it.
char g_temp[MAX_PATH + 32];
std::string g_target;
int g_fd = -1;
volatile sig_atomic_t g_armed = 0;

void discard() {
    if (g_armed) {
        g_armed = 0;
        if (g_fd >= 0) _close(g_fd);  // Windows cannot delete an open file
        DeleteFileA(g_temp);
    }
}

void on_signal(int sig) {
    discard();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool is_directory(const char *path) {
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_staged(int fd) { return fd >= 0 && fd == g_fd; }

}  // namespace

void init() {}

int open(const char *path, int flags, int mode) {
    if (is_directory(path)) {
        errno = EISDIR;
        return -1;
    }
    return _open(path, flags, mode);
}

int read(int fd, void *buf, unsigned count) { return _read(fd, buf, count); }
int write(int fd, const void *buf, unsigned count) { return _write(fd, buf, count); }
int close(int fd) { return _close(fd); }
int64_t filelength(int fd) { return _filelengthi64(fd); }
int error() { return errno; }

int create_staged(const char *path, int mode) {
    if (is_directory(path)) {
        errno = EISDIR;
        return -1;
    }
    // An existing device (such as "nul") is written directly.
    int probe = _open(path, _O_WRONLY | _O_BINARY);
    if (probe >= 0) {
        if (GetFileType(HANDLE(_get_osfhandle(probe))) != FILE_TYPE_DISK) return probe;
        _close(probe);
    }

    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        atexit(discard);
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
    }
    const std::string base = std::string(path) + ".";
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string temp = base + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".tmp";
        if (temp.size() >= sizeof g_temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(g_temp, temp.c_str(), temp.size() + 1);
        int fd = _open(g_temp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, mode);
        if (fd >= 0) {
            g_armed = 1;
            g_target = path;
            g_fd = fd;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

int commit_staged(int fd) {
    if (!is_staged(fd)) return _close(fd);
    g_fd = -1;
    if (_commit(fd) != 0) {
        int saved = errno;
        _close(fd);
        errno = saved;
        return -1;
    }
    if (_close(fd) != 0) return -1;
    if (!MoveFileExA(g_temp, g_target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        errno = EACCES;
        return -1;
    }
    g_armed = 0;
    return 0;
}

void write_text(int fd, const char *text, size_t n) {
    while (n > 0) {
        const int w = _write(fd, text, unsigned(n));
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// The runtime's clock() counts milliseconds from the program's start.
int64_t clock_ms() { return int64_t(clock()) * 1000 / CLOCKS_PER_SEC; }

const char *null_device() { return "nul"; }

}  // namespace plat
