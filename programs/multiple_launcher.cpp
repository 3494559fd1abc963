// batch_launcher: runs kov once for each file dropped onto it, one run after
// another, through the command interpreter. The command prefix (how to start
// kov) is the first token of "kovpath.txt" in the working directory. A run
// that ends by Ctrl-C stops the batch; failed runs are listed at the end.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>

#include "windows/console_text.h"
#else
#include <langinfo.h>
#include <clocale>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "kov.h"

namespace {

const char *const kConfig = "kovpath.txt";
constexpr size_t kPrefixSize = 512;  // the token may hold 511 characters

// The help text, as the GBK (code page 936) bytes a Chinese console shows,
// and the same text in UTF-8 for a terminal that reads UTF-8 (and, converted
// to UTF-16, for a Windows console of any code page). It says: this
// is the start-up aid of the KOV program; to compress or decompress several
// files at once, select them and drop them onto this program.
const char kHelpGbk[] = "\xd5\xe2\xca\xc7KOV\xb3\xcc\xd0\xf2\xb5\xc4\xc6\xf4\xb6\xaf\xb8\xa8\xd6\xfa\xb3\xcc\xd0\xf2\xa1\xa3\t\t\xb5\xb1\xd2\xaa\xd2\xbb\xb4\xce\xd0\xd4\xd1\xb9\xcb\xf5/\xbd\xe2\xd1\xb9\xcb\xf5\xb6\xe0\xb8\xf6\xce\xc4\xbc\xfe\xca\xb1\xa3\xac\xc7\xeb\xd1\xa1\xd6\xd0\t\t\xc4\xc7\xd0\xa9\xce\xc4\xbc\xfe\xb2\xa2\xcd\xcf\xb7\xc5\xb5\xbd\xb4\xcb\xb3\xcc\xd0\xf2\xa1\xa3\xd5\xe2\xd1\xf9\xa3\xac\xbf\xc9\xd2\xd4\xbf\xec\xcb\xd9\t\t\xbd\xf8\xd0\xd0\xc5\xfa\xc1\xbf\xd1\xb9\xcb\xf5/\xbd\xe2\xd1\xb9\xcb\xf5\xb2\xd9\xd7\xf7\xa1\xa3";
const char kHelpUtf8[] = "\xe8\xbf\x99\xe6\x98\xafKOV\xe7\xa8\x8b\xe5\xba\x8f\xe7\x9a\x84\xe5\x90\xaf\xe5\x8a\xa8\xe8\xbe\x85\xe5\x8a\xa9\xe7\xa8\x8b\xe5\xba\x8f\xe3\x80\x82\t\t\xe5\xbd\x93\xe8\xa6\x81\xe4\xb8\x80\xe6\xac\xa1\xe6\x80\xa7\xe5\x8e\x8b\xe7\xbc\xa9/\xe8\xa7\xa3\xe5\x8e\x8b\xe7\xbc\xa9\xe5\xa4\x9a\xe4\xb8\xaa\xe6\x96\x87\xe4\xbb\xb6\xe6\x97\xb6\xef\xbc\x8c\xe8\xaf\xb7\xe9\x80\x89\xe4\xb8\xad\t\t\xe9\x82\xa3\xe4\xba\x9b\xe6\x96\x87\xe4\xbb\xb6\xe5\xb9\xb6\xe6\x8b\x96\xe6\x94\xbe\xe5\x88\xb0\xe6\xad\xa4\xe7\xa8\x8b\xe5\xba\x8f\xe3\x80\x82\xe8\xbf\x99\xe6\xa0\xb7\xef\xbc\x8c\xe5\x8f\xaf\xe4\xbb\xa5\xe5\xbf\xab\xe9\x80\x9f\t\t\xe8\xbf\x9b\xe8\xa1\x8c\xe6\x89\xb9\xe9\x87\x8f\xe5\x8e\x8b\xe7\xbc\xa9/\xe8\xa7\xa3\xe5\x8e\x8b\xe7\xbc\xa9\xe6\x93\x8d\xe4\xbd\x9c\xe3\x80\x82";

// The launcher's own text. On Windows a console gets it as UTF-16 from the
// narrow code page (names show correctly whatever the console's code page);
// anywhere else the bytes go out unchanged.
void put(FILE *stream, const char *text, size_t n) {
#ifdef _WIN32
    fflush(stream);
    if (wincon::write(_fileno(stream), text, n, CP_ACP)) return;
#endif
    fwrite(text, 1, n, stream);
}

// Formats one whole message, then put()s it.
void say(FILE *stream, const char *fmt, ...) {
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (n > 0) {
        std::string text(size_t(n) + 1, '\0');
        vsnprintf(&text[0], text.size(), fmt, again);
        put(stream, text.data(), size_t(n));
    }
    va_end(again);
}

std::string working_dir() {
    char buf[4096];
#ifdef _WIN32
    return _getcwd(buf, sizeof buf) ? buf : "?";
#else
    return getcwd(buf, sizeof buf) ? buf : "?";
#endif
}

// The help text: on Windows, to a console the text itself, redirected the
// GBK bytes; elsewhere UTF-8 for a terminal that reads UTF-8, else GBK.
void show_help() {
#ifdef _WIN32
    fflush(stdout);
    if (!wincon::write(1, kHelpUtf8, sizeof kHelpUtf8 - 1, CP_UTF8)) fputs(kHelpGbk, stdout);
#else
    setlocale(LC_CTYPE, "");
    fputs(strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? kHelpUtf8 : kHelpGbk, stdout);
#endif
    fflush(stdout);
}

// Whether standard input is a console or terminal a person types into (the
// launcher started by a drop), rather than a file, a pipe or the null device.
bool interactive_input() {
#ifdef _WIN32
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return isatty(0) != 0;
#endif
}

// The command line for one run is the prefix as the user wrote it, a space,
// and the path quoted so that the interpreter reads it as one literal
// argument. quote_arg() returns false (with a reason) for a path that cannot
// be passed safely.
#ifdef _WIN32
const char *const kToolName = "kov.exe";

// cmd.exe: double quotes keep & | < > ^ and spaces literal, but cmd expands
// %NAME% even inside them; "%%cd:~,%" is a % that nothing can expand (the
// second part is an empty substring of %cd%). A double quote or a line break
// cannot be written inside quotes at all. Backslashes before the closing
// quote are doubled so the program's argument parser keeps them.
bool quote_arg(const std::string &s, std::string &out, const char *&why) {
    if (s.find('"') != std::string::npos) {
        why = "a double quote cannot be passed through cmd.exe";
        return false;
    }
    if (s.find_first_of("\r\n") != std::string::npos) {
        why = "a line break cannot be passed through cmd.exe";
        return false;
    }
    out = "\"";
    for (char c : s) out += c == '%' ? std::string("%%cd:~,%") : std::string(1, c);
    out.append(s.size() - s.find_last_not_of('\\') - 1, '\\');
    out += "\"";
    return true;
}

// cmd /c drops the first and the last quote of a line that starts with one,
// so the whole line goes in one more pair.
std::string command_line(const std::string &prefix, const std::string &quoted) {
    return "\"" + prefix + " " + quoted + "\"";
}
#else
const char *const kToolName = "kov";

// POSIX sh: single quotes keep everything literal; a ' is written '\''.
bool quote_arg(const std::string &s, std::string &out, const char *&) {
    out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "'";
    return true;
}

// The shell execs the tool in its own place, so the launcher waits for the
// tool itself and sees how it ended (a Ctrl-C would otherwise end the shell
// first, while the tool is still cleaning up).
std::string command_line(const std::string &prefix, const std::string &quoted) {
    return "exec " + prefix + " " + quoted;
}
#endif

// The folder of this program's own executable, with its separator.
std::string own_dir() {
    char buf[4096];
#ifdef _WIN32
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return "";
    std::string p(buf, n);
    return p.substr(0, p.find_last_of("\\/") + 1);
#else
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return "";
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/') + 1);
#endif
}

// A program is a regular file (not a folder such as a source tree's kov/)
// that the user may run.
bool is_program(const std::string &path) {
#ifdef _WIN32
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
#endif
}

// kovpath.txt as editors save it, one byte of narrow (UTF-8) text at a time:
// a UTF-8 byte-order mark is skipped; a file that starts with a UTF-16
// byte-order mark (little or big endian) is converted to UTF-8; any other
// file is taken byte for byte, as before.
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

// The first token of kovpath.txt: it ends at white space, or, when it begins
// with a double quote, at the closing quote (quotes included, so the
// interpreter reads a program path with spaces). At most kPrefixSize - 1
// bytes are read into it.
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

// Reads the prefix from kovpath.txt; on a missing, unreadable or empty file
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
            say(stderr, "The command in %s in [%s] %s; it is not used.\n", kConfig, working_dir().c_str(), refused);
            return false;
        }
    } else {
        why = strerror(errno);
    }
    say(stderr, "Could not read %s in [%s]: %s.\n", kConfig, working_dir().c_str(), why.c_str());
    const std::string dir = own_dir();
    const std::string beside = dir + kToolName;
    if (dir.empty() || !is_program(beside)) {
        say(stderr, "No %s program beside this launcher either; nothing to run.\n", kToolName);
        return false;
    }
    const char *unsafe = "";
    if (!quote_arg(beside, prefix, unsafe)) {
        say(stderr, "The launcher's folder [%s] cannot be used: %s.\n", dir.c_str(), unsafe);
        return false;
    }
    say(stderr, "Using the %s program beside this launcher: [%s].\n", kToolName, beside.c_str());
    return true;
}

// How one run ended, from system()'s result.
struct Outcome {
    bool ok;
    bool interrupted;    // by Ctrl-C: the batch stops
    std::string detail;  // for the summary, when not ok
};

#ifdef _WIN32
// The console's Ctrl-C (or Ctrl-Break) reaches every program on it, the
// launcher too: the launcher survives it, notes it, and stops once the run
// it interrupted has ended. Installed for the batch only; a handler routine
// is not inherited, so kov still gets Ctrl-C's own default.
volatile LONG g_ctrl_c = 0;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedExchange(&g_ctrl_c, 1);
    return TRUE;
}

void catch_ctrl_c(bool on) { SetConsoleCtrlHandler(on_console_event, on ? TRUE : FALSE); }
void survive_closed_pipes() {}  // a write to a closed pipe fails with an error
bool ctrl_c_seen() { return InterlockedCompareExchange(&g_ctrl_c, 0, 0) != 0; }

// The status a program killed by Ctrl-C ends with, which the launcher ends
// with when Ctrl-C stops the batch.
const int kInterruptedStatus = int(STATUS_CONTROL_C_EXIT);

// system() gives the exit code of cmd.exe, which is the tool's; kov's own
// Ctrl-C handling may end it with a code of its own, so the launcher's note
// of the Ctrl-C counts too.
Outcome outcome(int status) {
    if (ctrl_c_seen() || DWORD(status) == STATUS_CONTROL_C_EXIT) return {status == 0, true, "interrupted"};
    if (status == 0) return {true, false, ""};
    return {false, false, "Exit Code:[" + std::to_string(status) + "]"};
}
#else
// system() ignores SIGINT in the launcher while a run goes on, and the
// terminal's Ctrl-C reaches the run itself; between runs a Ctrl-C ends the
// launcher at once, with no run in progress.
void catch_ctrl_c(bool) {}
bool ctrl_c_seen() { return false; }

// A closed standard output (the launcher piped into `head`, which has ended)
// must not end the batch half-way: the text is lost, the runs go on. A
// handler, unlike an ignored signal, is not inherited by the runs.
void on_sigpipe(int) {}

void survive_closed_pipes() {
    struct sigaction sa = {};
    if (sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN) return;
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}
const int kInterruptedStatus = 128 + SIGINT;  // 130, as a shell reports it

Outcome outcome(int status) {
    if (status == -1) return {false, false, "Error Code:[" + std::to_string(errno) + "]"};
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig == SIGINT) return {false, true, "interrupted"};
    if (sig) return {false, false, "Signal:[" + std::to_string(sig) + "]"};
    if (WEXITSTATUS(status) == 0) return {true, false, ""};
    return {false, false, "Exit Code:[" + std::to_string(WEXITSTATUS(status)) + "]"};
}
#endif

struct Failure {
    std::string file;
    std::string detail;
};

}  // namespace

int main(int argc, char **argv) {
    survive_closed_pipes();
    std::string prefix;
    if (!load_prefix(prefix)) return -1;
    say(stdout, "kovpath set to:[%s]\n", prefix.c_str());

    if (argc < 2) {
        show_help();
        getchar();
        return 0;
    }
    const int files = argc - 1;
    std::vector<Failure> failed;
    bool ran = false, interrupted = false;
    int handled = 0;  // files run or skipped
    catch_ctrl_c(true);
    for (int i = 1; i < argc && !(interrupted = ctrl_c_seen()); ++i, ++handled) {
        std::string quoted;
        const char *why = "";
        if (!quote_arg(argv[i], quoted, why)) {
            say(stderr, "Skipped [%s]: %s.\n", argv[i], why);
            failed.push_back({argv[i], "not run"});
            continue;
        }
        if (ran) put(stdout, "\n", 1);  // the tool's last line has no newline
        fflush(stdout);
        const Outcome o = outcome(system(command_line(prefix, quoted).c_str()));
        ran = true;
        if (!o.ok) failed.push_back({argv[i], o.detail});
        if (o.interrupted) {
            interrupted = true;
            ++handled;
            break;
        }
    }
    catch_ctrl_c(false);
    if (failed.empty() && !interrupted) return 0;

    // The summary, after the last run's output.
    if (ran) put(stdout, "\n", 1);
    fflush(stdout);
    for (const Failure &f : failed) say(stderr, "Failed:[%s], %s\n", f.file.c_str(), f.detail.c_str());
    if (!failed.empty()) say(stderr, "%zu of %d files failed.\n", failed.size(), files);
    if (interrupted) {
        say(stderr, "Stopped by Ctrl-C: %d of %d files were not run.\n", files - handled, files);
        return kInterruptedStatus;
    }
    // A window opened by a drop stays until the summary has been read.
    if (interactive_input())
        for (int c = getchar(); c != EOF && c != '\n'; c = getchar()) {
        }
    return 1;
}
