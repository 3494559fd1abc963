#!/usr/bin/env bash
# Builds and runs every test:
#   1. the release suite (unit, command-line, launcher, desktop entry, benchmark smoke run);
#   2. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors;
#   3. each libFuzzer target for FUZZ_SECONDS (default 60) from its seeds.
set -euo pipefail
cd "$(dirname "$0")"
cmake --workflow --preset test
cmake --workflow --preset sanitize
cmake --workflow --preset fuzz
./fuzz/run.sh "${FUZZ_SECONDS:-60}"
