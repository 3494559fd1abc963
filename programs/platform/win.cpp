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

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "pending_list.h"
#include "win_console.h"

namespace plat {
namespace {

// The pending staged outputs (pending_list.h). The Ctrl-C handler runs on a
// thread of its own, which waits out a naming section.
constexpr size_t kTempName = 10;  // ".kov" and six characters

struct Pending {
    std::atomic<int> state{kOwned};
    std::atomic<int> fd{-1};
    int mode = 0;
    // Wide, so that paths past MAX_PATH work where the system allows them
    // (the narrow calls stop there under some runtimes). Set only while the
    // record is kOwned; the handler reads it only while kNamed.
    std::wstring temp;
    std::wstring target;
    Pending *next = nullptr;
};

PendingList<Pending> g_pending;

void release(Pending *p) {
    p->fd = -1;
    p->target.clear();
    p->state = kFree;
}

void remove_pending() {
    g_pending.each_named([](Pending *p) {
        const int fd = p->fd.exchange(-1);
        if (fd >= 0) _close(fd);  // Windows cannot delete an open file
        DeleteFileW(p->temp.c_str());
    });
}

void on_signal(int sig) {
    remove_pending();
    signal(sig, SIG_DFL);
    raise(sig);
}

// A narrow path (UTF-8 under the programs' manifest, else the ANSI code page)
// for the wide calls.
std::wstring wide(const char *path) { return wincon::widen(path, strlen(path), CP_ACP); }

// A wide name back in the narrow code page the program's strings use.
std::string narrow(const wchar_t *name) {
    const int n = WideCharToMultiByte(CP_ACP, 0, name, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, name, -1, &s[0], n, nullptr, nullptr);
    s.resize(size_t(n) - 1);
    return s;
}

bool is_directory(const char *path) {
    DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A separator, or a drive's colon: what ends the name before it.
bool ends_name(char c) { return is_separator(c) || c == ':'; }

// True when the last name of `path` ends in a dot or a space, which Windows
// drops ("a." and "a " are "a"); "." and ".." are folders, not names.
bool altered(const char *path) {
    const size_t n = strlen(path);
    if (n == 0 || ends_name(path[n - 1])) return false;
    size_t start = n;
    while (start > 0 && !ends_name(path[start - 1])) --start;
    const std::string name(path + start, n - start);
    return name != "." && name != ".." && (name.back() == '.' || name.back() == ' ');
}

bool is_disk(int fd) { return GetFileType(HANDLE(_get_osfhandle(fd))) == FILE_TYPE_DISK; }

// A fresh temporary path beside the target: its folder, ".kov" and six
// characters from the time, the process and a counter.
std::wstring temp_path(const std::wstring &folder) {
    static std::atomic<uint64_t> counter{0};
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t x = uint64_t(now.QuadPart) ^ (uint64_t(GetCurrentProcessId()) << 40) ^
                 (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    static const wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";  // names ignore case
    std::wstring name = folder + L".kov";
    for (size_t i = 4; i < kTempName; ++i, x /= 36) name += kChars[x % 36];
    return name;
}

}  // namespace

void init(const char *) {
    atexit(remove_pending);
    for (int sig : {SIGINT, SIGTERM, SIGBREAK}) {
        if (signal(sig, on_signal) == SIG_IGN) signal(sig, SIG_IGN);  // stays ignored
    }
}

int open_read(const char *path) {
    if (is_directory(path)) {
        errno = EISDIR;
        return -1;
    }
    return _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY);
}

int read(int fd, void *buf, unsigned count) { return _read(fd, buf, count); }
int read_at(int fd, void *buf, unsigned count, uint64_t offset) {
    const int64_t was = _telli64(fd);
    if (was < 0 || _lseeki64(fd, int64_t(offset), SEEK_SET) < 0) return -1;
    const int n = _read(fd, buf, count);
    const int saved = errno;
    _lseeki64(fd, was, SEEK_SET);
    errno = saved;
    return n;
}
int write(int fd, const void *buf, unsigned count) { return _write(fd, buf, count); }
void start_writeback(int) {}  // Windows' one call waits for the disk
int close(int fd) { return _close(fd); }
int64_t filelength(int fd) { return is_disk(fd) ? _filelengthi64(fd) : -1; }
int error() { return errno; }

// No views here: the callers read their inputs.
const uint8_t *open_view(int, size_t) {
    errno = ENOSYS;
    return nullptr;
}
int close_view(const uint8_t *, size_t) { return 0; }
int view_whole(const uint8_t *) { return 0; }
void use_large_pages(void *, size_t) {}  // only for a process with the lock-pages privilege

// FILETIME counts 100 ns from 1601; 1970 is this many of them later.
constexpr int64_t kFiletime1970 = 116444736000000000LL;

int64_t modified_time(int fd) {
    FILETIME t;
    if (!is_disk(fd) || !GetFileTime(HANDLE(_get_osfhandle(fd)), nullptr, nullptr, &t)) return -1;
    return (int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) - kFiletime1970) * 100;
}

FileFacts file_facts(int fd) { return {filelength(fd), staged_mode(fd), modified_time(fd)}; }

int set_modified_time(int fd, int64_t ns) {
    const uint64_t ticks = uint64_t(ns / 100 + kFiletime1970);
    const FILETIME t = {DWORD(ticks), DWORD(ticks >> 32)};
    if (SetFileTime(HANDLE(_get_osfhandle(fd)), nullptr, nullptr, &t)) return 0;
    errno = EACCES;
    return -1;
}

int create_staged(const char *path, int mode) {
    if (!*path) {
        errno = ENOENT;
        return -1;
    }
    if (altered(path)) {  // the system would write another name
        errno = EINVAL;
        return -1;
    }
    if (is_directory(path)) {
        errno = EISDIR;
        return -1;
    }
    const std::wstring target = wide(path);
    // An existing device (such as "nul" or "CON") is written directly.
    int probe = _wopen(target.c_str(), _O_WRONLY | _O_BINARY);
    if (probe >= 0) {
        if (!is_disk(probe)) return probe;
        _close(probe);
    }
    // The classic open fails on a read-only file.
    if (_waccess(target.c_str(), 2) != 0 && errno != ENOENT) return -1;

    const size_t cut = target.find_last_of(L"\\/:");
    const std::wstring folder = cut == std::wstring::npos ? std::wstring() : target.substr(0, cut + 1);
    Pending *p = g_pending.claim();
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    p->target = target;
    p->mode = mode;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        p->temp = temp_path(folder);
        PendingList<Pending>::enter(p);
        if (g_pending.ending()) {  // the process is ending: no new name
            p->state = kOwned;
            errno = EINTR;
            break;
        }
        const int fd = _wopen(p->temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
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
void remove_held(Pending *p, int fd) {
    p->fd = -1;
    if (fd >= 0) _close(fd);
    _wchmod(p->temp.c_str(), _S_IREAD | _S_IWRITE);  // a read-only file cannot be deleted
    DeleteFileW(p->temp.c_str());
    p->state = kOwned;
    release(p);
}

// The same from outside a naming section.
void remove_staged(Pending *p, int fd) {
    PendingList<Pending>::enter(p);
    remove_held(p, fd);
}

void discard_staged(int fd) {
    Pending *p = g_pending.find(fd);
    if (p)
        remove_staged(p, fd);
    else
        _close(fd);
}

int commit_staged(int fd, bool flush) {
    Pending *p = g_pending.find(fd);
    if (!p) return _close(fd);
    if (flush && _commit(fd) != 0) {
        const int saved = errno;
        remove_staged(p, fd);
        errno = saved;
        return -1;
    }
    PendingList<Pending>::enter(p);
    p->fd = -1;
    if (_close(fd) != 0) {
        const int saved = errno;
        remove_held(p, -1);
        errno = saved;
        return -1;
    }
    if (!(p->mode & 0200)) _wchmod(p->temp.c_str(), _S_IREAD);  // a mode without the owner's write bit
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(p->temp.c_str(), p->target.c_str(), how)) {
        const DWORD why = GetLastError();
        remove_held(p, -1);
        errno = why == ERROR_DISK_FULL ? ENOSPC : why == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return -1;
    }
    p->state = kOwned;
    release(p);
    return 0;
}

void commit_staged_all(const int *fds, size_t n, int *errors) {
    for (size_t i = 0; i < n; ++i) errors[i] = commit_staged(fds[i], false) == 0 ? 0 : errno;
}

int flush_staged(const int *fds, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (_commit(fds[i]) != 0) return -1;
    return 0;
}

// The read-only attribute is not a permission bit: an output is writable
// whatever its input, so an unpacked resource can be edited and packed again.
int staged_mode(int) { return 0666; }

bool leaves_no_trace(int fd) { return g_pending.find(fd) != nullptr; }

bool is_standard_output(int fd) {
    const HANDLE out = HANDLE(_get_osfhandle(fd)), std_out = HANDLE(_get_osfhandle(1));
    if (out == INVALID_HANDLE_VALUE || std_out == INVALID_HANDLE_VALUE) return false;
    if (out == std_out) return true;
    BY_HANDLE_FILE_INFORMATION a, b;
    return is_disk(fd) && is_disk(1) && GetFileInformationByHandle(out, &a) && GetFileInformationByHandle(std_out, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// To a console as UTF-16 from the narrow code page; redirected, the bytes
// themselves (UTF-8 names, as a script reading them expects).
int write_text(int fd, const char *text, size_t n) {
    if (wincon::write(fd, text, n, CP_ACP)) return 0;
    while (n > 0) {
        const int w = _write(fd, text, unsigned(n));
        if (w == 0) errno = ENOSPC;
        if (w <= 0) return -1;
        text += w;
        n -= size_t(w);
    }
    return 0;
}

namespace {

EntryKind kind_of(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return attributes & FILE_ATTRIBUTE_REPARSE_POINT ? EntryKind::kFolderLink : EntryKind::kFolder;
    return EntryKind::kFile;
}

// errno's value for the Windows error of a failed look-up.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    default: return EIO;
    }
}

}  // namespace

EntryKind path_kind(const char *path, int64_t *size, int *error) {
    *size = 0;
    *error = 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::wstring name = wide(path);
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        *error = errno_of(GetLastError());
        return EntryKind::kBroken;
    }
    const EntryKind kind = kind_of(data.dwFileAttributes);
    if (kind == EntryKind::kFile) {
        // A device name such as "nul" or "con" looks up as a file, but is none.
        const int fd = _wopen(name.c_str(), _O_RDONLY | _O_BINARY);
        if (fd >= 0) {
            const bool disk = GetFileType(HANDLE(_get_osfhandle(fd))) == FILE_TYPE_DISK;
            _close(fd);
            if (!disk) return EntryKind::kOther;
        }
        *size = int64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    }
    return kind;
}

struct FolderHandle {
    std::string prefix;  // the folder's path and a separator; "" for the current folder
};

Folder open_folder(const char *path) {
    if (*path && !is_directory(path)) {
        errno = GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES ? ENOENT : ENOTDIR;
        return nullptr;
    }
    Folder f(new (std::nothrow) FolderHandle);
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    f->prefix = path;
    if (!f->prefix.empty() && !ends_name(f->prefix.back())) f->prefix += '\\';
    return f;
}

// Windows keeps the folder's path: each name below it is looked at on the
// way, and a link (a reparse point) is never passed.
Folder open_below(const Folder &at, const std::string &relative, bool make) {
    std::string prefix = at->prefix;
    for (size_t start = 0; start < relative.size();) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == ".." || name_refused(name.c_str())) {
            errno = name == ".." ? EXDEV : EINVAL;
            return nullptr;
        }
        const std::wstring path = wide((prefix + name).c_str());
        if (make && _wmkdir(path.c_str()) != 0 && errno != EEXIST) return nullptr;
        const DWORD a = GetFileAttributesW(path.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) {
            errno = errno_of(GetLastError());
            return nullptr;
        }
        if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
            errno = ELOOP;
            return nullptr;
        }
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
            errno = ENOTDIR;
            return nullptr;
        }
        prefix += name + "\\";
    }
    Folder f(new (std::nothrow) FolderHandle);
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    f->prefix = prefix;
    return f;
}

// A folder is its path here, which costs no descriptor: the way back to it
// is the folder itself.
struct FolderWay {
    Folder folder;
};

FolderRef remember(const Folder &folder) {
    if (!folder) return nullptr;
    FolderWay *w = new (std::nothrow) FolderWay{folder};
    if (!w) errno = ENOMEM;
    return FolderRef(w);
}

bool is_replaced_error(int) { return false; }

Folder recall(const FolderRef &ref) {
    if (!ref) {
        errno = EBADF;
        return nullptr;
    }
    return ref->folder;
}

unsigned recalled_folders() { return 0; }

NameKind name_kind(const Folder &folder, const char *name, int64_t *size, int *error) {
    *size = 0;
    *error = 0;
    if (name_refused(name)) return NameKind::kOther;  // never looked up: it may be a device
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide((folder->prefix + name).c_str()).c_str(), GetFileExInfoStandard, &data)) {
        *error = errno_of(GetLastError());
        return *error == ENOENT ? NameKind::kMissing : NameKind::kBroken;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return NameKind::kLink;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return NameKind::kFolder;
    *size = int64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return NameKind::kFile;
}

int open_in(const Folder &folder, const char *name, bool follow, FileFacts *facts) {
    int64_t size;
    int error;
    const NameKind kind = name_kind(folder, name, &size, &error);
    if (name_refused(name) || (kind == NameKind::kLink && !follow)) {
        errno = kind == NameKind::kLink ? ELOOP : EINVAL;
        return -1;
    }
    const int fd = open_read((folder->prefix + name).c_str());
    if (fd >= 0 && facts) *facts = file_facts(fd);
    return fd;
}

int create_staged_at(const Folder &folder, const char *name, NameKind seen, int mode, bool replace_link) {
    int64_t size;
    int error = EIO;
    if (seen == NameKind::kBroken) seen = name_kind(folder, name, &size, &error);
    switch (seen) {
    case NameKind::kMissing:
    case NameKind::kFile: break;
    case NameKind::kLink:
        if (replace_link) break;
        errno = ELOOP;
        return -1;
    case NameKind::kFolder: errno = EISDIR; return -1;
    case NameKind::kOther: errno = name_refused(name) ? EINVAL : EEXIST; return -1;
    case NameKind::kForeign: errno = EACCES; return -1;
    case NameKind::kBroken: errno = error; return -1;
    }
    return create_staged((folder->prefix + name).c_str(), mode);
}

int may_stage_at(const Folder &, const char *, NameKind) { return 0; }

const char *name_refused(const char *name) {
    if (altered(name)) return "a name Windows would change (it ends in a dot or a space)";
    // The part before the first dot, less trailing spaces, names a device.
    size_t n = strcspn(name, ".");
    while (n > 0 && name[n - 1] == ' ') --n;
    char base[5] = {};
    if (n < 3 || n > 4) return nullptr;
    for (size_t i = 0; i < n; ++i) base[i] = char(name[i] >= 'a' && name[i] <= 'z' ? name[i] - 32 : name[i]);
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *d : kDevices)
        if (!strcmp(base, d)) return "a name Windows keeps for a device";
    if (n == 4 && (!strncmp(base, "COM", 3) || !strncmp(base, "LPT", 3)) && base[3] >= '1' && base[3] <= '9')
        return "a name Windows keeps for a device";
    return nullptr;
}

bool is_staging_name(const char *name) {
    if (strncmp(name, ".kov", 4) != 0 || strlen(name) != kTempName) return false;
    for (size_t i = 4; i < kTempName; ++i)
        if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9'))) return false;
    return true;
}

int list_folder(const Folder &folder, std::vector<FolderEntry> &entries, bool) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(wide((folder->prefix + "*").c_str()).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    do {
        const std::string name = narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        const EntryKind kind = kind_of(found.dwFileAttributes);
        const int64_t size = kind == EntryKind::kFile ? int64_t(found.nFileSizeHigh) << 32 | found.nFileSizeLow : 0;
        entries.push_back({name, kind, size, 0});
    } while (FindNextFileW(h, &found));
    const DWORD last = GetLastError();
    FindClose(h);
    if (last != ERROR_NO_MORE_FILES) {
        errno = errno_of(last);
        return -1;
    }
    return 0;
}

int make_folders(const std::string &path) {
    if (path.empty()) return 0;
    const DWORD a = GetFileAttributesW(wide(path.c_str()).c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (a & FILE_ATTRIBUTE_DIRECTORY) return 0;
        errno = ENOTDIR;
        return -1;
    }
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':' &&
        make_folders(path.substr(0, slash)) != 0)
        return -1;
    if (_wmkdir(wide(path.c_str()).c_str()) != 0 && errno != EEXIST) return -1;
    return 0;
}

std::string error_text(int error) {
    char text[256];
    return strerror_s(text, sizeof text, error) == 0 ? text : "error " + std::to_string(error);
}

// A console, not any character device: the null device is none.
bool is_terminal(int fd) {
    DWORD mode;
    const HANDLE h = HANDLE(_get_osfhandle(fd));
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool shell_expands_wildcards() { return false; }

bool names_ignore_case() { return true; }

bool console_of_its_own() {
    DWORD processes[2], mode;
    return GetConsoleProcessList(processes, 2) == 1 && GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode);
}

unsigned cpu_count() {
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1) ++n;
    return n ? n : 1;
}

// The C runtime's table of low-level descriptors holds 2048 (_NHANDLE_).
unsigned descriptor_limit() { return 2048; }
// That table does not grow.
void raise_descriptor_limit() {}

uint64_t memory_limit() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? uint64_t(status.ullTotalPhys) : UINT64_MAX;
}

void binary_stdio() {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
}


// The runtime's clock() counts milliseconds from the program's start.
int64_t clock_ms() { return int64_t(clock()) * 1000 / CLOCKS_PER_SEC; }

const char *null_device() { return "nul"; }

}  // namespace plat
