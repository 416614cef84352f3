// Byte-fixture helpers: spell bytes out in a test, and build little-endian values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tarnwick_test {

using Bytes = std::vector<std::byte>;

// The listed values, each taken as one byte.
Bytes bytes(std::initializer_list<unsigned> values);
// The characters of `text` as bytes.
Bytes bytes_of(std::string_view text);
// Little-endian encodings.
Bytes le32(std::uint32_t v);
Bytes le64(std::uint64_t v);
Bytes f32_bits(std::uint32_t bits);
// a followed by b.
Bytes cat(std::initializer_list<Bytes> parts);

}  // namespace tarnwick_test
