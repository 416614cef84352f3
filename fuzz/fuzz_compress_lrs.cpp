// Fuzz target: arbitrary bytes as content. The first byte picks a level (its value
// modulo 9, so 0 to 8), the rest is the content. Both that level's stream and level
// 9's declare the content's size and decode to it exactly, by decompress_lrs and by
// the wire model's plain decoder; no stream is larger than the literals-only bound,
// and level 9's is the smallest.
#include <cstddef>
#include <cstdint>
#include <span>

#include "properties.hpp"
#include "tarnwick_dat/utils.hpp"
#include "wire_model/archive.hpp"

using tarnwick_dat::Bytes;

namespace {

void check_stream(std::span<const std::byte> content, const Bytes& stored) {
  TW_FUZZ_CHECK(stored.size() >= 4);
  TW_FUZZ_CHECK(tarnwick_dat::load_le<std::uint32_t>(std::span(stored).first<4>()) == content.size());
  TW_FUZZ_CHECK(stored.size() <= 4 + content.size() + (content.size() + 7) / 8);
  const Bytes expected(content.begin(), content.end());
  TW_FUZZ_CHECK(tarnwick_dat::decompress_lrs(stored) == expected);
  TW_FUZZ_CHECK(tarnwick_wire::decompress(stored) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int level = data[0] % 9;
  const std::span<const std::byte> content{reinterpret_cast<const std::byte*>(data + 1), size - 1};
  const Bytes chosen = tarnwick_dat::compress_lrs(content, level);
  const Bytes best = tarnwick_dat::compress_lrs(content, tarnwick_dat::LRS_LEVEL_BEST);
  check_stream(content, chosen);
  check_stream(content, best);
  TW_FUZZ_CHECK(best.size() <= chosen.size());
  return 0;
}
