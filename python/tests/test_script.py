"""PhysicsScripts: unpack/pack byte for byte, hooks as typed objects, and the
tool's JSON to the byte, over the reference archive's 723 scripts."""

from __future__ import annotations

import math
import struct
from pathlib import Path
from typing import Dict, List

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwick
from tarnwick import _tarnwick
from conftest import run_tool


@pytest.fixture(scope="module")
def scripts(reference_archive: Path) -> Dict[int, bytes]:
    with tarnwick.Archive(reference_archive) as archive:
        return {e.id: archive.read(e.id) for e in archive.entries(prefix=0x33)}


def test_hook_types_are_the_library_names() -> None:
    assert [t.name for t in tarnwick.HookType] == _tarnwick.hook_type_names()
    assert list(tarnwick.HookType) == list(range(27))


def test_every_script_round_trips_and_decodes_its_create_particles(scripts: Dict[int, bytes]) -> None:
    assert len(scripts) == 723
    create_particles = 0
    for script_id, data in scripts.items():
        script = tarnwick.PhysicsScript.unpack(data)
        assert script.id == script_id
        assert script.pack() == data
        assert tarnwick.PhysicsScript.from_json(script.to_json()).pack() == data
        for hook in script.hooks:
            assert isinstance(hook.type, tarnwick.HookType)
            if isinstance(hook, tarnwick.CreateParticle):
                create_particles += hook.type == tarnwick.HookType.CreateParticle
                # The fields against the layout: u32 u32, 7 f32, u32.
                fields = struct.unpack("<II7fI", hook.payload)
                assert (hook.emitter_info_id, hook.aux_word, hook.emitter_id) == (fields[0], fields[1], fields[9])
                for got, want in zip(hook.origin + hook.orientation, fields[2:9]):
                    assert got == want or (math.isnan(got) and math.isnan(want))
    assert create_particles == 2763


def test_the_moon_script(scripts: Dict[int, bytes]) -> None:
    moon = tarnwick.PhysicsScript.unpack(scripts[0x330007DB])
    assert len(moon.hooks) == 12
    first = moon.hooks[0]
    assert isinstance(first, tarnwick.CreateParticle)
    assert (first.type, first.time, first.emitter_info_id, first.emitter_id) == (
        tarnwick.HookType.CreateParticle, 0.0, 0x3200024C, 1)
    assert first.origin == (0.0, 0.0, 12.5) and first.orientation == (1.0, 0.0, 0.0, 0.0)
    assert moon.hooks[1] == tarnwick.Hook(tarnwick.HookType.Sound, 0.0, 0, bytes.fromhex("a701000a"))


def test_to_json_is_the_tool_dump_for_every_script(scripts: Dict[int, bytes], reference_archive: Path,
                                                   tool: Path) -> None:
    for script_id, data in scripts.items():
        dumped = run_tool(tool, "dump", "--json", str(reference_archive), f"0x{script_id:08X}")
        assert dumped.returncode == 0, dumped.stderr
        assert tarnwick.PhysicsScript.unpack(data).to_json().encode() == dumped.stdout, hex(script_id)


def test_setting_a_field_rewrites_only_its_bytes() -> None:
    nan_bits = struct.pack("<f", float("nan"))[:3] + b"\x7f"  # a NaN with a payload
    payload = struct.pack("<II", 0x32000011, 7) + nan_bits + struct.pack("<6f", 1, 2, 3, 4, 5, 6) + struct.pack("<I", 9)
    hook = tarnwick.CreateParticle(tarnwick.HookType.CreateBlockingParticle, 1.5, 0, payload)
    hook.emitter_id = 10
    assert hook.payload == payload[:36] + struct.pack("<I", 10)
    hook.orientation = (1.0, 0.0, 0.0, 0.0)
    assert hook.payload[:20] == payload[:20]
    made = tarnwick.CreateParticle.make(time=2.0, emitter_info_id=0x32000001, origin=(1.0, 2.0, 3.0), emitter_id=4)
    assert made.payload == struct.pack("<II7fI", 0x32000001, 0, 1, 2, 3, 1, 0, 0, 0, 4)


@pytest.mark.parametrize("data, message", [
    (b"\x01\x00", "failed to fill whole buffer"),
    (struct.pack("<IIdII", 0x33000001, 1, 0.0, 27, 0), "Unsupported AnimationHook type: 0x0000001B"),
])
def test_unpack_errors_are_decode_errors(data: bytes, message: str) -> None:
    with pytest.raises(tarnwick.DecodeError) as caught:
        tarnwick.PhysicsScript.unpack(data)
    assert message in str(caught.value)


def test_pack_refuses_a_payload_its_type_does_not_hold() -> None:
    script = tarnwick.PhysicsScript(0x33000001, [tarnwick.Hook(tarnwick.HookType.Sound, 0.0, 0, b"\x01\x02")])
    with pytest.raises(ValueError, match=r"entries\[0\]"):
        script.pack()


def test_from_json_names_the_fault() -> None:
    with pytest.raises(tarnwick.JSONError) as caught:
        tarnwick.PhysicsScript.from_json('{"id": "0x33000001", "entries": [{"time": 0, "hook": '
                                         '{"hook_type": "Bogus", "hook_aux": 0, "payload": ""}}]}')
    assert isinstance(caught.value, ValueError)
    assert str(caught.value).startswith("entries[0].hook.hook_type")


@pytest.mark.parametrize(
    "text, fault",
    [
        # A key or hook name the JSON escapes spell with control characters.
        ('{"id": 1, "a\\nb": 0, "entries": []}', "a\\x0Ab: unknown field"),
        ('{"id": 1, "entries": [{"time": 0, "hook": {"hook_type": "S\\u001bc", "hook_aux": 0, "payload": ""}}]}',
         'entries[0].hook.hook_type: unknown hook type "S\\x1Bc"'),
        # A long key of control characters: the excerpt is bounded once escaped.
        ('{"id": 1, "' + "\\u007f" * 96 + '": 0, "entries": []}', "\\x7F" * 12 + "... (96 bytes): unknown field"),
    ],
)
def test_from_json_fault_is_one_line(text: str, fault: str) -> None:
    with pytest.raises(tarnwick.JSONError) as caught:
        tarnwick.PhysicsScript.from_json(text)
    assert str(caught.value) == fault


def hook_pool(reference_archive: Path) -> List[tarnwick.Hook]:
    with tarnwick.Archive(reference_archive) as archive:
        pool: Dict[int, tarnwick.Hook] = {}
        for e in archive.entries(prefix=0x33):
            for hook in tarnwick.PhysicsScript.unpack(archive.read(e.id)).hooks:
                pool.setdefault((int(hook.type), len(hook.payload)), hook)
        return list(pool.values())


def test_random_scripts_round_trip(reference_archive: Path) -> None:
    pool = hook_pool(reference_archive)

    @settings(max_examples=200, deadline=None)
    @given(script_id=st.integers(0, 2**32 - 1),
           hooks=st.lists(st.tuples(st.sampled_from(pool), st.integers(0, 2**64 - 1), st.integers(0, 2**32 - 1)),
                          max_size=20))
    def check(script_id: int, hooks: list) -> None:
        script = tarnwick.PhysicsScript(script_id, [
            type(h)(h.type, struct.unpack("<d", struct.pack("<Q", bits))[0], aux, h.payload)
            for h, bits, aux in hooks])
        data = script.pack()
        back = tarnwick.PhysicsScript.unpack(data)
        assert back.pack() == data
        assert tarnwick.PhysicsScript.from_json(script.to_json()).pack() == data
        assert [struct.pack("<d", h.time) for h in back.hooks] == [struct.pack("<d", h.time) for h in script.hooks]

    check()
