// The POSIX platform layer's folder listings, the process's limits, and what
// the system is like.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "posix.h"

namespace plat {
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


}  // namespace

using namespace detail;

const char *name_refused(const char *) { return nullptr; }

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


unsigned cpu_count() {
#ifdef __linux__
    if (const unsigned n = affinity_cpus()) return n;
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


const char *null_device() { return "/dev/null"; }

}  // namespace plat
