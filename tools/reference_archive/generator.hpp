// The reference generator's parts, private to it: the catalogue of ids by type,
// the seeded content filler, the ordinary and the known scripts, and the faults.
// Every value comes from fixed seeds through Rng, drawn in statements or braced
// lists (the order of draws among a call's arguments or an operator's operands
// is the compiler's choice), floats only as exact conversions and divisions.
#pragma once

#include <array>
#include <bit>
#include <map>
#include <optional>
#include <vector>

#include "reference_archive/reference_archive.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "wire_model/script.hpp"

namespace tarnwick_tools::reference {

using tarnwick_dat::file_type::physics_script::PHYSICS_SCRIPT_PREFIX;
using tarnwick_wire::ScriptEntry;

inline constexpr std::uint64_t SEED = 0x7A2E'0C1E'D0A7'5EEDull;

// The files of one type prefix: how many the reference archive holds, where their
// ids lie, and what their content looks like to the filler.
struct TypePlan {
  std::uint8_t prefix;
  std::uint32_t count;
  std::uint32_t first_low;           // low 24 bits of the first id
  std::uint32_t max_gap;             // ids step by 1 to max_gap
  std::uint32_t min_size, max_size;  // content bytes, small sizes favoured
  std::uint32_t compress_per_mille;  // chance of being stored compressed
  std::uint32_t repeat_per_mille;    // chance that the filler's next run repeats earlier bytes
};

const TypePlan& plan_for(std::uint8_t prefix);

// The ids of every file by type prefix, ascending: each plan's ids (its count
// scaled to about `files` in all when given), and the fixed ids.
using Catalogue = std::map<std::uint8_t, std::vector<std::uint32_t>>;
Catalogue catalogue(std::optional<std::uint32_t> files);
// A random id of type `prefix` (0 when there is none).
std::uint32_t pick(const Catalogue& cat, std::uint8_t prefix, Rng& rng);

// Content that nothing parses: a size drawn from the plan (at most `max_size`),
// then runs of random bytes and repeats of earlier runs, as the plan mixes them.
Bytes fill_content(const TypePlan& plan, Rng& rng, std::uint32_t max_size);

// The entries of an ordinary PhysicsScript: 1 to 150 hooks of every type, at
// times on a grid of twentieths with now and then an odd bit pattern.
std::vector<ScriptEntry> ordinary_script(Rng& rng, const Catalogue& cat);

// The entries of the known script `id`, or nothing for any other id.
std::optional<std::vector<ScriptEntry>> known_script(std::uint32_t id);
// A CreateParticle hook (type 13 or 26) with the payload's fields.
tarnwick_wire::HookRecord particle_hook(std::uint32_t type, std::uint32_t aux, std::uint32_t emitter_info_id,
                                        std::uint32_t aux_word, std::array<std::uint32_t, 7> frame_bits,
                                        std::uint32_t emitter_id);
inline std::uint32_t f32_bits(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t f64_bits(double v) { return std::bit_cast<std::uint64_t>(v); }
// cos(45 degrees) as stored by the content tools: the quaternion of a quarter turn.
inline constexpr float HALF_SQRT2 = 0.70710677f;
// Frame bits at origin x y z, unrotated (orientation 1 0 0 0).
inline std::array<std::uint32_t, 7> at(float x, float y, float z) {
  return {f32_bits(x), f32_bits(y), f32_bits(z), f32_bits(1.0f), 0, 0, 0};
}
using tarnwick_wire::le32s;

// The bytes of script `id` with `entries`, as `fault` leaves them.
Bytes encode_script(ReferenceFault fault, std::uint32_t id, std::vector<ScriptEntry> entries);

}  // namespace tarnwick_tools::reference
