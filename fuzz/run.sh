#!/usr/bin/env bash
# Runs each fuzz target for SECONDS (default 60) from its seed corpus and
# fails on any finding. Build first: cmake --workflow --preset fuzz
# New inputs go to build/fuzz/corpus/, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
for target in fuzz_decode fuzz_roundtrip fuzz_matchfinder fuzz_parallel; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  log=build/fuzz/$target.log
  status=0
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -max_len=65536 -artifact_prefix="build/fuzz/$target-" "$work" "fuzz/seeds/$target" >"$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|INFO: seed corpus)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$target: finding (status $status), input saved as build/fuzz/$target-*" >&2
    exit 1
  fi
done
