"""tarnwick.Archive: reading, its errors, and the integrity pass, against
archives built here and the reference archive (with the tool as the oracle)."""

from __future__ import annotations

import errno
import hashlib
import io
import json
import mmap
import struct
from pathlib import Path
from typing import Callable, Dict

import numpy
import pytest

import tarnwick
from conftest import ArchiveBuilder, Built, literal_stream, run_tool

SCRIPT = struct.pack("<II", 0x33000010, 1) + struct.pack("<d", 0.5) + struct.pack("<II", 1, 0) + b"\xa7\x01\x00\x0a"


@pytest.fixture
def built() -> Built:
    b = ArchiveBuilder(block_size=64)
    b.add(0x01000001, b"plain content over several blocks " * 5, timestamp=77, version=3)
    b.add(0x01000002, b"squeezed " * 20, compressed=True)
    b.add(0x02000001, b"")
    b.add(0x33000010, SCRIPT)
    return b.build()


def contents() -> Dict[int, bytes]:
    return {0x01000001: b"plain content over several blocks " * 5, 0x01000002: b"squeezed " * 20,
            0x02000001: b"", 0x33000010: SCRIPT}


SOURCES: Dict[str, Callable[[Path, bytes], object]] = {
    "path": lambda p, d: p,
    "str": lambda p, d: str(p),
    "bytes": lambda p, d: d,
    "bytearray": lambda p, d: bytearray(d),
    "memoryview": lambda p, d: memoryview(d),
    "numpy": lambda p, d: numpy.frombuffer(d, dtype=numpy.uint8),
}


@pytest.mark.parametrize("source", sorted(SOURCES))
def test_reads_what_was_built_from_every_source(tmp_path: Path, built: Built, source: str) -> None:
    path = tmp_path / "client_portal.dat"
    path.write_bytes(built.data)
    with tarnwick.Archive(SOURCES[source](path, built.data)) as archive:
        assert len(archive) == 4
        assert [e.id for e in archive] == sorted(contents())
        assert [e.id for e in archive.entries()] == sorted(contents())
        for file_id, content in contents().items():
            flags, offset, size, timestamp, version = built.entries[file_id]
            e = archive.entry(file_id)
            assert (e.id, e.flags, e.compressed, e.offset, e.size, e.timestamp, e.version, e.type_prefix) == (
                file_id, flags, flags == 1, offset, size, timestamp, version, file_id >> 24)
            assert file_id in archive
            assert archive.read(file_id) == content
            assert archive.declared_size(file_id) == len(content)
            with archive.open(file_id) as f:
                assert isinstance(f, io.BufferedIOBase)
                f.seek(len(content) // 2)
                assert f.read() == content[len(content) // 2:]
        h = archive.header
        for name, value in built.header.items():
            assert getattr(h, name) == value, name
        assert archive.length == len(built.data)
        assert archive.name == (None if source in ("bytes", "bytearray", "memoryview", "numpy") else str(path))
    assert archive.closed


def test_stored_bytes_are_the_chain_as_written(built: Built) -> None:
    with tarnwick.Archive(built.data) as archive:
        stored = archive.read_stored(0x01000002)
        assert len(stored) == built.entries[0x01000002][2]
        assert stored[:4] == struct.pack("<I", len(b"squeezed " * 20))
        assert stored != archive.read(0x01000002)
        assert archive.read_stored(0x01000001) == archive.read(0x01000001)


def test_entries_by_prefix_and_membership(built: Built) -> None:
    with tarnwick.Archive(built.data) as archive:
        assert [e.id for e in archive.entries(prefix=0x01)] == [0x01000001, 0x01000002]
        assert [e.id for e in archive.entries(0x33)] == [0x33000010]
        assert archive.entries(prefix=0x7F) == []
        for absent in (0, 0x01000003, -1, 2**32, 2**64, "0x01000001", None, 1.0):
            assert absent not in archive
        assert archive.entry(0x01000001) == archive.entries()[0]
        assert archive.entry(0x01000001) != archive.entries()[1]


@pytest.mark.parametrize("make", [bytearray, lambda n: memoryview(bytearray(n)),
                                  lambda n: numpy.zeros(n, dtype=numpy.uint8),
                                  lambda n: numpy.zeros(-(-n // 4), dtype=numpy.uint32)])
def test_read_into_fills_writable_buffers(built: Built, make: Callable[[int], object]) -> None:
    content = contents()[0x01000001]
    with tarnwick.Archive(built.data) as archive:
        buffer = make(len(content) + 8)
        assert archive.read_into(0x01000001, buffer) == len(content)
        assert bytes(memoryview(buffer).cast("B"))[:len(content)] == content  # type: ignore[arg-type]


def test_read_into_refuses_a_short_buffer_and_writes_nothing(built: Built) -> None:
    with tarnwick.Archive(built.data) as archive:
        buffer = bytearray(b"\xee" * 10)
        with pytest.raises(ValueError, match="is 170 bytes, the buffer 10"):
            archive.read_into(0x01000001, buffer)
        assert buffer == bytearray(b"\xee" * 10)
        with pytest.raises(TypeError):
            archive.read_into(0x01000001, b"read-only bytes")
        with pytest.raises(TypeError):
            archive.read_into(0x01000001, "text")
        with pytest.raises(tarnwick.NotFound):
            archive.read_into(0x05000000, bytearray(10))


BUFFERS: Dict[str, Callable[[int], object]] = {
    "bytearray": bytearray,
    "memoryview": lambda n: memoryview(bytearray(n)),
    "numpy": lambda n: numpy.zeros(n, dtype=numpy.uint8),
    "numpy-u32": lambda n: numpy.zeros(-(-n // 4), dtype=numpy.uint32),
}


@pytest.mark.parametrize("kind", sorted(BUFFERS))
@pytest.mark.parametrize("extra", [0, 1, 40])
def test_read_into_writes_the_content_and_nothing_past_it(built: Built, kind: str, extra: int) -> None:
    with tarnwick.Archive(built.data) as archive:
        for file_id, content in contents().items():
            buffer = BUFFERS[kind](len(content) + extra)
            view = memoryview(buffer).cast("B")  # type: ignore[arg-type]
            view[:] = b"\xee" * len(view)
            assert archive.read_into(file_id, buffer) == len(content)
            assert bytes(view[:len(content)]) == content
            assert bytes(view[len(content):]) == b"\xee" * (len(view) - len(content))


@pytest.mark.parametrize("kind", sorted(BUFFERS))
def test_read_into_a_buffer_one_byte_short_changes_nothing(built: Built, kind: str) -> None:
    with tarnwick.Archive(built.data) as archive:
        for file_id in (0x01000001, 0x01000002):
            content = contents()[file_id]
            buffer = BUFFERS[kind](len(content) - 4) if kind == "numpy-u32" else BUFFERS[kind](len(content) - 1)
            view = memoryview(buffer).cast("B")  # type: ignore[arg-type]
            view[:] = b"\xee" * len(view)
            with pytest.raises(ValueError, match=f"is {len(content)} bytes, the buffer {len(view)}$"):
                archive.read_into(file_id, buffer)
            assert bytes(view) == b"\xee" * len(view)


def test_read_into_refuses_read_only_buffers(built: Built) -> None:
    frozen = numpy.full(200, 0xEE, dtype=numpy.uint8)
    frozen.flags.writeable = False
    with tarnwick.Archive(built.data) as archive:
        with pytest.raises(BufferError):
            archive.read_into(0x01000001, memoryview(b"\xee" * 200))
        with pytest.raises(ValueError, match="read-only"):
            archive.read_into(0x01000001, frozen)
        with pytest.raises(BufferError):
            archive.read_into(0x01000001, memoryview(bytearray(400))[::2])  # not contiguous
    assert bytes(frozen) == b"\xee" * 200


def test_a_stream_ending_before_its_declared_size(tmp_path: Path) -> None:
    """Content shorter than its stream declares: read() gives what the stream
    holds, and read_into() takes a buffer of that size."""
    b = ArchiveBuilder(block_size=64)
    stored = bytearray(literal_stream(b"early end"))
    stored[:4] = struct.pack("<I", 5000)
    b.add_stored(0x01000001, bytes(stored), flags=1)
    b.add(0x01000002, b"plain " * 50)
    built = b.build()
    path = tmp_path / "a.dat"
    path.write_bytes(built.data)
    for source in (path, built.data):
        with tarnwick.Archive(source) as archive:
            assert archive.read(0x01000001) == b"early end"
            assert archive.declared_size(0x01000001) == 5000
            for room in (9, 100, 6000):
                buffer = bytearray(room)
                assert archive.read_into(0x01000001, buffer) == 9 and buffer[:9] == b"early end"
            with pytest.raises(ValueError, match="is 9 bytes, the buffer 8$"):
                archive.read_into(0x01000001, bytearray(8))
            assert archive.read_stored(0x01000001) == bytes(stored)
            assert archive.read(0x01000002) == archive.read_stored(0x01000002) == b"plain " * 50


def test_not_found_is_a_key_error_with_the_library_line(built: Built) -> None:
    with tarnwick.Archive(built.data) as archive:
        for call in (archive.read, archive.read_stored, archive.entry, archive.declared_size, archive.open):
            with pytest.raises(KeyError) as caught:
                call(0x05000001)
            e = caught.value
            assert isinstance(e, tarnwick.NotFound) and isinstance(e, tarnwick.Error)
            assert e.id == 0x05000001 and e.kind == "NotFound"
            assert str(e) == "File ID 05000001 not found in provider"


def test_opening_a_missing_path_or_a_directory_is_an_os_error(tmp_path: Path) -> None:
    with pytest.raises(OSError) as caught:
        tarnwick.Archive(tmp_path / "missing.dat")
    e = caught.value
    assert isinstance(e, tarnwick.ArchiveIOError) and e.errno == errno.ENOENT
    assert e.filename == str(tmp_path / "missing.dat")
    assert str(e) == f"Failed to open file at {tmp_path / 'missing.dat'}: No such file or directory (os error 2)"
    # The library opens a directory, then fails to read its header.
    with pytest.raises(tarnwick.ArchiveIOError) as caught:
        tarnwick.Archive(tmp_path)
    assert caught.value.errno == errno.EISDIR and caught.value.kind == "BinRead"
    assert str(caught.value) == "Binary read error: While parsing field 'magic' in DatHeader: Is a directory (os error 21)"


def test_a_header_cut_short_does_not_decode(built: Built) -> None:
    with pytest.raises(tarnwick.DecodeError) as caught:
        tarnwick.Archive(built.data[:330])
    assert isinstance(caught.value, tarnwick.Corruption) and caught.value.kind == "BinRead"
    assert str(caught.value) == (
        "Binary read error: While parsing field 'file_size' in DatHeader: failed to fill whole buffer")


def test_a_chain_past_the_end_fails_that_read_only(built: Built) -> None:
    flags, offset, size, _, _ = built.entries[0x01000001]
    data = bytearray(built.data)
    # The entry's second block now links past the end of the archive.
    struct.pack_into("<I", data, offset, len(data) + 640)
    with tarnwick.Archive(bytes(data)) as archive:
        with pytest.raises(tarnwick.ArchiveIOError) as caught:
            archive.read(0x01000001)
        assert caught.value.errno is None and caught.value.kind == "Io"
        assert str(caught.value) == "IO error: failed to fill whole buffer"
        assert archive.read(0x01000002) == contents()[0x01000002]


def test_a_closed_archive_refuses_reads_and_releases_its_buffer(built: Built) -> None:
    data = bytearray(built.data)
    archive = tarnwick.Archive(data)
    with pytest.raises(BufferError):
        data.extend(b"x")
    archive.close()
    archive.close()
    data.extend(b"x")
    for call in (lambda: archive.read(0x01000001), lambda: len(archive), lambda: archive.header,
                 lambda: archive.entries(), lambda: archive.test()):
        with pytest.raises(ValueError, match="closed archive"):
            call()


def test_a_source_that_is_neither_path_nor_buffer_is_a_type_error() -> None:
    with pytest.raises(TypeError, match="path or a bytes-like object"):
        tarnwick.Archive(42)


def test_a_path_with_a_nul_is_refused_not_cut(tmp_path: Path, built: Built) -> None:
    (tmp_path / "a").write_bytes(built.data)
    with pytest.raises(ValueError, match="embedded null byte"):
        tarnwick.Archive(str(tmp_path / "a") + "\0.dat")


def tool_problems(tool: Path, path: Path) -> list[tuple[int, str]]:
    result = run_tool(tool, "test", "--json", str(path))
    assert result.returncode in (0, 1), result.stderr
    return [(int(p["id"], 16), p["problem"]) for p in json.loads(result.stdout)["problems"]]


def test_integrity_pass_reports_what_the_tool_reports(tmp_path: Path, tool: Path) -> None:
    b = ArchiveBuilder(block_size=64)
    b.add(0x01000001, b"sound")
    # A stream declaring 1000 bytes that holds three.
    b.add_stored(0x01000002, struct.pack("<I", 1000) + b"\x00abc", flags=1)
    b.add(0x33000001, struct.pack("<II", 0x33000001, 1) + struct.pack("<d", 0) + struct.pack("<II", 27, 0))
    b.add(0x33000002, SCRIPT + b"trailing")
    b.add(0x02000001, b"x" * 200)
    b.share(0x02000002, of=0x02000001)
    path = tmp_path / "damaged.dat"
    path.write_bytes(b.build().data)
    expected = tool_problems(tool, path)
    assert len(expected) == 4
    for threads in (None, 1, 3):
        with tarnwick.Archive(path) as archive:
            problems = archive.test(threads=threads)
        assert [(p.id, p.message) for p in problems] == expected
        assert str(problems[0]) == f"0x{expected[0][0]:08X}: {expected[0][1]}"
    with tarnwick.Archive(path) as archive:
        assert [(o.id, o.claimed_by) for o in archive.find_overlaps()] == [(0x02000002, 0x02000001)]


def test_the_reference_archive_reads_as_the_tool_lists_and_extracts_it(reference_archive: Path, tool: Path,
                                                                      tmp_path: Path) -> None:
    listing = [json.loads(line) for line in run_tool(tool, "ls", "--json", str(reference_archive)).stdout.splitlines()]
    extracted = tmp_path / "out"
    assert run_tool(tool, "extract", str(reference_archive), "-o", str(extracted), "--all", "-q").returncode == 0
    with tarnwick.Archive(reference_archive) as archive:
        assert len(archive) == len(listing) == 6834
        for e, listed in zip(archive, listing):
            assert (e.id, e.flags, e.offset, e.size, e.timestamp, e.version) == (
                int(listed["id"], 16), listed["bit_flags"], listed["offset"], listed["size"], listed["timestamp"],
                listed["version"])
            content = archive.read(e.id)
            assert content == (extracted / f"{e.id >> 24:02X}" / f"{e.id:08X}.bin").read_bytes()
            buffer = bytearray(len(content) + 2)
            assert archive.read_into(e.id, buffer) == len(content) and buffer == content + b"\0\0"
            assert archive.declared_size(e.id) == listed.get("declared_size", e.size)
        assert archive.test() == []
        assert archive.find_overlaps() == []
        moon = hashlib.sha256(archive.read(0x330007DB)).hexdigest()
        assert moon == "69507fc80db3462b33784747feddb9d0b0c3ddd9391745cd71f6ac3673a96e30"


def test_the_reference_archive_from_a_mapping_and_read_whole(reference_archive: Path) -> None:
    with open(reference_archive, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        with tarnwick.Archive(mapped) as mapping, tarnwick.Archive(reference_archive) as on_disk, \
                tarnwick.Archive(reference_archive, in_memory=True) as whole:
            for in_memory in (mapping, whole):
                assert in_memory.header == on_disk.header
                assert in_memory.entries() == on_disk.entries()
                for e in on_disk.entries(prefix=0x33):
                    assert in_memory.read(e.id) == on_disk.read(e.id)


def test_a_path_read_whole_into_memory_is_the_file_as_opened(tmp_path: Path, built: Built) -> None:
    path = tmp_path / "client_portal.dat"
    path.write_bytes(built.data)
    with tarnwick.Archive(path, in_memory=True) as archive:
        with open(path, "r+b") as f:  # zeroed in place: nothing left to read in the file
            f.write(bytes(len(built.data)))
        assert archive.name == str(path)
        assert archive.length == len(built.data)
        assert {e.id: archive.read(e.id) for e in archive} == contents()
    with pytest.raises(tarnwick.ArchiveIOError):
        tarnwick.Archive(tmp_path / "missing.dat", in_memory=True)


def test_an_iterator_outlives_closing_its_archive(built: Built) -> None:
    archive = tarnwick.Archive(bytearray(built.data))
    it = iter(archive)
    first = next(it)
    listed = archive.entries()
    archive.close()
    assert [first.id] + [e.id for e in it] == [e.id for e in listed] == sorted(contents())
    assert list(it) == [] and iter(it) is it
    with pytest.raises(ValueError):
        iter(archive)
