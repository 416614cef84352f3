"""Several Python threads reading one Archive: the same bytes as one thread,
and closing under their feet ends in ValueError, never a crash."""

from __future__ import annotations

import hashlib
import random
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List

import tarnwick


def digests(archive: tarnwick.Archive, ids: List[int]) -> Dict[int, str]:
    return {i: hashlib.sha256(archive.read(i)).hexdigest() for i in ids}


def test_four_threads_read_what_one_reads(reference_archive: Path) -> None:
    with tarnwick.Archive(reference_archive) as archive:
        ids = [e.id for e in archive]
        alone = digests(archive, ids)
        orders = [random.Random(seed).sample(ids, len(ids)) for seed in range(4)]
        with ThreadPoolExecutor(4) as pool:
            together = list(pool.map(lambda order: digests(archive, order), orders))
        for result in together:
            assert result == alone
        # read_into through per-thread buffers.
        def into(order: List[int]) -> Dict[int, str]:
            buffer = bytearray(1 << 20)
            out = {}
            for i in order:
                n = archive.read_into(i, buffer)
                out[i] = hashlib.sha256(memoryview(buffer)[:n]).hexdigest()
            return out
        with ThreadPoolExecutor(3) as pool:
            for result in pool.map(into, orders[:3]):
                assert result == alone


def test_closing_while_threads_read(reference_archive: Path) -> None:
    archive = tarnwick.Archive(reference_archive.read_bytes())
    ids = [e.id for e in archive]
    outcomes: List[str] = []
    started = threading.Barrier(3)

    def reader() -> None:
        started.wait()
        for i in ids:
            try:
                archive.read(i)
            except ValueError:
                outcomes.append("closed")
                return
        outcomes.append("finished")

    threads = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    started.wait()
    archive.close()
    for t in threads:
        t.join()
    assert sorted(set(outcomes)) <= ["closed", "finished"] and len(outcomes) == 2
