// kov: packs a file into a .kov container or unpacks one.
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kov.h"
#include "console.h"
#include "platform.h"

namespace {

const char *const kBanner = "KOV container tool, version 1.0.0\n";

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

constexpr int kStatusParam = -2;  // bad parameters, foreign or damaged files

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ruk::IO::complain("%s", text);
    exit(kStatusParam);
}

[[noreturn]] void invalid_param() { fail("Invalid param!\n"); }

// A container the library refused: its classic message, status -2.
[[noreturn]] void refuse(kov_result r) {
    if (r == KOV_ERR_NOT_A_CONTAINER) fail("Discorrect file format!\n");
    if (r == KOV_ERR_NO_MEMORY) fail("Not enough memory!\n");
    fail("Damaged file: %s!\n", kov_result_message(r));
}

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(uint64_t bytes) {
    Buffer p(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
    if (!p) fail("Not enough memory: %llu bytes are needed!\n", (unsigned long long)bytes);
    return p;
}

// The progress lines, at most once a second while compressing and ten times
// a second while decoding, timed from the start of the work.
struct Reporter {
    int64_t last = plat::clock_ms();

    static int compressing(uint64_t done, uint64_t total, void *self) {
        Reporter &r = *static_cast<Reporter *>(self);
        if (plat::clock_ms() - r.last > 999) {
            ruk::IO::say("\rProgress: %06lld/%06ldbyte(s) compressed", (long long)done, long(total));
            r.last = plat::clock_ms();
        }
        return 0;
    }
    static int decoding(uint64_t done, uint64_t total, void *self) {
        Reporter &r = *static_cast<Reporter *>(self);
        if (plat::clock_ms() - r.last > 100) {
            ruk::gra::progress_bar(int32_t(done), int32_t(total));
            r.last = plat::clock_ms();
        }
        return 0;
    }
};

void compress_run(int in, int out, bool smallest) {
    const int64_t length = plat::filelength(in);
    if (length > int64_t(KOV_MAX_INPUT))
        fail("File too large: the input holds %lld bytes, at most %d fit a container!\n", (long long)length,
             INT32_MAX);
    Buffer input = allocate(uint64_t(length > 0 ? length : 0));
    // A file that shrinks while it is read is compressed as far as it goes.
    const int64_t got = ruk::IO::read_strict(in, input.get(), length > 0 ? length : 0);
    plat::close(in);

    ruk::IO::say("kov(): get data, length:%ld\n", long(got));
    const size_t capacity = kov_compress_bound(size_t(got));
    Buffer container = allocate(capacity);
    Reporter reporter;
    const kov_compress_options options = {smallest, 0, Reporter::compressing, &reporter};
    size_t size = 0;
    const kov_result r = kov_compress(input.get(), size_t(got), container.get(), capacity, &size, &options);
    if (r == KOV_ERR_TOO_LARGE) fail("File too large: the container would not fit in %d bytes!\n", INT32_MAX);
    if (r != KOV_OK) refuse(r);
    ruk::IO::say("\nCompress complete! Result length: %d", int(size));
    ruk::IO::write_strict(out, container.get(), int64_t(size));
    ruk::IO::close_strict(out);
}

void extract_run(int in, int out) {
    uint8_t raw[KOV_HEADER_SIZE];
    const int64_t file_size = plat::filelength(in);
    kov_header header;
    const int64_t got = ruk::IO::read_strict(in, raw, sizeof raw);
    const kov_result r = kov_read_header(raw, size_t(got), &header);
    if (r != KOV_OK) refuse(r);

    // Every size the header announces is checked before anything is allocated.
    if (file_size >= 0 && uint64_t(file_size) < header.container_size) refuse(KOV_ERR_TRUNCATED);
    Buffer container = allocate(header.container_size);
    memcpy(container.get(), raw, sizeof raw);
    const int64_t rest = int64_t(header.container_size) - int64_t(sizeof raw);
    if (ruk::IO::read_strict(in, container.get() + sizeof raw, rest) < rest) refuse(KOV_ERR_TRUNCATED);
    plat::close(in);

    ruk::IO::say("flag bits:%lu data length:%lu original length:%lu\n\n", (unsigned long)header.flag_bits,
                 (unsigned long)header.data_length, (unsigned long)header.original_length);
    Buffer output = allocate(header.original_length);
    Reporter reporter;
    size_t made = 0;
    const kov_result d = kov_decompress(container.get(), header.container_size, output.get(),
                                        header.original_length, &made, Reporter::decoding, &reporter);
    if (d != KOV_OK) refuse(d);
    ruk::IO::say("\rDone!                                             \n");  // 45 spaces
    ruk::IO::write_strict(out, output.get(), int64_t(made));
    ruk::IO::close_strict(out);
}

}  // namespace

int main(int argc, char **argv) {
    plat::init();
    if (argc < 2) {
        ruk::IO::say("%s%s", kBanner, MSG_Usage);
        return 0;
    }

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
    const int in = ruk::IO::open_strict(input, plat::kOpenRead);
    const int out = ruk::IO::open_strict(output, plat::kOpenWrite);
    if (compress)
        compress_run(in, out, smallest);
    else
        extract_run(in, out);
    ruk::IO::say("\nTime used: %lld(s)", (long long)(plat::clock_ms() / 1000));
    return 0;
}
