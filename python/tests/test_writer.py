"""tarnwick.Writer and tarnwick.new: transactions through the context manager
and by hand, the entry fields put() stores, its refusals and errors, one
writer at a time, and compression without the interpreter lock. What was
written is read back through Archive and checked by the integrity pass."""

from __future__ import annotations

import errno
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Dict

import pytest

import tarnwick

TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(400))


def contents_of(path: Path) -> Dict[int, bytes]:
    with tarnwick.Archive(path) as archive:
        assert archive.test() == [] and archive.find_overlaps() == []
        return {e.id: archive.read(e.id) for e in archive}


def test_new_archive_holds_what_was_put(tmp_path: Path) -> None:
    path = tmp_path / "new.dat"
    with tarnwick.new(path, block_size=64, dataset=3, subset=4, engine_version=7, game_version=8,
                      version_string=b"v1.2", version_minor=9) as w:
        assert w.name == str(path) and len(w) == 0
        w.put(0x01000001, TEXT, level=6, timestamp=1234, version=5, flags=0x30)
        w.put(0x01000002, TEXT, level=0)
        w.put(0x02000001, b"")
        w.put(0x06000001, b"x" * 200, level=9, force_compressed=True, timestamp=1)
        assert w.staged == 4 and len(w) == 4 and 0x01000001 in w and 0x01000003 not in w
    assert w.closed
    assert contents_of(path) == {0x01000001: TEXT, 0x01000002: TEXT, 0x02000001: b"", 0x06000001: b"x" * 200}
    with tarnwick.Archive(path) as archive:
        h = archive.header
        assert (h.magic, h.block_size, h.dataset, h.subset, h.engine_version, h.game_version, h.version_minor) == (
            0x5442, 64, 3, 4, 7, 8, 9)
        assert h.version_string == b"v1.2" + bytes(12)
        assert archive.length == h.file_size == path.stat().st_size
        e = archive.entry(0x01000001)
        assert (e.compressed, e.flags, e.timestamp, e.version) == (True, 0x31, 1234, 5)
        assert e.size < len(TEXT)
        assert archive.entry(0x01000002).compressed is False and archive.entry(0x01000002).size == len(TEXT)
        assert archive.entry(0x06000001).compressed is True
        assert archive.entry(0x02000001).size == 0


def test_new_takes_the_header_of_another_archive(tmp_path: Path) -> None:
    with tarnwick.new(tmp_path / "a.dat", magic=0x1234, dataset=1, master_map_id=0x13000001) as w:
        w.put(1, b"a")
    with tarnwick.Archive(tmp_path / "a.dat") as a:
        like = a.header
    tarnwick.new(tmp_path / "b.dat", block_size=256, like=like, subset=6).close()
    with tarnwick.Archive(tmp_path / "b.dat") as b:
        h = b.header
        assert (h.magic, h.dataset, h.subset, h.master_map_id, h.block_size, h.root_offset) == (
            0x1234, 1, 6, 0x13000001, 256, 0)
        assert len(b) == 0


def test_an_exception_abandons_the_block_and_propagates(tmp_path: Path) -> None:
    path = tmp_path / "a.dat"
    with tarnwick.new(path) as w:
        w.put(1, b"kept")
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="stop"):
        with tarnwick.Writer(path) as w:
            w.put(1, b"changed", replace=True)
            w.put(2, b"added")
            w.remove(1)
            raise RuntimeError("stop")
    assert w.closed
    assert path.read_bytes() == before
    # The lock went with the writer.
    tarnwick.Writer(path).close()


def test_commit_and_abandon_by_hand(tmp_path: Path) -> None:
    path = tmp_path / "a.dat"
    w = tarnwick.new(path, block_size=32)
    w.put(1, b"one")
    w.put(2, b"two")
    w.commit()
    assert w.staged == 0 and contents_of(path) == {1: b"one", 2: b"two"}
    assert w.entry(2).size == 3
    w.put(3, b"three")
    w.remove(1)
    assert len(w) == 2 and 1 not in w and 3 in w
    with pytest.raises(tarnwick.NotFound):
        w.entry(3)  # committed entries only
    w.abandon()
    assert w.staged == 0 and len(w) == 2 and 1 in w and 3 not in w
    assert contents_of(path) == {1: b"one", 2: b"two"}
    w.remove(2)
    w.commit()
    w.commit()  # nothing staged: nothing to do
    assert contents_of(path) == {1: b"one"}
    w.put(4, b"four")
    w.close()  # drops what was not committed
    assert contents_of(path) == {1: b"one"}
    with tarnwick.Writer(path) as w2:
        assert len(w2) == 1 and w2.entry(1).size == 3


def test_replace_and_missing_ids(tmp_path: Path) -> None:
    path = tmp_path / "a.dat"
    with tarnwick.new(path) as w:
        w.put(0x330007DB, b"first", timestamp=10, version=2, flags=0x40)
    with tarnwick.Writer(path) as w:
        with pytest.raises(tarnwick.Error) as exists:
            w.put(0x330007DB, b"second")
        assert exists.value.kind == "Exists"
        assert str(exists.value) == "File ID 330007DB exists (pass replace=True to replace it)"
        assert not isinstance(exists.value, (tarnwick.NotFound, tarnwick.Corruption))
        w.put(0x330007DB, b"second", replace=True)  # keeps the replaced entry's timestamp, version, flags
        w.put(5, b"staged")
        with pytest.raises(tarnwick.Error, match="exists"):
            w.put(5, b"again")  # staged puts count
        w.remove(5)
        w.put(5, b"again")  # and staged removals
        with pytest.raises(tarnwick.NotFound) as missing:
            w.remove(6)
        assert isinstance(missing.value, KeyError) and missing.value.id == 6
        assert str(missing.value) == "File ID 00000006 not found in provider"
        w.remove(6, missing_ok=True)
        assert w.staged == 2
    with tarnwick.Archive(path) as a:
        e = a.entry(0x330007DB)
        assert (a.read(e.id), e.timestamp, e.version, e.flags & ~1) == (b"second", 10, 2, 0x40)
        assert a.read(5) == b"again"
        # A new entry without a timestamp gets the current time.
        assert abs(a.entry(5).timestamp - time.time()) < 600 and a.entry(5).version == 0


BAD_CALLS: Dict[str, Callable[[tarnwick.Writer], object]] = {
    "level above 9": lambda w: w.put(1, b"x", level=10),
    "negative level": lambda w: w.put(1, b"x", level=-1),
    "str content": lambda w: w.put(1, "text"),  # type: ignore[arg-type]
    "negative id": lambda w: w.put(-1, b"x"),
    "id past 32 bits": lambda w: w.remove(1 << 32),
    "timestamp past 32 bits": lambda w: w.put(1, b"x", timestamp=1 << 32),
}
BAD_CALL_ERRORS = {"level above 9": ValueError, "negative level": ValueError}


@pytest.mark.parametrize("case", sorted(BAD_CALLS))
def test_bad_arguments_stage_nothing(tmp_path: Path, case: str) -> None:
    with tarnwick.new(tmp_path / "a.dat") as w:
        with pytest.raises(BAD_CALL_ERRORS.get(case, TypeError)):
            BAD_CALLS[case](w)
        assert w.staged == 0


def test_put_takes_any_contiguous_buffer(tmp_path: Path) -> None:
    numpy = pytest.importorskip("numpy")
    path = tmp_path / "a.dat"
    with tarnwick.new(path) as w:
        w.put(1, bytearray(b"ba"))
        w.put(2, memoryview(b"xmvx")[1:3])
        w.put(3, numpy.arange(4, dtype=numpy.uint16))
        with pytest.raises((BufferError, ValueError)):  # not contiguous
            w.put(4, numpy.arange(8, dtype=numpy.uint8)[::2])
    assert contents_of(path) == {1: b"ba", 2: b"mv", 3: numpy.arange(4, dtype=numpy.uint16).tobytes()}


def test_opening_and_creating_errors(tmp_path: Path) -> None:
    path = tmp_path / "a.dat"
    tarnwick.new(path).close()
    with pytest.raises(tarnwick.ArchiveIOError) as exists:
        tarnwick.new(path)
    assert exists.value.errno == errno.EEXIST and exists.value.kind == "PathError"
    assert sorted(os.listdir(tmp_path)) == ["a.dat"]  # nothing left behind
    with pytest.raises(tarnwick.ArchiveIOError) as missing:
        tarnwick.Writer(tmp_path / "missing.dat")
    assert missing.value.errno == errno.ENOENT and isinstance(missing.value, OSError)
    with pytest.raises(tarnwick.ArchiveIOError) as directory:
        tarnwick.Writer(tmp_path)
    assert directory.value.errno == errno.EISDIR
    with pytest.raises(tarnwick.Error, match="^Other error: block size 4 is outside 5 to 16777216$"):
        tarnwick.new(tmp_path / "b.dat", block_size=4)
    with pytest.raises(ValueError, match="version_string is 17 bytes"):
        tarnwick.new(tmp_path / "b.dat", version_string=b"x" * 17)
    with pytest.raises(ValueError, match="embedded null byte"):
        tarnwick.Writer(str(tmp_path / "a.dat") + "\0x")
    with pytest.raises(TypeError):
        tarnwick.Writer(3)  # type: ignore[arg-type]
    not_archive = tmp_path / "c.dat"
    not_archive.write_bytes(b"short")
    with pytest.raises(tarnwick.Error):
        tarnwick.Writer(not_archive)
    assert not (tmp_path / "b.dat").exists()


def test_a_closed_writer_refuses_everything(tmp_path: Path) -> None:
    w = tarnwick.new(tmp_path / "a.dat")
    w.close()
    w.close()
    for call in (lambda: w.put(1, b"x"), lambda: w.remove(1), w.commit, w.abandon, lambda: w.header,
                 lambda: len(w), lambda: 1 in w, lambda: w.entry(1), lambda: w.staged):
        with pytest.raises(ValueError, match="closed writer"):
            call()
    with w:  # leaving a block on a closed writer does nothing
        pass


def test_one_writer_at_a_time(tmp_path: Path) -> None:
    path = tmp_path / "a.dat"
    first = tarnwick.new(path)
    with pytest.raises(tarnwick.Error) as busy:
        tarnwick.Writer(path)
    assert str(busy.value) == "Other error: another writer holds the archive" and busy.value.kind == "Other"
    # Readers are not kept out.
    with tarnwick.Archive(path) as a:
        assert len(a) == 0

    opened = threading.Event()
    second: Dict[str, tarnwick.Writer] = {}

    def wait_for_it() -> None:
        second["w"] = tarnwick.Writer(path, wait=True)
        opened.set()

    waiter = threading.Thread(target=wait_for_it)
    waiter.start()
    first.put(1, b"from the first")
    first.commit()  # the waiting thread holds no lock the commit needs
    assert not opened.wait(0.3)
    first.close()
    waiter.join(30)
    assert opened.is_set()
    with second["w"] as w:
        assert len(w) == 1
        w.put(2, b"from the second")
    assert contents_of(path) == {1: b"from the first", 2: b"from the second"}


WAITER = """
import signal
import sys
import tarnwick
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
print("waiting", flush=True)
try:
    tarnwick.Writer(sys.argv[1], wait=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("opened", flush=True)
"""


def test_ctrl_c_ends_a_wait_for_the_lock(tmp_path: Path) -> None:
    """A process waiting for another writer's lock is interrupted by SIGINT:
    KeyboardInterrupt, and the holder's writer is not disturbed."""
    path = tmp_path / "a.dat"
    with tarnwick.new(path) as holder:
        child = subprocess.Popen([sys.executable, "-c", WAITER, str(path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            assert child.stdout is not None
            assert child.stdout.readline() == b"waiting\n"
            time.sleep(0.5)  # into the wait (a signal before it ends the child the same way)
            assert child.poll() is None
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert (child.returncode, out) == (3, b"interrupted\n"), err
        holder.put(1, b"still the holder's")
    assert contents_of(path) == {1: b"still the holder's"}


def test_compression_lets_other_threads_run(tmp_path: Path) -> None:
    data = bytes(range(256)) * 64 + TEXT * 40  # about 0.6 MB that level 9 works at
    ticks = [0]
    stop = threading.Event()

    def count() -> None:
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    with tarnwick.new(tmp_path / "a.dat") as w:
        counter.start()
        try:
            time.sleep(0.05)
            before = ticks[0]
            w.put(1, data, level=9, force_compressed=True)
            during = ticks[0] - before
        finally:
            stop.set()
            counter.join()
    # Holding the interpreter lock, put() would have let the counter run not at all.
    assert during > 0
    assert contents_of(tmp_path / "a.dat") == {1: data}


def test_reference_contents_written_again_read_back_the_same(tmp_path: Path, reference_archive: Path) -> None:
    path = tmp_path / "copy.dat"
    with tarnwick.Archive(reference_archive) as source:
        ids = [e.id for e in source.entries(prefix=0x33)][:300]
        with tarnwick.new(path, like=source.header) as w:
            for i in ids:
                e = source.entry(i)
                w.put(i, source.read(i), level=1, timestamp=e.timestamp, version=e.version, flags=e.flags)
        with tarnwick.Archive(path) as copy:
            assert [e.id for e in copy] == ids
            for i in ids:
                assert copy.read(i) == source.read(i)
                assert (copy.entry(i).timestamp, copy.entry(i).version) == (source.entry(i).timestamp,
                                                                            source.entry(i).version)
            assert copy.test() == []
