"""The exceptions of tarnwick: one base, Error, and a class for each kind of
failure a caller can act on. The message is the library's one-line text."""

from __future__ import annotations

from typing import Optional


class Error(Exception):
    """Base of every error tarnwick raises.

    ``kind`` names the library's error ("Io", "NotFound", "Corruption",
    "BinRead", "PathError", "InvalidMagic", "Other", ...) or the module's own
    ("Exists": a put() without replace=True of an id the archive holds);
    ``str()`` gives its message.
    """

    kind: str
    message: str

    def __init__(self, message: str, kind: str = "Other") -> None:
        super().__init__(message)
        self.message = message
        self.kind = kind

    def __str__(self) -> str:
        return self.message


class NotFound(Error, KeyError):
    """No entry has the id asked for (``id``)."""

    id: Optional[int]

    def __init__(self, message: str, kind: str = "NotFound", id: Optional[int] = None) -> None:
        super().__init__(message, kind)
        self.id = id


class Corruption(Error):
    """The archive's bytes are not a sound archive: a directory that loops or
    holds a duplicate id, a block size that leaves no room, a size no file
    could hold, a stream that does not decompress, a wrong magic or version."""


class DecodeError(Corruption):
    """A record (the header, a directory node, a PhysicsScript, a hook) does not decode."""


class ArchiveIOError(Error, OSError):
    """Reading failed: the path cannot be opened, a read failed (the header's
    too, kind "BinRead"), or a chain runs past the end of the file. ``errno``
    is set when the system reported one."""

    def __init__(self, message: str, kind: str = "Io", errno: Optional[int] = None,
                 filename: Optional[str] = None) -> None:
        Error.__init__(self, message, kind)
        self.errno = errno  # type: ignore[misc]
        self.strerror = message  # type: ignore[misc]
        self.filename = filename


class JSONError(Error, ValueError):
    """A PhysicsScript's JSON does not describe a script; the message names the JSON path of the fault."""


_CORRUPTION_KINDS = frozenset({"Corruption", "DuplicateId", "DuplicateNamespacedId", "InvalidMagic",
                               "UnsupportedVersion", "DecompressionFailed"})


def from_library(kind: str, message: str, errno: Optional[int], file_id: Optional[int],
                 path: Optional[str]) -> Error:
    """The exception for a library error of ``kind`` (called by the extension)."""
    if kind == "NotFound":
        return NotFound(message, kind, file_id)
    if kind in ("Io", "PathError") or (kind == "BinRead" and errno is not None):
        return ArchiveIOError(message, kind, errno, path)
    if kind == "BinRead":
        return DecodeError(message, kind)
    if kind == "JSON":
        return JSONError(message, kind)
    if kind in _CORRUPTION_KINDS:
        return Corruption(message, kind)
    return Error(message, kind)
