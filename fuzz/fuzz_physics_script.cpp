// Fuzz target: arbitrary bytes as a PhysicsScript file. unpack accepts exactly
// the inputs that hold a whole script; pack then reproduces the bytes unpack
// consumed, and every CreateParticle payload re-encodes to its stored bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwick_fuzz::check_script_round_trip({reinterpret_cast<const std::byte*>(data), size});
  return 0;
}
