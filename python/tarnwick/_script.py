"""PhysicsScripts as Python objects: a script's id and its hooks in stored order."""

from __future__ import annotations

import enum
import struct
from typing import List, Optional, Tuple, Union

from . import _tarnwick

PHYSICS_SCRIPT_PREFIX = 0x33


class HookType(enum.IntEnum):
    """The library's hook types, by number."""

    NoOp = 0
    Sound = 1
    SoundTable = 2
    Attack = 3
    AnimationDone = 4
    ReplaceObject = 5
    Ethereal = 6
    TransparentPart = 7
    Luminous = 8
    LuminousPart = 9
    Diffuse = 10
    DiffusePart = 11
    Scale = 12
    CreateParticle = 13
    DestroyParticle = 14
    StopParticle = 15
    NoDraw = 16
    DefaultScript = 17
    DefaultScriptPart = 18
    CallPES = 19
    Transparent = 20
    SoundTweaked = 21
    SetOmega = 22
    TextureVelocity = 23
    TextureVelocityPart = 24
    SetLight = 25
    CreateBlockingParticle = 26


class Hook:
    """One timed hook: its type, time (seconds, f64), the header's aux word and
    its payload, every byte after the hook's header, pad bytes included."""

    def __init__(self, type: HookType, time: float = 0.0, aux: int = 0, payload: bytes = b"") -> None:
        self.type = type
        self.time = time
        self.aux = aux
        self.payload = payload

    def _key(self) -> Tuple[int, bytes, int, bytes]:
        return (int(self.type), struct.pack("<d", self.time), self.aux, bytes(self.payload))

    def __eq__(self, other: object) -> bool:
        """Equal hooks have the same type, aux word, payload and time, to the bit."""
        return isinstance(other, Hook) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        return f"Hook(type={self.type!r}, time={self.time!r}, aux={self.aux}, payload={bytes(self.payload)!r})"


Vector = Tuple[float, float, float]
Rotation = Tuple[float, float, float, float]


class CreateParticle(Hook):
    """A hook of type CreateParticle or CreateBlockingParticle whose payload is
    the 40 bytes of its fields. The fields are read from and written into the
    payload, so a field left alone keeps its exact bytes (NaN payloads included)."""

    @classmethod
    def make(cls, time: float = 0.0, emitter_info_id: int = 0, aux_word: int = 0,
             origin: Vector = (0.0, 0.0, 0.0), orientation: Rotation = (1.0, 0.0, 0.0, 0.0),
             emitter_id: int = 0, type: HookType = HookType.CreateParticle, aux: int = 0) -> CreateParticle:
        payload = _tarnwick.create_particle_payload(emitter_info_id, aux_word, tuple(origin), tuple(orientation),
                                                    emitter_id)
        return cls(type, time, aux, payload)

    def __repr__(self) -> str:
        emitter_info_id, aux_word, origin, orientation, emitter_id = self._fields()
        return (f"CreateParticle(type={self.type!r}, time={self.time!r}, aux={self.aux}, "
                f"emitter_info_id={emitter_info_id:#010x}, aux_word={aux_word}, origin={origin}, "
                f"orientation={orientation}, emitter_id={emitter_id})")

    def _fields(self) -> Tuple[int, int, Vector, Rotation, int]:
        fields = _tarnwick.create_particle_fields(self.payload)
        if fields is None:
            raise ValueError(f"a CreateParticle payload is 40 bytes, not {len(self.payload)}")
        return fields  # type: ignore[no-any-return]

    def _replace(self, index: int, value: object) -> None:
        fields = list(self._fields())
        fields[index] = value
        emitter_info_id, aux_word, origin, orientation, emitter_id = fields
        self.payload = _tarnwick.create_particle_payload(emitter_info_id, aux_word, tuple(origin),
                                                         tuple(orientation), emitter_id)

    @property
    def emitter_info_id(self) -> int:
        """File id of the emitter-info file (prefix 0x32 when not 0)."""
        return self._fields()[0]

    @emitter_info_id.setter
    def emitter_info_id(self, value: int) -> None:
        self._replace(0, value)

    @property
    def aux_word(self) -> int:
        return self._fields()[1]

    @aux_word.setter
    def aux_word(self, value: int) -> None:
        self._replace(1, value)

    @property
    def origin(self) -> Vector:
        """The frame's origin (x, y, z)."""
        return self._fields()[2]

    @origin.setter
    def origin(self, value: Vector) -> None:
        self._replace(2, tuple(value))

    @property
    def orientation(self) -> Rotation:
        """The frame's orientation (w, x, y, z)."""
        return self._fields()[3]

    @orientation.setter
    def orientation(self, value: Rotation) -> None:
        self._replace(3, tuple(value))

    @property
    def emitter_id(self) -> int:
        return self._fields()[4]

    @emitter_id.setter
    def emitter_id(self, value: int) -> None:
        self._replace(4, value)


def _hook(time: float, hook_type: int, aux: int, payload: bytes) -> Hook:
    kind = HookType(hook_type)
    if kind in (HookType.CreateParticle, HookType.CreateBlockingParticle) and len(payload) == 40:
        return CreateParticle(kind, time, aux, payload)
    return Hook(kind, time, aux, payload)


PlainEntry = Tuple[float, int, int, bytes]


class PhysicsScript:
    """A PhysicsScript: its own file id and its hooks in stored order."""

    def __init__(self, id: int, hooks: Optional[List[Hook]] = None) -> None:
        self.id = id
        self.hooks: List[Hook] = [] if hooks is None else hooks

    def __eq__(self, other: object) -> bool:
        return isinstance(other, PhysicsScript) and (self.id, self.hooks) == (other.id, other.hooks)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"PhysicsScript(id={self.id:#010x}, hooks={self.hooks!r})"

    @classmethod
    def _from_plain(cls, plain: Tuple[int, List[PlainEntry]]) -> PhysicsScript:
        script_id, entries = plain
        return cls(script_id, [_hook(*entry) for entry in entries])

    def _plain(self) -> List[PlainEntry]:
        return [(h.time, int(h.type), h.aux, bytes(h.payload)) for h in self.hooks]

    @classmethod
    def unpack(cls, data: Union[bytes, bytearray, memoryview]) -> PhysicsScript:
        """Decodes a script's content; DecodeError when it does not decode."""
        return cls._from_plain(_tarnwick.unpack_script(data))

    def pack(self) -> bytes:
        """Encodes the script: for a script that unpack gave, exactly the bytes it read.
        ValueError when a hook's payload is not the length its type holds."""
        return _tarnwick.pack_script(self.id, self._plain())  # type: ignore[no-any-return]

    def to_json(self) -> str:
        """The JSON that ``tarnwick dump --json`` writes for this script, to the byte."""
        return _tarnwick.script_to_json(self.id, self._plain())  # type: ignore[no-any-return]

    @classmethod
    def from_json(cls, text: str) -> PhysicsScript:
        """The script that ``text`` (as ``tarnwick pack`` reads it) describes; JSONError naming the fault."""
        return cls._from_plain(_tarnwick.script_from_json(text))

