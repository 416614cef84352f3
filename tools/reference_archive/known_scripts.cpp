// The five known scripts, written out entry by entry: the moon 0x330007DB and
// the sky chain 0x33000455, whose digests the golden checks pin, and 0x33000007,
// 0x33000008, 0x33000009. Their bytes must never change.
#include <utility>

#include "reference_archive/generator.hpp"

namespace tarnwick_tools::reference {
namespace {

using tarnwick_wire::fixed_hook;
using tarnwick_wire::replace_object_hook;

// Three hooks here have type 13, and the moon fault in encode_script appends a fourth at 6.5 with
// emitter id 5, after the last time (6.0) and past ids 1 to 4 used here. Another type 13 entry
// would make the faulty script carry five.
std::vector<ScriptEntry> moon_script() {
  // Patterns such as 0x7FA00001, a signalling NaN, are given as raw integers, since passing them
  // through a float could change their bits.
  return {
      {f64_bits(0.0), particle_hook(13, 0, 0x3200024C, 0, at(0.0f, 0.0f, 12.5f), 1)},
      {f64_bits(0.0), fixed_hook(1, 0, le32s({0x0A0001A7}))},
      {f64_bits(0.25),
       particle_hook(13, 1, 0x3200024D, 0xFFFFFFFF,
                     {f32_bits(0.5f), 0x80000000, f32_bits(12.5f), f32_bits(HALF_SQRT2), 0, 0, f32_bits(HALF_SQRT2)},
                     2)},
      {f64_bits(0.5),
       replace_object_hook(0, 3, 0x8123, 0x0100, std::array{std::byte{0xA5}, std::byte{0x5A}, std::byte{0xC3}})},
      {f64_bits(0.5), fixed_hook(8, 0, le32s({f32_bits(0.0f), f32_bits(1.0f), f32_bits(2.5f)}))},
      {f64_bits(1.0),
       particle_hook(13, 0, 0x320003B1, 2, {0x7FA00001, f32_bits(1.75f), 0x00000001, f32_bits(1.0f), 0, 0, 0}, 3)},
      {f64_bits(1.0), particle_hook(26, 0, 0x3200024C, 0, at(0.0f, 0.0f, 14.0f), 4)},
      {f64_bits(2.0), fixed_hook(12, 0, le32s({f32_bits(1.5f), f32_bits(0.75f)}))},
      {f64_bits(4.0), fixed_hook(14, 0, le32s({1}))},
      {f64_bits(4.5), fixed_hook(15, 0xFFFFFFFF, le32s({2}))},
      {f64_bits(6.0), fixed_hook(19, 0, le32s({SKY_CHAIN_SCRIPT_ID, f32_bits(0.0f)}))},
      {f64_bits(6.0), fixed_hook(22, 0, le32s({0, 0, f32_bits(0.5f)}))},
  };
}

// The sky chain: a long cycle of cloud emitters started and retired in turn,
// with drifting light, stored compressed across several blocks.
std::vector<ScriptEntry> sky_chain_script() {
  std::vector<ScriptEntry> entries;
  // The 48 beats give 152 entries with the closing one. Multiples of 1.25 are exact in a double,
  // so the times have the same bits everywhere.
  for (std::uint32_t beat = 0; beat < 48; ++beat) {
    const double time = static_cast<double>(beat) * 1.25;
    const std::uint32_t emitter = 0x32000100 + beat % 6;
    // The cast comes before the subtraction because beat % 7 is unsigned and 0 - 3 would wrap. x
    // runs from -24 to 24 in steps of 8.
    const float x = static_cast<float>(static_cast<std::int32_t>(beat % 7) - 3) * 8.0f;
    entries.push_back({f64_bits(time), particle_hook(13, 0, emitter, beat % 4, at(x, 40.0f, 30.0f), beat + 1)});
    // Names the emitter id created three beats earlier: beat 3 creates id 4 and names id 1. Below
    // beat 3 there is no such id, and beat - 2 would wrap at beats 0 and 1.
    if (beat >= 3) entries.push_back({f64_bits(time), fixed_hook(14, 0, le32s({beat - 2}))});
    // This entry lies half a second after the beat, yet the two conditional ones below go back to
    // the beat's own time, so the list is not in time order.
    entries.push_back({f64_bits(time + 0.5), fixed_hook(10, 0,
                                                        le32s({f32_bits(static_cast<float>(beat % 8) / 8.0f),
                                                                  f32_bits(1.0f), f32_bits(1.25f)}))});
    if (beat % 8 == 0) entries.push_back({f64_bits(time), fixed_hook(1, 0, le32s({0x0A000044}))});
    // Beats 5, 17, 29 and 41 share id 0x100, which lies outside the 1 to 48 of the main cycle, so
    // no type 14 hook here names it.
    if (beat % 12 == 5) entries.push_back({f64_bits(time), particle_hook(26, 0, 0, 0, at(0.0f, 60.0f, 45.0f), 0x100)});
  }
  // 60.0 is 48 * 1.25, the time a 49th beat would have; the hook names this same script.
  entries.push_back({f64_bits(60.0), fixed_hook(19, 0, le32s({SKY_CHAIN_SCRIPT_ID, f32_bits(0.0f)}))});
  return entries;
}

std::vector<ScriptEntry> known_script_0007() {
  return {
      {f64_bits(0.0), particle_hook(13, 0, 0x32000011, 0, at(0.0f, 0.0f, 1.0f), 1)},
      {f64_bits(0.0), particle_hook(13, 0, 0x32000012, 5, at(0.0f, 0.25f, 1.5f), 2)},
      {f64_bits(0.1), fixed_hook(1, 0, le32s({0x0A000045}))},
      {f64_bits(1.5), fixed_hook(14, 0, le32s({1}))},
      {f64_bits(1.5), fixed_hook(19, 0, le32s({0x33000009, f32_bits(0.5f)}))},
      {f64_bits(2.0), fixed_hook(16, 0, le32s({1}))},
  };
}

// The missing-script fault leaves this id out of the archive; no other known script names it. The
// word 0x1234 lacks the 0x8000 bit that random_hook sets for a two-word mesh id, hence one pad
// byte here against three in moon_script.
std::vector<ScriptEntry> known_script_0008() {
  return {
      {f64_bits(0.0), particle_hook(13, 0, 0, 0xFFFFFFFF, at(0.0f, 0.0f, 0.0f), 1)},
      {f64_bits(0.0), replace_object_hook(1, 2, 0x1234, 0, std::array{std::byte{0xCD}})},
      {f64_bits(0.75), particle_hook(26, 0, 0x3200017F, 0, at(0.0f, -1.0f, 0.5f), 2)},
      {f64_bits(1.0), fixed_hook(15, 0, le32s({1}))},
      {f64_bits(1.0), fixed_hook(0, 0, {})},
  };
}

// Odd entry times throughout, as hand-edited scripts have them.
std::vector<ScriptEntry> known_script_0009() {
  return {
      {0x8000000000000000, particle_hook(13, 0, 0x3200017F, 1, at(-0.0f, 0.0f, 2.0f), 1)},
      {0x7FF4000000000123, fixed_hook(2, 0, le32s({0x16}))},
      {0x0000000000000001, fixed_hook(17, 1, {})},
      {0x3FF0000000000001, particle_hook(13, 0xFFFFFFFF, 0x3200024D, 0, {0, 0, 0, 0x7FC0DEAD, 0, 0, 0}, 2)},
      {0x7FF0000000000000, fixed_hook(4, 0, {})},
      {f64_bits(3.0), fixed_hook(20, 0, le32s({f32_bits(0.0f), f32_bits(1.0f), f32_bits(0.5f)}))},
      {f64_bits(3.0),
       replace_object_hook(0, 7, 0x8001, 0x0001, std::array{std::byte{0}, std::byte{0x01}, std::byte{0}})},
      {f64_bits(4.0), fixed_hook(14, 0, le32s({2}))},
  };
}

}  // namespace

tarnwick_wire::HookRecord particle_hook(std::uint32_t type, std::uint32_t aux, std::uint32_t emitter_info_id,
                                        std::uint32_t aux_word, std::array<std::uint32_t, 7> frame_bits,
                                        std::uint32_t emitter_id) {
  return fixed_hook(type, aux, tarnwick_wire::CreateParticleFields{emitter_info_id, aux_word, frame_bits, emitter_id}.bytes());
}

std::optional<std::vector<ScriptEntry>> known_script(std::uint32_t id) {
  // Function pointers let only the matching script be built. Keep the ids equal to
  // KNOWN_SCRIPT_IDS: one listed only there would get ordinary_script's random content.
  constexpr std::pair<std::uint32_t, std::vector<ScriptEntry> (*)()> KNOWN[] = {
      {0x33000007, known_script_0007}, {0x33000008, known_script_0008},  {0x33000009, known_script_0009},
      {SKY_CHAIN_SCRIPT_ID, sky_chain_script}, {MOON_SCRIPT_ID, moon_script}};
  for (const auto& [known, entries] : KNOWN)
    if (known == id) return entries();
  return std::nullopt;
}

}  // namespace tarnwick_tools::reference
