#!/usr/bin/env python3
"""Times the checker of this tree beside the checker of an earlier commit, both built
Release, on the same reference archive, runs interleaved so both see the same machine.

  python3 bench/checker_vs_before.py [--commit 4e89d1e] [--runs 30] [--work DIR]

Builds the earlier commit from `git archive` in DIR/before and this tree in DIR/now
(DIR defaults to build-compare/ at the top of the tree), generates the reference archive
with this tree's generator, and prints the median wall time of each checker and their ratio.
"""
import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def sh(*cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def build(src, build_dir, targets):
    sh("cmake", "-S", str(src), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DTARNWICK_BUILD_TESTS=OFF", "-DTARNWICK_BUILD_BENCH=OFF", "-DTARNWICK_BUILD_FUZZ=OFF",
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", str(build_dir), "-j2", "--target", *targets, stdout=subprocess.DEVNULL)


def find(build_dir, name):
    for p in pathlib.Path(build_dir).rglob(name):
        if p.is_file() and os.access(p, os.X_OK):
            return p
    sys.exit(f"{name} not found under {build_dir}")


def time_run(checker, archive):
    env = dict(os.environ, TARNWICK_PORTAL_DAT=str(archive))
    start = time.perf_counter()
    done = subprocess.run([str(checker)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    return elapsed, done.returncode, done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--commit", default="4e89d1e")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--work", default=str(ROOT / "build-compare"))
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    before_src = work / "before-src"
    if not before_src.exists():
        before_src.mkdir(parents=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", args.commit], check=True,
                                 stdout=subprocess.PIPE).stdout
        subprocess.run(["tar", "-x", "-C", str(before_src)], input=archive, check=True)
    build(before_src, work / "before", ["create_particle_hook_parity"])
    build(ROOT, work / "now", ["create_particle_hook_parity", "generate_reference_archive"])
    before = find(work / "before", "create_particle_hook_parity")
    now = find(work / "now", "create_particle_hook_parity")
    archive = work / "reference" / "client_portal.dat"
    archive.parent.mkdir(parents=True, exist_ok=True)
    sh(str(find(work / "now", "generate_reference_archive")), str(archive))

    # Both must give the same report before their times mean anything: the same lines, apart
    # from the elapsed time, in any order (checks finish in the order the threads happen to).
    def report(checker):
        _, rc, out = time_run(checker, archive)
        return rc, sorted(re.sub(rb"finished in [0-9.]+s", b"finished in ?s", out).splitlines())
    (rc_before, out_before), (rc_now, out_now) = report(before), report(now)
    if (rc_before, out_before) != (rc_now, out_now):
        print(f"warning: the reports differ (exit {rc_before} before, {rc_now} now)")
    times = {"before": [], "now": []}
    for _ in range(args.runs):
        times["before"].append(time_run(before, archive)[0])
        times["now"].append(time_run(now, archive)[0])
    med_before = statistics.median(times["before"])
    med_now = statistics.median(times["now"])
    print(f"checker at {args.commit}: median {med_before * 1e3:.1f} ms over {args.runs} runs "
          f"(min {min(times['before']) * 1e3:.1f})")
    print(f"checker now:        median {med_now * 1e3:.1f} ms over {args.runs} runs "
          f"(min {min(times['now']) * 1e3:.1f})")
    print(f"ratio of the medians (before ÷ now): {med_before / med_now:.2f}; of the minimums: "
          f"{min(times['before']) / min(times['now']):.2f}")


if __name__ == "__main__":
    main()
