"""Shared fixtures: what CTest passes in the environment, and a small archive
builder of the tests' own, written from the layout alone (not the library's)."""

from __future__ import annotations

import os
import struct
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

HEADER_OFFSET = 320
NODE_SIZE = 1716


def _env_path(name: str) -> Path:
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (the tests run through ctest)")
    return Path(value)


@pytest.fixture(scope="session")
def reference_archive() -> Path:
    return _env_path("TARNWICK_REFERENCE_ARCHIVE")


@pytest.fixture(scope="session")
def tool() -> Path:
    return _env_path("TARNWICK_TOOL")


@pytest.fixture(scope="session")
def hostile_case() -> Path:
    return _env_path("TARNWICK_HOSTILE_CASE")


def native_env() -> Dict[str, str]:
    """The environment for the project's own executables: without the
    sanitizer runtime preloaded into the interpreter (an instrumented
    executable carries its own)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run_tool(tool: Path, *args: str) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([str(tool), *args], capture_output=True, check=False, timeout=300, env=native_env())


def literal_stream(content: bytes) -> bytes:
    """A compressed stream of literals only: the declared size, then a flag
    byte of zeros before every eight literal bytes."""
    out = bytearray(struct.pack("<I", len(content)))
    for i in range(0, len(content), 8):
        out.append(0)
        out += content[i:i + 8]
    return bytes(out)


@dataclass
class File:
    id: int
    stored: bytes
    flags: int = 0
    timestamp: int = 0
    version: int = 0


@dataclass
class Built:
    """An archive made by ArchiveBuilder: its bytes and each file's entry fields."""

    data: bytes
    header: Dict[str, object]
    entries: Dict[int, Tuple[int, int, int, int, int]] = field(default_factory=dict)  # id -> flags, offset, size, ts, ver


class ArchiveBuilder:
    """Lays out an archive: 320 bytes before the header, then chains of blocks
    (a u32 link to the next block, 0 in the last, and block_size - 4 payload
    bytes), and one leaf directory node listing the files."""

    def __init__(self, block_size: int = 64) -> None:
        self.block_size = block_size
        self.data = bytearray(HEADER_OFFSET + 80)
        self.files: List[File] = []
        self.shared: List[Tuple[int, int]] = []  # (id, id whose chain it reuses)

    def add(self, file_id: int, content: bytes, compressed: bool = False, timestamp: int = 0, version: int = 0) -> None:
        stored = literal_stream(content) if compressed else content
        self.files.append(File(file_id, stored, 1 if compressed else 0, timestamp, version))

    def add_stored(self, file_id: int, stored: bytes, flags: int = 0) -> None:
        self.files.append(File(file_id, stored, flags))

    def share(self, file_id: int, of: int) -> None:
        """An entry whose chain is the chain of ``of``."""
        self.shared.append((file_id, of))

    def chain(self, payload: bytes) -> int:
        room = self.block_size - 4
        count = max(1, -(-len(payload) // room))
        first = len(self.data)
        for i in range(count):
            at = len(self.data)
            link = at + self.block_size if i + 1 < count else 0
            piece = payload[i * room:(i + 1) * room]
            self.data += struct.pack("<I", link) + piece + bytes(room - len(piece))
        return first

    def build(self) -> Built:
        entries: Dict[int, Tuple[int, int, int, int, int]] = {}
        for f in self.files:
            offset = self.chain(f.stored) if f.stored else 0
            entries[f.id] = (f.flags, offset, len(f.stored), f.timestamp, f.version)
        for file_id, of in self.shared:
            flags, offset, size, _, _ = entries[of]
            entries[file_id] = (flags, offset, size, 0, 0)
        assert len(entries) <= 61
        node = bytearray(struct.pack("<62I", *([0] * 62)))
        node += struct.pack("<I", len(entries))
        for file_id in sorted(entries):
            flags, offset, size, ts, ver = entries[file_id]
            node += struct.pack("<6I", flags, file_id, offset, size, ts, ver)
        node += bytes(NODE_SIZE - len(node))
        root = self.chain(bytes(node))
        header = dict(magic=0x5442, block_size=self.block_size, file_size=len(self.data), dataset=1, subset=2,
                      free_head=3, free_tail=4, free_count=5, root_offset=root, new_lru=6, old_lru=7, use_lru=8,
                      master_map_id=9, engine_version=10, game_version=11, version_string=b"version-sixteen!",
                      version_minor=12)
        fields = [header[k] for k in ("magic", "block_size", "file_size", "dataset", "subset", "free_head",
                                      "free_tail", "free_count", "root_offset", "new_lru", "old_lru", "use_lru",
                                      "master_map_id", "engine_version", "game_version")]
        self.data[HEADER_OFFSET:HEADER_OFFSET + 80] = (struct.pack("<15I", *fields) + header["version_string"]
                                                       + struct.pack("<I", header["version_minor"]))
        return Built(bytes(self.data), header, entries)
