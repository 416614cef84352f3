// PhysicsScripts: a content file holding its own id and a list of timed
// animation hooks, decoded and re-encoded byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"

namespace tarnwick_dat::file_type::physics_script {

using setup_model::AnimationHook;

// The file-type prefix (high byte of the file id) of PhysicsScripts.
inline constexpr std::uint8_t PHYSICS_SCRIPT_PREFIX = 0x33;

// One entry: 8 bytes of time (f64), then one hook record.
struct TARNWICK_DAT_EXPORT PhysicsScriptData {
  // Carried as its exact 64-bit pattern: never compared or computed with.
  double time = 0.0;
  AnimationHook hook;
};

// A PhysicsScript file, little-endian, no padding:
//   0 id           u32, the script's own file id
//   4 entry count  u32
//   8 entries      count × (time f64, hook record), one after another
// Bytes after the last entry are not part of the script.
struct TARNWICK_DAT_EXPORT PhysicsScript {
  std::uint32_t id = 0;
  std::vector<PhysicsScriptData> entries;  // stored order

  // Decodes a whole file's content from its first byte. Fails with the
  // short-read error when the input ends inside the header, a time or a hook,
  // and passes a hook's error on unchanged (an unsupported type gives the
  // Custom error, its position counted from the start of `bytes`). Space
  // reserved ahead never exceeds what the remaining bytes could hold, so a
  // huge count over short input fails without a huge allocation.
  static std::expected<PhysicsScript, BinReadError> unpack(std::span<const std::byte> bytes);

  // Encodes the script: for a script that unpack produced, exactly the bytes
  // unpack consumed. Fails only for more entries than a u32 count can hold.
  std::expected<Bytes, BinReadError> pack() const;
};

}  // namespace tarnwick_dat::file_type::physics_script
