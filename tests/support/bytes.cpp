/*
 * Builds fixture byte sequences from number lists, text, integers or other sequences, each helper
 * returning a new value that cat can join.
 */
#include "support/bytes.hpp"

namespace tarnwick_test {

Bytes bytes(std::initializer_list<unsigned> values) {
  Bytes out;
  out.reserve(values.size());
  for (unsigned v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes bytes_of(std::string_view text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

Bytes le32(std::uint32_t v) {
  Bytes out;
  // Shifting by 8 * i puts the lowest byte first: 1000 (0x3E8) becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
  return out;
}

Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
  return out;
}

Bytes f32_bits(std::uint32_t bits) { return le32(bits); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tarnwick_test
