// The properties the fuzz targets demand of the content codecs, and the check
// that stops the process when one is violated (libFuzzer then keeps the input).
#pragma once

#include <span>

#include "tarnwick_dat/file_type/setup_model.hpp"

namespace tarnwick_fuzz {

// Prints what failed and where, then aborts.
[[noreturn]] void property_violated(const char* condition, const char* file, int line);

// Aborts the fuzz run when `condition` does not hold.
#define TW_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::tarnwick_fuzz::property_violated(#condition, __FILE__, __LINE__))

// A type-13 or type-26 hook with a 40-byte payload decodes, and its decoded
// payload encodes back to exactly that payload; every other hook decodes to absent.
void check_create_particle(const tarnwick_dat::file_type::setup_model::AnimationHook& hook);

// PhysicsScript::unpack accepts `bytes` exactly when they hold a whole script
// (the wire model's reading); when it does, pack reproduces the bytes it
// consumed, and every CreateParticle hook passes check_create_particle.
void check_script_round_trip(std::span<const std::byte> bytes);

}  // namespace tarnwick_fuzz
