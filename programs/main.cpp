// kov: packs a file into a .kov container or unpacks one.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "files.h"
#include "kov.h"
#include "platform.h"

namespace {

const char *const kBanner = "KOV container tool, version " KOV_VERSION_STRING "\n";

// The classic tool's usage text, misspellings included ("Unnessary",
// "inputed", "as same as"). Scripts and users compare it byte for byte, and
// the command-line tests pin it.
const char *MSG_Usage =
    "USAGE:\n"
    "KOV <file name>     or\n"
    "KOV <options>Options:\n"
    "\t-i <input filename>: To order input filename.\n"
    "\t-o <output filename>: To order output filename.(Unnessary)\n"
    "\t-e : Uncompress file.\n"
    "\t-c : Compress file.(default)\n"
    "\t-q : Run without echo\n"
    "\n"
    "Note: If only one param is inputed, program will work as the followed way.\n"
    "\te.g.\"kov l.h.kov\" is as same as \"KOV -i l.h.kov -e -o l.h\"\n"
    "Example:\n"
    "KOV -i Logo.tim.kov -e\n"
    "KOV -i L:\\Sorvenna\\Translating\\SV1\\fpack_extract\\res\\TIM\\chara_name\\SV_NAME01.tim.kov -e -o "
    "working\\SV_NAME01.tim\n"
    "KOV SV_NAME01.tim.kov\n";

const char *const kExtension = "kov";

// The run's exit statuses besides 0.
constexpr int kStatusFile = -1;   // a file cannot be opened, read or written
constexpr int kStatusParam = -2;  // bad parameters, foreign or damaged files

// The one way a run ends early: the message goes to standard error, then
// the process exits with `status`.
[[noreturn]] void end_run(int status, const char *fmt, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, fmt, args);
    if (n >= 0 && size_t(n) >= sizeof small) {  // a long file name
        std::string big(size_t(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), fmt, again);
        ruk::IO::complain("%s", big.c_str());
    } else if (n >= 0) {
        ruk::IO::complain("%s", small);
    }
    va_end(again);
    if (status == kStatusFile) ruk::IO::complain("Progress Abort.\n");
    exit(status);
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    end_run(kStatusParam, fmt, args);
}

// A file that cannot be opened, read or written: its classic message, then
// "Progress Abort.", status -1.
[[noreturn]] void abort_run(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void abort_run(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    end_run(kStatusFile, fmt, args);
}

[[noreturn]] void invalid_param() { fail("Invalid param!\n"); }

// A container the library refused: its classic message, status -2.
[[noreturn]] void refuse(kov_result r) {
    if (r == KOV_ERR_NOT_A_CONTAINER) fail("Discorrect file format!\n");
    if (r == KOV_ERR_NO_MEMORY) fail("Not enough memory!\n");
    fail("Damaged file: %s!\n", kov_result_message(r));
}

[[noreturn]] void no_memory(uint64_t bytes) {
    fail("Not enough memory: %llu bytes are needed!\n", (unsigned long long)bytes);
}

[[noreturn]] void read_failed(int fd, int error) {
    abort_run("Failed to read from fd:[%d], Error Code:[%d]\n", fd, error);
}

}  // namespace

// The classic tool's strict file calls, on the file layer. A failure prints
// its message and ends the run with status -1; they never return one.
namespace ruk {
namespace IO {

// open_strict's flags, in the Windows runtime's encoding the classic tool
// passed:
// - kOpenRead: read only, binary.
// - kOpenWrite: write only, created, truncated, binary. This is a staged
//   output; it takes its name at close_strict().
constexpr int kOpenRead = 0x8000;
constexpr int kOpenWrite = 0x8301;

int open_strict(std::string path, int flags, int mode = 0600) {
    const int fd = flags == kOpenWrite ? plat::create_staged(path.c_str(), mode) : plat::open_read(path.c_str());
    if (fd < 0) abort_run("Could not open file:[%s], Error Code:[%d]\n", path.c_str(), plat::error());
    return fd;
}

// Writes all `length` bytes (an extracted file may be up to 4 GiB). A large
// write goes in pieces. Each piece is sent on to the disk while the next is
// written, so the flush before the output takes its name waits for little
// more than the last piece.
int64_t write_strict(int fd, const void *data, int64_t length) {
    constexpr int64_t kPiece = int64_t(4) << 20;
    const char *bytes = static_cast<const char *>(data);
    for (int64_t done = 0; done < length;) {
        const int64_t n = length - done < kPiece ? length - done : kPiece;
        if (File::write_all(fd, bytes + done, n) != 0)
            abort_run("Failed to write to fd:[%d], Error Code:[%d]\n", fd, plat::error());
        done += n;
        if (done < length) plat::start_writeback(fd);
    }
    return length;
}

// Closes `fd`; for a staged output this is the moment the file takes its name.
void close_strict(int fd) {
    if (plat::commit_staged(fd) != 0) abort_run("Failed to write to fd:[%d], Error Code:[%d]\n", fd, plat::error());
}

}  // namespace IO
}  // namespace ruk

namespace {

struct Free {
    void operator()(uint8_t *p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Free>;

// Gives `buf` room for `bytes`, keeping what it holds, or fails the run.
void reserve(Buffer &buf, uint64_t bytes) {
    uint8_t *p = static_cast<uint8_t *>(realloc(buf.get(), size_t(bytes ? bytes : 1)));
    if (!p) no_memory(bytes);
    (void)buf.release();
    buf.reset(p);
}

Buffer allocate(uint64_t bytes) {
    Buffer buf;
    reserve(buf, bytes);
    return buf;
}

[[noreturn]] void input_too_large(const char *holds, long long bytes) {
    fail("File too large: the input holds %s%lld bytes, at most %d fit a container!\n", holds, bytes, INT32_MAX);
}

// The whole input, read to its end whatever its size says.
// - A pipe, a FIFO, a device or a /proc file has no size in advance (or
//   says 0), and a file may grow while it is read.
// - A regular file past the limit is refused before anything is read.
// - Anything else is refused as soon as it passes the limit. Its true size
//   is then unknown, so the message says "more than" the limit.
// A partial read never becomes a container.
ruk::File::Bytes read_input(int in) {
    constexpr int64_t kLimit = int64_t(KOV_MAX_INPUT);
    const int64_t known = plat::filelength(in);
    if (known > kLimit) input_too_large("", (long long)known);
    ruk::File::Bytes bytes;
    const int error = ruk::File::read_to_end(in, uint64_t(kLimit), bytes);
    if (error == EFBIG) input_too_large("more than ", (long long)kLimit);
    if (error == ENOMEM) {
        if (known >= 0) no_memory(uint64_t(known) + 1);
        refuse(KOV_ERR_NO_MEMORY);
    }
    if (error != 0) read_failed(in, error);
    return bytes;
}

// The progress lines, timed from the start of the work: at most once a
// second while compressing, ten times a second while decoding.
struct ProgressLines {
    int64_t last = plat::clock_ms();
    int bar = 0;  // the columns of the last bar drawn

    static int compressing(uint64_t done, uint64_t total, void *self) {
        ProgressLines &r = *static_cast<ProgressLines *>(self);
        if (plat::clock_ms() - r.last > 999) {
            ruk::IO::say("\rProgress: %06lld/%06ldbyte(s) compressed", (long long)done, long(total));
            r.last = plat::clock_ms();
        }
        return 0;
    }
    static int decoding(uint64_t done, uint64_t total, void *self) {
        ProgressLines &r = *static_cast<ProgressLines *>(self);
        if (plat::clock_ms() - r.last > 100) {
            r.bar = ruk::gra::progress_bar(int32_t(done), int32_t(total));
            r.last = plat::clock_ms();
        }
        return 0;
    }
};

// What packing holds to the run's end: the input's bytes (mapped or read)
// and the container. main() ends by exit(), which leaves them to the system
// to take back at once. Unmapping and freeing tens of megabytes page by page
// would add a large share to a large input's packing time.
struct Held {
    std::unique_ptr<ruk::File::View> view;
    ruk::File::Bytes read;
    Buffer container;
};

void compress_run(const std::string &name, int in, int out, bool smallest, Held &held) {
    const int64_t known = plat::filelength(in);
    if (known > int64_t(KOV_MAX_INPUT)) input_too_large("", (long long)known);
    held.view.reset(new ruk::File::View(in, known));
    const ruk::File::View &view = *held.view;
    if (!view.data()) held.read = read_input(in);
    const uint8_t *data = view.data() ? view.data() : held.read.data();
    const size_t length = view.data() ? view.size() : held.read.size();
    plat::close(in);

    ruk::IO::say("kov(): get data, length:%ld\n", long(length));
    // A container past the format's limit is refused as soon as it passes it,
    // so no more than the limit is set aside for it.
    const size_t bound = kov_compress_bound(length);
    const size_t capacity = bound < size_t(INT32_MAX) ? bound : size_t(INT32_MAX);
    held.container = allocate(capacity);
    uint8_t *const container = held.container.get();
    plat::use_large_pages(container, capacity);
    ProgressLines progress;
    const kov_compress_options options = {smallest, 0, ProgressLines::compressing, &progress};
    size_t size = 0;
    const kov_result r = kov_compress(data, length, container, capacity, &size, &options);
    // A read error's status: the container holds zeros where the file's bytes were.
    if (!view.whole()) abort_run("\nThe input shrank while it was read:[%s]\n", name.c_str());
    if (r == KOV_ERR_TOO_LARGE) fail("File too large: the container would not fit in %d bytes!\n", INT32_MAX);
    if (r != KOV_OK) refuse(r);
    ruk::IO::say("\nCompress complete! Result length: %d", int(size));
    ruk::IO::write_strict(out, container, int64_t(size));
    ruk::IO::close_strict(out);
}

void extract_run(int in, int out) {
    uint8_t raw[KOV_HEADER_SIZE];
    const int64_t file_size = plat::filelength(in);  // -1 for a pipe or a FIFO: not checked
    kov_header header;
    const int64_t got = ruk::File::read_all(in, raw, sizeof raw);
    if (got < 0) read_failed(in, plat::error());
    const kov_result r = kov_read_header(raw, size_t(got), &header);
    if (r != KOV_OK) refuse(r);
    if (file_size >= 0 && uint64_t(file_size) < header.container_size) refuse(KOV_ERR_TRUNCATED);

    ruk::IO::say("flag bits:%lu data length:%lu original length:%lu\n\n", (unsigned long)header.flag_bits,
                 (unsigned long)header.data_length, (unsigned long)header.original_length);
    // An output that a damaged container leaves untouched gets the decoded
    // pieces directly. A pipe, a terminal or a device gets the whole output
    // only once it is known to be sound. So nothing from a damaged container
    // reaches a reader.
    const bool direct = plat::leaves_no_trace(out);
    Buffer held;
    size_t made = 0;
    bool overflow = false;
    if (!direct) held = allocate(header.original_length);
    ProgressLines progress;
    kov_result d = KOV_OK;
    int error = 0;
    const int done = ruk::File::decode_stream(
        in, raw, size_t(got), ProgressLines::decoding, &progress,
        [&](const uint8_t *bytes, size_t n) {
            overflow = n > header.original_length - made;
            if (overflow) return EOVERFLOW;
            if (direct)
                ruk::IO::write_strict(out, bytes, int64_t(n));
            else
                memcpy(held.get() + made, bytes, n);
            made += n;
            return 0;
        },
        &d, &error);
    if (done != 0 && d == KOV_OK && !overflow) read_failed(in, error);
    if (overflow) refuse(KOV_ERR_OUTPUT_OVERFLOW);
    if (done != 0) refuse(d);
    plat::close(in);
    // 45 spaces cover a bar whose counts have up to seven digits; a longer
    // bar is covered to its last column.
    const int spaces = progress.bar - 5 > 45 ? progress.bar - 5 : 45;
    ruk::IO::say("\rDone!%*s\n", spaces, "");
    if (!direct) ruk::IO::write_strict(out, held.get(), int64_t(made));
    ruk::IO::close_strict(out);
}

}  // namespace

int main(int argc, char **argv) {
    plat::init("kov");
    if (argc < 2) {
        ruk::IO::say("%s%s", kBanner, MSG_Usage);
        return 0;
    }
    // Nothing reaches standard output before the output is open. When the
    // data goes there, the messages go to standard error.
    ruk::IO::hold_messages();

    std::string input, output;
    bool compress = false;
    bool smallest = false;  // -b: compress the smallest way
    if (argc == 2) {
        input = argv[1];
        compress = ruk::File::get_extention(input) != kExtension;
        ruk::IO::say(compress ? "Mode:[Compress]\n" : "Mode:[Extract]\n");
    } else {
        for (int i = 1; i < argc; ++i) {
            const char *arg = argv[i];
            if (arg[0] != '-' || arg[1] == '\0' || !strchr("bcdeioq", arg[1])) invalid_param();
            const char opt = arg[1];
            if (opt == 'i' || opt == 'o' || opt == 'd') {
                if (i + 1 >= argc) invalid_param();
                const char *value = argv[++i];
                if (opt == 'i') input = value;
                if (opt == 'o') output = value;
                if (opt == 'd') (void)strtol(value, nullptr, 10);  // accepted, has no effect
            } else if (opt == 'b' || opt == 'c' || opt == 'e') {
                compress = opt != 'e';
                smallest = opt == 'b';
                ruk::IO::say(compress ? "Mode:[Compress]\n" : "Mode:[Extract]\n");
            } else {  // 'q'
                ruk::IO::be_quiet();
            }
        }
    }
    if (output.empty()) {
        const bool strip = !compress && ruk::File::get_extention(input) == kExtension;
        output = strip ? ruk::File::get_prefix(input) : input + "." + kExtension;
    }

    ruk::IO::say("Input filename:[%s]\nOutput filename:[%s]\n", input.c_str(), output.c_str());
    const int in = ruk::IO::open_strict(input, ruk::IO::kOpenRead);
    const int out = ruk::IO::open_strict(output, ruk::IO::kOpenWrite, plat::staged_mode(in));
    if (plat::is_standard_output(out)) ruk::IO::messages_to_stderr();
    ruk::IO::release_messages();
    Held held;
    if (compress)
        compress_run(input, in, out, smallest, held);
    else
        extract_run(in, out);
    ruk::IO::say("\nTime used: %lld(s)", (long long)(plat::clock_ms() / 1000));
    exit(0);  // leaves what `held` holds to the system
}
