// Little-endian values, one byte at a time.
#include "wire_model/bytes.hpp"

namespace tarnwick_wire {
namespace {

Bytes little_endian(std::uint64_t v, std::size_t width) {
  Bytes out(width);
  // The cast keeps the low 8 bits of each shift, so 0x01020304 at width 4 becomes 04 03 02 01.
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::byte>(v >> (8 * i));
  return out;
}

std::uint64_t load(std::span<const std::byte> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // Each byte is widened to 64 bits before the shift, since the last byte of a u64 moves up by 56.
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

}  // namespace

Bytes bytes(std::initializer_list<unsigned> values) {
  Bytes out;
  out.reserve(values.size());
  // A value above 255 keeps only its low 8 bits: 0x1FF is stored as 0xFF.
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes bytes_of(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

Bytes le16(std::uint16_t v) { return little_endian(v, 2); }
Bytes le32(std::uint32_t v) { return little_endian(v, 4); }
Bytes le64(std::uint64_t v) { return little_endian(v, 8); }
// Takes the pattern as an integer, so a NaN's exact bits are kept without passing through a float.
Bytes f32_bits(std::uint32_t bits) { return le32(bits); }

Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (const std::uint32_t v : values) append(out, le32(v));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// `more` must not view `out` itself, because a vector cannot insert a range of its own elements.
void append(Bytes& out, std::span<const std::byte> more) { out.insert(out.end(), more.begin(), more.end()); }

std::uint16_t u16_at(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(load(bytes, at, 2));
}
std::uint32_t u32_at(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(load(bytes, at, 4));
}
std::uint64_t u64_at(std::span<const std::byte> bytes, std::size_t at) { return load(bytes, at, 8); }

}  // namespace tarnwick_wire
