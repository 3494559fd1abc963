// The console (see console.h). Each message is formatted whole, then
// written by the platform layer, so a Windows console gets whole characters.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform.h"

namespace ruk {
namespace IO {
namespace {

// Where say() writes: standard output or standard error, or nowhere.
bool g_quiet = false;
int g_message_fd = 1;
// say()'s text while messages are held. Text said before a -q is printed
// at the release, even when the -q came later.
bool g_holding = false;
std::string g_held;
int g_output_error = 0;  // the first failed write of a message to standard output

// Writes a message, noting the first one standard output could not take.
void show(int fd, const char *text, size_t n) {
    if (plat::write_text(fd, text, n) != 0 && fd == 1 && g_output_error == 0) g_output_error = plat::error();
}

// Formats the message and hands it to `out(text, n)`.
template <class Out>
void format(Out out, const char *fmt, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, fmt, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        out(small, size_t(n));
    } else {  // a long file name
        std::string big(size_t(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), fmt, again);
        out(big.data(), size_t(n));
    }
    va_end(again);
}

void print_to(int fd, const char *fmt, va_list args) {
    format([fd](const char *text, size_t n) { show(fd, text, n); }, fmt, args);
}

}  // namespace

void say(const char *fmt, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, fmt);
    if (g_holding)
        format([](const char *text, size_t n) { g_held.append(text, n); }, fmt, args);
    else
        print_to(g_message_fd, fmt, args);
    va_end(args);
}

void complain(const char *fmt, ...) {
    release_messages();
    va_list args;
    va_start(args, fmt);
    print_to(2, fmt, args);
    va_end(args);
}

void be_quiet() { g_quiet = true; }

void messages_to_stderr() { g_message_fd = 2; }

void hold_messages() { g_holding = true; }

void release_messages() {
    if (!g_holding) return;
    g_holding = false;
    show(g_message_fd, g_held.data(), g_held.size());
    g_held.clear();
}

int output_error() { return g_output_error; }

}  // namespace IO

namespace gra {

int progress_bar(int32_t done, int32_t total) {
    const int64_t filled = int64_t(done) * 25 / total;
    char cells[26];
    for (int i = 1; i <= 25; ++i) cells[i - 1] = filled >= i ? '#' : ' ';
    cells[25] = '\0';
    char line[80];  // at most "\r-2147483648% - [", 25 cells, "]", two counts of 11
    const int n = snprintf(line, sizeof line, "\r%3d%% - [%s]%d/%d", int(int64_t(done) * 100 / total), cells, done,
                           total);
    IO::say("%s", line);
    return n - 1;
}

}  // namespace gra
}  // namespace ruk
