#!/usr/bin/env python3
"""The tree case with -f: a tree whose outputs are already there, packed and
unpacked again over them, against parallel gzip with its one sync.

The ways, taking turns run by run in this one process (the whole process
timed; medians, with the least and the most):
- kovtool -q pack -f TREE (every .kov beside its file replaced), and
  kovtool -q unpack -f TREE (every plain file compared with its container
  while its output is staged, and kept: they match);
- the peer: find | xargs -0 -P PROCESSORS -n 64 gzip -1 -k -f, then sync; and
  the same with gzip -d -k -f, in a copy of the tree of its own.

    tree_bench.py [--build DIR] [--corpus DIR] [--files N] [--runs N] [--work DIR]

The tree: --files files (default 3000) of 1 to 64 KiB, each cut from a random
place of a random corpus file, spread over 299 folders two deep (313 with
the 13 between and the tree's own); the same
tree on every run of the script (a fixed seed). Put --work on the disk that
is to be measured: both trees are made there."""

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
    names = sorted(n for n in os.listdir(corpus)
                   if n != "README.md" and not n.startswith(".") and os.path.isfile(os.path.join(corpus, n)))
    data = {n: open(os.path.join(corpus, n), "rb").read() for n in names}
    rng = random.Random(34)
    folders = [os.path.join(root, "p%02d" % a, "c%02d" % b) for a in range(13) for b in range(23)]
    for i in range(files):
        source = data[rng.choice(names)]
        size = min(len(source), rng.randint(1 << 10, 64 << 10))
        start = rng.randint(0, len(source) - size)
        path = os.path.join(folders[i % len(folders)], "r%04d.dat" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(source[start:start + size])


def timed(command, cwd, shell=False):
    t = time.perf_counter()
    p = subprocess.run(command, cwd=cwd, shell=shell, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t
    if p.returncode != 0:
        raise SystemExit("%s failed (status %d): %s" % (command, p.returncode, p.stderr[-500:]))
    return elapsed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    ap.add_argument("--corpus", default=os.path.join(here, "..", "..", "shared", "corpus"))
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--work", default=None, help="folder for the trees (default: a new temporary one)")
    args = ap.parse_args()
    if not shutil.which("gzip"):
        raise SystemExit("tree_bench: no gzip program, the peer it is measured against")
    kovtool = os.path.abspath(os.path.join(args.build, "programs", "kovtool"))
    cpus = len(os.sched_getaffinity(0))
    work = tempfile.mkdtemp(prefix="kov-tree-", dir=args.work)
    try:
        kov_tree, gz_tree = os.path.join(work, "kov"), os.path.join(work, "gz")
        make_tree(kov_tree, args.corpus, args.files)
        shutil.copytree(kov_tree, gz_tree)
        subprocess.run([kovtool, "-q", "pack", kov_tree], check=True)
        xargs = "find . -type f -name '*.%s' -print0 | xargs -0 -P %d -n 64 gzip %s -k -f; sync"
        subprocess.run(xargs % ("dat", cpus, "-1"), cwd=gz_tree, shell=True, check=True)
        ways = {"pack": [("kovtool pack -f", [kovtool, "-q", "pack", "-f", "."], kov_tree, False),
                         ("gzip -1 -P%d" % cpus, xargs % ("dat", cpus, "-1"), gz_tree, True)],
                "unpack": [("kovtool unpack -f", [kovtool, "-q", "unpack", "-f", "."], kov_tree, False),
                           ("gzip -d -P%d" % cpus, xargs % ("gz", cpus, "-d"), gz_tree, True)]}
        times = {(op, w[0]): [] for op in ways for w in ways[op]}
        for run in range(args.runs):
            for op in ("pack", "unpack"):
                order = ways[op][::-1] if run % 2 else ways[op]
                for name, command, tree, shell in order:
                    times[(op, name)].append(timed(command, tree, shell))
        print("%d files, %d runs each, %d processors; seconds: median (least-most)" % (args.files, args.runs, cpus))
        for op in ("pack", "unpack"):
            peer = statistics.median(times[(op, ways[op][1][0])])
            for name, *_ in ways[op]:
                t = times[(op, name)]
                print("%-8s %-18s %7.3f (%.3f-%.3f) %6.2fx the peer's time"
                      % (op, name, statistics.median(t), min(t), max(t), statistics.median(t) / peer))
        print("target: kovtool no slower than the peer (x <= 1.00)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
