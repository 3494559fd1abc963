#!/usr/bin/python3
"""Remakes the tables of doc/performance.md from a kov_bench run.

    bench/perf_tables.py [--bench build/release/bench/kov_bench] [--runs 5] [--corpus DIR]
    bench/perf_tables.py --log corpus.txt --csv large.csv    (from a run made before)

Runs `kov_bench` (the corpus file by file) and `kov_bench --large --csv`, or reads
their output saved before (--log: the first's standard output, --csv: the
second's CSV), and writes each table into doc/performance.md (--doc) between
its marker lines, `<!-- kov_bench TABLE -->` and `<!-- end -->`:
  corpus    the whole corpus, each codec's ratio and median speeds
  large     the large inputs' packing speeds, and each against kov on one thread
  decoders  the large inputs' unpacking speeds, kov's paths one by one
The text around the tables is not touched: where it quotes a figure, read it again.
"""
import argparse
import csv
import io
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# kov_bench's codec names as the tables spell them.
SPELLED = {"zlib-1": "zlib -1", "zlib-6": "zlib -6", "lz4hc-9": "lz4 HC -9", "zstd-1": "zstd -1"}


def spelled(name):
    return SPELLED.get(name, name)


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|---|" + "---:|" * (len(header) - 1)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def corpus_table(log):
    """The "whole corpus" block of kov_bench's output."""
    lines = log.splitlines()
    try:
        at = next(i for i, line in enumerate(lines) if line.startswith("whole corpus"))
    except StopIteration:
        raise SystemExit("no 'whole corpus' block in the corpus run's output")
    rows = []
    for line in lines[at + 2:]:
        fields = line.split()
        if len(fields) < 5:
            break
        name, (_, ratio, pack, unpack) = " ".join(fields[:-4]), fields[-4:]
        rows.append([spelled(name), ratio, f"{float(pack):.0f}", f"{float(unpack):.0f}"])
    return table(["codec", "corpus packed to", "packing MB/s", "unpacking MB/s (cold)"], rows)


def read_csv(text):
    rows = list(csv.DictReader(io.StringIO(text)))
    if not rows:
        raise SystemExit("the large run's CSV has no rows")
    inputs = list(dict.fromkeys(r["input"] for r in rows))
    return rows, inputs


def large_table(rows, inputs):
    """Packing MB/s of each codec on each input, and against kov on one thread."""
    packing = [r for r in rows if r["pack_mbs"]]
    codecs = list(dict.fromkeys(r["codec"] for r in packing))
    header = ["input", "packed to"]
    first_parallel = True
    for c in codecs:
        m = re.fullmatch(r"kov parallel (\d+)", c)
        if c == "kov":
            header.append("kov, 1 thread")
        elif m:
            header.append(("parallel " if first_parallel else "") + m.group(1))
            first_parallel = False
        elif c.startswith("kov library "):
            header.append("kov_compress, " + c.split()[-1])
        elif re.fullmatch(r"zstd-1 \d+ workers", c):
            header.append("zstd -1, " + c.split(" ", 1)[1])
        else:
            header.append(spelled(c))
    out = []
    for name in inputs:
        by = {r["codec"]: r for r in packing if r["input"] == name}
        row = [name, f"{float(by['kov']['ratio']):.3f}"]
        for c in codecs:
            r = by.get(c)
            if not r:
                row.append("")
            elif c == "kov":
                row.append(f"{float(r['pack_mbs']):.0f}")
            else:
                row.append(f"{float(r['pack_mbs']):.0f} ({float(r['pack_vs_kov']):.2f}x)")
        out.append(row)
    return table(header, out)


def decoder_table(rows, inputs):
    """Unpacking MB/s of kov's decoders, path by path, and of the peers."""
    decoding = [r for r in rows if r["codec"].endswith(" decoder")]
    names = list(dict.fromkeys(r["codec"][:-len(" decoder")] for r in decoding))

    def column(n):
        if n == "kov":
            return "kov_decompress"
        m = re.fullmatch(r"kov (\w+) path", n)
        return m.group(1) if m else spelled(n.replace("kov ", ""))
    out = []
    for name in inputs:
        by = {r["codec"][:-len(" decoder")]: r for r in decoding if r["input"] == name}
        out.append([name] + [f"{float(by[n]['unpack_mbs']):.0f}" if n in by else "" for n in names])
    return table(["input"] + [column(n) for n in names], out)


def rewrite(doc_path, tables):
    with open(doc_path, encoding="utf-8") as f:
        text = f.read()
    for name, body in tables.items():
        pattern = re.compile(r"(<!-- kov_bench %s -->\n).*?(<!-- end -->)" % re.escape(name), re.S)
        if not pattern.search(text):
            raise SystemExit(f"{doc_path}: no '<!-- kov_bench {name} -->' ... '<!-- end -->' lines")
        text = pattern.sub(lambda m: m.group(1) + body + "\n" + m.group(2), text)
    with open(doc_path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default=os.path.join(ROOT, "build/release/bench/kov_bench"))
    ap.add_argument("--runs", default="5")
    ap.add_argument("--corpus", help="the folder kov_bench measures (its default where not given)")
    ap.add_argument("--log", help="the corpus run's output, saved before")
    ap.add_argument("--csv", help="the large run's CSV, saved before")
    ap.add_argument("--doc", default=os.path.join(ROOT, "doc/performance.md"))
    args = ap.parse_args()

    corpus = ["--corpus", args.corpus] if args.corpus else []
    if args.log:
        with open(args.log, encoding="utf-8") as f:
            log = f.read()
    else:
        log = subprocess.run([args.bench, "--runs", args.runs] + corpus, check=True, text=True,
                             stdout=subprocess.PIPE).stdout
    if args.csv:
        with open(args.csv, encoding="utf-8") as f:
            large = f.read()
    else:
        path = args.doc + ".large.csv"
        subprocess.run([args.bench, "--large", "--runs", args.runs, "--csv", path] + corpus, check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, encoding="utf-8") as f:
            large = f.read()
        os.remove(path)
    rows, inputs = read_csv(large)
    rewrite(args.doc, {"corpus": corpus_table(log), "large": large_table(rows, inputs),
                       "decoders": decoder_table(rows, inputs)})
    print(f"{args.doc}: tables corpus, large, decoders remade", file=sys.stderr)


if __name__ == "__main__":
    main()
