// A stand-in for kov in the launcher tests.
// - It appends "start" and "end" lines with its arguments to runs.log beside
//   its own executable, pausing between the two. The arguments are
//   hex-encoded, so any byte survives.
// - It prints "stand-in ran" with no final newline, as kov ends its output.
// - It exits with status 3, or 0 when its argument begins with "ok".
// - For the argument "ctrl-c" it does what a Ctrl-C at the terminal or
//   console does. The interrupt reaches every program of the terminal's job
//   or on the console, and the stand-in ends by it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

static std::string log_path() {
    char buf[4096];
#ifdef _WIN32
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string p(buf, n);
    return p.substr(0, p.find_last_of("\\/") + 1) + "runs.log";
#else
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    std::string p(buf, n > 0 ? size_t(n) : 0);
    return p.substr(0, p.rfind('/') + 1) + "runs.log";
#endif
}

static void record(const char *phase, int argc, char **argv) {
    FILE *f = fopen(log_path().c_str(), "ab");
    if (!f) return;
    fputs(phase, f);
    for (int i = 1; i < argc; ++i) {
        fputc('\t', f);
        fputc('=', f);  // marks an argument, so an empty one shows
        for (const char *c = argv[i]; *c; ++c) fprintf(f, "%02x", unsigned(static_cast<unsigned char>(*c)));
    }
    fputc('\n', f);
    fclose(f);
}

#ifdef _WIN32
static HANDLE g_seen;

static BOOL WINAPI on_ctrl_c(DWORD) {
    SetEvent(g_seen);
    return TRUE;
}
#endif

[[noreturn]] static void interrupt() {
#ifdef _WIN32
    // On a console every program on it gets the event. Once this one has, it
    // ends as a program killed by Ctrl-C ends. Without a console no event is
    // sent, and it ends so all the same.
    g_seen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_ctrl_c, TRUE);
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) WaitForSingleObject(g_seen, 10000);
    ExitProcess(STATUS_CONTROL_C_EXIT);
#else
    kill(0, SIGINT);  // the whole process group, as the terminal sends it
    std::this_thread::sleep_for(std::chrono::seconds(5));
    _exit(3);  // SIGINT was ignored
#endif
}

int main(int argc, char **argv) {
    record("start", argc, argv);
    if (argc == 2 && strcmp(argv[1], "ctrl-c") == 0) interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record("end", argc, argv);
    fputs("stand-in ran", stdout);
    return argc == 2 && strncmp(argv[1], "ok", 2) == 0 ? 0 : 3;
}
