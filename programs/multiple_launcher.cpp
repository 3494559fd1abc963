// batch_launcher: runs kov once for each file dropped onto it, one run
// after another, through the command interpreter.
// - The command prefix (how to start kov) is the first token of
//   "kovpath.txt" in the working directory.
// - A run that ends by Ctrl-C stops the batch.
// - Failed runs are listed at the end.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace {

const char *const kConfig = "kovpath.txt";
constexpr size_t kPrefixSize = 512;  // the token may hold 511 characters

// The help text, twice:
// - as the GBK (code page 936) bytes a Chinese console shows;
// - in UTF-8, for a terminal that reads UTF-8 and, converted to UTF-16, for
//   a Windows console of any code page.
// It says: this is the start-up aid of the KOV program. To compress or
// decompress several files at once, select them and drop them onto it.
const char kHelpGbk[] = "\xd5\xe2\xca\xc7KOV\xb3\xcc\xd0\xf2\xb5\xc4\xc6\xf4\xb6\xaf\xb8\xa8\xd6\xfa\xb3\xcc\xd0\xf2\xa1\xa3\t\t\xb5\xb1\xd2\xaa\xd2\xbb\xb4\xce\xd0\xd4\xd1\xb9\xcb\xf5/\xbd\xe2\xd1\xb9\xcb\xf5\xb6\xe0\xb8\xf6\xce\xc4\xbc\xfe\xca\xb1\xa3\xac\xc7\xeb\xd1\xa1\xd6\xd0\t\t\xc4\xc7\xd0\xa9\xce\xc4\xbc\xfe\xb2\xa2\xcd\xcf\xb7\xc5\xb5\xbd\xb4\xcb\xb3\xcc\xd0\xf2\xa1\xa3\xd5\xe2\xd1\xf9\xa3\xac\xbf\xc9\xd2\xd4\xbf\xec\xcb\xd9\t\t\xbd\xf8\xd0\xd0\xc5\xfa\xc1\xbf\xd1\xb9\xcb\xf5/\xbd\xe2\xd1\xb9\xcb\xf5\xb2\xd9\xd7\xf7\xa1\xa3";
const char kHelpUtf8[] = "\xe8\xbf\x99\xe6\x98\xafKOV\xe7\xa8\x8b\xe5\xba\x8f\xe7\x9a\x84\xe5\x90\xaf\xe5\x8a\xa8\xe8\xbe\x85\xe5\x8a\xa9\xe7\xa8\x8b\xe5\xba\x8f\xe3\x80\x82\t\t\xe5\xbd\x93\xe8\xa6\x81\xe4\xb8\x80\xe6\xac\xa1\xe6\x80\xa7\xe5\x8e\x8b\xe7\xbc\xa9/\xe8\xa7\xa3\xe5\x8e\x8b\xe7\xbc\xa9\xe5\xa4\x9a\xe4\xb8\xaa\xe6\x96\x87\xe4\xbb\xb6\xe6\x97\xb6\xef\xbc\x8c\xe8\xaf\xb7\xe9\x80\x89\xe4\xb8\xad\t\t\xe9\x82\xa3\xe4\xba\x9b\xe6\x96\x87\xe4\xbb\xb6\xe5\xb9\xb6\xe6\x8b\x96\xe6\x94\xbe\xe5\x88\xb0\xe6\xad\xa4\xe7\xa8\x8b\xe5\xba\x8f\xe3\x80\x82\xe8\xbf\x99\xe6\xa0\xb7\xef\xbc\x8c\xe5\x8f\xaf\xe4\xbb\xa5\xe5\xbf\xab\xe9\x80\x9f\t\t\xe8\xbf\x9b\xe8\xa1\x8c\xe6\x89\xb9\xe9\x87\x8f\xe5\x8e\x8b\xe7\xbc\xa9/\xe8\xa7\xa3\xe5\x8e\x8b\xe7\xbc\xa9\xe6\x93\x8d\xe4\xbd\x9c\xe3\x80\x82";

// Formats one whole message, then writes it to descriptor `fd`. Console
// text goes a message at a time, so a Windows console gets whole characters.
void say(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(int fd, const char *fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (n > 0) {
        std::string text(size_t(n) + 1, '\0');
        vsnprintf(&text[0], text.size(), fmt, again);
        plat::write_text(fd, text.data(), size_t(n));
    }
    va_end(again);
}

// The help text: UTF-8 where it shows as its characters, else the GBK bytes.
void show_help() {
    if (!plat::write_utf8_text(1, kHelpUtf8, sizeof kHelpUtf8 - 1))
        plat::write_text(1, kHelpGbk, sizeof kHelpGbk - 1);
}

// A folder (dropped onto the launcher), which kov cannot take.
bool is_folder(const char *path) {
    int64_t size = 0;
    int error = 0;
    const plat::EntryKind kind = plat::path_kind(path, &size, &error);
    return kind == plat::EntryKind::kFolder || kind == plat::EntryKind::kFolderLink;
}

// kovpath.txt as editors save it, one byte of narrow (UTF-8) text at a time.
// - A UTF-8 byte-order mark is skipped.
// - A file that starts with a UTF-16 byte-order mark (little or big endian)
//   is converted to UTF-8.
// - Any other file is taken byte for byte.
class ConfigText {
public:
    static constexpr int kEnd = -1;       // end of the file, or a read error (see ferror)
    static constexpr int kBadUtf16 = -2;  // a cut-off code unit or an unpaired surrogate

    explicit ConfigText(FILE *f) : f_(f) {
        while (ahead_len_ < 3) {
            const int c = getc(f_);
            if (c == EOF) break;
            ahead_[ahead_len_++] = static_cast<unsigned char>(c);
        }
        if (starts_with(0xFF, 0xFE)) {
            utf16_ = kLittleEndian;
            ahead_pos_ = 2;
        } else if (starts_with(0xFE, 0xFF)) {
            utf16_ = kBigEndian;
            ahead_pos_ = 2;
        } else if (starts_with(0xEF, 0xBB) && ahead_len_ == 3 && ahead_[2] == 0xBF) {
            ahead_pos_ = 3;
        }
    }

    // The next byte (0 to 255), kEnd or kBadUtf16.
    int next() {
        if (out_pos_ < out_len_) return out_[out_pos_++];
        if (utf16_ == kNone) return byte();
        const long u = unit();
        if (u < 0) return int(u);
        long cp = u;
        if (u >= 0xDC00 && u <= 0xDFFF) return kBadUtf16;
        if (u >= 0xD800 && u <= 0xDBFF) {
            const long low = unit();
            if (low == kEnd || low < 0xDC00 || low > 0xDFFF) return kBadUtf16;
            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        encode_utf8(cp);
        return out_[out_pos_++];
    }

private:
    enum Utf16 { kNone, kLittleEndian, kBigEndian };

    bool starts_with(unsigned char a, unsigned char b) const {
        return ahead_len_ >= 2 && ahead_[0] == a && ahead_[1] == b;
    }

    int byte() {
        if (ahead_pos_ < ahead_len_) return ahead_[ahead_pos_++];
        const int c = getc(f_);
        return c == EOF ? kEnd : c;
    }

    // One UTF-16 code unit, kEnd at the end, kBadUtf16 for a lone last byte.
    long unit() {
        const int a = byte();
        if (a == kEnd) return kEnd;
        const int b = byte();
        if (b == kEnd) return kBadUtf16;
        return utf16_ == kLittleEndian ? long(a) | long(b) << 8 : long(a) << 8 | long(b);
    }

    void encode_utf8(long cp) {
        out_pos_ = 0;
        if (cp < 0x80) {
            out_[0] = static_cast<unsigned char>(cp);
            out_len_ = 1;
            return;
        }
        out_len_ = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (int i = out_len_ - 1; i > 0; --i, cp >>= 6) out_[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        out_[0] = static_cast<unsigned char>(kLead[out_len_] | cp);
    }

    FILE *f_;
    Utf16 utf16_ = kNone;
    unsigned char ahead_[3] = {};
    int ahead_len_ = 0, ahead_pos_ = 0;
    unsigned char out_[4] = {};
    int out_len_ = 0, out_pos_ = 0;
};

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Token { kFound, kNone, kUnreadable, kTooLong, kNoClosingQuote, kNul, kBadUtf16 };

// The first token of kovpath.txt. It ends at white space. A token that
// begins with a double quote ends at the closing quote instead. The quotes
// are kept, so the interpreter reads a program path with spaces. At most
// kPrefixSize - 1 bytes are read into it.
Token first_token(FILE *f, std::string &token) {
    ConfigText text(f);
    int c;
    do c = text.next();
    while (is_space(c));
    token.clear();
    const bool quoted = c == '"';
    for (;; c = text.next()) {
        if (c == ConfigText::kEnd) {
            if (ferror(f)) return Token::kUnreadable;
            if (token.empty()) return Token::kNone;
            return quoted ? Token::kNoClosingQuote : Token::kFound;
        }
        if (c == ConfigText::kBadUtf16) return Token::kBadUtf16;
        if (!quoted && is_space(c)) return Token::kFound;
        if (c == 0) return Token::kNul;  // a command line cannot hold one
        token += char(c);
        if (token.size() >= kPrefixSize) return Token::kTooLong;
        if (quoted && c == '"' && token.size() > 1) return Token::kFound;
    }
}

// Reads the prefix from kovpath.txt. A missing, unreadable or empty file
// falls back to the kov program beside this launcher. Returns false when
// there is no prefix to use.
bool load_prefix(std::string &prefix) {
    std::string why;
    if (FILE *f = fopen(kConfig, "rb")) {
        const Token t = first_token(f, prefix);
        const int saved = errno;
        fclose(f);
        const char *refused = nullptr;
        char too_long[64];
        switch (t) {
        case Token::kFound:
            return true;
        case Token::kNone:
            why = "it holds no command";
            break;
        case Token::kUnreadable:
            why = strerror(saved);
            break;
        case Token::kTooLong:
            snprintf(too_long, sizeof too_long, "is longer than %zu characters", kPrefixSize - 1);
            refused = too_long;
            break;
        case Token::kNoClosingQuote:
            refused = "has no closing quote";
            break;
        case Token::kNul:
            refused = "holds a NUL character";
            break;
        case Token::kBadUtf16:
            refused = "is not valid UTF-16";
            break;
        }
        if (refused) {
            say(2, "The command in %s in [%s] %s; it is not used.\n", kConfig, plat::current_folder().c_str(), refused);
            return false;
        }
    } else {
        why = strerror(errno);
    }
    say(2, "Could not read %s in [%s]: %s.\n", kConfig, plat::current_folder().c_str(), why.c_str());
    const std::string dir = plat::own_folder(), tool = plat::program_file("kov");
    const std::string beside = dir + tool;
    if (dir.empty() || !plat::is_program(beside)) {
        say(2, "No %s program beside this launcher either; nothing to run.\n", tool.c_str());
        return false;
    }
    const char *unsafe = "";
    if (!plat::shell_quote(beside, prefix, unsafe)) {
        say(2, "The launcher's folder [%s] cannot be used: %s.\n", dir.c_str(), unsafe);
        return false;
    }
    say(2, "Using the %s program beside this launcher: [%s].\n", tool.c_str(), beside.c_str());
    return true;
}

// How one run ended, for the batch.
struct RunEnd {
    bool ok;
    bool interrupted;    // by Ctrl-C: the batch stops
    std::string detail;  // for the summary, when not ok
};

// The launcher notes a Ctrl-C itself; the terminal's or console's reaches
// it too. So the batch stops whatever the run made of the Ctrl-C: kov's own
// handling, or a wrapper script's shell, may end with a status of its own.
// A run that still succeeded is not listed as failed.
RunEnd run_end(const plat::ShellEnd &e) {
    const bool succeeded = e.kind == plat::ShellEnd::kExited && e.value == 0;
    if (plat::ctrl_c_noted() || e.kind == plat::ShellEnd::kInterrupted) return {succeeded, true, "interrupted"};
    if (succeeded) return {true, false, ""};
    switch (e.kind) {
    case plat::ShellEnd::kKilled: return {false, false, "Signal:[" + std::to_string(e.value) + "]"};
    case plat::ShellEnd::kNotStarted: return {false, false, "Error Code:[" + std::to_string(e.value) + "]"};
    default: return {false, false, "Exit Code:[" + std::to_string(e.value) + "]"};
    }
}

struct Failure {
    std::string file;
    std::string detail;
};

}  // namespace

int main(int argc, char **argv) {
    // A closed standard output must not end the batch half-way. (Say the
    // launcher was piped into `head`, which has ended.) The text is lost; the
    // runs go on.
    plat::survive_closed_pipes();
    std::string prefix;
    if (!load_prefix(prefix)) return -1;
    say(1, "kovpath set to:[%s]\n", prefix.c_str());

    if (argc < 2) {
        show_help();
        getchar();
        return 0;
    }
    const int files = argc - 1;
    std::vector<Failure> failed;
    // A run's output ends without a newline (kov's last line has none). So
    // the launcher's next line, on the console the run shared, starts a new
    // line first.
    bool open_line = false, interrupted = false;
    const auto end_line = [&open_line] {
        if (open_line) plat::write_text(1, "\n", 1);
        open_line = false;
    };
    int handled = 0;  // files run or skipped
    plat::note_ctrl_c(true);
    for (int i = 1; i < argc && !(interrupted = plat::ctrl_c_noted()); ++i, ++handled) {
        if (is_folder(argv[i])) {
            end_line();
            say(2, "Skipped [%s]: a folder; kov packs and unpacks single files, kovtool whole folders "
                   "(kovtool unpack FOLDER, kovtool pack FOLDER).\n", argv[i]);
            failed.push_back({argv[i], "a folder, not run"});
            continue;
        }
        std::string quoted;
        const char *why = "";
        if (!plat::shell_quote(argv[i], quoted, why)) {
            end_line();
            say(2, "Skipped [%s]: %s.\n", argv[i], why);
            failed.push_back({argv[i], "not run"});
            continue;
        }
        end_line();
        const RunEnd o = run_end(plat::run_through_shell(prefix, quoted));
        open_line = true;
        if (!o.ok) failed.push_back({argv[i], o.detail});
        if (o.interrupted) {
            interrupted = true;
            ++handled;
            break;
        }
    }
    plat::note_ctrl_c(false);
    if (failed.empty() && !interrupted) return 0;

    // The summary, after the last run's output.
    end_line();
    for (const Failure &f : failed) say(2, "Failed:[%s], %s\n", f.file.c_str(), f.detail.c_str());
    if (!failed.empty()) say(2, "%d of %d files failed.\n", int(failed.size()), files);
    if (interrupted) {
        say(2, "Stopped by Ctrl-C: %d of %d files were not run.\n", files - handled, files);
        return plat::interrupted_status();
    }
    // A window opened by a drop stays until the summary has been read.
    if (plat::is_terminal(0))
        for (int c = getchar(); c != EOF && c != '\n'; c = getchar()) {
        }
    return 1;
}
