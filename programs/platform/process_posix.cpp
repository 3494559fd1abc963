// POSIX side of the platform layer: this process (its folders, its Ctrl-C,
// its console text) and the programs it starts through the shell.
#include "platform.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <string>

#include <langinfo.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace plat {
namespace {

volatile sig_atomic_t g_ctrl_c = 0;
struct sigaction g_int_before;  // SIGINT's action before note_ctrl_c(true)
bool g_noting = false;

void on_sigint(int) { g_ctrl_c = 1; }
void on_sigpipe(int) {}

}  // namespace

bool is_separator(char c) { return c == '/'; }
char separator() { return '/'; }

std::string own_folder() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return "";
    const std::string path(buf, size_t(n));
    return path.substr(0, path.rfind('/') + 1);
}

std::string current_folder() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "?";
}

std::string program_file(const char *name) { return name; }

bool is_program(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Single quotes keep everything literal; a ' is written '\''.
bool shell_quote(const std::string &arg, std::string &quoted, const char *&) {
    quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return true;
}

namespace {

// A prefix the shell reads as one word naming a program, with nothing for it
// to expand, split or run besides. That is:
// - letters, digits, bytes past ASCII and _-./,:+@%^, not leading with -
//   (exec would take a leading - as its option);
// - or such a text, spaces too, inside double quotes.
// Anything else may be a command line of its own: an operator, a
// redirection, an assignment, a reserved word, a quote or an expansion.
bool is_plain_word(const std::string &prefix) {
    if (prefix.size() >= 2 && prefix.front() == '"' && prefix.back() == '"')
        return prefix.find_first_of("\"$`\\", 1) == prefix.size() - 1 && prefix[1] != '-';
    if (prefix.empty() || prefix[0] == '-') return false;
    for (char c : prefix) {
        const bool plain = static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && strchr("_-./,:+@%^", c));
        if (!plain) return false;
    }
    return true;
}

}  // namespace

ShellEnd run_through_shell(const std::string &prefix, const std::string &quoted) {
    // For a plain program word, the shell execs the program in its own
    // place. So the wait below is for the program itself and sees how it
    // ended. Any other prefix is a command line, run as system() runs it.
    // The shell stays, and its status is the run's. (A program it runs that
    // dies by a signal shows as 128 plus the signal.)
    const std::string line = (is_plain_word(prefix) ? "exec " : "") + prefix + " " + quoted;
    // As system() has it: while the run goes on, a Ctrl-\ ends the run, not
    // this process, and the run gets the default action back. An ignored
    // SIGCHLD would reap the run before it could be waited for.
    struct sigaction ignore = {}, standard = {}, quit_before, child_before;
    ignore.sa_handler = SIG_IGN;
    standard.sa_handler = SIG_DFL;
    sigaction(SIGQUIT, &ignore, &quit_before);
    sigaction(SIGCHLD, &standard, &child_before);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (quit_before.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(line.c_str()), nullptr};
    pid_t pid;
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    ShellEnd end = {ShellEnd::kNotStarted, failed};
    if (!failed) {
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r < 0)
            end = {ShellEnd::kNotStarted, errno};
        else if (WIFSIGNALED(status))
            end = {WTERMSIG(status) == SIGINT ? ShellEnd::kInterrupted : ShellEnd::kKilled, WTERMSIG(status)};
        else
            end = {ShellEnd::kExited, WEXITSTATUS(status)};
    }
    sigaction(SIGCHLD, &child_before, nullptr);
    sigaction(SIGQUIT, &quit_before, nullptr);
    return end;
}

void note_ctrl_c(bool on) {
    if (!on) {
        if (g_noting) sigaction(SIGINT, &g_int_before, nullptr);
        g_noting = false;
        return;
    }
    g_ctrl_c = 0;
    if (g_noting || sigaction(SIGINT, nullptr, &g_int_before) != 0 || g_int_before.sa_handler == SIG_IGN) return;
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    g_noting = sigaction(SIGINT, &sa, nullptr) == 0;
}

bool ctrl_c_noted() { return g_ctrl_c != 0; }

int interrupted_status() { return 128 + SIGINT; }

void survive_closed_pipes() {
    struct sigaction sa = {};
    if (sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN) return;
    sa.sa_handler = on_sigpipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

bool write_utf8_text(int fd, const char *text, size_t n) {
    setlocale(LC_CTYPE, "");
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0) return false;
    write_text(fd, text, n);
    return true;
}

}  // namespace plat
