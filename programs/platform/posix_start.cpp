// The POSIX platform layer's start-up: the signals it handles and the
// standard descriptors it mends.
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "posix.h"

namespace plat {
namespace detail {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sigset_t g_handled;
mode_t g_umask = 022;
const char *g_program = "kov";

namespace {

const int64_t g_start_ns = monotonic_ns();

// The terminating signals whose default would leave a named temporary file
// behind; SIGPIPE and SIGXFSZ are ignored instead, so their writes fail.
constexpr int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGXCPU};

void on_signal(int sig) {
    remove_pending();
    signal(sig, SIG_DFL);
    raise(sig);  // blocked until the handler returns, then the default action
}

}  // namespace
}  // namespace detail

using namespace detail;

void init(const char *program) {
    g_program = program;
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Descriptor 0 gets a null device it cannot read, 1 and 2 one they cannot
    // write (as coreutils do): reading or writing them through /dev/stdin or
    // /dev/stdout then fails instead of quietly losing data.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open(null_device(), fd == 0 ? O_WRONLY : O_RDONLY);
    g_umask = umask(0);
    umask(g_umask);
    sigemptyset(&g_handled);
    for (int sig : kHandled) sigaddset(&g_handled, sig);
    atexit(remove_pending);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sa.sa_mask = g_handled;  // one clean-up at a time
    for (int sig : kHandled) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
    }
    guard_views();
}

int64_t clock_ms() { return (monotonic_ns() - g_start_ns) / 1000000; }

}  // namespace plat
