#!/usr/bin/python3
"""Draws container ratio against packing and unpacking speed from the CSV of
`kov_bench --large --csv FILE`, on one of the inputs. It shows kov's
single-threaded encoder, its parallel one at each thread count ("x8": on 8
threads) and the library's choice on all threads, beside zstd -1 and lz4.

    bench/plot.py FILE [--input NAME] [--out bench/chart.png]

Needs Debian's python3-matplotlib; the tests never run it.
"""
import argparse
import csv

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after choosing the backend)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("csv")
    ap.add_argument("--input", default="corpus 256 MiB", help="which input's figures to draw")
    ap.add_argument("--out", default="bench/chart.png")
    args = ap.parse_args()

    with open(args.csv, newline="") as f:
        # The packing rows: each input's decoder rows (codec "... decoder")
        # have no packing speed or ratio of their own.
        rows = [r for r in csv.DictReader(f) if r["input"] == args.input and r["pack_mbs"]]
    if not rows:
        raise SystemExit(f"no figures for input {args.input!r} in {args.csv}")

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6), sharey=True)
    kov_rows = [r for r in rows if r["codec"].startswith("kov")]
    peers = [r for r in rows if not r["codec"].startswith("kov")]
    ratio = float(kov_rows[0]["ratio"])  # every kov mode writes the same container

    def point(ax, x, y, label, kov, below=False):
        ax.scatter(x, y, s=45, marker="o" if kov else "s", color="tab:blue" if kov else "tab:gray")
        ax.annotate(label, (x, y), textcoords="offset points", xytext=(4, -12 if below else 5), fontsize=8)

    # Packing: each kov mode and thread count.
    ax = axes[0]
    for i, r in enumerate(kov_rows):
        point(ax, float(r["pack_mbs"]), ratio, r["codec"].replace("kov parallel ", "x"), True, below=i % 2 == 1)
    for r in peers:
        point(ax, float(r["pack_mbs"]), float(r["ratio"]), r["codec"], False)
    # Unpacking: one container, one decoder, whatever packed it.
    ax = axes[1]
    unpack = sorted(float(r["unpack_mbs"]) for r in kov_rows)
    point(ax, unpack[len(unpack) // 2], ratio, "kov (any mode)", True)
    for i, r in enumerate(peers):
        point(ax, float(r["unpack_mbs"]), float(r["ratio"]), r["codec"], False, below=i % 2 == 1)
    for ax, title in ((axes[0], "packing"), (axes[1], "unpacking")):
        ax.set_xscale("log")
        ax.set_xlabel(f"{title} speed, MB/s (log scale)")
        ax.set_title(f"{title}: {args.input}")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("container size / input size (lower is smaller)")
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
