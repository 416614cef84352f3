// A second, deliberately plain reading of the hook and script wire layouts:
// how many bytes a hook record or a whole script occupies, worked out from the
// bytes alone. The fuzz targets hold the library's codecs to it, and the seed
// tool uses it to size the records it writes. Uses nothing from the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick_fuzz {

inline constexpr std::uint32_t LAST_HOOK_TYPE = 26;
inline constexpr std::uint32_t REPLACE_OBJECT_HOOK = 5;

// Body bytes of each hook type 0 to 26; type 5 decides its own length (3 or 5)
// and is marked 0xFF.
inline constexpr std::array<std::uint8_t, LAST_HOOK_TYPE + 1> HOOK_BODY_LENGTH{
    0, 4, 4, 28, 0, 0xFF, 4, 16, 12, 16, 12, 16, 8, 40,  // 0-13
    4, 4, 4, 0,  4, 8,    12, 16, 12, 8, 12, 4, 40,      // 14-26
};

inline std::uint32_t le32_at(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

// The length of the hook record at the front of `bytes` (header, body and the
// pad bytes up to a multiple of 4), or nullopt when the bytes do not hold a
// whole record of a supported type.
inline std::optional<std::size_t> hook_record_length(std::span<const std::byte> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint32_t type = le32_at(bytes, 0);
  if (type > LAST_HOOK_TYPE) return std::nullopt;
  std::size_t body = HOOK_BODY_LENGTH[type];
  if (type == REPLACE_OBJECT_HOOK) {
    // One byte, then a u16 word whose bit 15 announces a second word.
    if (bytes.size() < 11) return std::nullopt;
    const unsigned word = static_cast<unsigned>(bytes[9]) | (static_cast<unsigned>(bytes[10]) << 8);
    body = (word & 0x8000u) != 0 ? 5 : 3;
  }
  const std::size_t length = (8 + body + 3) / 4 * 4;
  if (bytes.size() < length) return std::nullopt;
  return length;
}

// The number of bytes a PhysicsScript at the front of `bytes` occupies (id,
// count, then count times an 8-byte time and a hook record), or nullopt when
// the bytes do not hold the whole script.
inline std::optional<std::size_t> script_length(std::span<const std::byte> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint32_t count = le32_at(bytes, 4);
  std::size_t at = 8;
  // Each entry takes at least 16 bytes, so a huge count runs out of bytes fast.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 8) return std::nullopt;
    at += 8;
    const auto hook = hook_record_length(bytes.subspan(at));
    if (!hook) return std::nullopt;
    at += *hook;
  }
  return at;
}

}  // namespace tarnwick_fuzz
