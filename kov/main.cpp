// kov: packs a file into a .kov container or unpacks one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "KOVHD.h"
#include "console.h"
#include "platform.h"

namespace {

// Runs the command line: main settles the mode and the two file names, opens both files and hands
// their descriptors to compress_run or extract_run. Each of those reads its whole input into
// memory, calls the codec once, and writes the result only after the codec has succeeded. Errors
// found here go through fail, which ends the process, so the code after a check can rely on it.
// Progress and mode lines use standard output while errors use standard error, which is why -q
// hides only the former.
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

// Held without its dot: it is compared with what get_extention returns, and main adds the dot when
// it builds a name.
const char *const kExtension = "kov";

// A POSIX shell sees only the low eight bits of this, 254.
constexpr int kStatusParam = -2;  // bad parameters, foreign or damaged files

// exit does not unwind the stack, so buffers and descriptors still held by the callers are left
// for the system to reclaim.
[[noreturn]] void fail(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    exit(kStatusParam);
}

[[noreturn]] void invalid_param() { fail("Invalid param!\n"); }

const char *damage_message(kov_status s) {
    // There is no default case, so a compiler can warn when a new kov_status value lacks a
    // message.
    switch (s) {
    case kov_status::operands_past_end: return "Damaged file: a token's operands run past the data stream!\n";
    case kov_status::copy_before_start: return "Damaged file: a copy reaches before the start of the output!\n";
    case kov_status::output_overflow: return "Damaged file: the tokens make more than the original length!\n";
    case kov_status::output_short: return "Damaged file: the tokens make less than the original length!\n";
    case kov_status::ok: break;
    }
    return "";
}

using Buffer = std::unique_ptr<uint8_t[]>;

Buffer allocate(uint64_t bytes) {
    // The nothrow form returns null instead of throwing, so a failed allocation ends in a message
    // that names the size. The bytes are not initialised.
    Buffer p(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
    if (!p) fail("Not enough memory: %llu bytes are needed!\n", (unsigned long long)bytes);
    return p;
}

void compress_run(int in, int out, bool smallest) {
    const int64_t length = plat::filelength(in);
    if (length > INT32_MAX)
        fail("File too large: the input holds %lld bytes, at most %d fit a container!\n", (long long)length,
             INT32_MAX);
    Buffer input = allocate(uint64_t(length > 0 ? length : 0));
    // A file that shrinks while it is read is compressed as far as it goes.
    const int64_t got = ruk::IO::read_strict(in, input.get(), length > 0 ? length : 0);
    plat::close(in);

    uint8_t *raw = nullptr;
    // The length was checked against INT32_MAX above, so the cast to 32 bits loses nothing. Both
    // encoders share one signature, which lets the flag choose between them in place.
    const int32_t size = (smallest ? kov_smallest : kov)(input.get(), int32_t(got), &raw);
    if (size < 0) fail("File too large: the container would not fit in %d bytes!\n", INT32_MAX);
    // Takes over the encoder's new[] array; Buffer releases it with the matching delete[].
    Buffer container(raw);
    printf("\nCompress complete! Result length: %d", size);
    ruk::IO::write_strict(out, container.get(), size);
    ruk::IO::close_strict(out);
}

void extract_run(int in, int out) {
    uint8_t raw[kovfmt::kHeaderSize];
    const int64_t file_size = plat::filelength(in);
    // A file too short for a header gets the same message as one with the wrong magic.
    if (ruk::IO::read_strict(in, raw, sizeof raw) < int64_t(sizeof raw)) fail("Discorrect file format!\n");
    const KOVHD header = kovfmt::read_header(raw);
    if (!kovfmt::magic_ok(header)) fail("Discorrect file format!\n");

    // Check every size the header announces before anything is allocated.
    const char *const truncated = "Damaged file: the container is shorter than its header says!\n";
    // A negative file_size skips this test; the short-read checks below then catch a container
    // that ends early.
    if (file_size >= 0 && uint64_t(file_size) < kovfmt::container_size(header)) fail(truncated);
    // The product is computed in 64 bits. With 8 flag bits there are 4 tokens, so an original
    // length above 1020 is refused.
    if (header.original_length > kovfmt::token_count(header.flag_bits) * kovfmt::kMaxTokenOutput)
        fail("Damaged file: the original length is more than its tokens can make!\n");

    const uint64_t nflags = kovfmt::flag_bytes(header.flag_bits);
    Buffer output = allocate(header.original_length);
    Buffer data = allocate(header.data_length);
    Buffer flags = allocate(nflags);
    // The flag stream comes before the operands in the file, and || evaluates its left side first,
    // so swapping the two reads would fill both buffers with the wrong bytes.
    if (ruk::IO::read_strict(in, flags.get(), int64_t(nflags)) < int64_t(nflags) ||
        ruk::IO::read_strict(in, data.get(), header.data_length) < int64_t(header.data_length))
        fail(truncated);
    plat::close(in);

    printf("flag bits:%lu data length:%lu original length:%lu\n\n", (unsigned long)header.flag_bits,
           (unsigned long)header.data_length, (unsigned long)header.original_length);
    const kov_status status = unkov(header, flags.get(), data.get(), output.get());
    // Leaving here on any damage means a partly decoded output is never written.
    if (status != kov_status::ok) fail("%s", damage_message(status));
    ruk::IO::write_strict(out, output.get(), header.original_length);
    ruk::IO::close_strict(out);
}

}  // namespace

int main(int argc, char **argv) {
    plat::init();
    if (argc < 2) {
        printf("%s%s", kBanner, MSG_Usage);
        return 0;
    }

    std::string input, output;
    bool compress = false;
    bool smallest = false;  // -b: compress the smallest way
    // A lone argument is taken as a file name even if it starts with a dash, and its extension
    // picks the mode.
    if (argc == 2) {
        input = argv[1];
        compress = ruk::File::get_extention(input) != kExtension;
        printf(compress ? "Mode:[Compress]\n" : "Mode:[Extract]\n");
    } else {
        for (int i = 1; i < argc; ++i) {
            const char *arg = argv[i];
            // The empty option must be ruled out before strchr, which would find the string's
            // terminating zero and accept it. Only the character after the dash counts, so
            // -extract works as -e.
            if (arg[0] != '-' || arg[1] == '\0' || !strchr("bcdeioq", arg[1])) invalid_param();
            const char opt = arg[1];
            if (opt == 'i' || opt == 'o' || opt == 'd') {
                if (i + 1 >= argc) invalid_param();
                // Takes the next argument whatever it looks like, even one with a leading dash,
                // and the loop then steps past it. A repeated option overrides the earlier value.
                const char *value = argv[++i];
                if (opt == 'i') input = value;
                if (opt == 'o') output = value;
                if (opt == 'd') (void)strtol(value, nullptr, 10);  // accepted, has no effect
            } else if (opt == 'b' || opt == 'c' || opt == 'e') {
                // The last mode option wins, and smallest is set again each time: -b followed by
                // -c gives the ordinary encoder.
                compress = opt != 'e';
                smallest = opt == 'b';
                printf(compress ? "Mode:[Compress]\n" : "Mode:[Extract]\n");
            } else {  // 'q'
                // Takes effect from this point on, so a mode line printed for an earlier option
                // still appears.
                if (!freopen(plat::null_device(), "w", stdout)) fclose(stdout);
            }
        }
    }
    if (output.empty()) {
        // Extracting l.h.kov writes l.h. In every other case the extension is added, so extracting
        // a file named data.bin writes data.bin.kov rather than replacing its own input.
        const bool strip = !compress && ruk::File::get_extention(input) == kExtension;
        output = strip ? ruk::File::get_prefix(input) : input + "." + kExtension;
    }

    printf("Input filename:[%s]\nOutput filename:[%s]\n", input.c_str(), output.c_str());
    const int in = ruk::IO::open_strict(input, plat::kOpenRead);
    const int out = ruk::IO::open_strict(output, plat::kOpenWrite);
    if (compress)
        compress_run(in, out, smallest);
    else
        extract_run(in, out);
    printf("\nTime used: %lld(s)", (long long)(plat::clock_ms() / 1000));
    return 0;
}
