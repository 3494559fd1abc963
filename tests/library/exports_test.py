#!/usr/bin/env python3
"""The shared library exports exactly the kov_ functions that kov.h declares.

It reads the dynamic symbols (nm -D on Linux) or the export table (objdump -p
on a Windows DLL). Nothing hidden may leak out; nothing declared may be
missing."""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Tally


def declared(header):
    """The functions kov.h declares with KOV_API."""
    with open(header) as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    return set(re.findall(r"\bKOV_API\b[^;]*?\b(kov_\w+)\s*\(", text))


def elf_exports(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", library], capture_output=True, check=True).stdout.decode()
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def pe_exports(objdump, library):
    out = subprocess.run([objdump, "-p", library], capture_output=True, check=True).stdout.decode()
    table = out.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return set()
    names = set()
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
        if not m:
            break
        names.add(m.group(1))
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--library", required=True)
    tool = ap.add_mutually_exclusive_group(required=True)
    tool.add_argument("--nm", help="reads an ELF shared object")
    tool.add_argument("--objdump", help="reads a Windows DLL")
    args = ap.parse_args()
    want = declared(args.header)
    have = elf_exports(args.nm, args.library) if args.nm else pe_exports(args.objdump, args.library)
    problems = []
    if not want:
        problems.append("no KOV_API function found in " + args.header)
    problems += ["exported, not in kov.h: " + s for s in sorted(have - want)]
    problems += ["in kov.h, not exported: " + s for s in sorted(want - have)]
    tally = Tally()
    tally.report("%s exports the %d kov_ functions of kov.h" % (args.library, len(want)), problems)
    return tally.close()


if __name__ == "__main__":
    sys.exit(main())
