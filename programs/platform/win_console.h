// Console text on Windows, for the Windows side of the platform layer.
// A console shows a program's bytes in its own output code page (437, 936,
// 932...). That is not the program's narrow code page (UTF-8, by the
// manifest), so names would turn into mojibake. Written as UTF-16, text
// shows correctly on a console of any code page. The console's code page is
// left alone: a change would outlive the program.
#pragma once

#include <cstddef>
#include <string>

#include <io.h>
#include <windows.h>

namespace wincon {

// `n` bytes of text in code page `codepage` as UTF-16; empty when they do
// not convert.
inline std::wstring widen(const char *text, size_t n, UINT codepage) {
    const int bytes = n > 0x7fffffff ? 0x7fffffff : int(n);
    const int units = bytes > 0 ? MultiByteToWideChar(codepage, 0, text, bytes, nullptr, 0) : 0;
    if (units <= 0) return std::wstring();
    std::wstring wide(size_t(units), L'\0');
    MultiByteToWideChar(codepage, 0, text, bytes, &wide[0], units);
    return wide;
}

// Writes n bytes of text in code page `codepage` to descriptor fd as UTF-16,
// when fd is a console, and returns true. When fd is anything else (a file,
// a pipe, the null device) it writes nothing and returns false; the caller
// then writes the bytes unchanged. `text` holds whole characters (a whole
// message). A failing console write is not reported: console text never
// fails a run.
inline bool write(int fd, const char *text, size_t n, UINT codepage) {
    const HANDLE h = HANDLE(_get_osfhandle(fd));
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    // Messages are short. A text past what the conversion takes at once is
    // cut, not sent in pieces that could split a character.
    const std::wstring wide = widen(text, n, codepage);
    // In pieces a console takes in one call, never between the two halves
    // of a surrogate pair.
    constexpr size_t kPiece = 8192;
    for (size_t at = 0; at < wide.size();) {
        size_t len = wide.size() - at < kPiece ? wide.size() - at : kPiece;
        if (at + len < wide.size() && IS_HIGH_SURROGATE(wide[at + len - 1])) --len;
        DWORD written = 0;
        if (!WriteConsoleW(h, wide.data() + at, DWORD(len), &written, nullptr) || written == 0) break;
        at += written;
    }
    return true;
}

}  // namespace wincon
