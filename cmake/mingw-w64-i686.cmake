# Cross-build for 32-bit Windows with mingw-w64: the kov.dll that 32-bit
# programs load (a 64-bit DLL cannot load into them). The Windows build
# (mingw-w64-x86_64.cmake) builds the library again with this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# SSE2, which every processor that runs a Windows of today has, for the
# codec's 16-byte compares; wider paths are chosen at run time, as on x64.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# Nothing beyond Windows' own DLLs (libgcc, libstdc++ and winpthread linked
# in); the DLL is shipped as it is linked, stripped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine)
