// Byte-fixture helpers for tests: the wire model's bytes and little-endian values
// under the tests' namespace, so a fixture reads as it is spelled out.
#pragma once

#include "wire_model/bytes.hpp"

namespace tarnwick_test {

using tarnwick_wire::append;
using tarnwick_wire::bytes;
using tarnwick_wire::bytes_of;
using tarnwick_wire::Bytes;
using tarnwick_wire::cat;
using tarnwick_wire::f32_bits;
using tarnwick_wire::le16;
using tarnwick_wire::le32;
using tarnwick_wire::le64;
using tarnwick_wire::u16_at;
using tarnwick_wire::u32_at;
using tarnwick_wire::u64_at;

}  // namespace tarnwick_test
