// The platform layer: the only code that knows which operating system the tool
// runs on. The functions have the shape of the Windows C runtime the tool was
// designed against (descriptors, open flags in that runtime's encoding, a
// millisecond clock from program start); the POSIX build translates them, the
// Windows build calls the runtime itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Open flags in the runtime's encoding.
constexpr int kRdOnly = 0x0000;
constexpr int kWrOnly = 0x0001;
constexpr int kRdWr = 0x0002;
constexpr int kAppend = 0x0008;
constexpr int kCreat = 0x0100;
constexpr int kTrunc = 0x0200;
constexpr int kExcl = 0x0400;
constexpr int kText = 0x4000;
constexpr int kBinary = 0x8000;
constexpr int kOpenRead = kRdOnly | kBinary;                       // 0x8000
constexpr int kOpenWrite = kWrOnly | kCreat | kTrunc | kBinary;    // 0x8301
constexpr int kModeOwnerRW = 0x180;  // owner may read and write (0600)

// Called once at start-up: a write past a file-size limit must fail with an
// error the tool can report rather than kill the process.
void init();

// Low-level descriptors. open() returns -1 and sets error() on failure; a
// directory cannot be opened (error() is then EISDIR), so every platform
// reports it the same way.
int open(const char *path, int flags, int mode);
int read(int fd, void *buf, unsigned count);
int write(int fd, const void *buf, unsigned count);
int close(int fd);
int64_t filelength(int fd);  // -1 on failure
int error();                 // the system error number of the last failure

// Staged output. create_staged() opens a new temporary file beside `path`
// (or, when `path` names an existing device, the device itself). Nothing
// under `path` changes until commit_staged() has flushed the file to disk and
// put it in place of `path`; a process that ends any other way (exit, SIGINT,
// SIGTERM, SIGHUP) removes the temporary file. One staged output at a time.
// An existing file keeps its permissions; a new one gets `mode`.
int create_staged(const char *path, int mode);
int commit_staged(int fd);  // 0, or -1 with error() set; the descriptor is closed

// Writes console text to descriptor 1 or 2, all of it unless the stream has
// gone (a closed pipe, a full disk): console text never fails a run.
void write_text(int fd, const char *text, size_t n);

int64_t clock_ms();        // milliseconds since the program started
const char *null_device(); // "nul" on Windows

}  // namespace plat
