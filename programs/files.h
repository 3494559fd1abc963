// ruk::File, continued: the file handling that a front end working on many
// files needs beyond console.h's single reads and writes. Nothing here ends
// the process or prints: every failure comes back as an error number for the
// caller to report with the file's name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace ruk {
namespace File {

// True when `name` ends in "." + ext (case-sensitive, as kov decides).
bool has_extension(const std::string &name, const char *ext);

// `relative` below `folder`, or `relative` itself when `folder` is empty.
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
// error.
void walk(const std::string &root, const std::function<bool(const std::string &name)> &take,
          std::vector<Found> &found);

// Whether the file open as `fd` holds exactly data[0, n).
enum class Holds { kSame, kDifferent, kUnreadable };
Holds holds(int fd, const uint8_t *data, size_t n, int *error);

// Names staged outputs (plat::create_staged) together: everything they hold
// reaches the disk first, then each takes its name. errors[i] is 0, or why
// fds[i] could not be named (it is then removed); every descriptor is closed.
void commit_together(const std::vector<int> &fds, std::vector<int> &errors);

}  // namespace File
}  // namespace ruk
