// ruk: the tool's console and file utilities. The strict functions never
// return a failure: they report it on standard error and end the process with
// status -1.
#pragma once

#include <cstdint>
#include <string>

namespace ruk {
namespace IO {

// Opens `path` with runtime-encoded `flags` (see platform.h). A file opened
// for creation is staged (plat::create_staged) with the permission bits
// `mode`: it takes the place of `path` only when close_strict() commits it,
// so a run that fails leaves the old file.
int open_strict(std::string path, int flags, int mode = 0600);

// Writes all `length` bytes, retrying after short writes; returns `length`.
// (64-bit: an extracted file may be up to 4 GiB.)
int64_t write_strict(int fd, const void *data, int64_t length);

// Closes `fd`; for a staged output this is the moment the file takes its name.
void close_strict(int fd);

// Reads up to `length` bytes, retrying after short reads; returns the count
// read, less than `length` only at end of file.
int64_t read_strict(int fd, void *data, int64_t length);

// The same without ending the process, for a program that goes on with other
// files: write_all() returns 0, or -1 with plat::error() set; read_all()
// returns the count read (less than `length` only at end of file), or -1.
int write_all(int fd, const void *data, int64_t length);
int64_t read_all(int fd, void *data, int64_t length);

// Console messages. say() prints a message meant for standard output: there,
// or nowhere after be_quiet(), or on standard error after
// messages_to_stderr() (when the data itself goes to standard output).
// complain() prints on standard error. Neither fails the run: a message that
// cannot be shown is dropped.
//
// Between hold_messages() and release_messages() say() keeps its text, so
// that nothing reaches standard output before the run knows whether its data
// goes there; release_messages() prints it where say() now prints. A
// complain() in between releases it first, so a failure reads as before.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void be_quiet();
void messages_to_stderr();
// The error number of the first message that could not be written to
// standard output, or 0: a program whose messages are its report may fail
// the run by it.
int output_error();
void hold_messages();
void release_messages();

}  // namespace IO

namespace File {
std::string get_extention(std::string name);  // text after the last '.'
std::string get_prefix(std::string name);     // text before the last '.'
}  // namespace File

namespace gra {
// Draws "\r%3d%% - [bar of 25]done/total" with say(); total > 0.
void progress_bar(int32_t done, int32_t total);
}  // namespace gra

}  // namespace ruk
