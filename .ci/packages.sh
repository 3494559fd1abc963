#!/usr/bin/env bash
# The Debian packages the project needs, as .ci/packages.txt lists them: the
# group [build] for ./demo.sh, [build] and [test] for ./test.sh, [fresh]
# for its fresh stage, which makes a new machine of its own.
#   .ci/packages.sh list build|test|fresh      prints them, one a line
#   .ci/packages.sh install build|test|fresh   installs those that are missing
# A name NAME:ARCH is taken from the foreign architecture ARCH, which install
# adds to dpkg (once) before it updates the package lists.
set -euo pipefail
file="$(dirname "$0")/packages.txt"

list() {
  case "$1" in
    build | test | fresh) ;;
    *) echo "packages.sh: 'build', 'test' or 'fresh', not '$1'" >&2; exit 2 ;;
  esac
  local group="" line name count=0
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    if [[ $line =~ ^[[:space:]]*\[([a-z]+)\][[:space:]]*$ ]]; then
      group=${BASH_REMATCH[1]}
      [[ $group == build || $group == test || $group == fresh ]] || { echo "packages.sh: unknown group [$group] in $file" >&2; exit 1; }
      continue
    fi
    for name in $line; do
      [ -n "$group" ] || { echo "packages.sh: '$name' stands before any group in $file" >&2; exit 1; }
      # [test] takes [build] too; [fresh] stands alone.
      [[ $group == "$1" || ($group == build && $1 == test) ]] || continue
      # Only names Debian allows reach apt-get: nothing in the file can become an option.
      [[ $name =~ ^[a-z0-9][a-z0-9+.-]+(:[a-z0-9-]+)?$ ]] || { echo "packages.sh: '$name' is not a package name" >&2; exit 1; }
      echo "$name"
      count=$((count + 1))
    done
  done <"$file"
  [ "$count" -gt 0 ] || { echo "packages.sh: no packages in $file" >&2; exit 1; }
}

# Whether the package NAME is installed, or a name that an installed package
# provides (Node.js from another source than Debian provides npm, and
# conflicts with Debian's).
installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == *" installed" ]] && return 0
  [[ $1 != *:* ]] || return 1
  dpkg-query -W -f='${db:Status-Status} ${Provides}\n' 2>/dev/null |
    awk -v name="$1" '$1 == "installed" { for (i = 2; i <= NF; i++) { sub(/,$/, "", $i); if ($i == name) found = 1 } }
                      END { exit !found }'
}

install() {
  local wanted missing=() name arch archs=()
  wanted=$(list "$1")
  if ! command -v dpkg-query >/dev/null; then
    echo "Not a Debian system: make sure these (or their equivalents) are installed:" $wanted >&2
    return 0
  fi
  for name in $wanted; do
    installed "$name" || missing+=("$name")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Missing Debian packages, and no sudo to install them: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  for name in "${missing[@]}"; do
    [[ $name == *:* ]] || continue
    arch=${name#*:}
    [ "$arch" != "$(dpkg --print-architecture)" ] || continue
    dpkg --print-foreign-architectures | grep -qx -- "$arch" || [[ " ${archs[*]} " == *" $arch "* ]] || archs+=("$arch")
  done
  for arch in "${archs[@]}"; do
    echo "Adding the architecture $arch to dpkg"
    "${as_root[@]}" dpkg --add-architecture "$arch"
  done
  echo "Installing the missing Debian packages: ${missing[*]}"
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  "${as_root[@]}" "${apt[@]}" update -q
  "${as_root[@]}" "${apt[@]}" install -y -q "${missing[@]}"
}

case "${1-}" in
  list | install) "$1" "${2-}" ;;
  *) echo "usage: $0 list|install build|test|fresh" >&2; exit 2 ;;
esac
