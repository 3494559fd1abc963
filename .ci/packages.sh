#!/usr/bin/env bash
# The Debian packages the project needs, as the README's
# `sudo apt-get install -y ...` lines list them: the first line for the build
# (./demo.sh), both lines for every test (./test.sh: fuzzing, the Windows
# build under wine).
#   .ci/packages.sh list build|test      prints them, one a line
#   .ci/packages.sh install build|test   installs those that are missing
set -euo pipefail
readme="$(dirname "$0")/../README.md"

list() {
  local lines
  case "$1" in
    build) lines=1 ;;
    test) lines=2 ;;
    *) echo "packages.sh: 'build' or 'test', not '$1'" >&2; exit 2 ;;
  esac
  local names name
  mapfile -t names < <(sed -n 's/^ *sudo apt-get install -y //p' "$readme" | sed -n "1,${lines}p" | tr -s ' \t' '\n\n')
  [ ${#names[@]} -gt 0 ] || { echo "packages.sh: no 'sudo apt-get install -y' line in $readme" >&2; exit 1; }
  # Only names Debian allows reach apt-get: nothing in the README can become an option.
  for name in "${names[@]}"; do
    [[ $name =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || { echo "packages.sh: '$name' is not a package name" >&2; exit 1; }
    echo "$name"
  done
}

install() {
  local wanted missing=() name
  wanted=$(list "$1")
  if ! command -v dpkg-query >/dev/null; then
    echo "Not a Debian system: make sure these (or their equivalents) are installed:" $wanted >&2
    return 0
  fi
  for name in $wanted; do
    [[ $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null) == *" installed" ]] || missing+=("$name")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Missing Debian packages, and no sudo to install them: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  echo "Installing the missing Debian packages: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

case "${1-}" in
  list | install) "$1" "${2-}" ;;
  *) echo "usage: $0 list|install build|test" >&2; exit 2 ;;
esac
