// Windows side of the platform layer: this process (its folders, its Ctrl-C,
// its console text) and the programs it starts through cmd.exe.
#include "platform.h"

#include <string>

#include <direct.h>
#include <windows.h>

#include "win_console.h"

namespace plat {
namespace {

volatile LONG g_ctrl_c = 0;

// The console's Ctrl-C (or Ctrl-Break) reaches every program on it, this one
// too. Here it is noted and does not end this process. A handler routine is
// not inherited, so a program started meanwhile still gets Ctrl-C's default.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedExchange(&g_ctrl_c, 1);
    return TRUE;
}

}  // namespace

bool is_separator(char c) { return c == '/' || c == '\\'; }
char separator() { return '\\'; }

std::string own_folder() {
    char buf[4096];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return "";
    const std::string path(buf, n);
    return path.substr(0, path.find_last_of("\\/") + 1);
}

std::string current_folder() {
    char buf[4096];
    return _getcwd(buf, sizeof buf) ? buf : "?";
}

std::string program_file(const char *name) { return std::string(name) + ".exe"; }

// Anything but a folder may be run: the system decides by the file itself.
bool is_program(const std::string &path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Quoting for cmd:
// - Double quotes keep & | < > ^ and spaces literal.
// - cmd expands %NAME% even inside quotes. "%%cd:~,%" is a % that nothing
//   can expand: the second part is an empty substring of %cd%.
// - A double quote or a line break cannot be written inside quotes at all.
// - Backslashes before the closing quote are doubled, so the program's
//   argument parser keeps them.
bool shell_quote(const std::string &arg, std::string &quoted, const char *&why) {
    if (arg.find('"') != std::string::npos) {
        why = "a double quote cannot be passed through cmd.exe";
        return false;
    }
    if (arg.find_first_of("\r\n") != std::string::npos) {
        why = "a line break cannot be passed through cmd.exe";
        return false;
    }
    quoted = "\"";
    for (char c : arg) quoted += c == '%' ? std::string("%%cd:~,%") : std::string(1, c);
    quoted.append(arg.size() - arg.find_last_not_of('\\') - 1, '\\');
    quoted += "\"";
    return true;
}

ShellEnd run_through_shell(const std::string &prefix, const std::string &quoted) {
    // Runs a line as system() does: the command interpreter with /c and the
    // line, the standard handles inherited, waited for.
    // - Not system() itself: its -1 stands both for an interpreter that could
    //   not start and for a program that ended with -1 (kov's failed file
    //   operations).
    // - The interpreter is %COMSPEC% when that is a full path, else the
    //   system's cmd.exe. Never a cmd.exe found in the working folder.
    // - cmd /c drops the first and the last quote of a line that starts with
    //   one, so the whole line goes in one more pair.
    wchar_t path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"COMSPEC", path, MAX_PATH);
    std::wstring shell;
    if (n > 2 && n < MAX_PATH && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
        shell = path;
    } else {
        const UINT m = GetSystemDirectoryW(path, MAX_PATH);
        if (m == 0 || m >= MAX_PATH) return {ShellEnd::kNotStarted, int(GetLastError())};
        shell = std::wstring(path, m) + L"\\cmd.exe";
    }
    const std::string text = "\"" + prefix + " " + quoted + "\"";
    std::wstring line = L"\"" + shell + L"\" /c " + wincon::widen(text.data(), text.size(), CP_ACP);
    STARTUPINFOW si = {};  // the standard handles: this process's, as system() leaves them
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(shell.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return {ShellEnd::kNotStarted, int(GetLastError())};
    CloseHandle(pi.hThread);
    DWORD status = 0;
    const bool waited = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        GetExitCodeProcess(pi.hProcess, &status);
    const DWORD error = GetLastError();
    CloseHandle(pi.hProcess);
    if (!waited) return {ShellEnd::kNotStarted, int(error)};
    if (status == STATUS_CONTROL_C_EXIT) return {ShellEnd::kInterrupted, int(status)};
    return {ShellEnd::kExited, int(status)};
}

void note_ctrl_c(bool on) {
    if (on) InterlockedExchange(&g_ctrl_c, 0);
    SetConsoleCtrlHandler(on_console_event, on ? TRUE : FALSE);
}

bool ctrl_c_noted() { return InterlockedCompareExchange(&g_ctrl_c, 0, 0) != 0; }

int interrupted_status() { return int(STATUS_CONTROL_C_EXIT); }

void survive_closed_pipes() {}  // a write to a closed pipe fails with an error

bool write_utf8_text(int fd, const char *text, size_t n) { return wincon::write(fd, text, n, CP_UTF8); }

}  // namespace plat
