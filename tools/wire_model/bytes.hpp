// Bytes spelled out by hand and little-endian values, written and read without the
// library's codecs: the test side's own model of how values sit in the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick_wire {

using Bytes = std::vector<std::byte>;

// The listed values, each taken as one byte.
Bytes bytes(std::initializer_list<unsigned> values);
// The characters of `text` as bytes.
Bytes bytes_of(std::string_view text);
// Little-endian encodings.
Bytes le16(std::uint16_t v);
Bytes le32(std::uint32_t v);
Bytes le64(std::uint64_t v);
Bytes f32_bits(std::uint32_t bits);
// The values as consecutive u32.
Bytes le32s(std::initializer_list<std::uint32_t> values);
// The parts one after another.
Bytes cat(std::initializer_list<Bytes> parts);
// Appends `more` to `out`.
void append(Bytes& out, std::span<const std::byte> more);

// Little-endian values at `at`; the caller makes sure the bytes are there.
std::uint16_t u16_at(std::span<const std::byte> bytes, std::size_t at);
std::uint32_t u32_at(std::span<const std::byte> bytes, std::size_t at);
std::uint64_t u64_at(std::span<const std::byte> bytes, std::size_t at);

}  // namespace tarnwick_wire
