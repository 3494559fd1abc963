#!/usr/bin/env bash
# Installs the build packages that are missing, builds the programs and the
# library alone (build/programs), packs the sample, unpacks it again and
# compares with the original. The tests are ./test.sh.
set -euo pipefail
cd "$(dirname "$0")"
.ci/packages.sh install build
cmake --workflow --preset programs >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp samples/sample.txt "$out/"
./build/programs/programs/kov "$out/sample.txt" && echo
./build/programs/programs/kov "$out/sample.txt.kov" && echo
cmp samples/sample.txt "$out/sample.txt" && echo "Round trip OK: $(wc -c <"$out/sample.txt.kov") bytes packed from $(wc -c <samples/sample.txt)."
