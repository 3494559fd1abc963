#!/usr/bin/env bash
# Installs the Debian packages it needs that are missing, then builds and runs every test:
#   1. the release suite (unit, command-line, launcher, kovtool, desktop entry, Python module, the
#      shared library's exports, an install built against, man pages, benchmark smoke run);
#   2. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors;
#   3. the threaded code under ThreadSanitizer: the parallel encoder (tests and fuzz seeds),
#      library calls at once, staged outputs from several threads, and kovtool;
#   4. each libFuzzer target for FUZZ_SECONDS (default 60) from its seeds;
#   5. the Windows programs, cross-built with mingw-w64: the same suites under wine, their
#      containers against the Linux build's on the whole corpus, and kov.dll loaded by name.
set -euo pipefail
cd "$(dirname "$0")"
.ci/packages.sh install test
cmake --workflow --preset test
cmake --workflow --preset sanitize
cmake --workflow --preset tsan
cmake --workflow --preset fuzz
./fuzz/run.sh "${FUZZ_SECONDS:-60}"

# One wine prefix and one persistent wineserver for all the Windows runs,
# stopped however this script ends.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
cmake --workflow --preset windows
