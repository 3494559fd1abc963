#!/usr/bin/env python3
"""The C# program of doc/library.md, taken from that page so the two cannot drift.

It is compiled with Mono's mcs and run with mono against libkov.so.1 alone:
a folder holding nothing else, the name mapped as that page says. It must
round-trip its text and name a cut container's status."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Tally

def csharp_block(readme):
    """The indented code block that starts with `using System;`, unindented."""
    lines = readme.splitlines()
    start = lines.index("    using System;")
    block = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line[4:])
    while block and not block[-1].strip():
        block.pop()
    return "\n".join(block) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--library", required=True, help="libkov.so.1")
    ap.add_argument("--mcs", required=True)
    ap.add_argument("--mono", required=True)
    ap.add_argument("--preload", default="", help="a sanitizer runtime the library needs loaded first")
    args = ap.parse_args()
    with open(args.readme) as f:
        source = csharp_block(f.read())
    tally = Tally()
    work = tempfile.mkdtemp(prefix="kov-csharp-")
    try:
        with open(os.path.join(work, "Demo.cs"), "w") as f:
            f.write(source)
        with open(os.path.join(work, "Demo.exe.config"), "w") as f:
            f.write('<configuration><dllmap dll="kov" target="libkov.so.1"/></configuration>\n')
        os.symlink(os.path.realpath(args.library), os.path.join(work, "libkov.so.1"))
        built = subprocess.run([args.mcs, "-warnaserror+", "-out:" + os.path.join(work, "Demo.exe"),
                                os.path.join(work, "Demo.cs")], capture_output=True, text=True)
        tally.report("mcs compiles doc/library.md's C# program",
                     [] if built.returncode == 0 else ["status %d: %s%s" % (built.returncode, built.stdout, built.stderr)])
        if built.returncode == 0:
            env = dict(os.environ, LD_LIBRARY_PATH=work)
            if args.preload:
                env.update(LD_PRELOAD=args.preload, ASAN_OPTIONS="detect_leaks=0")
            p = subprocess.run([args.mono, os.path.join(work, "Demo.exe")], capture_output=True, text=True,
                               env=env, timeout=120)
            want = "43 bytes, packed into 38, unpacked intact\ncut short: 2 (the container is shorter than its header says)\n"
            problems = []
            if (p.returncode, p.stdout) != (0, want):
                problems.append("status %d, stdout %r, stderr %r" % (p.returncode, p.stdout, p.stderr))
            tally.report("mono runs it against libkov.so.1: a round trip and a cut container's status", problems)
    finally:
        shutil.rmtree(work)
    return tally.close()


if __name__ == "__main__":
    sys.exit(main())
