#!/usr/bin/env bash
# Installs the Debian packages it needs that are missing, then builds and runs every test, or
# the stages named (./test.sh release tsan), in this order:
#   release   the release suite (unit, command-line, launcher, kovtool, desktop entry, Python
#             module and packages, the shared library's exports, an install built against, the
#             .tar.gz and .deb, man pages, benchmark smoke runs);
#   sanitize  the same suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   tsan      the threaded code under ThreadSanitizer: the parallel encoder (tests and fuzz
#             seeds), the smallest parse, its pool across fork, library calls at once, staged
#             outputs from several threads, and kovtool;
#   fuzz      each libFuzzer target for FUZZ_SECONDS (default 60) from its seeds;
#   windows   the Windows programs, cross-built with mingw-w64: the same suites under wine,
#             their containers against the Linux build's, kov.dll loaded by name, the .zip
#             (its 32-bit kov.dll loaded by a 32-bit program, each kov.lib linked MSVC's way);
#   web       the browser page (emscripten): the module's face in node, the page in headless
#             Chromium against the release build's kov, the site's zip.
# and, only when named, as CI runs it (.ci/run):
#   fresh     a new machine: a minimal Debian 12 root, the committed HEAD cloned into it, and
#             there ./demo.sh, then ./test.sh (.ci/fresh.sh; needs root).
# In every stage a part that cannot be built (a missing package) is an error, not skipped.
set -euo pipefail
cd "$(dirname "$0")"
stages=(release sanitize tsan fuzz windows web)

usage() {
  echo "usage: $0 [STAGE...]   stages: ${stages[*]} (default: all, in this order), fresh (only when named)" >&2
  exit 2
}
chosen=()
for arg in "$@"; do
  [[ " ${stages[*]} fresh " == *" $arg "* ]] || usage
  chosen+=("$arg")
done
[ ${#chosen[@]} -gt 0 ] || chosen=("${stages[@]}")
wanted() { [[ " ${chosen[*]} " == *" $1 "* ]]; }

[ "${chosen[*]}" = fresh ] || .ci/packages.sh install test

wanted release && cmake --workflow --preset test
wanted sanitize && cmake --workflow --preset sanitize
wanted tsan && cmake --workflow --preset tsan
if wanted fuzz; then
  cmake --workflow --preset fuzz
  ./fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
if wanted windows; then
  # The Linux kov the Windows one is compared with.
  wanted release || cmake --workflow --preset release >/dev/null
  # One wine prefix and one persistent wineserver for all the Windows runs,
  # stopped however this script ends.
  export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
  # A prefix made before wine32 was installed has no 32-bit Windows and
  # runs no 32-bit program: it is made again.
  if [ -x /usr/lib/wine/wine ] && [ -d "$WINEPREFIX/drive_c/windows" ] &&
    [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wineserver -p || [ $? -eq 2 ]  # 2: one is already running for this prefix (a run by hand left it)
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  cmake --workflow --preset windows
fi
if wanted web; then
  wanted release || cmake --workflow --preset release >/dev/null  # the kov the page is compared with
  cmake --workflow --preset web
fi
if wanted fresh; then
  .ci/packages.sh install fresh
  .ci/fresh.sh
fi
