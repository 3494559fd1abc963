// The POSIX platform layer's held folders: each opened once, entries reached
// by one name relative to it, and opened again the same way when let go.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "posix.h"

namespace plat {
namespace detail {

// The folder `way` leads to as the user named it: "" for the current one,
// else its path ending in '/'.
std::string shown_folder(const FolderWay &way) {
    std::string path = way.root ? shown_folder(*way.root) + way.path : way.path;
    if (path == ".") path.clear();
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

namespace {

// One folder below `at`, following no link: O_NOFOLLOW refuses a link in the
// last component, and each step has only one.
int step_below(int at, const std::string &name, bool make) {
    if (name == "..") {
        errno = EXDEV;
        return -1;
    }
    if (make && mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    const int fd = openat(at, name.c_str(), kFolderOnly | O_NOFOLLOW);
    if (fd < 0 && errno == ENOTDIR) {  // a link to a folder looks like one to O_DIRECTORY
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    }
    return fd;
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
    int fd = open_beneath_at_once(at, relative.c_str());
    // Without such a call (ENOSYS, or a filter's EPERM), for a folder to make, or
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
        const int fd = ::open(way->path.empty() ? "." : way->path.c_str(), kFolderOnly);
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
}  // namespace detail

using namespace detail;

Folder open_folder(const char *path) {
    const int fd = ::open(*path ? path : ".", kFolderOnly);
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

}  // namespace plat
