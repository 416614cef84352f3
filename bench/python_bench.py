#!/usr/bin/env python3
"""tarnwick from Python beside its baselines, in one run, on the reference archive:
reading every entry against the C++ read-every-entry floor (a process that opens
the archive and reads every entry's stored bytes once) and against zipfile
reading the same contents from a stored zip; the cost of iterating entries
beyond the open (of the reference archive, and of a 1,000,000-entry archive
made here); and two threads against one, for Python and for the floor.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py build [ARCHIVE]

Each figure is the median of several runs (the page cache warm), as processor
time (user + system, the floor's from its process) and as wall time: on a
shared machine the processor time is the steadier measure of the work done."""

from __future__ import annotations

import mmap
import statistics
import resource
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path
from typing import Callable, List

import tarnwick

RUNS = 7
MILLION = 1_000_000


def cpu_seconds() -> float:
    """Processor time of this process and of its finished children."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


class Times:
    def __init__(self, cpu: float, wall: float) -> None:
        self.cpu = cpu
        self.wall = wall


def median(f: Callable[[], object], runs: int = RUNS) -> Times:
    cpu, wall = [], []
    for _ in range(runs):
        start_cpu, start = cpu_seconds(), time.perf_counter()
        f()
        wall.append(time.perf_counter() - start)
        cpu.append(cpu_seconds() - start_cpu)
    return Times(statistics.median(cpu), statistics.median(wall))


def read_all(archive: tarnwick.Archive, ids: List[int], read: str) -> None:
    fetch = getattr(archive, read)
    for i in ids:
        fetch(i)


def threaded(n: int, work: Callable[[List[int]], None], ids: List[int]) -> None:
    threads = [threading.Thread(target=work, args=(ids[k::n],)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main() -> int:
    build = Path(sys.argv[1])
    archive_path = Path(sys.argv[2]) if len(sys.argv) > 2 else build / "reference" / "client_portal.dat"
    floor = build / "bench" / "tarnwick_cli_bench_floor"
    rows = []

    floor_1 = median(lambda: subprocess.run([str(floor), str(archive_path), "1"], check=True))
    floor_2 = median(lambda: subprocess.run([str(floor), str(archive_path), "2"], check=True))

    def open_and_read(read: str) -> None:
        with tarnwick.Archive(archive_path) as a:
            read_all(a, [e.id for e in a], read)

    py_stored = median(lambda: open_and_read("read_stored"))
    py_read = median(lambda: open_and_read("read"))

    def open_and_read_into() -> None:
        with tarnwick.Archive(archive_path) as a:
            buffer = bytearray(max(e.size for e in a) * 9)  # room for any content (at most 8.5x its stored bytes)
            for e in a:
                a.read_into(e.id, buffer)

    py_read_into = median(open_and_read_into)

    def mapped_read() -> None:
        with open(archive_path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            with tarnwick.Archive(m) as a:
                read_all(a, [e.id for e in a], "read")

    py_mapped = median(mapped_read)

    def whole_read() -> None:
        with tarnwick.Archive(archive_path, in_memory=True) as a:
            read_all(a, [e.id for e in a], "read")

    py_whole = median(whole_read)

    def loaded_read() -> None:
        with tarnwick.Archive(archive_path.read_bytes()) as a:
            read_all(a, [e.id for e in a], "read")

    py_loaded = median(loaded_read)

    with tarnwick.Archive(archive_path) as a:
        ids = [e.id for e in a]
        contents = {i: a.read(i) for i in ids}
        total = sum(len(c) for c in contents.values())
        with tempfile.TemporaryDirectory() as tmp:
            zip_path = Path(tmp) / "contents.zip"
            with zipfile.ZipFile(zip_path, "w", compression=zipfile.ZIP_STORED) as z:
                for i, c in contents.items():
                    z.writestr(f"{i:08X}.bin", c)

            def zip_read() -> None:
                with zipfile.ZipFile(zip_path) as z:
                    for name in z.namelist():
                        z.read(name)

            zip_time = median(zip_read)

        open_time = median(lambda: tarnwick.Archive(archive_path).close())
        iterate = median(lambda: a.entries(), runs=21)
        iterate_for = median(lambda: [e.id for e in a], runs=21)
        one = median(lambda: threaded(1, lambda part: read_all(a, part, "read"), ids))
        two = median(lambda: threaded(2, lambda part: read_all(a, part, "read"), ids))
    with tarnwick.Archive(archive_path, in_memory=True) as w:
        whole_one = median(lambda: threaded(1, lambda part: read_all(w, part, "read"), ids))
        whole_two = median(lambda: threaded(2, lambda part: read_all(w, part, "read"), ids))

    # A million entries, made here through the writer (empty contents: no
    # chains), to time the open and the walk over its entries.
    with tempfile.TemporaryDirectory() as tmp:
        big = Path(tmp) / "million.dat"
        with tarnwick.new(big) as w:
            for k in range(MILLION):
                w.put(0x01000000 + k, b"", level=0, timestamp=0)
        big_open = median(lambda: tarnwick.Archive(big).close(), runs=5)
        with tarnwick.Archive(big) as b:
            big_list = median(lambda: b.entries(), runs=5)
            big_for = median(lambda: [e.id for e in b], runs=5)

    n = len(ids)
    rows.append(("C++ floor, 1 thread (process: open + read every entry's stored bytes)", floor_1, ""))
    rows.append(("Python: open + read_stored() of every entry", py_stored,
                 f"{py_stored.cpu / floor_1.cpu:.2f}x the floor"))
    rows.append(("Python: open + read() of every entry (decompressed)", py_read,
                 f"{py_read.cpu / floor_1.cpu:.2f}x the floor"))
    rows.append(("Python: open + read_into() of every entry (one buffer)", py_read_into,
                 f"{py_read_into.cpu / floor_1.cpu:.2f}x the floor"))
    rows.append(("Python: mmap + open + read() of every entry", py_mapped,
                 f"{py_mapped.cpu / floor_1.cpu:.2f}x the floor"))
    rows.append(("Python: open(in_memory=True) + read() of every entry", py_whole,
                 f"{py_whole.cpu / floor_1.cpu:.2f}x the floor"))
    rows.append(("Python: read the file into bytes + open + read() of every entry", py_loaded,
                 f"{py_loaded.cpu / floor_1.cpu:.2f}x the floor"))
    rows.append(("zipfile: open + read() of every member (stored zip of the contents)", zip_time,
                 f"{zip_time.cpu / py_read.cpu:.2f}x tarnwick's read(), {zip_time.cpu / py_whole.cpu:.2f}x in memory, "
                 f"{zip_time.cpu / py_mapped.cpu:.2f}x mapped, "
                 f"{zip_time.cpu / py_loaded.cpu:.2f}x from bytes"))
    rows.append(("Python: open alone", open_time, ""))
    rows.append(("Python: entries() list", iterate, f"{iterate.cpu / n * 1e9:.0f} ns per entry"))
    rows.append(("Python: [e.id for e in archive]", iterate_for, f"{iterate_for.cpu / n * 1e9:.0f} ns per entry"))
    rows.append(("Python: open a 1,000,000-entry archive (the C++ open)", big_open, ""))
    rows.append(("Python: entries() list of the 1,000,000", big_list, f"{big_list.cpu / MILLION * 1e9:.0f} ns per entry"))
    rows.append(("Python: [e.id for e in archive] over the 1,000,000", big_for,
                 f"{big_for.cpu / MILLION * 1e9:.0f} ns per entry"))
    rows.append(("Python: read() every entry, 1 thread", one, ""))
    rows.append(("Python: read() every entry, 2 threads", two, f"{one.wall / two.wall:.2f}x faster than 1 (wall)"))
    rows.append(("Python: in memory, read() every entry, 1 thread", whole_one, ""))
    rows.append(("Python: in memory, read() every entry, 2 threads", whole_two,
                 f"{whole_one.wall / whole_two.wall:.2f}x faster than 1 (wall)"))
    rows.append(("C++ floor, 2 threads", floor_2, f"{floor_1.wall / floor_2.wall:.2f}x faster than 1 (wall)"))
    print(f"{archive_path}: {n} entries, {total} content bytes")
    print(f"{'':<75} {'cpu ms':>9} {'wall ms':>9}")
    for name, t, note in rows:
        print(f"{name:<75} {t.cpu * 1e3:9.2f} {t.wall * 1e3:9.2f}  {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
