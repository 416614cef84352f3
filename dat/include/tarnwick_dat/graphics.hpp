// Placement records: readers for the shared Vector3 and Quaternion, and Frame
// (a position plus a rotation) with its reader and writer. Floats travel as
// their exact bit patterns; nothing is normalised or checked.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "tarnwick_common/field.hpp"
#include "tarnwick_common/math.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"

namespace tarnwick_dat {

using tarnwick_common::math::Quaternion;
using tarnwick_common::math::Vector3;

// Reads a Vector3 (x, y, z: 12 bytes) at the reader's position. A coordinate
// that cannot be read fails with the short-read error and the frame
// "While parsing field '<x|y|z>' in Vector3"; the position is then back at the
// record's first byte.
TARNWICK_DAT_EXPORT std::expected<Vector3, BinReadError> read_vector3(ByteReader& r);

// Reads a Quaternion (w, x, y, z: 16 bytes), failing like read_vector3 with
// frames "... in Quaternion".
TARNWICK_DAT_EXPORT std::expected<Quaternion, BinReadError> read_quaternion(ByteReader& r);

// A placement: 28 bytes, all f32 little-endian, no padding.
//    0 origin       Vector3: x @0, y @4, z @8
//   12 orientation  Quaternion: w @12, x @16, y @20, z @24
struct TARNWICK_DAT_EXPORT Frame {
  static constexpr std::string_view TYPE_NAME = "Frame";
  static constexpr std::size_t SIZE = 28;
  TW_FIELD(origin, Vector3);
  TW_FIELD(orientation, Quaternion);

  // Reads origin then orientation. A failure inside a component carries the
  // component's frame followed by "While parsing field '<origin|orientation>'
  // in Frame"; the position is then back at the Frame's first byte.
  static std::expected<Frame, BinReadError> read(ByteReader& r);

  // Writes the seven floats in wire order. A value that no longer fits fails
  // with Io "failed to write whole buffer" (no frame); the values before it
  // stay written.
  std::expected<void, BinReadError> write(FixedWriter& w) const;
};

}  // namespace tarnwick_dat
