#!/usr/bin/env python3
"""The batch case: a tree of small resources packed and unpacked whole.

The ways, taking turns run by run in this one process:
- kovtool, with its default -j and with -j 1;
- batch_launcher, running kov once per file;
- lz4's own tool on the same files: lz4 -m (each FILE to FILE.lz4), and
  lz4 -d -m back.
Each figure is the median of the runs; the whole process is timed.

    batch_bench.py [--build DIR] [--corpus DIR] [--files N] [--runs N] [--work DIR] [--calls]

--calls counts the system calls a file, in one more run of each way but the
launcher. It runs under strace -f -c (all threads, the whole run).

The tree:
- --files files (default 3000) in nested folders;
- each cut from a random place of a random corpus file, 2 to 120 KB long;
- the same tree on every run of the script (a fixed seed).
Every pack run starts from the plain files alone. Every unpack run starts
from the containers alone. So each run does all the work; kovtool would
otherwise keep what is already in place."""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def make_tree(root, corpus, files):
    names = sorted(n for n in os.listdir(corpus) if n != "README.md" and not n.startswith("."))
    data = {n: open(os.path.join(corpus, n), "rb").read() for n in names}
    rng = random.Random(3000)
    paths = []
    for i in range(files):
        source = data[rng.choice(names)]
        size = min(len(source), rng.randint(2 << 10, 120 << 10))
        start = rng.randint(0, len(source) - size)
        path = os.path.join(root, "res", "pack%02d" % (i % 12), "chara%02d" % (i % 25), "r%04d.tim" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(source[start:start + size])
        paths.append(path)
    return paths


def remove(paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def timed(command, cwd):
    t = time.perf_counter()
    p = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t
    if p.returncode != 0:
        raise SystemExit("%s failed (status %d): %s" % (command[0], p.returncode, p.stderr[-500:]))
    return elapsed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    ap.add_argument("--corpus", default=None,
                    help="folder of files to cut the tree from (default ../shared/corpus, else the generated test set)")
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default=None, help="folder for the trees (default: a new temporary one)")
    ap.add_argument("--calls", action="store_true", help="count the system calls a file (strace)")
    args = ap.parse_args()
    lz4 = shutil.which("lz4")
    if not lz4:
        raise SystemExit("batch_bench: no lz4 program (the Debian package lz4), the peer it is measured against")
    strace = shutil.which("strace")
    if args.calls and not strace:
        raise SystemExit("batch_bench: --calls needs strace (the Debian package strace)")
    programs = os.path.abspath(os.path.join(args.build, "programs"))
    kovtool, kov, launcher = (os.path.join(programs, n) for n in ("kovtool", "kov", "batch_launcher"))

    work = tempfile.mkdtemp(prefix="kov-batch-", dir=args.work)
    try:
        if args.corpus is None:
            args.corpus = os.path.join(here, "..", "..", "shared", "corpus")
            if not os.path.isdir(args.corpus):
                print("batch_bench: no corpus at %s: cutting the tree from the generated test set "
                      "(--corpus DIR for a folder)" % os.path.abspath(args.corpus), file=sys.stderr)
                args.corpus = os.path.join(work, "testdata")
                subprocess.run([os.path.join(args.build, "tests", "kov_datagen"), args.corpus], check=True)
        plain_tree, packed_tree = os.path.join(work, "plain"), os.path.join(work, "packed")
        lz4_tree = os.path.join(work, "lz4")
        plain = make_tree(plain_tree, args.corpus, args.files)
        shutil.copytree(plain_tree, packed_tree)
        subprocess.run([kovtool, "-q", "pack", "res"], cwd=packed_tree, check=True)
        remove(p.replace(plain_tree, packed_tree) for p in plain)
        packed = [p.replace(plain_tree, packed_tree) + ".kov" for p in plain]
        # lz4 works in a tree of its own, since kovtool would pack its .lz4 files. That tree holds
        # both the plain files and their .lz4 files; each run removes only what it makes.
        shutil.copytree(plain_tree, lz4_tree)
        lz4_plain = [p.replace(plain_tree, lz4_tree) for p in plain]
        subprocess.run([lz4, "-m", "-q", "-f"] + lz4_plain, check=True)
        lz4_packed = [p + ".lz4" for p in lz4_plain]
        total = sum(os.path.getsize(p) for p in plain)
        for tree in (plain_tree, packed_tree):
            with open(os.path.join(tree, "kovpath.txt"), "w") as f:
                f.write(kov + "\n")
        rel_plain = [os.path.relpath(p, plain_tree) for p in plain]
        rel_packed = [os.path.relpath(p, packed_tree) for p in packed]

        # Each way: its command, the folder it runs in and the outputs it makes.
        def ways(op):
            tree, outputs, inputs = ((plain_tree, [p + ".kov" for p in plain], rel_plain) if op == "pack" else
                                     (packed_tree, [p[:-4] for p in packed], rel_packed))
            lz4_way = ([lz4, "-m", "-q", "-f"] + lz4_plain, lz4_packed) if op == "pack" else \
                ([lz4, "-d", "-m", "-q", "-f"] + lz4_packed, lz4_plain)
            return [("kovtool", [kovtool, "-q", op, "res"], tree, outputs),
                    ("kovtool -j 1", [kovtool, "-q", "-j", "1", op, "res"], tree, outputs),
                    ("batch_launcher", [launcher] + inputs, tree, outputs),
                    ("lz4" + (" -m" if op == "pack" else " -d -m"), lz4_way[0], lz4_tree, lz4_way[1])]

        names = {op: [w[0] for w in ways(op)] for op in ("pack", "unpack")}
        times = {(op, way): [] for op in names for way in names[op]}
        for run in range(args.runs):
            for op in ("pack", "unpack"):
                order = ways(op)
                if run % 2:
                    order.reverse()
                for way, command, tree, outputs in order:
                    remove(outputs)
                    times[(op, way)].append(timed(command, tree))
                    if tree != lz4_tree:
                        remove(outputs)

        print("%d files, %.1f MB in all (%d to %d bytes), %d runs each, medians; this machine has %d processors"
              % (len(plain), total / 1e6, min(map(os.path.getsize, plain)), max(map(os.path.getsize, plain)),
                 args.runs, len(os.sched_getaffinity(0))))
        print("%-8s %-16s %9s %10s %9s %12s %8s" % ("", "", "seconds", "ms/file", "MB/s", "vs launcher", "vs lz4"))
        for op in ("pack", "unpack"):
            base = statistics.median(times[(op, "batch_launcher")])
            peer = statistics.median(times[(op, names[op][-1])])
            for way in names[op]:
                t = statistics.median(times[(op, way)])
                print("%-8s %-16s %9.3f %10.3f %9.1f %11.1fx %7.2fx" % (op, way, t, t * 1000 / len(plain),
                                                                        total / 1e6 / t, base / t, peer / t))
        print("targets: kovtool >= 10x the launcher with the default -j, >= 3x with -j 1; "
              "kovtool pack no slower than lz4 -m (vs lz4 >= 1)")
        if args.calls:
            print("system calls a file, one run each under strace -f -c:")
            for op in ("pack", "unpack"):
                for way, command, tree, outputs in ways(op):
                    if way == "batch_launcher":
                        continue
                    remove(outputs)
                    counts = os.path.join(work, "calls.txt")
                    subprocess.run([strace, "-f", "-c", "-o", counts] + command, cwd=tree, check=True,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                    with open(counts) as f:
                        last = f.read().strip().splitlines()[-1].split()  # "100.00 secs usecs/call calls [errors] total"
                    print("%-8s %-16s %9.1f" % (op, way, int(last[3]) / len(plain)))
                    if tree != lz4_tree:
                        remove(outputs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
