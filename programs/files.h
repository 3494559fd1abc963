// ruk::File: the programs' file layer, on the platform layer: file names,
// folder walks, every read and write of a file's bytes, containers read as
// the header allows, comparisons, batch commits. Nothing here ends the
// process or prints: every failure comes back as an error number (or, for a
// container, the library's reason) for the caller to report with the file's
// name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kov.h"
#include "platform.h"

namespace ruk {
namespace File {

std::string get_extention(std::string name);  // text after the last '.'
std::string get_prefix(std::string name);     // text before the last '.'

// True when `name` ends in "." + ext: case-sensitive, as kov decides, or
// in any case of the ASCII letters (".KOV" of an old archive).
bool has_extension(const std::string &name, const char *ext, bool any_case = false);

// True when `text` matches the shell pattern `pattern`: '*' any run of
// characters (separators included), '?' any one, "[a-z]" and "[!a-z]" one
// of a set or not. On Windows letters match in any case and '\' and '/' are
// the same separator, as the system's names are.
// Without `sets`, '[' is an ordinary character, as in cmd.exe's wildcards.
bool glob_match(const std::string &pattern, const std::string &text, bool sets = true);

// The name a walk gives a root in Found::relative ("" for ".", "..", "/").
std::string root_name(const std::string &root);

// The last name of `path` (after its last separator).
std::string base_name(const std::string &path);

// `path` with the separators the system prints (on Windows '/' becomes '\\';
// elsewhere it is unchanged), so that printed paths never mix them.
std::string native(const std::string &path);

// `relative` below `folder` (joined by the system's separator), or
// `relative` itself when `folder` is empty.
std::string join(const std::string &folder, const std::string &relative);

// The folder part of `path` ("" for a bare name).
std::string parent(const std::string &path);

// One file a walk found.
struct Found {
    std::string path;      // for messages: the root as given, then the names below it
    std::string relative;  // the root's own name (none for ".", "..", "/") and the names below it
    plat::EntryKind kind;  // kFile; kFolderLink (not entered); kOther (not a file); kBroken
    int64_t size;          // of a kFile
    int error;             // why a kBroken entry (or a folder that cannot be listed) failed
    bool named;            // the root itself, as the user named it (opened by `path`)
    plat::FolderRef folder;  // the folder it is in, as the walk listed it
    std::string name;      // its name in `folder`
};

// Walks `root`. A file is itself; a folder is walked recursively, each
// folder's entries in byte order of their names, file links followed and
// folder links never entered, so a tree with a link to its own ancestor ends.
// Each folder is opened once, the ones below the root by their names in the
// folder above, following no link; a folder is held only while it is listed
// and while a folder in it is opened, so a tree of any depth or width holds
// only the few that plat::recall() keeps. `take(name)` picks the files of a folder
// that belong to the walk (a root that is a file is always taken). A folder
// that cannot be listed (or opened) comes back as a kBroken entry with its
// error. Only with `tidy` (a run that writes) are an ended run's staging
// files removed (plat::list_folder()).
void walk(const std::string &root, const std::function<bool(const std::string &name)> &take, bool tidy,
          std::vector<Found> &found);

// A byte buffer that grows without setting the new bytes: what is read or
// decoded into it writes every byte that is kept, and the pages of a buffer
// nothing reaches cost no memory.
template <class T>
struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U> &) {}
    template <class U>
    void construct(U *p) {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Bytes = std::vector<uint8_t, Unset<uint8_t>>;

// Reads up to `length` bytes, retrying after short reads: the count read
// (less than `length` only at the end of the file), or -1 with plat::error()
// set.
int64_t read_all(int fd, void *data, int64_t length);

// Writes all `length` bytes, retrying after short writes: 0, or -1 with
// plat::error() set (a write that makes no progress fails too).
int write_all(int fd, const void *data, int64_t length);

// Reads `fd` to its end into `bytes`, sized by the file's length where it
// has one and grown as a pipe's bytes arrive: 0, or an error number (EFBIG
// past `limit` bytes, a regular file before anything is read; ENOMEM when
// they cannot be held). `bytes` may hold what the file is expected to hold:
// *same then tells whether it does (each chunk is compared before it takes
// its place), and `bytes` ends up holding the file either way, in the one
// buffer. `length` is plat::filelength(fd) where the caller has it already.
int read_to_end(int fd, uint64_t limit, Bytes &bytes, bool *same = nullptr, std::optional<int64_t> length = {});

// A container read from a file: its bytes (the container itself, without
// anything after it), its header, and how many bytes follow it in the file
// (0 for a stream, which is read no further than the container's end).
struct Container {
    Bytes bytes;
    kov_header header{};
    uint64_t trailing = 0;
};

// Reads the container at `fd`. Its header is checked before anything it
// announces is allocated; a regular file shorter than the header says is
// refused at once; a stream's bytes are held as they arrive, so a header that
// announces gigabytes costs no more than what follows it. `announced(header)`
// runs once the header has been checked, before the rest is read. Returns 0
// with *refused KOV_OK for a container read whole; 0 with *refused the
// library's reason for a file that is none (not a container, truncated); an
// error number when a read fails or the bytes cannot be held (ENOMEM; the
// header is then known). `length` is plat::filelength(fd) where the caller
// has it already.
int read_container(int fd, Container &c, kov_result *refused,
                   const std::function<void(const kov_header &)> &announced = {},
                   std::optional<int64_t> length = {});

// A large regular file's bytes, mapped rather than read: reading them into
// fresh memory costs more than packing them on every processor. data() is
// null for a small file, anything but a regular file, or where the system
// gives no view (plat::open_view): the caller reads the file then.
class View {
public:
    // Files from this size on are mapped; below it one read costs less.
    static constexpr int64_t kFrom = int64_t(256) << 10;

    View(int fd, int64_t length);  // length: plat::filelength(fd)
    ~View();
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    // Ends the view: true when its bytes were the file's throughout, false
    // when the file shrank under it (what it no longer held read as zeros,
    // so nothing made from them may be kept). whole() tells the same and
    // leaves the view open.
    bool close();
    bool whole() const;

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

// Decodes the container that `fd` holds from its start, head[0, have) being
// its first bytes, already read (the header, say), and hands each piece of
// output to `put(bytes, n)`, which returns 0 or an error number. A regular
// file is read at the offsets the decoder asks for, so memory stays a few
// hundred kilobytes whatever the container's size; anything else is read in
// order. The pieces handed out before a failure are to be discarded.
//
// 0 once the container is whole; else -1 with *status the damage (or
// KOV_ERR_NO_MEMORY), or *status KOV_OK and *error the failed read's or
// put's error number. Bytes after the container are never read. `length`
// is plat::filelength(fd) where the caller has it already.
using Put = std::function<int(const uint8_t *bytes, size_t n)>;
int decode_stream(int fd, const uint8_t *head, size_t have, kov_progress_fn progress, void *user, const Put &put,
                  kov_result *status, int *error, std::optional<int64_t> length = {});

// A file opened for reading, closed when it goes out of scope, and what one
// look at it told. A failed opening leaves fd() -1 and error() its reason.
class InputFile {
public:
    // `path` as the user named it: anything that reads (a FIFO, a device
    // too); "-" is standard input, which stays open.
    explicit InputFile(const std::string &path);
    // The regular file `name` in `folder`, a link as `name` followed only
    // with `follow` (else ELOOP); anything else is closed at once and
    // refused with EINVAL (a FIFO opens without waiting for a writer, and is
    // never read). No folder: EBADF.
    InputFile(const plat::Folder &folder, const std::string &name, bool follow);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    int fd() const { return fd_; }
    int error() const { return error_; }
    int64_t length() const { return facts_.length; }      // as plat::filelength() gives it
    int mode() const { return facts_.mode; }              // as plat::staged_mode() gives it
    int64_t modified() const { return facts_.modified; }  // as plat::modified_time() gives it

private:
    plat::FileFacts facts_{-1, 0, -1};
    bool owned_ = true;
    int fd_ = -1;
    int error_ = 0;
};

// Where an output goes: its folder, and what stands at its name there now
// (links not followed).
struct OutputPlace {
    plat::Folder folder;
    plat::NameKind kind = plat::NameKind::kMissing;
    int64_t size = 0;  // of an existing file
};

// Looks at `name` in place.folder and fills in the rest of `place`; *error
// says why a kBroken name cannot be looked at.
void look_at(OutputPlace &place, const std::string &name, int *error);

// The folder `relative` ("" for `root` itself) below `root`, made first
// where missing with `make`, reached as plat::open_below() reaches it:
// nullptr with *error set.
plat::Folder folder_below(const plat::Folder &root, const std::string &relative, bool make, int *error);

// The folder `ref` leads back to (plat::recall()): nullptr with *error set;
// *replaced tells a folder named by its path that is no longer the one
// first opened there.
plat::Folder hold_again(const plat::FolderRef &ref, int *error, bool *replaced);

// An output folder that every output of a run is reached from (kovtool's
// -o): made by its path and opened once, by the first output that needs it,
// following no link below it. Without `make` (a run that writes nothing) it
// is only opened, where it is.
class OutputRoot {
public:
    OutputRoot(std::string path, bool make) : path_(std::move(path)), make_(make) {}
    // The folder, or nullptr with *error set.
    plat::Folder get(int *error);

private:
    const std::string path_;
    const bool make_;
    std::once_flag once_;
    plat::Folder folder_;
    int error_ = 0;
};

// An output staged at its place (plat::create_staged_at()), written, then
// handed to flush_together() and name_together() to take its name; one
// never handed on is discarded when it goes out of scope, leaving nothing.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    // Stages `name` in place.folder, over what place.kind says stands there
    // (a link only with `replace_link`), with permission bits `mode`: 0 or
    // the error number.
    int create(const OutputPlace &place, const std::string &name, int mode, bool replace_link);
    // 0 or the error number.
    int write(const void *data, size_t n);
    // Sets the modification time (nanoseconds; -1 leaves it) once every byte
    // is written: 0 or the error number.
    int set_modified(int64_t ns);
    // The staged descriptor, for flush_together(); this object lets go of it.
    int hand_on();

private:
    int fd_ = -1;
};

// For a run that writes nothing: 0 when place.folder would take the output
// `name` (plat::may_stage_at()), else the error number.
int may_stage(const OutputPlace &place, const std::string &name);

// Staged outputs (plat::create_staged) take their names in two steps, which
// may run on different threads: flush_together() brings everything they hold
// to the disk, and only then name_together() gives each its name. errors[i]
// is 0, or why fds[i] could not be named (it is then removed). A failed flush
// removes them all and returns false; naming closes every descriptor.
bool flush_together(const std::vector<int> &fds, std::vector<int> &errors);
void name_together(const std::vector<int> &fds, std::vector<int> &errors);

}  // namespace File
}  // namespace ruk
