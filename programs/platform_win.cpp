// Windows side of the platform layer: the C runtime's own calls.
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace plat {
namespace {

// The pending staged outputs: a list that only grows, its records reused, so
// the Ctrl-C handler (which the runtime calls on a thread of its own) can walk
// it at any moment. A record is kNaming while its thread creates, renames or
// removes its temporary file; the handler waits for that to end.
enum State : int { kFree, kOwned, kNaming, kNamed };

constexpr size_t kTempName = 10;  // ".kov" and six characters

struct Pending {
    std::atomic<int> state{kOwned};
    std::atomic<int> fd{-1};
    int mode = 0;
    char temp[MAX_PATH + kTempName + 1] = {};  // fixed storage: the handler reads it
    std::string target;
    Pending *next = nullptr;
};

std::atomic<Pending *> g_pending{nullptr};

Pending *claim() {
    for (Pending *p = g_pending.load(); p; p = p->next) {
        int expected = kFree;
        if (p->state.compare_exchange_strong(expected, kOwned)) return p;
    }
    Pending *p = new (std::nothrow) Pending;
    if (!p) return nullptr;
    p->next = g_pending.load();
    while (!g_pending.compare_exchange_weak(p->next, p)) {
    }
    return p;
}

void release(Pending *p) {
    p->fd = -1;
    p->target.clear();
    p->state = kFree;
}

Pending *find(int fd) {
    if (fd < 0) return nullptr;
    for (Pending *p = g_pending.load(); p; p = p->next)
        if (p->fd == fd && p->state != kFree) return p;
    return nullptr;
}

void remove_pending() {
    for (Pending *p = g_pending.load(); p; p = p->next) {
        int s;
        while ((s = p->state.load()) == kNaming) {
        }
        if (s == kNamed) {
            const int fd = p->fd.exchange(-1);
            if (fd >= 0) _close(fd);  // Windows cannot delete an open file
            DeleteFileA(p->temp);
        }
    }
}

void on_signal(int sig) {
    remove_pending();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool is_directory(const char *path) {
    DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_disk(int fd) { return GetFileType(HANDLE(_get_osfhandle(fd))) == FILE_TYPE_DISK; }

// A fresh temporary path beside the target: its folder, ".kov" and six
// characters from the time, the process and a counter.
void temp_path(const std::string &folder, char *out) {
    static std::atomic<uint64_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t x = uint64_t(now.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 40) ^
                 (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";  // names ignore case
    char name[kTempName + 1] = ".kov";
    for (size_t i = 4; i < kTempName; ++i, x /= 36) name[i] = kChars[x % 36];
    name[kTempName] = '\0';
    memcpy(out, folder.data(), folder.size());
    memcpy(out + folder.size(), name, kTempName + 1);
}

}  // namespace

void init() {
    atexit(remove_pending);
    for (int sig : {SIGINT, SIGTERM, SIGBREAK}) {
        if (signal(sig, on_signal) == SIG_IGN) signal(sig, SIG_IGN);  // stays ignored
    }
}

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
int64_t filelength(int fd) { return is_disk(fd) ? _filelengthi64(fd) : -1; }
int error() { return errno; }

int create_staged(const char *path, int mode) {
    if (!*path) {
        errno = ENOENT;
        return -1;
    }
    if (is_directory(path)) {
        errno = EISDIR;
        return -1;
    }
    // An existing device (such as "nul" or "CON") is written directly.
    int probe = _open(path, _O_WRONLY | _O_BINARY);
    if (probe >= 0) {
        if (!is_disk(probe)) return probe;
        _close(probe);
    }
    // The classic open fails on a read-only file.
    if (_access(path, 2) != 0 && errno != ENOENT) return -1;

    const std::string target = path;
    const size_t cut = target.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
    if (folder.size() + kTempName >= MAX_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Pending *p = claim();
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    p->target = target;
    p->mode = mode;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temp_path(folder, p->temp);
        p->state = kNaming;
        const int fd = _open(p->temp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) p->fd = fd;
        p->state = fd >= 0 ? kNamed : kOwned;
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    const int saved = errno;
    release(p);
    errno = saved;
    return -1;
}

// Closes a pending output's file and removes it. The record forgets the
// descriptor first: once closed, its number is free for another thread's file.
void remove_staged(Pending *p, int fd) {
    p->state = kNaming;
    p->fd = -1;
    if (fd >= 0) _close(fd);
    _chmod(p->temp, _S_IREAD | _S_IWRITE);  // a read-only file cannot be deleted
    DeleteFileA(p->temp);
    p->state = kOwned;
    release(p);
}

void discard_staged(int fd) {
    Pending *p = find(fd);
    if (p)
        remove_staged(p, fd);
    else
        _close(fd);
}

int commit_staged(int fd, bool flush) {
    Pending *p = find(fd);
    if (!p) return _close(fd);
    if (flush && _commit(fd) != 0) {
        const int saved = errno;
        remove_staged(p, fd);
        errno = saved;
        return -1;
    }
    p->state = kNaming;
    p->fd = -1;
    if (_close(fd) != 0) {
        const int saved = errno;
        remove_staged(p, -1);
        errno = saved;
        return -1;
    }
    if (!(p->mode & 0200)) _chmod(p->temp, _S_IREAD);  // a mode without the owner's write bit
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExA(p->temp, p->target.c_str(), how)) {
        remove_staged(p, -1);
        errno = EACCES;
        return -1;
    }
    p->state = kOwned;
    release(p);
    return 0;
}

int flush_staged(const int *fds, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (_commit(fds[i]) != 0) return -1;
    return 0;
}

// The read-only attribute is not a permission bit: an output is writable
// whatever its input, so an unpacked resource can be edited and packed again.
int staged_mode(int) { return 0666; }

bool is_standard_output(int fd) {
    const HANDLE out = HANDLE(_get_osfhandle(fd)), std_out = HANDLE(_get_osfhandle(1));
    if (out == INVALID_HANDLE_VALUE || std_out == INVALID_HANDLE_VALUE) return false;
    if (out == std_out) return true;
    BY_HANDLE_FILE_INFORMATION a, b;
    return is_disk(fd) && is_disk(1) && GetFileInformationByHandle(out, &a) && GetFileInformationByHandle(std_out, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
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
