// Fuzz target: arbitrary bytes as stored compressed content. decompress_lrs
// never fails; its output holds at most the declared size, input shorter than
// 4 bytes comes back unchanged, and the output matches a plain decoder written
// here from the token-stream layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "properties.hpp"
#include "tarnwick_dat/utils.hpp"

namespace {

using tarnwick_dat::Bytes;

// The token stream after the declared size (u32 at the front of `stored`, at
// least 4 bytes long) decoded the simple way: flag byte, then up to eight tokens
// (bit 7 first); a back-reference with distance 0, or with no output yet to
// copy from, ends decoding, as does running out of stream or reaching the
// declared size. A distance beyond the output copies from position 0.
Bytes reference_decompress(std::span<const std::byte> stored) {
  const std::uint64_t declared = tarnwick_dat::load_le<std::uint32_t>(stored.first<4>());
  const std::span<const std::byte> s = stored.subspan(4);
  Bytes out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < declared) {
    const auto flags = static_cast<unsigned>(s[i++]);
    for (int bit = 7; bit >= 0 && out.size() < declared; --bit) {
      if (i >= s.size()) return out;
      if (((flags >> bit) & 1u) == 0) {
        out.push_back(s[i++]);
        continue;
      }
      if (s.size() - i < 2) return out;
      const auto b0 = static_cast<std::size_t>(s[i]);
      const auto b1 = static_cast<std::size_t>(s[i + 1]);
      const std::size_t distance = b0 | (b1 >> 4) << 8;
      const std::size_t length = (b1 & 0x0F) + 2;
      if (distance == 0 || out.empty()) return out;
      i += 2;
      for (std::size_t n = 0; n < length && out.size() < declared; ++n)
        out.push_back(out[distance > out.size() ? 0 : out.size() - distance]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> stored{reinterpret_cast<const std::byte*>(data), size};
  const Bytes out = tarnwick_dat::decompress_lrs(stored);
  if (stored.size() < 4) {
    TW_FUZZ_CHECK(out == Bytes(stored.begin(), stored.end()));
    return 0;
  }
  const std::uint64_t declared = tarnwick_dat::load_le<std::uint32_t>(stored.first<4>());
  TW_FUZZ_CHECK(out.size() <= declared);
  TW_FUZZ_CHECK(out == reference_decompress(stored));
  return 0;
}
