"""A Hypothesis state machine against a dict: random puts, replaces and
removes through tarnwick.Writer on archives of small blocks (so that chains
are long and directory nodes split and merge), committed or abandoned, the
writer now and then closed and reopened. After every commit the archive,
reopened with Archive, lists exactly the model's ids and reads back every
content and its timestamp, passes the integrity pass, and a reader opened
before the commit still reads what was there then."""

from __future__ import annotations

import shutil
import tempfile
from pathlib import Path
from typing import Dict, Optional, Tuple

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import tarnwick

# Few enough ids that puts replace and removes hit; enough for a directory of
# several nodes (a node holds at most 61 entries).
IDS = st.integers(min_value=0x01000000, max_value=0x01000000 + 150)
CONTENT = st.one_of(st.binary(max_size=300), st.builds(lambda b, n: b * n, st.binary(min_size=1, max_size=8),
                                                        st.integers(1, 200)))

Model = Dict[int, Tuple[bytes, int]]  # id -> content, timestamp


class WriterMachine(RuleBasedStateMachine):
    def __init__(self) -> None:
        super().__init__()
        self.dir = Path(tempfile.mkdtemp(prefix="tarnwick-model-"))
        self.path = self.dir / "model.dat"
        self.committed: Model = {}
        self.staged: Model = {}
        self.writer: Optional[tarnwick.Writer] = None
        self.snapshot: Optional[Tuple[tarnwick.Archive, Model]] = None

    @initialize(block_size=st.sampled_from([16, 40, 128]))
    def create(self, block_size: int) -> None:
        self.writer = tarnwick.new(self.path, block_size=block_size)

    @rule(file_id=IDS, content=CONTENT, level=st.sampled_from([0, 1, 6]), timestamp=st.integers(0, 2**32 - 1))
    def put(self, file_id: int, content: bytes, level: int, timestamp: int) -> None:
        assert self.writer is not None
        self.writer.put(file_id, content, level=level, timestamp=timestamp, replace=True)
        self.staged[file_id] = (content, timestamp)

    @rule(first=IDS, count=st.integers(20, 90), content=st.binary(max_size=40))
    def put_many(self, first: int, count: int, content: bytes) -> None:
        assert self.writer is not None
        for k in range(count):
            file_id = first + 7 * k
            self.writer.put(file_id, content + bytes([k]), level=1, timestamp=k, replace=True)
            self.staged[file_id] = (content + bytes([k]), k)

    @rule(file_id=IDS)
    def remove(self, file_id: int) -> None:
        assert self.writer is not None
        if file_id in self.staged:
            self.writer.remove(file_id)
            del self.staged[file_id]
        else:
            self.writer.remove(file_id, missing_ok=True)

    @rule(data=st.data())
    def remove_many(self, data: st.DataObject) -> None:
        assert self.writer is not None
        ids = sorted(self.staged)
        if ids:
            start = data.draw(st.integers(0, len(ids) - 1))
            for file_id in ids[start:start + 40]:
                self.writer.remove(file_id)
                del self.staged[file_id]

    @rule()
    def abandon(self) -> None:
        assert self.writer is not None
        self.writer.abandon()
        self.staged = dict(self.committed)

    @rule()
    def commit(self) -> None:
        assert self.writer is not None
        self.writer.commit()
        self.check_snapshot()
        self.committed = dict(self.staged)
        self.check_archive()
        self.snapshot = (tarnwick.Archive(self.path), dict(self.committed))

    @rule()
    def reopen(self) -> None:
        assert self.writer is not None
        self.writer.close()
        self.staged = dict(self.committed)
        self.writer = tarnwick.Writer(self.path)

    @invariant()
    def writer_sees_the_model(self) -> None:
        if self.writer is not None:
            assert len(self.writer) == len(self.staged)

    def check_archive(self) -> None:
        with tarnwick.Archive(self.path) as archive:
            assert [e.id for e in archive] == sorted(self.committed)
            for e in archive:
                assert (archive.read(e.id), e.timestamp) == self.committed[e.id]
            assert archive.test() == []
            assert archive.find_overlaps() == []

    def check_snapshot(self) -> None:
        if self.snapshot is None:
            return
        reader, model = self.snapshot
        with reader:
            assert {e.id: (reader.read(e.id), e.timestamp) for e in reader} == model
        self.snapshot = None

    def teardown(self) -> None:
        if self.writer is not None:
            self.writer.close()
        if self.snapshot is not None:
            self.snapshot[0].close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Every commit syncs twice: a bounded number of short runs, no deadline (the
# sanitizer build runs several times slower).
WriterMachine.TestCase.settings = settings(max_examples=20, stateful_step_count=25, deadline=None,
                                           suppress_health_check=[HealthCheck.too_slow], database=None)
TestWriterAgainstADict = WriterMachine.TestCase
