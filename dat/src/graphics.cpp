// Readers for the placement records and the Frame writer.
#include "tarnwick_dat/graphics.hpp"

namespace tarnwick_dat {
namespace {

std::expected<Vector3, BinReadError> read_vector3_fields(ByteReader& r) {
  Vector3 v;
  TW_READ_FIELD(r, v, x);
  TW_READ_FIELD(r, v, y);
  TW_READ_FIELD(r, v, z);
  return v;
}

std::expected<Quaternion, BinReadError> read_quaternion_fields(ByteReader& r) {
  Quaternion q;
  TW_READ_FIELD(r, q, w);
  TW_READ_FIELD(r, q, x);
  TW_READ_FIELD(r, q, y);
  TW_READ_FIELD(r, q, z);
  return q;
}

std::expected<Frame, BinReadError> read_frame_fields(ByteReader& r) {
  Frame f;
  // The component readers rewind on their own; the Frame-level rewind below
  // matters when orientation fails after origin was read.
  TW_READ_RECORD_FIELD(r, f, origin, read_vector3);
  TW_READ_RECORD_FIELD(r, f, orientation, read_quaternion);
  return f;
}

}  // namespace

std::expected<Vector3, BinReadError> read_vector3(ByteReader& r) { return read_or_rewind(r, read_vector3_fields); }

std::expected<Quaternion, BinReadError> read_quaternion(ByteReader& r) {
  return read_or_rewind(r, read_quaternion_fields);
}

std::expected<Frame, BinReadError> Frame::read(ByteReader& r) { return read_or_rewind(r, read_frame_fields); }

std::expected<void, BinReadError> Frame::write(FixedWriter& w) const {
  for (const float v : {origin.x, origin.y, origin.z, orientation.w, orientation.x, orientation.y, orientation.z})
    TW_RETURN_IF_ERROR(w.put_f32(v));
  return {};
}

}  // namespace tarnwick_dat
