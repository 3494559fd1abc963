#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "console.h"

namespace ruk {
namespace File {
namespace {

#ifdef _WIN32
bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
bool is_separator(char c) { return c == '/'; }
#endif

// The root without trailing separators ("dir/" and "dir" walk the same).
std::string trimmed(const std::string &root) {
    size_t end = root.size();
    while (end > 1 && is_separator(root[end - 1])) --end;
    return root.substr(0, end);
}

// The last name of a root, or "" for one that names no folder of its own.
std::string own_name(const std::string &root) {
    size_t start = root.size();
    while (start > 0 && !is_separator(root[start - 1])) --start;
    const std::string name = root.substr(start);
    return name == "." || name == ".." ? std::string() : name;
}

// The part of `path` before its last name ("dir/", "/", "" for a bare name).
std::string folder_part(const std::string &path) {
    size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    return path.substr(0, end);
}

void walk_folder(plat::Folder folder, const std::string &path, const std::string &relative,
                 const std::function<bool(const std::string &)> &take, std::vector<Found> &found) {
    std::vector<plat::FolderEntry> entries;
    if (!folder || plat::list_folder(folder, entries) != 0) {
        found.push_back({path, relative, plat::EntryKind::kBroken, 0, plat::error(), false, nullptr, ""});
        return;
    }
    const plat::FolderRef here = plat::remember(folder);
    folder.reset();
    std::sort(entries.begin(), entries.end(),
              [](const plat::FolderEntry &a, const plat::FolderEntry &b) { return a.name < b.name; });
    const std::string prefix = is_separator(path.back()) ? path : path + "/";
    for (const plat::FolderEntry &e : entries) {
        const std::string below = join(relative, e.name);
        if (e.kind == plat::EntryKind::kFolder) {
            plat::Folder sub;
            if (const plat::Folder at = plat::recall(here)) sub = plat::open_below(at, e.name, false);
            walk_folder(std::move(sub), prefix + e.name, below, take, found);
        } else if (e.kind == plat::EntryKind::kFolderLink || take(e.name)) {
            found.push_back({prefix + e.name, below, e.kind, e.size, e.error, false, here, e.name});
        }
    }
}

}  // namespace

bool has_extension(const std::string &name, const char *ext) {
    const size_t n = strlen(ext);
    return name.size() > n && name[name.size() - n - 1] == '.' && name.compare(name.size() - n, n, ext) == 0;
}

std::string join(const std::string &folder, const std::string &relative) {
    if (folder.empty()) return relative;
    return is_separator(folder.back()) ? folder + relative : folder + "/" + relative;
}

std::string parent(const std::string &path) {
    size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    return end > 1 ? path.substr(0, end - 1) : path.substr(0, end);
}

void walk(const std::string &given, const std::function<bool(const std::string &)> &take,
          std::vector<Found> &found) {
    const std::string root = trimmed(given);
    int64_t size = 0;
    int error = 0;
    const plat::EntryKind kind = plat::path_kind(root.c_str(), &size, &error);
    // A link to a folder named as the root is walked: the user asked for it,
    // and the links below it are still not entered, so no walk loops.
    if (kind == plat::EntryKind::kFolder || kind == plat::EntryKind::kFolderLink) {
        walk_folder(plat::open_folder(root.c_str()), root, own_name(root), take, found);
        return;
    }
    // A named file is opened by its name; its folder holds its output.
    const std::string folder = folder_part(root);
    found.push_back({root, own_name(root), kind, size, error, true,
                     plat::remember(plat::open_folder(folder.c_str())), root.substr(folder.size())});
}

Holds holds(int fd, const uint8_t *data, size_t n, int *error) {
    if (plat::filelength(fd) != int64_t(n)) return Holds::kDifferent;
    // One more byte than expected shows a file that grew since its length was read.
    std::unique_ptr<uint8_t[]> have(new (std::nothrow) uint8_t[n + 1]);
    if (!have) {
        *error = ENOMEM;
        return Holds::kUnreadable;
    }
    const int64_t got = IO::read_all(fd, have.get(), int64_t(n) + 1);
    *error = plat::error();
    if (got < 0) return Holds::kUnreadable;
    return got == int64_t(n) && (n == 0 || memcmp(have.get(), data, n) == 0) ? Holds::kSame : Holds::kDifferent;
}

void commit_together(const std::vector<int> &fds, std::vector<int> &errors) {
    if (plat::flush_staged(fds.data(), fds.size()) != 0) {
        errors.assign(fds.size(), plat::error());
        for (int fd : fds) plat::discard_staged(fd);
        return;
    }
    errors.assign(fds.size(), 0);
    for (size_t i = 0; i < fds.size(); ++i)
        if (plat::commit_staged(fds[i], false) != 0) errors[i] = plat::error();
}

}  // namespace File
}  // namespace ruk
