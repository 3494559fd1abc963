#!/usr/bin/env bash
# The files a release carries, made from the builds ./test.sh leaves, into
# the folder named (default dist/):
#   kov-VERSION-linux-ARCH.tar.gz, kov_VERSION_ARCH.deb   (build/release)
#   kov-VERSION-windows-x86_64.zip                         (build/windows)
#   kov-VERSION.tar.gz, kov-VERSION-*.whl                  (the Python module)
#   kov-web-VERSION.zip, kov-wasm-VERSION.tgz              (build/web: the page, the npm package)
# The fresh stage runs it after ./test.sh, as the forge's workflow does on a
# version tag.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dist}")
for build in release windows web; do
  [ -f "build/$build/CPackConfig.cmake" ] || { echo "release-files.sh: no build/$build: run ./test.sh first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"
cpack --config build/release/CPackConfig.cmake -B "$out/cpack-linux"
cpack --config build/windows/CPackConfig.cmake -B "$out/cpack-windows"
cpack --config build/web/CPackConfig.cmake -B "$out/cpack-web"
mv "$out"/cpack-*/*.tar.gz "$out"/cpack-*/*.deb "$out"/cpack-*/*.zip "$out/"
cp build/web/kov-wasm-*.tgz "$out/"
rm -rf "$out"/cpack-*
/usr/bin/python3 -m build --no-isolation --outdir "$out" python
ls -l "$out"
