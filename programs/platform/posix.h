// What the POSIX files of the platform layer share, behind platform.h. Each
// file does one job; the calls that differ between POSIX systems are
// declared last and defined in one file per system (linux.cpp).
#pragma once

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform.h"

namespace plat {
namespace detail {  // this side's own, shared by its files

// Keeps errno across the clean-up calls of a failure path.
struct SavedErrno {
    int value = errno;
    ~SavedErrno() { errno = value; }
};

}  // namespace detail

// How to reach a folder again: a root by its path and identity, a folder
// below one by its names below it.
struct FolderWay {
    FolderRef root;    // for a folder below a root, that root; nullptr for a root
    std::string path;  // a root's path as opened; else the names below the root, '/' between
    dev_t dev = 0;     // a root's identity when first opened
    ino_t ino = 0;
    // Listed with its leftovers removed, and no staging file kept: where a
    // folder is opened again, it is taken to be the one listed (one put
    // there since may keep a killed run's staging file a while longer).
    mutable std::atomic<bool> tidied{false};
};

struct FolderHandle {
    FolderHandle(int descriptor, FolderRef how) : fd(descriptor), way(std::move(how)) {}
    ~FolderHandle() {
        detail::SavedErrno saved;  // a copy may go on a failure path
        ::close(fd);
    }
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    const int fd;  // kFolderOnly: a base for the *at calls (a listing opens it again to read)
    const FolderRef way;
};

namespace detail {

// ---- Start-up and signals (posix_start.cpp) ------------------------------

extern sigset_t g_handled;     // the terminating signals the clean-up is installed for
extern mode_t g_umask;         // the umask at start-up
extern const char *g_program;  // names the program in the layer's own messages
int64_t monotonic_ns();

// ---- Mapped views (posix_views.cpp) --------------------------------------

// Installs the handler that survives a fault in a view: true where it is in place.
bool guard_views();

// ---- Staged outputs (posix_staged.cpp) -----------------------------------

// Async-signal-safe: removes every named temporary file.
void remove_pending();
// Removes `name` in `dir` where it is an ended run's staging file (by its
// mark; with `derived`, the name derived from the output being staged, also
// by its bits: those it was made with, or the output's `bits`), naming it
// on standard error. `shown`: its folder as the user knows it, "" or ending
// in '/'. True when it was removed.
bool remove_leftover(int dir, const char *name, bool derived, mode_t bits, const std::string &shown);

// Where stage() puts an output: the folder `dir` (a descriptor the record
// takes over, or, with `folder`, that held folder's own, which the record
// holds until the output has its name) and the target's `name` in it.
struct StageIn {
    int dir;
    Folder folder;
    std::string name;
    std::string shown;  // the folder as the user knows it, for a removal's message
    bool tidied;        // the folder was listed, and held no staging file it kept
    bool replaces;      // something stands at `name`
};

// Stages an output in `in`. With `low_number`, the output takes the lower of
// its and the folder's descriptor numbers, as the classic open would give it.
int stage(StageIn in, int mode, bool low_number);

// ---- Where an output goes (posix_output.cpp) -----------------------------

// The result of following an output path: either a descriptor to write
// directly, or the folder and name of the regular file to stage.
struct Target {
    int direct = -1;
    int dir = -1;
    std::string name;
    std::string shown;  // the folder as the user knows it: "" or ending in '/'
};

// What an output at `path` must write: -1 with errno on the errors the
// classic open for writing gives.
int resolve(const char *path, int mode, Target &t);
// The process's descriptor that input `path` names (/dev/stdin, /dev/fd/N),
// duplicated; else -1.
int own_input(const char *path);
// Gives `fd` the number of `dir` where that is lower (see posix_output.cpp).
void take_lower_number(int &fd, int &dir);
// Whether `entry` in folder `dir` may be followed, opened or replaced (see
// posix_output.cpp).
bool may_use(int dir, const struct stat &entry);

// ---- Descriptors (posix_io.cpp) ------------------------------------------

// file_facts() of the file whose fstat is *st (nullptr: it failed).
FileFacts facts_of(const struct stat *st);
// `fd` itself, or -1 with EISDIR (closing it) for a folder; -1 stays -1.
int no_folder(int fd);

// ---- Held folders (posix_folders.cpp) ------------------------------------

// The folder `way` leads to as the user named it: "" for the current one,
// else its path ending in '/'.
std::string shown_folder(const FolderWay &way);

// ---- What each POSIX system does its own way (linux.cpp) -----------------

// The open() flags of a folder used only as a base for the *at calls.
extern const int kFolderOnly;
// `relative` below `at` in one call, following no link and never outside:
// -1 with errno; ENOSYS where the system has no such call.
int open_beneath_at_once(int at, const char *relative);
// A new file in `dir` that has no name: -1 with errno; EOPNOTSUPP where the
// system or the file system has none.
int open_unnamed(int dir, mode_t mode);
// Gives the unnamed file `fd` the name `name` in `dir`.
int link_unnamed(int fd, int dir, const char *name);
// Writes to disk everything of the file system `fd` is on.
int sync_file_system(int fd);
// True for a folder of the process file system (/proc).
bool on_procfs(int dir);
// True for the system's process, kernel and device folders, whose entries
// are written in place, never staged into, renamed or removed.
bool system_folder(int dir);
// When the process-file-system link `name` (whose lstat is `link`) is one of
// this process's own descriptors, that descriptor; else -1.
int own_descriptor(const char *name, const struct stat &link);
// The staging mark of a file (see posix_staged.cpp): set, read, removed.
// read_mark() gives its length, 0 for none (or a file system that keeps
// none), -1 on failure.
bool set_mark(int fd, const char *value, size_t n);
int read_mark(int fd, char *value, size_t n);
void remove_mark(int fd);
// The processors this process may run on; 0 where the system does not say.
unsigned affinity_cpus();

}  // namespace detail
}  // namespace plat
