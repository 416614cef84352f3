// The archive's decompressor (see utils.hpp).
#include "tarnwick_dat/utils.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnwick_dat {

Bytes decompress_lrs(std::span<const std::byte> stored) {
  if (stored.size() < 4) return Bytes(stored.begin(), stored.end());
  const std::uint64_t declared = load_le<std::uint32_t>(stored.first<4>());
  const std::span<const std::byte> s = stored.subspan(4);
  if (declared == 0 || s.empty()) return {};

  // Each token consumes at least one stored byte and yields at most 17 bytes.
  constexpr std::uint64_t MAX_TOKEN_OUTPUT = 17;
  Bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, s.size() * MAX_TOKEN_OUTPUT)));

  std::size_t i = 0;
  std::uint8_t flags = 0;
  std::uint8_t mask = 0;
  const auto byte_at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  for (;;) {
    if (mask == 0) {
      flags = byte_at(i++);
      mask = 0x80;
      // A flag byte with nothing after it announces a token that is not there.
      if (i == s.size()) break;
    }
    if ((flags & mask) != 0) {
      if (s.size() - i < 2) break;
      const std::uint8_t b0 = byte_at(i);
      const std::uint8_t b1 = byte_at(i + 1);
      const std::size_t distance = b0 + 256u * (b1 >> 4);
      if (distance == 0) break;
      // With no output yet there is no byte to copy from.
      if (out.empty()) break;
      i += 2;
      const std::size_t length = (b1 & 0x0Fu) + 2u;
      for (std::size_t n = 0; n < length && out.size() < declared; ++n) {
        // Copy forward one byte at a time: an overlapping match repeats the
        // bytes it has just produced.
        const std::size_t from = distance > out.size() ? 0 : out.size() - distance;
        const std::byte b = out[from];
        out.push_back(b);
      }
    } else {
      out.push_back(s[i++]);
    }
    if (out.size() >= declared) break;
    mask = static_cast<std::uint8_t>(mask >> 1);
    if (i >= s.size()) break;
  }
  return out;
}

}  // namespace tarnwick_dat
