#!/usr/bin/env python3
"""Draws container ratio against packing and unpacking speed from the CSV of
`kov_bench --large --csv FILE`: kov's single-threaded and parallel encoder at
each thread count beside zstd -1 and lz4, on one of the inputs.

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
        rows = [r for r in csv.DictReader(f) if r["input"] == args.input]
    if not rows:
        raise SystemExit(f"no figures for input {args.input!r} in {args.csv}")

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6), sharey=True)
    for ax, column, title in ((axes[0], "pack_mbs", "packing"), (axes[1], "unpack_mbs", "unpacking")):
        for r in rows:
            name = r["codec"]
            kov = name.startswith("kov")
            ax.scatter(float(r[column]), float(r["ratio"]), s=45, marker="o" if kov else "s",
                       color="tab:blue" if kov else "tab:gray")
            ax.annotate(name, (float(r[column]), float(r["ratio"])), textcoords="offset points", xytext=(5, 4),
                        fontsize=8)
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
