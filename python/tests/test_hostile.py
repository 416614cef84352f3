"""Every archive of the library's hostile table through tarnwick.Archive, from
its file, from a mapping of it and read whole into memory: the same outcome as the C++ library (which
hostile_case prints), no crash, and bounded memory."""

from __future__ import annotations

import json
import os
import mmap
import resource
import subprocess
from pathlib import Path
from typing import List

import pytest

import tarnwick
from conftest import native_env, run_tool

# Peak resident memory the whole run may reach: the deep trees' index and the
# interpreter, far below what the archives claim (gigabytes to terabytes).
# AddressSanitizer's shadow and quarantine take more.
PEAK_BYTES = (4 << 30) if os.environ.get("TARNWICK_SANITIZED") else (1 << 30)


def names(hostile_case: Path) -> List[str]:
    return subprocess.run([str(hostile_case), "--list"], capture_output=True, text=True,
                          check=True, env=native_env()).stdout.split()


def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def error_line(e: tarnwick.Error) -> str:
    return f"error {e.kind} {e}"


def outcome(source: object, in_memory: bool = False) -> List[str]:
    """What hostile_case prints, from Python."""
    try:
        archive = tarnwick.Archive(source, in_memory=in_memory)
    except tarnwick.Error as e:
        return [f"open {error_line(e)}"]
    lines = [f"open ok {len(archive)}"]
    with archive:
        for entry in archive:
            try:
                content = archive.read(entry.id)
                digest = f"{fnv1a(content):016x}" if len(content) < 1 << 16 else "big"
                lines.append(f"file {entry.id} ok {len(content)} {digest}")
            except tarnwick.Error as e:
                lines.append(f"file {entry.id} {error_line(e)}")
        try:
            lines.append(f"overlaps {len(archive.find_overlaps())}")
        except tarnwick.Error as e:
            lines.append(f"overlaps {error_line(e)}")
    return lines


def normalise(lines: List[str]) -> List[str]:
    """Contents of 64 KiB and more are compared by length alone (hashing them in Python is slow)."""
    out = []
    for line in lines:
        parts = line.split(" ")
        if parts[0] == "file" and parts[2] == "ok" and int(parts[3]) >= 1 << 16:
            line = " ".join(parts[:4] + ["big"])
        out.append(line)
    return out


@pytest.fixture(scope="module")
def table(hostile_case: Path) -> List[str]:
    return names(hostile_case)


def test_the_table_is_all_there(table: List[str]) -> None:
    assert len(table) >= 19
    assert "DeepPathLoopsBackToAnAncestor" in table and "DeclaredSizeBeyondTheStream" in table


def test_every_hostile_archive_ends_as_in_the_library(hostile_case: Path, tool: Path, tmp_path: Path) -> None:
    for name in names(hostile_case):
        path = tmp_path / f"{name}.dat"
        printed = subprocess.run([str(hostile_case), name, str(path)], capture_output=True, text=True,
                                 check=True, timeout=300, env=native_env()).stdout.splitlines()
        expected = normalise(printed)
        assert outcome(path) == expected, name
        with open(path, "rb") as f:
            if path.stat().st_size:
                with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
                    assert outcome(mapped) == expected, f"{name} from memory"
            if path.stat().st_size <= 64 << 20:
                assert outcome(path, in_memory=True) == expected, f"{name} read whole into memory"
        # The integrity pass names the problems the tool names.
        if expected[0].startswith("open ok"):
            result = run_tool(tool, "test", "--json", str(path))
            tool_problems = [(int(p["id"], 16), p["problem"]) for p in json.loads(result.stdout)["problems"]]
            with tarnwick.Archive(path) as archive:
                assert [(p.id, p.message) for p in archive.test()] == tool_problems, name
        path.unlink()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    assert peak < PEAK_BYTES
