"""tarnwick: a game client's portal archive (client_portal.dat) from Python.

    import tarnwick
    with tarnwick.Archive("client_portal.dat") as archive:
        for entry in archive.entries(prefix=0x33):
            script = tarnwick.PhysicsScript.unpack(archive.read(entry.id))
    with tarnwick.Writer("client_portal.dat") as writer:   # commits at the end, abandons on an exception
        writer.put(0x06000001, b"...", level=6, replace=True)
        writer.remove(0x06000002)

Ids are plain ints (``hex(id)`` prints them as the tool does, in lower case).
Every error is a ``tarnwick.Error``; ``NotFound`` is also a ``KeyError`` and
``ArchiveIOError`` an ``OSError``.
"""

from __future__ import annotations

import io

from . import _tarnwick
from ._errors import ArchiveIOError, Corruption, DecodeError, Error, JSONError, NotFound
from ._script import CreateParticle, Hook, HookType, PhysicsScript
from ._tarnwick import Entry, Header, Overlap, Problem, Writer, new

from ._tarnwick import __version__

__all__ = [
    "Archive", "ArchiveIOError", "Corruption", "CreateParticle", "DecodeError", "Entry", "Error", "Header",
    "Hook", "HookType", "JSONError", "NotFound", "Overlap", "PhysicsScript", "Problem", "Writer", "__version__",
    "new",
]


class Archive(_tarnwick.Archive):
    """An open archive, from a path (str or os.PathLike) or a bytes-like
    object holding its bytes (bytes, bytearray, memoryview, mmap, a NumPy
    array), which then stays exported, so not resizable, until close(); its
    bytes must not be changed meanwhile (they are read in place, not copied).
    ``Archive(path, in_memory=True)`` reads the file whole when it opens
    (memory: the file's length) and serves every read from there: the
    fastest way to read many entries, and safe where an ``mmap`` of a file
    that is truncated meanwhile would kill the process.

    Used as a context manager it closes on leaving the block. Reads release
    the interpreter lock, so threads read one Archive in parallel.
    """

    def __init__(self, source: object, *, in_memory: bool = False) -> None:
        super().__init__(source, in_memory)

    def __enter__(self) -> Archive:
        return self

    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> None:
        self.close()

    def open(self, id: int) -> io.BytesIO:
        """The content of ``id`` as a seekable binary file object."""
        return io.BytesIO(self.read(id))

    def script(self, id: int) -> PhysicsScript:
        """The PhysicsScript stored as ``id``."""
        return PhysicsScript.unpack(self.read(id))
