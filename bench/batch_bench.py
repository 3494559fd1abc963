#!/usr/bin/env python3
"""The batch case: a tree of small resources packed and unpacked whole, by
kovtool (with its default -j and with -j 1) and by batch_launcher running kov
once per file, the three taking turns run by run in this one process; each
figure is the median of the runs.

    batch_bench.py [--build DIR] [--corpus DIR] [--files N] [--runs N] [--work DIR]

The tree holds --files files (default 3000) in nested folders, each cut from a
random place of a random corpus file, 2 to 120 KB long, the same tree on every
run of the script (a fixed seed). Every pack run starts from the plain files
alone and every unpack run from the containers alone, so each run does all
the work (kovtool would otherwise keep what is already in place)."""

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
    args = ap.parse_args()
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
        plain = make_tree(plain_tree, args.corpus, args.files)
        shutil.copytree(plain_tree, packed_tree)
        subprocess.run([kovtool, "-q", "pack", "res"], cwd=packed_tree, check=True)
        remove(p.replace(plain_tree, packed_tree) for p in plain)
        packed = [p.replace(plain_tree, packed_tree) + ".kov" for p in plain]
        total = sum(os.path.getsize(p) for p in plain)
        for tree in (plain_tree, packed_tree):
            with open(os.path.join(tree, "kovpath.txt"), "w") as f:
                f.write(kov + "\n")
        rel_plain = [os.path.relpath(p, plain_tree) for p in plain]
        rel_packed = [os.path.relpath(p, packed_tree) for p in packed]

        ways = [("kovtool", []), ("kovtool -j 1", ["-j", "1"])]
        times = {(op, way): [] for op in ("pack", "unpack") for way in [w for w, _ in ways] + ["batch_launcher"]}
        for run in range(args.runs):
            for op, tree, outputs, inputs in (("pack", plain_tree, [p + ".kov" for p in plain], rel_plain),
                                              ("unpack", packed_tree, [p[:-4] for p in packed], rel_packed)):
                order = ways + [("batch_launcher", None)]
                if run % 2:
                    order.reverse()
                for way, jobs in order:
                    remove(outputs)
                    command = [launcher] + inputs if jobs is None else [kovtool, "-q"] + jobs + [op, "res"]
                    times[(op, way)].append(timed(command, tree))
                remove(outputs)

        print("%d files, %.1f MB in all (%d to %d bytes), %d runs each, medians; this machine has %d processors"
              % (len(plain), total / 1e6, min(map(os.path.getsize, plain)), max(map(os.path.getsize, plain)),
                 args.runs, len(os.sched_getaffinity(0))))
        print("%-8s %-16s %9s %10s %9s %12s" % ("", "", "seconds", "ms/file", "MB/s", "vs launcher"))
        for op in ("pack", "unpack"):
            base = statistics.median(times[(op, "batch_launcher")])
            for way in ("kovtool", "kovtool -j 1", "batch_launcher"):
                t = statistics.median(times[(op, way)])
                print("%-8s %-16s %9.3f %10.3f %9.1f %11.1fx" % (op, way, t, t * 1000 / len(plain), total / 1e6 / t,
                                                                  base / t))
        print("targets: kovtool >= 10x the launcher with the default -j, >= 3x with -j 1")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
