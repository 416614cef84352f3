// The layout of PhysicsScripts and their animation hooks, written down once on the
// test side, independently of the library's codecs: the body length of every hook
// type, how long a record or a whole script is, and builders that write any record
// (well-formed or not) byte for byte. Nothing here validates what a caller writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire_model/bytes.hpp"

namespace tarnwick_wire {

// Highest hook type a reader accepts; every type from 0 to this has a body length.
inline constexpr std::uint32_t LAST_HOOK_TYPE = 26;
// The replace-object hook, whose body is 3 or 5 bytes long: a byte, a u16 word,
// and a second u16 only when bit 15 of the word is set.
inline constexpr std::uint32_t REPLACE_OBJECT_HOOK_TYPE = 5;
inline constexpr std::uint16_t SECOND_WORD_FLAG = 0x8000;
// The two hook types whose body is a 40-byte CreateParticle payload.
inline constexpr std::uint32_t CREATE_PARTICLE_HOOK_TYPE = 13;
inline constexpr std::uint32_t CREATE_BLOCKING_PARTICLE_HOOK_TYPE = 26;
inline constexpr std::size_t CREATE_PARTICLE_BODY_LENGTH = 40;
// A hook record's header: hook_type and hook_aux, two u32.
inline constexpr std::size_t HOOK_HEADER_LENGTH = 8;

// Body bytes of each hook type 0 to 26; the replace-object type 5 sizes its own
// body and is marked VARIABLE_BODY.
inline constexpr std::size_t VARIABLE_BODY = SIZE_MAX;
inline constexpr std::array<std::size_t, LAST_HOOK_TYPE + 1> HOOK_BODY_LENGTH{
    0, 4, 4, 28, 0, VARIABLE_BODY, 4, 16, 12, 16, 12, 16, 8, 40,  // 0-13
    4, 4, 4, 0,  4, 8,             12, 16, 12, 8, 12, 4, 40,      // 14-26
};

// The fixed body length of `hook_type`: absent for type 5 and for types above 26.
std::optional<std::size_t> fixed_hook_body_length(std::uint32_t hook_type);

// Pad bytes after a body of `body_length` bytes: what brings the record (header +
// body) to a multiple of 4.
constexpr std::size_t hook_pad_length(std::size_t body_length) {
  return (4 - (HOOK_HEADER_LENGTH + body_length) % 4) % 4;
}

// The body length of a hook of `hook_type` whose body is at the front of `body`:
// absent for a type above 26, or for type 5 when fewer than 3 body bytes say how long it is.
std::optional<std::size_t> hook_body_length(std::uint32_t hook_type, std::span<const std::byte> body);

// The length of the hook record at the front of `bytes` (header, body and pad), or
// absent when the bytes do not hold a whole record of a supported type.
std::optional<std::size_t> hook_record_length(std::span<const std::byte> bytes);

// The bytes a PhysicsScript at the front of `bytes` occupies (id, count, then count
// times an 8-byte time and a hook record), or absent when they do not hold it all.
std::optional<std::size_t> script_length(std::span<const std::byte> bytes);

// A replace-object body: the byte `first`, the u16 `word`, and `second` (u16) only
// when bit 15 of `word` is set: 3 or 5 bytes.
Bytes replace_object_body(std::uint8_t first, std::uint16_t word, std::uint16_t second);

// One hook record as stored:
//   0 hook_type  u32
//   4 hook_aux   u32
//   8 body       its length fixed by the type (3 or 5 bytes for type 5)
//     pad        whatever bytes the caller puts here; a well-formed record has
//                hook_pad_length(body.size()) of them, of any value
struct HookRecord {
  std::uint32_t hook_type = 0;
  std::uint32_t hook_aux = 0;
  Bytes body;
  Bytes pad;

  // The record's bytes: header words, body, pad, with nothing checked.
  Bytes bytes() const;
};

// A well-formed record of `hook_type` (0 to 26, not 5) with `body`, which must have
// the type's fixed length. Throws std::invalid_argument on a length that does not fit.
HookRecord fixed_hook(std::uint32_t hook_type, std::uint32_t hook_aux, Bytes body);

// A well-formed replace-object record (type 5): the body of replace_object_body()
// and its 1 or 3 pad bytes taken from the front of `pad_source` (zeros where it runs short).
HookRecord replace_object_hook(std::uint32_t hook_aux, std::uint8_t first, std::uint16_t word, std::uint16_t second,
                               std::span<const std::byte> pad_source);

// The 40-byte CreateParticle payload of hook types 13 and 26, little-endian:
//    0 emitter_info_id  u32 (0, or an emitter-info file id with prefix 0x32)
//    4 aux_word         u32
//    8 frame_bits       seven f32 bit patterns: origin x y z, orientation w x y z
//   36 emitter_id       u32
struct CreateParticleFields {
  std::uint32_t emitter_info_id = 0;
  std::uint32_t aux_word = 0;
  std::array<std::uint32_t, 7> frame_bits{};
  std::uint32_t emitter_id = 0;

  Bytes bytes() const;
};

// One script entry: the time's 64-bit pattern and its hook.
struct ScriptEntry {
  std::uint64_t time_bits = 0;
  HookRecord hook;
};

// A PhysicsScript file as stored, little-endian, no padding:
//   0 id           u32
//   4 entry count  u32: entries.size(), or `count_override` when set
//   8 entries      time (8 bytes) then the hook record, one after another
Bytes encode_script(std::uint32_t id, std::span<const ScriptEntry> entries,
                    std::optional<std::uint32_t> count_override = std::nullopt);

}  // namespace tarnwick_wire
