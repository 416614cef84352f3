// Round-trip properties of the content codecs (see properties.hpp).
#include "properties.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tarnwick_dat/file_type/physics_script.hpp"
#include "wire_model/script.hpp"

namespace tarnwick_fuzz {

using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_dat::file_type::setup_model::AnimationHook;

void property_violated(const char* condition, const char* file, int line) {
  // The message goes to stderr, which is not fully buffered, because abort need not flush open
  // streams.
  std::fprintf(stderr, "property violated: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

void check_create_particle(const AnimationHook& hook) {
  const bool particle = hook.hook_type == tarnwick_wire::CREATE_PARTICLE_HOOK_TYPE ||
                        hook.hook_type == tarnwick_wire::CREATE_BLOCKING_PARTICLE_HOOK_TYPE;
  const auto decoded = hook.as_create_particle();
  // The equality works both ways: decoding a type-13 hook with 39 payload bytes fails the check
  // just as refusing one with 40 does.
  TW_FUZZ_CHECK(decoded.has_value() == (particle && hook.payload.size() == tarnwick_wire::CREATE_PARTICLE_BODY_LENGTH));
  if (!decoded) return;
  const auto encoded = decoded->to_bytes();
  // Comparing bytes, not floats, tells -0.0 from 0.0 and lets NaN patterns match themselves.
  TW_FUZZ_CHECK(std::ranges::equal(encoded, hook.payload));
}

void check_script_round_trip(std::span<const std::byte> bytes) {
  const auto consumed = tarnwick_wire::script_length(bytes);
  const auto script = PhysicsScript::unpack(bytes);
  // Past this check both optionals agree, so a decoded script guarantees that consumed can be
  // dereferenced below.
  TW_FUZZ_CHECK(script.has_value() == consumed.has_value());
  if (!script) {
    // Rendering the error must not fail either.
    TW_FUZZ_CHECK(!script.error().display().empty());
    return;
  }
  const auto packed = script->pack();
  TW_FUZZ_CHECK(packed.has_value());
  // Only the prefix measured by the wire model is compared, so bytes after the script are allowed.
  TW_FUZZ_CHECK(std::ranges::equal(*packed, bytes.first(*consumed)));
  for (const auto& entry : script->entries) check_create_particle(entry.hook);
}

}  // namespace tarnwick_fuzz
