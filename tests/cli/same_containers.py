#!/usr/bin/env python3
"""The Windows build writes the same containers as the Linux build.

Every file of a folder (the generated test set) is packed by both programs,
and the results are compared byte for byte. Each container is then unpacked
by the other build."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness


def run(command, cwd, windows=False):
    p = harness.run(command, windows, cwd=cwd, stdin=subprocess.DEVNULL, timeout=600)
    if p.returncode != 0:
        raise SystemExit("%s failed with status %d: %r" % (command, p.returncode, p.stderr[-300:]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native", required=True, help="the Linux kov")
    ap.add_argument("--windows", required=True, help="kov.exe")
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--corpus", required=True)
    args = ap.parse_args()
    linux = [os.path.abspath(args.native)]
    windows = [args.emulator, os.path.abspath(args.windows)]
    names = sorted(n for n in os.listdir(args.corpus) if n != "README.md")
    failed = 0
    work = tempfile.mkdtemp(prefix="kov-same-")
    try:
        for name in names:
            # The bytes only: a read-only corpus file would make read-only outputs.
            shutil.copyfile(os.path.join(args.corpus, name), os.path.join(work, "in"))
            run(linux + ["-q", "-c", "-i", "in", "-o", "linux.kov"], work)
            run(windows + ["-q", "-c", "-i", "in", "-o", "windows.kov"], work, windows=True)
            run(linux + ["-q", "-e", "-i", "windows.kov", "-o", "from_windows"], work)
            run(windows + ["-q", "-e", "-i", "linux.kov", "-o", "from_linux"], work, windows=True)
            read = lambda n: open(os.path.join(work, n), "rb").read()
            same = read("linux.kov") == read("windows.kov")
            back = read("from_windows") == read("in") == read("from_linux")
            ok = same and back
            failed += not ok
            print("%s %s%s" % ("ok  " if ok else "FAIL", name,
                               "" if ok else " (containers %s, round trips %s)" % (same, back)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (len(names) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
