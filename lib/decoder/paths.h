// The decoder's CPU paths: one file each in this folder, one row each in
// dispatch.cpp's table. A path is a group loop (GroupLoop in decode.h) that
// takes whole groups of 32 tokens where it can; the simple loop
// (portable.cpp) and the checked loop (unkov.cpp) take the rest.
//
// Adding a path: its file here defines its row, dispatch.cpp lists the row
// in order of speed, and decode.h's Path names it.
#pragma once

#include "decode.h"

// x86-64 paths: GCC and Clang, which have the target attribute and
// __builtin_cpu_supports. On Windows the 64-bit ABI aligns the stack to 16
// bytes only, and mingw's GCC puts 32- and 64-byte values there with aligned
// moves: the paths' files are assembled with every such move made an
// unaligned one (lib/CMakeLists.txt).
#if defined(__x86_64__) && defined(__GNUC__)
#define KOV_X86_PATHS 1
#else
#define KOV_X86_PATHS 0
#endif

// The WebAssembly path: a module built with -msimd128.
#if defined(__wasm_simd128__)
#define KOV_WASM_PATH 1
#else
#define KOV_WASM_PATH 0
#endif

namespace kovlib::decoder {

struct CpuPath {
    Path path;
    const char *name;     // KOV_CPU's value for it
    bool (*supported)();  // this build and this CPU have it
    GroupLoop groups;     // null: no group loop, the simple loop alone
};

// Each path file's row.
extern const CpuPath kSimd128Path;
extern const CpuPath kAvx2Path;
extern const CpuPath kAvx512Path;

}  // namespace kovlib::decoder
