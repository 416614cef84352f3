// Plain geometric values as they are stored: three- and four-component float
// records, carried bit for bit (no normalisation, no arithmetic).
#pragma once

#include "tarnwick_common/field.hpp"

namespace tarnwick_common::math {

// A position or direction. Wire form: x, y, z, each an f32 little-endian (12 bytes).
struct Vector3 {
  static constexpr std::string_view TYPE_NAME = "Vector3";
  TW_FIELD(x, float);
  TW_FIELD(y, float);
  TW_FIELD(z, float);
};

// A rotation, scalar part first. Wire form: w, x, y, z, each an f32 (16 bytes).
struct Quaternion {
  static constexpr std::string_view TYPE_NAME = "Quaternion";
  TW_FIELD(w, float);
  TW_FIELD(x, float);
  TW_FIELD(y, float);
  TW_FIELD(z, float);
};

}  // namespace tarnwick_common::math
