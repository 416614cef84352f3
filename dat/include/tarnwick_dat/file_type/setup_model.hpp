// Animation hooks: the typed event records inside content files, kept as raw
// payload bytes so that they write back byte for byte, and the CreateParticle
// payload, the one payload decoded field by field on request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "tarnwick_common/field.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/graphics.hpp"

namespace tarnwick_dat::file_type::setup_model {

// Hook types 0 to LAST_HOOK_TYPE are supported; anything above fails to read.
inline constexpr std::uint32_t LAST_HOOK_TYPE = 26;
// The hook types whose payload is a CreateParticleHookPayload.
inline constexpr std::uint32_t CREATE_PARTICLE_HOOK_TYPE = 13;
inline constexpr std::uint32_t CREATE_BLOCKING_PARTICLE_HOOK_TYPE = 26;

// The supported hook types by number, 0 to 26.
enum class HookType : std::uint32_t {
  NoOp,
  Sound,
  SoundTable,
  Attack,
  AnimationDone,
  ReplaceObject,
  Ethereal,
  TransparentPart,
  Luminous,
  LuminousPart,
  Diffuse,
  DiffusePart,
  Scale,
  CreateParticle,
  DestroyParticle,
  StopParticle,
  NoDraw,
  DefaultScript,
  DefaultScriptPart,
  CallPES,
  Transparent,
  SoundTweaked,
  SetOmega,
  TextureVelocity,
  TextureVelocityPart,
  SetLight,
  CreateBlockingParticle,
};
static_assert(static_cast<std::uint32_t>(HookType::CreateParticle) == CREATE_PARTICLE_HOOK_TYPE);
static_assert(static_cast<std::uint32_t>(HookType::CreateBlockingParticle) == CREATE_BLOCKING_PARTICLE_HOOK_TYPE);
static_assert(static_cast<std::uint32_t>(HookType::CreateBlockingParticle) == LAST_HOOK_TYPE);

// The type's name as spelled in the enum, e.g. "CreateParticle".
TARNWICK_DAT_EXPORT std::string_view name(HookType type);
// The hook type numbered `value`, or nothing above 26.
TARNWICK_DAT_EXPORT std::optional<HookType> to_hook_type(std::uint32_t value);
// The name of hook type `value`, or "Unknown" above 26.
TARNWICK_DAT_EXPORT std::string_view hook_type_name(std::uint32_t value);

// The payload of a CreateParticle hook (types 13 and 26): 40 bytes, little-endian.
//    0 emitter_info_id  u32, file id of the emitter-info file (0x32 prefix when not 0)
//    4 aux_word         u32, kept as read
//    8 offset           Frame, 28 bytes (origin x y z, orientation w x y z)
//   36 emitter_id       u32
struct TARNWICK_DAT_EXPORT CreateParticleHookPayload {
  static constexpr std::string_view TYPE_NAME = "CreateParticleHookPayload";
  static constexpr std::size_t SIZE = 40;
  TW_FIELD(emitter_info_id, std::uint32_t);
  TW_FIELD(aux_word, std::uint32_t);
  TW_FIELD(offset, Frame);
  TW_FIELD(emitter_id, std::uint32_t);

  // Reads the four fields in wire order. A field that cannot be read fails
  // with the short-read error, any nested frames, then "While parsing field
  // '<name>' in CreateParticleHookPayload"; the position is then back at the
  // payload's first byte.
  static std::expected<CreateParticleHookPayload, BinReadError> read(ByteReader& r);

  // Writes the 40 bytes; fails with Io "failed to write whole buffer" when a
  // value no longer fits (the values before it stay written).
  std::expected<void, BinReadError> write(FixedWriter& w) const;

  // The 40-byte encoding. Cannot fail: the array is exactly large enough.
  std::array<std::byte, SIZE> to_bytes() const;
};

// A hook record: 8 header bytes, then a payload whose length the type fixes.
//    0 hook_type  u32, 0..26
//    4 hook_aux   u32, kept as read
//    8 payload    body (length by type; 3 or 5 bytes for type 5) followed by
//                 the pad bytes that bring the record to a multiple of 4
struct TARNWICK_DAT_EXPORT AnimationHook {
  std::uint32_t hook_type = 0;
  std::uint32_t hook_aux = 0;
  // Every byte after the header, pad bytes included, exactly as stored.
  Bytes payload;

  // Reads one hook record at the reader's position and advances past it, pad
  // bytes included. Fails with the short-read error when the input ends inside
  // the record, and with Custom "Unsupported AnimationHook type: 0x<hex8>" at
  // the record's start + 8 for a type above 26. No context frames are added.
  // On failure the position is back at the record's first byte.
  static std::expected<AnimationHook, BinReadError> read(ByteReader& r);

  // Appends hook_type, hook_aux and the payload unchanged. Cannot fail on a
  // growable buffer; the result type keeps writers uniform.
  std::expected<void, BinReadError> write(ByteWriter& w) const;

  // The decoded payload of a type-13 or type-26 hook whose payload is exactly
  // 40 bytes; absent for any other hook.
  std::optional<CreateParticleHookPayload> as_create_particle() const;

  friend bool operator==(const AnimationHook&, const AnimationHook&) = default;
};

// The next n bytes as an owned buffer, or the short-read error (checked before
// anything is allocated; the position does not move on failure).
TARNWICK_DAT_EXPORT std::expected<Bytes, BinReadError> read_exact_payload(ByteReader& r, std::uint64_t n);

// The body of a replace-object hook (type 5): one byte, a u16 word, and a
// second u16 word only when bit 15 of the first is set; returned as the 3 or 5
// bytes read, in order. Fails with the short-read error; the position is then
// back where the body began.
TARNWICK_DAT_EXPORT std::expected<Bytes, BinReadError> read_replace_object_payload(ByteReader& r);

}  // namespace tarnwick_dat::file_type::setup_model
