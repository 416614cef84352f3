#!/usr/bin/env python3
"""Prints every benchmark of tarnwick_bench beside its baselines, as a Markdown table.

  python3 bench/compare.py build/bench/tarnwick_bench [benchmark options...]
  python3 bench/compare.py --json results.json

With repetitions (e.g. --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true)
each benchmark's median is used. A benchmark names its baselines in its label ("vs group/what ..."); a baseline with the
same arguments is found under that name. The ratio is the baseline's CPU time per
iteration divided by the benchmark's (wall-clock time for a benchmark named .../real_time): above 1 the benchmark is faster.
"""
import json
import subprocess
import sys


def run(binary, options):
    out = subprocess.run([binary, "--benchmark_format=json", *options], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out)


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def to_ns(b):
    # A benchmark measured in wall-clock time (its work runs on other threads) is shown so.
    key = "real_time" if b["name"].endswith("/real_time") else "cpu_time"
    return b[key] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]


def main(argv):
    if len(argv) >= 2 and argv[0] == "--json":
        with open(argv[1]) as f:
            data = json.load(f)
    elif argv:
        data = run(argv[0], argv[1:])
    else:
        sys.exit(__doc__)
    # With --benchmark_repetitions, each benchmark's median stands for it.
    medians = [dict(b, name=b["run_name"]) for b in data["benchmarks"]
               if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
    runs = medians or [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    # Interleaved runs come in shuffled order: list them by family, then in registration order.
    runs.sort(key=lambda b: (b["name"].split("/")[0], b.get("family_index", 0), b.get("per_family_instance_index", 0)))
    by_name = {b["name"]: b for b in runs}
    ctx = data["context"]
    print(f"Machine: {ctx.get('host_name', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
          f"{ctx.get('mhz_per_cpu', '?')} MHz, load average "
          f"{', '.join(f'{x:.1f}' for x in ctx.get('load_avg', []))}; times are CPU time per iteration"
          f"{' (median of the repetitions)' if medians else ''}.\n")
    print("| benchmark | time | baseline | baseline time | ratio (baseline ÷ benchmark) |")
    print("|---|---|---|---|---|")
    for b in runs:
        label = b.get("label", "")
        if "error_message" in b:
            print(f"| {b['name']} | skipped: {b['error_message']} | | | |")
            continue
        extra = ""
        if "index_bytes_per_entry" in b:
            extra = f" ({b['index_bytes_per_entry']:.1f} index bytes/entry)"
        parts = b["name"].split("/")
        suffix = "/".join(parts[2:])
        if not label.startswith("vs "):
            continue_baseline = any(
                o.get("label", "").startswith("vs ") and
                ("/".join(parts[:2]) in o["label"].split()) for o in runs)
            if not continue_baseline:
                print(f"| {b['name']} | {fmt_time(to_ns(b))}{extra} | | | |")
            continue
        for base in label.split()[1:]:
            other = by_name.get(base + ("/" + suffix if suffix else ""))
            if other is None or "error_message" in other:
                print(f"| {b['name']} | {fmt_time(to_ns(b))}{extra} | {base} | missing | |")
                continue
            ratio = to_ns(other) / to_ns(b)
            print(f"| {b['name']} | {fmt_time(to_ns(b))}{extra} | {other['name']} | "
                  f"{fmt_time(to_ns(other))} | {ratio:.2f}× |")


if __name__ == "__main__":
    main(sys.argv[1:])
