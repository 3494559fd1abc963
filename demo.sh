#!/usr/bin/env bash
# Builds kov, packs the sample, unpacks it again and compares with the original.
set -euo pipefail
cd "$(dirname "$0")"
.ci/packages.sh install build
cmake --workflow --preset release >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp samples/sample.txt "$out/"
./build/release/programs/kov "$out/sample.txt" && echo
./build/release/programs/kov "$out/sample.txt.kov" && echo
cmp samples/sample.txt "$out/sample.txt" && echo "Round trip OK: $(wc -c <"$out/sample.txt.kov") bytes packed from $(wc -c <samples/sample.txt)."
