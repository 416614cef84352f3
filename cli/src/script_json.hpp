// A PhysicsScript as JSON and back, bit for bit: what `dump --json` writes
// and `pack` reads.
//
//   {"id": "0x330007DB",
//    "entries": [
//      {"time": 0.25, "hook": {"hook_type": "Sound", "hook_aux": 0, "payload": "0100000a"}},
//      {"time": 1.5, "hook": {"hook_type": "CreateParticle", "hook_aux": 0, "payload": {
//         "emitter_info_id": "0x32000011", "aux_word": 0,
//         "offset": {"origin": {"x": 0, "y": 0.5, "z": -1},
//                    "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}},
//         "emitter_id": 3}}}]}
//
// Floats (the f64 time, the f32 fields of a CreateParticle payload): a finite
// value other than negative zero is a JSON number holding its shortest
// round-trip decimal; negative zero, infinities and NaNs (payload included)
// are their bit pattern as a string, "0x" and 16 (f64) or 8 (f32) hex digits.
// Either form is accepted for any float. A CreateParticle payload of exactly
// 40 bytes is an object of its fields; every other payload is its bytes as
// lower-case hex, pad bytes included. Ids are "0x" + 8 hex digits (a number
// is accepted too); hook types are names ("NoOp" ... "CreateBlockingParticle")
// or numbers 0 to 26.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick_dat/file_type/physics_script.hpp"

namespace tarnwick_cli {

// The JSON text of `script`, one entry per line, ending in a line feed.
std::string script_to_json(const tarnwick_dat::file_type::physics_script::PhysicsScript& script);

// The same text in pieces, for a script written as its entries are decoded:
// script_json_start(id), then script_json_entry(entry, i) for each entry in
// order, then script_json_end(count) give exactly script_to_json's text.
std::string script_json_start(std::uint32_t id);
std::string script_json_entry(const tarnwick_dat::file_type::physics_script::PhysicsScriptData& entry,
                              std::size_t index);
std::string script_json_end(std::size_t count);

// Reads up to buffer.size() bytes of JSON text into `buffer`: how many (0 at
// the end of the text), or the cause of a read failure.
using JsonChunkReader = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

// The script that `text` describes. Fails with one line "<path>: <cause>"
// naming the JSON path of the first fault (for example
// "entries[3].hook.payload.emitter_id: expected an integer from 0 to
// 4294967295"), or the parser's line and column for text that is not JSON.
// Every hook is checked to read back as the record it describes. The text is
// refused when an object holds a key twice, when a number is beyond the range
// of a double, and at a NUL byte; "-0" is negative zero. Echoed input (keys,
// names, tokens) is cut to a short excerpt.
std::expected<tarnwick_dat::file_type::physics_script::PhysicsScript, std::string> script_from_json(
    std::string_view text);

// script_from_json over text read a chunk at a time: memory follows the
// script built, not the text (one entry's values are held at a time). A read
// failure comes back as its cause alone.
std::expected<tarnwick_dat::file_type::physics_script::PhysicsScript, std::string> script_from_json(
    const JsonChunkReader& read);

}  // namespace tarnwick_cli
