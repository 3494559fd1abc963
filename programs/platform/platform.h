// The platform layer: the only code that knows which operating system the
// programs run on. It says what they need (open a file for reading, stage an
// output, walk a folder, write console text, start a program, note Ctrl-C),
// each in the system's own terms: POSIX calls, or the Windows C runtime and
// the wide Windows calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// Called once at start-up, before any other thread exists: a write past a
// file-size limit or to a closed pipe fails with an error the tool can report
// instead of killing the process; a standard descriptor (0, 1, 2) that is
// closed gets the null device, so no file opened later takes its number; the
// clean-up of staged outputs is installed for the terminating signals that
// were not ignored when the process started (under nohup or a script's
// `trap '' INT` they stay ignored); a fault in a view of a file that shrank
// (open_view) is survived, while a SIGBUS that no view explains (sent by
// another process, or a fault elsewhere) ends the process as its default
// does, once the staged outputs are gone. `program` names the program in
// the messages the layer writes itself (a leftover removed, see
// list_folder()).
void init(const char *program);

// Low-level descriptors. open_read() opens a file for reading, in binary
// (untranslated) mode; -1 with error() set on failure. A folder cannot be
// opened (error() is then EISDIR), so every platform reports it the same
// way. A path that names one of the process's own descriptors (/dev/stdin,
// /dev/fd/N) is that descriptor itself (a duplicate), not the file opened
// again.
int open_read(const char *path);
int read(int fd, void *buf, unsigned count);
// Reads up to `count` bytes at `offset` of a regular file, leaving its position.
int read_at(int fd, void *buf, unsigned count, uint64_t offset);
int write(int fd, const void *buf, unsigned count);
// Asks the system to start writing what `fd` holds to disk, not waiting for
// it: a later flush then finds much of it done. Only a hint; nothing where
// `fd` is no file or the system has no such call.
void start_writeback(int fd);
int close(int fd);
// The size of a regular (disk) file; -1 for anything whose size is not known
// in advance (a pipe, a FIFO, a device) and on failure.
int64_t filelength(int fd);
int error();  // the system error number of the last failure
// A regular file's modification time, in nanoseconds since 1970 (Windows
// keeps it to 100 ns); -1 for anything else and on failure.
int64_t modified_time(int fd);
// What filelength(), staged_mode() and modified_time() say of `fd`, from
// one look at it.
struct FileFacts {
    int64_t length;    // filelength()
    int mode;          // staged_mode()
    int64_t modified;  // modified_time()
};
FileFacts file_facts(int fd);
// Sets the modification time of the regular file open as `fd` for writing:
// 0, or -1 with error() set. The bytes must all have been written.
int set_modified_time(int fd, int64_t ns);

// Asks the system to back buf[0, n) with large pages where it can: memory
// written through once in long stretches (by several threads at once) then
// takes a few hundred first touches instead of thousands. Only a hint.
void use_large_pages(void *buf, size_t n);

// Read-only views of regular files, for inputs large enough that reading
// them into fresh memory would cost more than the work on them. Any number
// may be open at once, from any thread, up to a fixed count.
//
// open_view() maps the first `size` bytes (size > 0, at most the file's
// length) of regular file `fd`, read in as they are used: nullptr with
// error() set where it cannot (a file system that cannot map, Windows, too
// many views, or init() not called); the caller then reads the file
// instead. A file that shrinks while its view is open does not end the
// process: what it no longer holds reads as zeros, and close_view() says so.
//
// close_view() ends the view: 0, or -1 with error() set to EIO when the
// bytes read may not all have been the file's (a read past its new end, or
// the file shorter now than the view). view_whole() asks the same of a view
// that stays open. Any thread may open and close views at once.
const uint8_t *open_view(int fd, size_t size);
int close_view(const uint8_t *view, size_t size);
int view_whole(const uint8_t *view);

// Staged outputs. Any number may be open at once, from any thread.
//
// create_staged() opens a new, empty output for `path`, whose bytes take the
// place of `path` only when commit_staged() names it; it returns a
// descriptor, or -1 with error() set. It fails as opening the file for
// writing would: an empty path, a missing folder, a folder, an existing file
// the caller may not write (EACCES, unless the caller may write any file).
// `mode` holds the permission bits the output gets in the POSIX form (0644);
// staged_mode() gives them for an output made from an input. Windows keeps
// only whether the owner may write.
//
// Where `path` is already open in this process as one of its descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), the output is that descriptor
// itself (a duplicate of it); an existing output that is not a regular file
// (a device, a FIFO, a console) is written directly; so is anything in the
// system's device, process and kernel folders (/dev, /proc, /sys), where
// nothing is ever renamed or removed. Otherwise the bytes go to a temporary file in the
// target's folder: on Linux an unnamed one where the file system has them, so
// that even SIGKILL leaves nothing behind, else one with a short name of
// fixed length (".kov" and six characters), so every name and path the file
// system accepts for the target works. A symbolic link is followed to the
// file it names, which is replaced; the link stays (in a sticky folder that
// anyone may write, only a link of the caller's or of the folder's owner is
// followed: EACCES otherwise). Before staging, the staging file an ended
// run left for the same output (under the first name derived from it) is
// removed and named on standard error: one of this user's whose mark names
// a process that has ended, or one without a mark and with the bits staging
// files have (the owner's read and write bits, or the output's, which a
// staging file gets just before its rename). Nothing else is ever removed.
//
// commit_staged() gives the output its name and closes the descriptor: 0, or
// -1 with error() set and nothing left (the target as it was). With `flush`
// it first writes the bytes (and then the new name) to disk itself. Without
// it the caller must have flushed them: no file takes its name before its
// bytes are on disk. A batch writes all its outputs, calls flush_staged() on
// them once, then commits each with flush false (and may call flush_staged()
// on a later batch's outputs, or on any descriptor, to make earlier names
// durable too).
//
// commit_staged_all() commits a batch whose bytes have been flushed:
// commit_staged(fds[i], false) for each, errors[i] 0 or why it failed. The
// terminating signals are held off once for the batch rather than around
// each name; one that comes meanwhile is handled once the batch is named.
//
// discard_staged() forgets an output: closes it and leaves nothing of it. A
// process that ends by exit() or by a terminating signal it did not ignore
// at start removes every pending temporary file too.
int create_staged(const char *path, int mode);
int commit_staged(int fd, bool flush = true);
void commit_staged_all(const int *fds, size_t n, int *errors);
void discard_staged(int fd);
// Writes the bytes of the `n` outputs to disk (once per file system where the
// system can flush a whole one): 0, or -1 with error() set.
int flush_staged(const int *fds, size_t n);
// True when what was written to `fd` leaves no trace should the run fail:
// an output still staged (its bytes are discarded), or the null device. A
// pipe, a terminal or a file written directly keeps what reached it.
bool leaves_no_trace(int fd);
// The permission bits for an output made from input `in_fd`: a regular
// file's own read, write and execute bits (never setuid, setgid or sticky);
// 0666 less the start-up umask for anything else. On Windows always 0666 (a
// read-only input does not make a read-only output).
int staged_mode(int in_fd);
// True when `fd` writes where standard output goes (the same file, pipe or
// terminal; the null device does not count): the console messages then go
// to standard error, so they never mix with the data.
bool is_standard_output(int fd);

// Writes console text to descriptor 1 or 2: 0, or -1 with error() set when
// not all of it could be written (a closed pipe, a full disk); a message
// that cannot be shown is simply dropped, text that is a program's result
// fails the run. Each call holds whole characters (say() passes whole
// messages): on Windows a console gets each call converted to UTF-16 on its
// own.
int write_text(int fd, const char *text, size_t n);

// Folders held for a run. A program that works on a tree opens each folder
// once and then reaches its entries by one name relative to it, never by a
// path again: a folder renamed, swapped for another or for a link while it
// is held changes nothing (POSIX holds a descriptor; Windows keeps the
// folder's path). A Folder closes when its last copy goes.
struct FolderHandle;
using Folder = std::shared_ptr<FolderHandle>;

// The folder `path` names, following links on the way (the user named it);
// nullptr with error() set (ENOTDIR for anything but a folder).
Folder open_folder(const char *path);
// The folder `relative` ("a/b", "" for `at` itself) below `at`, made first
// where missing when `make` is set. No link is followed on the way and the
// result is never outside `at` (openat2's RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has them, else one O_NOFOLLOW step a
// name): nullptr with error() set, ELOOP where a link stands in the way.
Folder open_below(const Folder &at, const std::string &relative, bool make);

// Folders a run comes back to. A tree may have more folders than a process
// may have descriptors, so a program keeps a FolderRef for each, which holds
// none, and has the folder again from recall() while it works in it. The
// few folders recalled or remembered last stay open (at most
// recalled_folders() of them, shared by every thread; one that a caller
// still holds is never closed); any other is opened again: one that
// open_folder() opened by its path, refused (ESTALE) unless it is the very
// folder first opened there; one below it from that folder (recalled the
// same way) by its names below it, as open_below() reaches it: no link
// followed, never outside (ELOOP where a link now stands in the way). So a
// folder swapped for a link after it was first opened is never entered,
// whether or not it stayed open. (Below a root, the folder's identity is not
// compared: a file system without stable inode numbers, such as FAT, may
// number a folder anew once the system has forgotten it.)
struct FolderWay;
using FolderRef = std::shared_ptr<const FolderWay>;

// The way back to `folder` (nullptr for nullptr).
FolderRef remember(const Folder &folder);
// The folder held again; nullptr with error() set (EBADF for nullptr).
Folder recall(const FolderRef &ref);
// Whether recall() failed with `error` because a folder named by its path is
// no longer the one first opened there (never on Windows, which holds a
// folder as its path).
bool is_replaced_error(int error);
// How many folders recall() keeps open besides those its callers hold (0
// where a Folder holds no descriptor). Fixed for the process's life.
unsigned recalled_folders();

// What stands at `name` in a folder, links not followed. kForeign: an entry
// (of any kind) owned by neither this user nor the folder's owner in a
// sticky folder that anyone may write (/tmp), which is never opened,
// followed or replaced.
enum class NameKind { kMissing, kFile, kFolder, kLink, kOther, kForeign, kBroken };
// *size is a kFile's size; *error says why a kBroken name cannot be looked up.
NameKind name_kind(const Folder &folder, const char *name, int64_t *size, int *error);

// Opens `name` in `folder` for reading; a link in the last component is
// followed only with `follow`. Never waits for a writer (a FIFO opens at
// once; the caller tells a regular file by filelength(), or by *facts, which
// gets file_facts() of the opened file from the same look). -1 with error()
// set; ELOOP for a link not followed.
int open_in(const Folder &folder, const char *name, bool follow, FileFacts *facts = nullptr);

// create_staged() for `name` in `folder`, by the folder itself, where `seen`
// is what name_kind() said of the name (the caller's look, not repeated
// here; kBroken is looked at again): nothing but a regular file of the
// caller's or nothing at all is replaced; a link is replaced by the output
// (never followed) only with `replace_link`, else ELOOP; anything else that
// is not a regular file (a FIFO, a device, a socket) EEXIST, a folder
// EISDIR, a kForeign entry EACCES; a file the caller may not write EACCES as
// for create_staged(). A folder that list_folder() has tidied, keeping no
// staging file, is not searched again for an ended run's staging file.
int create_staged_at(const Folder &folder, const char *name, NameKind seen, int mode, bool replace_link);
// For a run that writes nothing but says what it would do: 0 when `folder`
// takes a new file and the kFile or kMissing `name` (`seen` as for
// create_staged_at()) may be replaced there; else -1 with error() set as
// create_staged_at() would set it (EACCES, EROFS). Windows, whose access
// rules only an attempt shows, always says 0.
int may_stage_at(const Folder &folder, const char *name, NameKind seen);

// Why the system would not keep `name` (one component) as it is: on
// Windows, a name it alters (a trailing dot or space) or one that names a
// device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, any case, with any
// extension); nullptr where the name is kept (always on POSIX).
const char *name_refused(const char *name);
// True for a name of the form the staging files take (".kov" and six
// characters), which a walk never packs.
bool is_staging_name(const char *name);

// Folders, for a program that walks a tree. An entry's kind is that of what
// it names after following symbolic links, except that a link to a folder is
// reported as such (a walk that never enters one cannot loop).
enum class EntryKind { kFile, kFolder, kFolderLink, kOther, kBroken };
struct FolderEntry {
    std::string name;      // without the folder's path
    EntryKind kind;
    int64_t size;          // of a file; 0 otherwise
    int error;             // why a kBroken entry cannot be followed
};
// The kind of `path` itself, following links as for an entry; kBroken with
// *error set when it cannot be looked up.
EntryKind path_kind(const char *path, int64_t *size, int *error);
// Every entry of `folder` but "." and "..", in no particular order; 0, or -1
// with error() set. Only with `tidy` (a run that writes) is anything
// removed: a staging file whose mark names a process of this user that has
// ended, named on standard error and not listed. A file without a mark is
// never removed here; create_staged() removes one only at the staging name
// derived from its own output. Windows removes nothing.
int list_folder(const Folder &folder, std::vector<FolderEntry> &entries, bool tidy);
// Creates `path` and any missing folders above it; 0, or -1 with error() set
// (ENOTDIR where something on the way is not a folder).
int make_folders(const std::string &path);
// The system's words for an error number, safe to call from any thread.
std::string error_text(int error);
// True when `fd` is a terminal (a console window on Windows).
bool is_terminal(int fd);
// True where the shell expands wildcards in a program's arguments (POSIX);
// on Windows each program expands them itself.
bool shell_expands_wildcards();
// True where the system's names match in any case of their letters and
// '\\' and '/' are one separator (Windows).
bool names_ignore_case();
// True when this process has a console window of its own, which closes when
// it ends (a program started by Explorer: a drop, Send To, a double click),
// and reads standard input from it. Never on POSIX.
bool console_of_its_own();
// How many processors this process may run on (at least 1).
unsigned cpu_count();
// How many descriptors this process may have open at once.
unsigned descriptor_limit();
// The bytes of memory this process may use: the machine's physical memory,
// or less where a limit on its address space or data says so.
uint64_t memory_limit();
// Raises that limit to the most the system lets this process have (its hard
// limit), for a program that may open many files at once. Such a program
// starts no other: a child would inherit the raised limit, and one that waits
// with select() fails on a descriptor past 1023.
void raise_descriptor_limit();
// Standard input and output carry bytes unchanged (no text-mode translation).
void binary_stdio();

int64_t clock_ms();        // milliseconds since the program started
const char *null_device(); // "nul" on Windows

// ---- This process and the programs it starts ---------------------------

// True for a character that ends a folder's name in a path: '/', and on
// Windows '\\' too.
bool is_separator(char c);
// The separator the system prints: '\\' on Windows, '/' elsewhere.
char separator();
// The folder of this program's own executable, with its final separator;
// "" when the system does not say.
std::string own_folder();
// The current folder; "?" when the system does not say.
std::string current_folder();
// The file name of the program `name` ("kov", "kov.exe").
std::string program_file(const char *name);
// True when `path` is a regular file (not a folder, such as a source tree's
// kov/) that the user may run.
bool is_program(const std::string &path);

// `arg` quoted so that the command interpreter (sh; cmd.exe) reads it as one
// literal argument: true, or false with the reason in `why` for an argument
// that cannot be passed through it.
bool shell_quote(const std::string &arg, std::string &quoted, const char *&why);

// How a program started through the command interpreter ended.
struct ShellEnd {
    enum Kind {
        kExited,       // value: its exit status
        kKilled,       // value: the signal that ended it
        kInterrupted,  // ended by Ctrl-C (SIGINT; STATUS_CONTROL_C_EXIT)
        kNotStarted,   // value: the system error number
    } kind;
    int value;
};
// Runs the command `prefix` (as the user wrote it) with the argument `quoted`
// (from shell_quote()) through the command interpreter, which runs the
// program in its own place, and waits for it to end.
ShellEnd run_through_shell(const std::string &prefix, const std::string &quoted);

// From note_ctrl_c(true) to note_ctrl_c(false), a Ctrl-C (SIGINT; the
// console's Ctrl-C or Ctrl-Break) does not end this process but is noted:
// ctrl_c_noted() says whether one came since. The programs started meanwhile
// keep Ctrl-C's default. Where SIGINT was ignored when the process started,
// it stays ignored and is never noted.
void note_ctrl_c(bool on);
bool ctrl_c_noted();
// The exit status of a program stopped by Ctrl-C: 130 (128 + SIGINT, as a
// shell reports it); on Windows STATUS_CONTROL_C_EXIT.
int interrupted_status();
// For a program that starts others, instead of init(): a write to a closed
// pipe fails with an error rather than ending this process, while the
// programs it starts keep the default (on Windows such a write always fails).
void survive_closed_pipes();
// Writes UTF-8 text where it shows as its characters (a Windows console of
// any code page; on POSIX, where the locale's encoding is UTF-8) and returns
// true; anywhere else writes nothing and returns false.
bool write_utf8_text(int fd, const char *text, size_t n);

}  // namespace plat
