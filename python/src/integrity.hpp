// The integrity pass of `tarnwick test`, over the library's public API: every
// entry's chain read once while claiming its blocks, compressed entries
// decompressed, PhysicsScripts decoded and re-encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tarnwick_dat/lib.hpp"

namespace tarnwick_python {

// One problem of one entry, worded as the tool words it.
struct Problem {
  std::uint32_t id = 0;
  std::string message;
};

// Tests every entry of `db` on `threads` threads; the problems come in
// ascending id order, each entry's in the order found. Fails only when the
// exact overlap pass meets an operating-system read error.
std::expected<std::vector<Problem>, tarnwick_dat::DatError> test_archive(const tarnwick_dat::DatDatabase& db,
                                                                        unsigned threads);

}  // namespace tarnwick_python
