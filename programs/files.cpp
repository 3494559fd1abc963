// The programs' file layer (see files.h): every read and write of a file's bytes
// goes through read_all() and write_all() here.
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace ruk {
namespace File {
namespace {

using plat::is_separator;

// The most one read or write call is asked for: fits the calls' int result.
constexpr int64_t kChunk = int64_t(1) << 30;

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

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// One character of a name against one of a pattern.
bool same_char(char pattern, char c) {
    return pattern == c || (plat::names_ignore_case() &&
                            (lower(pattern) == lower(c) || (is_separator(pattern) && is_separator(c))));
}

// The position of the ']' that closes the set opening at pattern[open], or
// npos (a lone '[' is then an ordinary character). A ']' first in the set is
// one of its members.
size_t class_end(const std::string &pattern, size_t open) {
    size_t i = open + 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;
    return pattern.find(']', i);
}

bool in_range(char c, char lo, char hi) {
    auto within = [](char x, char a, char b) {
        return (unsigned char)x >= (unsigned char)a && (unsigned char)x <= (unsigned char)b;
    };
    if (plat::names_ignore_case() && within(lower(c), lower(lo), lower(hi))) return true;
    return within(c, lo, hi);
}

// Whether `c` is in the set pattern[from, end), which may start with '!' or
// '^' (not in it) and hold ranges such as a-z.
bool in_class(const std::string &pattern, size_t from, size_t end, char c) {
    const bool negated = pattern[from] == '!' || pattern[from] == '^';
    if (negated) ++from;
    bool hit = false;
    for (size_t i = from; i < end; ++i) {
        if (i + 2 < end && pattern[i + 1] == '-') {
            hit = hit || in_range(c, pattern[i], pattern[i + 2]);
            i += 2;
        } else {
            hit = hit || same_char(pattern[i], c);
        }
    }
    return hit != negated;
}

void walk_folder(plat::Folder folder, const std::string &path, const std::string &relative,
                 const std::function<bool(const std::string &)> &take, bool tidy, std::vector<Found> &found) {
    std::vector<plat::FolderEntry> entries;
    if (!folder || plat::list_folder(folder, entries, tidy) != 0) {
        found.push_back({path, relative, plat::EntryKind::kBroken, 0, plat::error(), false, nullptr, ""});
        return;
    }
    const plat::FolderRef here = plat::remember(folder);
    folder.reset();
    std::sort(entries.begin(), entries.end(),
              [](const plat::FolderEntry &a, const plat::FolderEntry &b) { return a.name < b.name; });
    const std::string prefix = is_separator(path.back()) ? path : path + plat::separator();
    for (const plat::FolderEntry &e : entries) {
        const std::string below = join(relative, e.name);
        if (e.kind == plat::EntryKind::kFolder) {
            plat::Folder sub;
            if (const plat::Folder at = plat::recall(here)) sub = plat::open_below(at, e.name, false);
            walk_folder(std::move(sub), prefix + e.name, below, take, tidy, found);
        } else if (e.kind == plat::EntryKind::kFolderLink || take(e.name)) {
            found.push_back({prefix + e.name, below, e.kind, e.size, e.error, false, here, e.name});
        }
    }
}

}  // namespace

std::string get_extention(std::string name) {
    // npos + 1 wraps to 0: a name without a dot is its own extension.
    return name.substr(name.rfind('.') + 1);
}

std::string get_prefix(std::string name) { return name.substr(0, name.rfind('.')); }

bool has_extension(const std::string &name, const char *ext, bool any_case) {
    const size_t n = strlen(ext);
    if (name.size() <= n || name[name.size() - n - 1] != '.') return false;
    const char *tail = name.c_str() + name.size() - n;
    for (size_t i = 0; i < n; ++i)
        if (tail[i] != ext[i] && !(any_case && lower(tail[i]) == lower(ext[i]))) return false;
    return true;
}

bool glob_match(const std::string &pattern, const std::string &text, bool sets) {
    // Iterative, with one backtrack point: the last '*' and where its run
    // would end next, so no pattern costs more than pattern x text steps.
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                star = p++;
                resume = t;
                continue;
            }
            size_t next = p + 1;
            bool ok;
            if (c == '?') {
                ok = true;
            } else if (c == '[' && sets && class_end(pattern, p) != std::string::npos) {
                const size_t end = class_end(pattern, p);
                ok = in_class(pattern, p + 1, end, text[t]);
                next = end + 1;
            } else {
                ok = same_char(c, text[t]);
            }
            if (ok) {
                p = next;
                ++t;
                advanced = true;
            }
        }
        if (!advanced) {
            if (star == std::string::npos) return false;
            p = star + 1;
            t = ++resume;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string root_name(const std::string &root) { return own_name(trimmed(root)); }

std::string base_name(const std::string &path) { return path.substr(folder_part(path).size()); }

std::string native(const std::string &path) {
    std::string out = path;
    // A path in the system's literal form (\\?\...) keeps every character.
    if (out.compare(0, 4, "\\\\?\\") != 0)
        for (char &c : out)
            if (is_separator(c)) c = plat::separator();
    return out;
}

std::string join(const std::string &folder, const std::string &relative) {
    if (folder.empty()) return relative;
    return is_separator(folder.back()) ? folder + relative : folder + plat::separator() + relative;
}

std::string parent(const std::string &path) {
    size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    return end > 1 ? path.substr(0, end - 1) : path.substr(0, end);
}

void walk(const std::string &given, const std::function<bool(const std::string &)> &take, bool tidy,
          std::vector<Found> &found) {
    const std::string root = trimmed(given);
    int64_t size = 0;
    int error = 0;
    const plat::EntryKind kind = plat::path_kind(root.c_str(), &size, &error);
    // A link to a folder named as the root is walked: the user asked for it,
    // and the links below it are still not entered, so no walk loops.
    if (kind == plat::EntryKind::kFolder || kind == plat::EntryKind::kFolderLink) {
        walk_folder(plat::open_folder(root.c_str()), root, own_name(root), take, tidy, found);
        return;
    }
    // A named file is opened by its name; its folder holds its output.
    const std::string folder = folder_part(root);
    found.push_back({root, own_name(root), kind, size, error, true,
                     plat::remember(plat::open_folder(folder.c_str())), root.substr(folder.size())});
}

int64_t read_all(int fd, void *data, int64_t length) {
    char *p = static_cast<char *>(data);
    int64_t done = 0;
    while (done < length) {
        const int64_t chunk = length - done < kChunk ? length - done : kChunk;
        const int n = plat::read(fd, p + done, unsigned(chunk));
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

int write_all(int fd, const void *data, int64_t length) {
    const char *p = static_cast<const char *>(data);
    for (int64_t left = length; left > 0;) {
        const int n = plat::write(fd, p, unsigned(left < kChunk ? left : kChunk));
        if (n <= 0) return -1;
        p += n;
        left -= n;
    }
    return 0;
}

int read_to_end(int fd, uint64_t limit, Bytes &bytes, bool *same, std::optional<int64_t> known) {
    const size_t expected = bytes.size();
    const int64_t length = known ? *known : plat::filelength(fd);
    if (length > 0 && uint64_t(length) > limit) return EFBIG;
    uint8_t chunk[65536];
    size_t have = 0;
    bool equal = true;
    try {
        // While the file matches, each chunk is compared before it takes its place.
        while (have < expected) {
            const size_t step = std::min(sizeof chunk, expected - have);
            const int64_t n = read_all(fd, chunk, int64_t(step));
            if (n < 0) return plat::error();
            if (memcmp(chunk, bytes.data() + have, size_t(n)) != 0) {
                equal = false;
                memcpy(bytes.data() + have, chunk, size_t(n));
            }
            have += size_t(n);
            if (size_t(n) < step || !equal) break;
        }
        // The rest in place, sized by the file's length where it has one and
        // grown for a pipe; a full buffer is probed for the end through the
        // chunk, so a file of the expected length is never moved.
        if (expected == 0) bytes.resize(length > 0 ? size_t(length) : sizeof chunk);
        // One read gives a file of the length it has: a byte more is asked
        // for, so one that grew since is read on, as is any short read.
        if (expected == 0 && length > 0 && length < (int64_t(1) << 30)) {
            bytes.resize(size_t(length) + 1);
            const int n = plat::read(fd, bytes.data(), unsigned(length) + 1);
            if (n < 0) return plat::error();
            have = size_t(n);
            if (have > limit) return EFBIG;
            if (have == size_t(length)) {
                bytes.resize(have);
                if (same) *same = false;
                return 0;
            }
        }
        for (;;) {
            if (have == bytes.size()) {
                const int64_t n = read_all(fd, chunk, sizeof chunk);
                if (n < 0) return plat::error();
                if (n == 0) break;
                if (have + uint64_t(n) > limit) return EFBIG;
                bytes.resize(size_t(std::min<uint64_t>(limit, std::max<uint64_t>(have + n, 2 * uint64_t(have)))));
                memcpy(bytes.data() + have, chunk, size_t(n));
                have += size_t(n);
                equal = false;
                continue;
            }
            const int64_t n = read_all(fd, bytes.data() + have, int64_t(bytes.size() - have));
            if (n < 0) return plat::error();
            have += size_t(n);
            if (have < bytes.size()) break;
        }
        bytes.resize(have);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (same) *same = equal && have == expected;
    return 0;
}

int read_container(int fd, Container &c, kov_result *refused,
                   const std::function<void(const kov_header &)> &announced, std::optional<int64_t> length) {
    *refused = KOV_OK;
    uint8_t raw[KOV_HEADER_SIZE];
    const int64_t got = read_all(fd, raw, sizeof raw);
    if (got < 0) return plat::error();
    *refused = kov_read_header(raw, size_t(got), &c.header);
    if (*refused != KOV_OK) return 0;
    const int64_t file_size = length ? *length : plat::filelength(fd);
    if (file_size >= 0 && uint64_t(file_size) < c.header.container_size) {
        *refused = KOV_ERR_TRUNCATED;
        return 0;
    }
    if (announced) announced(c.header);
    const uint64_t size = c.header.container_size;
    size_t have = sizeof raw;
    try {
        c.bytes.assign(raw, raw + sizeof raw);
        while (have < size) {
            const size_t room = file_size >= 0 ? size_t(size) : size_t(std::min<uint64_t>(size, 2 * have + 65536));
            c.bytes.resize(room);
            const int64_t n = read_all(fd, c.bytes.data() + have, int64_t(room - have));
            if (n < 0) return plat::error();
            have += size_t(n);
            if (have < room) {
                *refused = KOV_ERR_TRUNCATED;
                return 0;
            }
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    c.trailing = file_size >= 0 ? uint64_t(file_size) - size : 0;
    return 0;
}

View::View(int fd, int64_t length) {
    if (length < kFrom || uint64_t(length) > SIZE_MAX) return;
    data_ = plat::open_view(fd, size_t(length));
    if (data_) size_ = size_t(length);
}

View::~View() { close(); }

bool View::whole() const { return !data_ || plat::view_whole(data_) == 0; }

bool View::close() {
    if (!data_) return true;
    const bool whole = plat::close_view(data_, size_) == 0;
    data_ = nullptr;
    size_ = 0;
    return whole;
}

int decode_stream(int fd, const uint8_t *head, size_t have, kov_progress_fn progress, void *user, const Put &put,
                  kov_result *status, int *error, std::optional<int64_t> length) {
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
    const bool anywhere = (length ? *length : plat::filelength(fd)) >= 0;
    // A stream is read no further than the container's end, which its header gives.
    kov_header header{};
    if (kov_read_header(head, have, &header) != KOV_OK) header.container_size = have;
    uint64_t streamed = have;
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
            const uint64_t left = header.container_size > streamed ? header.container_size - streamed : 0;
            const int64_t got = read_all(fd, buf.get(), int64_t(left < kPiece ? left : kPiece));
            if (got < 0) {
                *error = plat::error();
                return -1;
            }
            streamed += uint64_t(got);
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

InputFile::InputFile(const std::string &path) : owned_(path != "-") {
    fd_ = owned_ ? plat::open_read(path.c_str()) : 0;
    error_ = fd_ < 0 ? plat::error() : 0;
    if (fd_ >= 0) facts_ = plat::file_facts(fd_);
}

InputFile::InputFile(const plat::Folder &folder, const std::string &name, bool follow) {
    if (!folder) {
        error_ = EBADF;
        return;
    }
    fd_ = plat::open_in(folder, name.c_str(), follow, &facts_);
    error_ = fd_ < 0 ? plat::error() : 0;
    if (fd_ >= 0 && facts_.length < 0) {
        plat::close(fd_);
        fd_ = -1;
        error_ = EINVAL;
    }
}

InputFile::~InputFile() {
    if (owned_ && fd_ >= 0) plat::close(fd_);
}

void look_at(OutputPlace &place, const std::string &name, int *error) {
    place.kind = plat::name_kind(place.folder, name.c_str(), &place.size, error);
}

plat::Folder folder_below(const plat::Folder &root, const std::string &relative, bool make, int *error) {
    plat::Folder folder = plat::open_below(root, relative, make);
    *error = folder ? 0 : plat::error();
    return folder;
}

plat::Folder hold_again(const plat::FolderRef &ref, int *error, bool *replaced) {
    plat::Folder folder = plat::recall(ref);
    *error = folder ? 0 : plat::error();
    *replaced = !folder && plat::is_replaced_error(*error);
    return folder;
}

plat::Folder OutputRoot::get(int *error) {
    std::call_once(once_, [this] {
        if (!make_ || plat::make_folders(path_) == 0) folder_ = plat::open_folder(path_.c_str());
        if (!folder_) error_ = plat::error();
    });
    *error = error_;
    return folder_;
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) plat::discard_staged(fd_);
}

int StagedFile::create(const OutputPlace &place, const std::string &name, int mode, bool replace_link) {
    fd_ = plat::create_staged_at(place.folder, name.c_str(), place.kind, mode, replace_link);
    return fd_ < 0 ? plat::error() : 0;
}

int StagedFile::write(const void *data, size_t n) {
    return write_all(fd_, data, int64_t(n)) == 0 ? 0 : plat::error();
}

int StagedFile::set_modified(int64_t ns) {
    return ns < 0 || plat::set_modified_time(fd_, ns) == 0 ? 0 : plat::error();
}

int StagedFile::hand_on() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int may_stage(const OutputPlace &place, const std::string &name) {
    return plat::may_stage_at(place.folder, name.c_str(), place.kind) == 0 ? 0 : plat::error();
}

bool flush_together(const std::vector<int> &fds, std::vector<int> &errors) {
    if (plat::flush_staged(fds.data(), fds.size()) != 0) {
        errors.assign(fds.size(), plat::error());
        for (int fd : fds) plat::discard_staged(fd);
        return false;
    }
    errors.assign(fds.size(), 0);
    return true;
}

void name_together(const std::vector<int> &fds, std::vector<int> &errors) {
    errors.assign(fds.size(), 0);
    plat::commit_staged_all(fds.data(), fds.size(), errors.data());
}

}  // namespace File
}  // namespace ruk
