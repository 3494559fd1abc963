// batch_launcher: runs kov once for each file dropped onto it, one run after
// another, through the command interpreter. The command prefix (how to start
// kov) is the first token of "kovpath.txt" in the working directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <langinfo.h>
#include <clocale>
#include <unistd.h>
#endif

namespace {

const char *const kConfig = "kovpath.txt";
constexpr size_t kPrefixSize = 512;  // the token may hold 511 characters

// The help text, as the GBK (code page 936) bytes a Chinese console shows,
// and the same text in UTF-8 for a terminal that reads UTF-8. It says: this
// is the start-up aid of the KOV program; to compress or decompress several
// files at once, select them and drop them onto this program.
const char kHelpGbk[] = "\xd5\xe2\xca\xc7KOV\xb3\xcc\xd0\xf2\xb5\xc4\xc6\xf4\xb6\xaf\xb8\xa8\xd6\xfa\xb3\xcc\xd0\xf2\xa1\xa3\t\t\xb5\xb1\xd2\xaa\xd2\xbb\xb4\xce\xd0\xd4\xd1\xb9\xcb\xf5/\xbd\xe2\xd1\xb9\xcb\xf5\xb6\xe0\xb8\xf6\xce\xc4\xbc\xfe\xca\xb1\xa3\xac\xc7\xeb\xd1\xa1\xd6\xd0\t\t\xc4\xc7\xd0\xa9\xce\xc4\xbc\xfe\xb2\xa2\xcd\xcf\xb7\xc5\xb5\xbd\xb4\xcb\xb3\xcc\xd0\xf2\xa1\xa3\xd5\xe2\xd1\xf9\xa3\xac\xbf\xc9\xd2\xd4\xbf\xec\xcb\xd9\t\t\xbd\xf8\xd0\xd0\xc5\xfa\xc1\xbf\xd1\xb9\xcb\xf5/\xbd\xe2\xd1\xb9\xcb\xf5\xb2\xd9\xd7\xf7\xa1\xa3";
const char kHelpUtf8[] = "\xe8\xbf\x99\xe6\x98\xafKOV\xe7\xa8\x8b\xe5\xba\x8f\xe7\x9a\x84\xe5\x90\xaf\xe5\x8a\xa8\xe8\xbe\x85\xe5\x8a\xa9\xe7\xa8\x8b\xe5\xba\x8f\xe3\x80\x82\t\t\xe5\xbd\x93\xe8\xa6\x81\xe4\xb8\x80\xe6\xac\xa1\xe6\x80\xa7\xe5\x8e\x8b\xe7\xbc\xa9/\xe8\xa7\xa3\xe5\x8e\x8b\xe7\xbc\xa9\xe5\xa4\x9a\xe4\xb8\xaa\xe6\x96\x87\xe4\xbb\xb6\xe6\x97\xb6\xef\xbc\x8c\xe8\xaf\xb7\xe9\x80\x89\xe4\xb8\xad\t\t\xe9\x82\xa3\xe4\xba\x9b\xe6\x96\x87\xe4\xbb\xb6\xe5\xb9\xb6\xe6\x8b\x96\xe6\x94\xbe\xe5\x88\xb0\xe6\xad\xa4\xe7\xa8\x8b\xe5\xba\x8f\xe3\x80\x82\xe8\xbf\x99\xe6\xa0\xb7\xef\xbc\x8c\xe5\x8f\xaf\xe4\xbb\xa5\xe5\xbf\xab\xe9\x80\x9f\t\t\xe8\xbf\x9b\xe8\xa1\x8c\xe6\x89\xb9\xe9\x87\x8f\xe5\x8e\x8b\xe7\xbc\xa9/\xe8\xa7\xa3\xe5\x8e\x8b\xe7\xbc\xa9\xe6\x93\x8d\xe4\xbd\x9c\xe3\x80\x82";

std::string working_dir() {
    char buf[4096];
#ifdef _WIN32
    return _getcwd(buf, sizeof buf) ? buf : "?";
#else
    return getcwd(buf, sizeof buf) ? buf : "?";
#endif
}

bool utf8_console() {
#ifdef _WIN32
    return false;
#else
    setlocale(LC_CTYPE, "");
    return strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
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

std::string command_line(const std::string &prefix, const std::string &quoted) { return prefix + " " + quoted; }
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

bool is_program(const std::string &path) {
#ifdef _WIN32
    return _access(path.c_str(), 0) == 0;
#else
    return access(path.c_str(), X_OK) == 0;
#endif
}

// Reads the prefix from kovpath.txt; on a missing, unreadable or empty file
// falls back to the kov program beside this launcher. Returns false when
// there is no prefix to use.
bool load_prefix(std::string &prefix) {
    std::string why;
    if (FILE *f = fopen(kConfig, "r")) {
        char buf[kPrefixSize + 1];
        int got = fscanf(f, "%512s", buf);
        fclose(f);
        if (got == 1 && strlen(buf) < kPrefixSize) {
            prefix = buf;
            return true;
        }
        if (got == 1) {
            fprintf(stderr, "The command in %s in [%s] is longer than %zu characters; it is not used.\n", kConfig,
                    working_dir().c_str(), kPrefixSize - 1);
            return false;
        }
        why = "it holds no command";
    } else {
        why = strerror(errno);
    }
    fprintf(stderr, "Could not read %s in [%s]: %s.\n", kConfig, working_dir().c_str(), why.c_str());
    const std::string dir = own_dir();
    const std::string beside = dir + kToolName;
    if (dir.empty() || !is_program(beside)) {
        fprintf(stderr, "No %s program beside this launcher either; nothing to run.\n", kToolName);
        return false;
    }
    const char *unsafe = "";
    if (!quote_arg(beside, prefix, unsafe)) {
        fprintf(stderr, "The launcher's folder [%s] cannot be used: %s.\n", dir.c_str(), unsafe);
        return false;
    }
    fprintf(stderr, "Using the %s program beside this launcher: [%s].\n", kToolName, beside.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string prefix;
    if (!load_prefix(prefix)) return -1;
    printf("kovpath set to:[%s]\n", prefix.c_str());

    if (argc < 2) {
        fputs(utf8_console() ? kHelpUtf8 : kHelpGbk, stdout);
        fflush(stdout);
        getchar();
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string quoted;
        const char *why = "";
        if (!quote_arg(argv[i], quoted, why)) {
            fprintf(stderr, "Skipped [%s]: %s.\n", argv[i], why);
            continue;
        }
        fflush(stdout);
        (void)system(command_line(prefix, quoted).c_str());  // the tool reports its own failures; go on with the next file
    }
    return 0;
}
