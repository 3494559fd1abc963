#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

void walk_folder(const plat::Folder &folder, const std::string &path, const std::string &relative,
                 const std::function<bool(const std::string &)> &take, std::vector<Found> &found) {
    std::vector<plat::FolderEntry> entries;
    if (!folder || plat::list_folder(folder, entries) != 0) {
        found.push_back({path, relative, plat::EntryKind::kBroken, 0, plat::error(), false, nullptr, ""});
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const plat::FolderEntry &a, const plat::FolderEntry &b) { return a.name < b.name; });
    const std::string prefix = is_separator(path.back()) ? path : path + "/";
    for (const plat::FolderEntry &e : entries) {
        const std::string below = join(relative, e.name);
        if (e.kind == plat::EntryKind::kFolder)
            walk_folder(plat::open_below(folder, e.name, false), prefix + e.name, below, take, found);
        else if (e.kind == plat::EntryKind::kFolderLink || take(e.name))
            found.push_back({prefix + e.name, below, e.kind, e.size, e.error, false, folder, e.name});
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
    found.push_back({root, own_name(root), kind, size, error, true, plat::open_folder(folder.c_str()),
                     root.substr(folder.size())});
}

int read_to_end(int fd, int64_t length, uint64_t limit, std::vector<uint8_t> &bytes, int *error) {
    // Sized by the file's length where it has one, grown for a pipe.
    if (length > 0 && uint64_t(length) > limit) {  // refused before anything is read
        *error = EFBIG;
        return -1;
    }
    size_t room = length > 0 ? size_t(length) + 1 : 65536;
    size_t have = 0;
    try {
        bytes.resize(room);
        // One read gives a file of the length it has: a byte more is asked
        // for, so one that grew since is read on, as is any short read.
        if (length > 0 && length < (int64_t(1) << 30)) {
            const int n = plat::read(fd, bytes.data(), unsigned(room));
            if (n < 0) {
                *error = plat::error();
                return -1;
            }
            have = size_t(n);
            if (have == size_t(length)) {
                bytes.resize(have);
                return 0;
            }
        }
        for (;;) {
            const int64_t n = IO::read_all(fd, bytes.data() + have, int64_t(room - have));
            if (n < 0) {
                *error = plat::error();
                return -1;
            }
            have += size_t(n);
            if (have > limit) {
                *error = EFBIG;
                return -1;
            }
            if (have < room) break;
            room = room > limit / 2 ? size_t(limit) + 1 : room * 2;  // past the limit is refused
            bytes.resize(room);
        }
        bytes.resize(have);
    } catch (const std::bad_alloc &) {
        *error = ENOMEM;
        return -1;
    }
    return 0;
}

View::View(int fd, int64_t length) {
    if (length < kFrom || uint64_t(length) > SIZE_MAX) return;
    data_ = plat::open_view(fd, size_t(length));
    if (data_) size_ = size_t(length);
}

View::~View() { close(); }

bool View::close() {
    if (!data_) return true;
    const bool whole = plat::close_view(data_, size_) == 0;
    data_ = nullptr;
    size_ = 0;
    return whole;
}

int decode_stream(int fd, const uint8_t *head, size_t have, kov_progress_fn progress, void *user, const Put &put,
                  kov_result *status, int *error) {
    *status = KOV_OK;
    *error = 0;
    // Large enough that a read costs little beside decoding it.
    constexpr size_t kPiece = size_t(256) << 10;
    std::unique_ptr<kov_decoder, void (*)(kov_decoder *)> d(kov_decoder_create(progress, user), kov_decoder_free);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!d || !buf) {
        *status = KOV_ERR_NO_MEMORY;
        return -1;
    }
    const bool anywhere = plat::filelength(fd) >= 0;
    // The bytes in hand, from container offset `at`.
    const uint8_t *bytes = head;
    size_t n = have;
    uint64_t at = 0;
    for (;;) {
        if (anywhere) {
            const uint64_t want = kov_decoder_next_offset(d.get());
            if (want >= at && want - at < n) {
                bytes += want - at;
                n -= size_t(want - at);
            } else {
                const int got = plat::read_at(fd, buf.get(), unsigned(kPiece), want);
                if (got < 0) {
                    *error = plat::error();
                    return -1;
                }
                bytes = buf.get();
                n = size_t(got);
            }
            at = want;
        } else if (n == 0) {
            const int64_t got = IO::read_all(fd, buf.get(), int64_t(kPiece));
            if (got < 0) {
                *error = plat::error();
                return -1;
            }
            bytes = buf.get();
            n = size_t(got);
        }
        size_t used = 0, made = 0;
        const void *out = nullptr;
        *status = kov_decoder_decode(d.get(), at, bytes, n, &used, &out, &made);
        if (*status != KOV_OK) return -1;
        if (made > 0 && (*error = put(static_cast<const uint8_t *>(out), made)) != 0) return -1;
        if (kov_decoder_finished(d.get())) return 0;
        // The end of the input that leaves the decoder neither done nor
        // failed nor handing out output would be asked again and again.
        if (n == 0 && made == 0) {
            *status = KOV_ERR_TRUNCATED;
            return -1;
        }
        bytes += used;
        n -= used;
        at += used;
    }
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
