#!/usr/bin/env python3
"""Prints the compression benchmarks of tarnwick_bench as a Markdown table: for each
level of compress_lrs and zlib's levels 1, 6 and 9, on each corpus item, the speed
(MB of content per second of CPU time) and the stored size against level 9's minimum.

  python3 bench/compress_table.py build/bench/tarnwick_bench [benchmark options...]
  python3 bench/compress_table.py --json results.json

The benchmark filter '^compress/' is added when running the binary. With repetitions,
each benchmark's median is used.
"""
import json
import subprocess
import sys

ITEMS = ["reference", "text", "binary", "records", "zeros", "runs", "near_matches", "noise"]


def load(argv):
    if len(argv) >= 2 and argv[0] == "--json":
        with open(argv[1]) as f:
            return json.load(f)
    if not argv:
        sys.exit(__doc__)
    out = subprocess.run([argv[0], "--benchmark_format=json", "--benchmark_filter=^compress/", *argv[1:]],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def main(argv):
    data = load(argv)
    medians = [dict(b, name=b["run_name"]) for b in data["benchmarks"]
               if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
    runs = medians or [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    cells = {}
    for b in runs:
        parts = b["name"].split("/")  # compress, lrs_level_6 or zlib_level_6, corpus:N
        if len(parts) < 3 or parts[0] != "compress" or not parts[2].startswith("corpus:"):
            continue
        item = int(parts[2].split(":")[1])
        cells[(parts[1], item)] = (b["bytes_per_second"] / 1e6, b["of_min"], b["ratio"])
    rows = [f"lrs_level_{k}" for k in range(10)] + [f"zlib_level_{k}" for k in (1, 6, 9)]
    present = [i for i in range(len(ITEMS)) if any((r, i) in cells for r in rows)]
    print("| level | " + " | ".join(ITEMS[i] for i in present) + " |")
    print("|---|" + "---|" * len(present))
    for r in rows:
        if not any((r, i) in cells for i in present):
            continue
        out = []
        for i in present:
            c = cells.get((r, i))
            out.append("" if c is None else f"{c[0]:.1f} MB/s, {c[1]:.4f}")
        name = r.replace("lrs_level_", "compress_lrs ").replace("zlib_level_", "zlib ")
        print(f"| {name} | " + " | ".join(out) + " |")
    print()
    print("Stored size per content byte at level 9: " +
          ", ".join(f"{ITEMS[i]} {cells[('lrs_level_9', i)][2]:.3f}" for i in present if ("lrs_level_9", i) in cells) + ".")


if __name__ == "__main__":
    main(sys.argv[1:])
