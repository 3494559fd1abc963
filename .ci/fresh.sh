#!/usr/bin/env bash
# The fresh stage (./test.sh fresh): the project as a newcomer meets it.
#   1. A minimal Debian 12 root (debootstrap --variant=minbase) from the
#      Debian mirror this machine's apt uses, read from apt at run time, with
#      the apt settings by which this machine reaches it (proxies, the checks
#      of a Release file's dates).
#   2. The committed HEAD cloned into it as /root/kov, with nothing beside it.
#   3. There, as root: ./demo.sh alone, then ./test.sh (every other stage),
#      then .ci/release-files.sh (the files a release carries).
# The root is made under /var/tmp and removed at the end. Its mounts (proc,
# sys, dev, dev/pts, dev/shm) are made in a mount and PID
# namespace of their own, which the kernel tears down with its last process:
# nothing is ever mounted outside it, however this script ends, and a kill of
# this script kills everything in the root. The packages a run downloaded
# are kept for the next in /var/cache/kov-fresh, outside the tree (linked in
# and out, so that runs at once do not share apt's lock); a machine without
# it downloads them.
set -euo pipefail
suite=bookworm
cache=/var/cache/kov-fresh
work_parent=/var/tmp
env_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

say() { echo "fresh: $*"; }
die() { echo "fresh: $*" >&2; exit 1; }

# What runs inside the namespaces, as their first process: mounts, then the
# two commands in the root.
inside() {
  root=$1  # global: the EXIT trap reads it after this function returns
  [ $$ -eq 1 ] || die "not the first process of a PID namespace"
  # Every process left in the root (a wineserver, a browser) is killed, then
  # the mounts go, deepest first; the namespace would drop them anyway.
  trap 'kill -KILL -1 2>/dev/null || true; wait; umount -R -l "$root/proc" "$root/sys" "$root/dev" 2>/dev/null || true' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"

  local vars=(HOME=/root PATH=$env_path LANG=C.UTF-8 TERM="${TERM:-dumb}")
  [ -z "${CI+set}" ] || vars+=(CI="$CI")
  [ -z "${FUZZ_SECONDS+set}" ] || vars+=(FUZZ_SECONDS="$FUZZ_SECONDS")
  local start=$SECONDS
  say "./demo.sh"
  chroot "$root" /usr/bin/env -i "${vars[@]}" /bin/bash -c 'cd /root/kov && exec ./demo.sh' </dev/null
  say "./demo.sh passed in $((SECONDS - start)) s"
  start=$SECONDS
  say "./test.sh"
  chroot "$root" /usr/bin/env -i "${vars[@]}" /bin/bash -c 'cd /root/kov && exec ./test.sh' </dev/null
  say "./test.sh passed in $((SECONDS - start)) s"
  chroot "$root" /usr/bin/env -i "${vars[@]}" /bin/bash -c 'cd /root/kov && exec .ci/release-files.sh dist' </dev/null
}

# link_or_copy FILE... FOLDER
link_or_copy() { ln -f "$@" 2>/dev/null || cp -f "$@"; }

# Run on exit: the root removed once nothing runs in it; the packages it
# downloaded kept.
cleanup() {
  local i debs
  # Killing unshare kills the namespaces' first process (--kill-child), and
  # with it every process in them.
  [ -z "${namespaces-}" ] || kill -KILL "$namespaces" 2>/dev/null || true
  # Wait until no process runs in the root any more.
  for i in $(seq 60); do
    find /proc -maxdepth 2 -name root -lname "$root" 2>/dev/null | grep -q . || break
    sleep 1
  done
  # The packages downloaded, for the next run: the cache becomes this run's
  # set, so that it keeps no version that is no longer used.
  mapfile -t debs < <(find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' 2>/dev/null)
  if [ ${#debs[@]} -gt 0 ]; then
    rm -rf "$cache/archives.$$" "$cache/archives.old.$$"
    mkdir -p "$cache/archives.$$"
    link_or_copy "${debs[@]}" "$cache/archives.$$/"
    mv "$cache/archives" "$cache/archives.old.$$" 2>/dev/null || true
    mv "$cache/archives.$$" "$cache/archives"
    rm -rf "$cache/archives.old.$$"
  fi
  # The root is never a mount point here: its mounts live in the namespace
  # alone.
  if grep -qF " $root/" /proc/self/mountinfo; then
    echo "fresh: $root still has mounts; not removed" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}

main() {
  [ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mounts): sudo $0"
  src=$(cd "$(dirname "$0")/.." && pwd)
  commit=$(git -C "$src" rev-parse HEAD)
  git -C "$src" diff --quiet HEAD -- || say "uncommitted changes are not in the clone: it tests $commit"

  # The Debian mirror this machine's apt uses for Debian 12, and its security
  # archive, as apt itself reads its sources (sources.list, *.list, *.sources).
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
  mirror="" updates="" security=""
  while read -r of release uri; do
    [ "$of" = deb ] || continue
    case "$release" in
      "$suite") mirror=$uri ;;
      "$codename") [ -n "$mirror" ] || mirror=$uri ;;
      "$suite-updates" | "$codename-updates") updates=yes ;;
      "$suite-security" | "$codename-security") security=$uri ;;
    esac
  done < <(apt-get indextargets --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' | sort -u)
  [ -n "$mirror" ] || die "apt's sources name no Debian archive for $suite${codename:+ or $codename}"

  # This machine's apt settings for reaching it. debootstrap itself downloads
  # through http_proxy.
  apt_settings=$(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|[a-z]+::Proxy)[ :]' || true)
  if [ -z "${http_proxy-}" ]; then
    http_proxy=$(apt-config dump | sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p')
    [ -z "$http_proxy" ] || export http_proxy
  fi

  # A root left by a run that was killed (its owner gone) is removed.
  for old in "$work_parent"/kov-fresh.*; do
    [ -d "$old" ] && [ -f "$old/owner" ] || continue
    ! kill -0 "$(cat "$old/owner")" 2>/dev/null || continue
    grep -qF " $old/" /proc/self/mountinfo && die "$old has mounts: left alone"
    say "removing $old, left by a run that was killed"
    rm -rf --one-file-system "$old"
  done

  work=$(mktemp -d "$work_parent/kov-fresh.XXXXXX")
  echo $$ >"$work/owner"
  root=$work/root
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  start=$SECONDS
  mkdir -p "$cache/debootstrap" "$cache/archives"
  say "debootstrap $suite from $mirror"
  debootstrap --variant=minbase --cache-dir="$cache/debootstrap" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; die "debootstrap failed (log above)"; }
  {
    echo "deb $mirror $suite main"
    [ -z "$updates" ] || echo "deb $mirror $suite-updates main"
    [ -z "$security" ] || echo "deb $security $suite-security main"
  } >"$root/etc/apt/sources.list"
  if compgen -G "$cache/archives/*.deb" >/dev/null; then
    link_or_copy "$cache"/archives/*.deb "$root/var/cache/apt/archives/"
  fi
  [ -z "$apt_settings" ] || echo "$apt_settings" >"$root/etc/apt/apt.conf.d/00this-machine"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # Packages installed in a root start no services.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  say "root made in $((SECONDS - start)) s"

  git init -q "$root/root/kov"
  git -C "$root/root/kov" fetch -q "$src" "$commit"
  git -C "$root/root/kov" checkout -q -b main "$commit"
  say "cloned $commit into /root/kov"

  # The namespaces' first process dies with this script (pdeathsig, also on
  # SIGKILL), and everything in the namespaces with it. It runs in the
  # background, so that a signal to this script is handled at once, with
  # SIGINT and SIGQUIT as a foreground command has them (the tests send them).
  env --default-signal=INT,QUIT setpriv --pdeathsig KILL -- \
    unshare --mount --pid --fork --kill-child --propagation private "$src/.ci/fresh.sh" --inside "$root" &
  namespaces=$!
  local status=0
  wait "$namespaces" || status=$?
  namespaces=""
  [ "$status" -eq 0 ] || die "failed (status $status) after $((SECONDS - start)) s"
  say "passed in $((SECONDS - start)) s"
}

# Whole functions are read before they run: an edit of this file while it
# runs changes nothing in the run.
if [ "${1-}" = --inside ]; then
  inside "$2"
else
  main
fi
