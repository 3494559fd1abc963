// A stand-in for kov in the launcher tests: appends "start" and "end" lines
// with its arguments (hex-encoded, so any byte survives) to runs.log beside
// its own executable, pausing between the two, and exits with status 3.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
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

int main(int argc, char **argv) {
    record("start", argc, argv);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record("end", argc, argv);
    return 3;
}
