// Fuzz target: arbitrary bytes as stored compressed content. decompress_lrs
// never fails; its output holds at most the declared size, input shorter than
// 4 bytes comes back unchanged, and the output matches the wire model's plain
// decoder, written from the token-stream layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "properties.hpp"
#include "tarnwick_dat/utils.hpp"
#include "wire_model/archive.hpp"

using tarnwick_dat::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> stored{reinterpret_cast<const std::byte*>(data), size};
  const Bytes out = tarnwick_dat::decompress_lrs(stored);
  if (stored.size() < 4) {
    TW_FUZZ_CHECK(out == Bytes(stored.begin(), stored.end()));
    return 0;
  }
  const std::uint64_t declared = tarnwick_dat::load_le<std::uint32_t>(stored.first<4>());
  TW_FUZZ_CHECK(out.size() <= declared);
  TW_FUZZ_CHECK(out == tarnwick_wire::decompress(stored));
  return 0;
}
