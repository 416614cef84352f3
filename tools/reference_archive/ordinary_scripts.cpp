// Ordinary PhysicsScripts: random hooks of every type, weighted as effect scripts
// use them, with the bit patterns only a bit-exact codec keeps. The draws and
// their order fix the sweep's figures in the checker's report: change none.
#include <span>
#include <stdexcept>

#include "reference_archive/generator.hpp"

namespace tarnwick_tools::reference {
namespace {

using tarnwick_wire::fixed_hook;
using tarnwick_wire::HookRecord;

// f32 patterns that a bit-exact codec must carry unchanged: signalling NaNs with a
// payload (both signs), a quiet NaN with a payload, -0, the smallest denormal, the
// largest negative denormal, +infinity, -infinity.
constexpr std::array<std::uint32_t, 8> ODD_F32{0x7FA00001, 0xFF812345, 0x7FC0DEAD, 0x80000000,
                                               0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000};
// f64 patterns for entry times: -0, a signalling NaN with a payload, a negative quiet
// NaN with a payload, the smallest and the largest denormal, +infinity, one ulp above 1.0.
constexpr std::array<std::uint64_t, 7> ODD_F64{0x8000000000000000, 0x7FF4000000000123, 0xFFF8000000000ABC,
                                               0x0000000000000001, 0x000FFFFFFFFFFFFF, 0x7FF0000000000000,
                                               0x3FF0000000000001};

template <class T, std::size_t N>
T one_of(Rng& rng, const std::array<T, N>& from) {
  return from[rng.below(N)];
}

// A float of a hook body: now and then an odd pattern, otherwise (lo + k) / den
// for k drawn from [0, hi - lo], an exact int-to-float conversion and one
// correctly rounded division, so the same bits everywhere.
std::uint32_t body_float(Rng& rng, std::int32_t lo, std::int32_t hi, float den) {
  if (rng.chance(25)) return one_of(rng, ODD_F32);
  const auto k = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(hi - lo) + 1));
  return f32_bits(static_cast<float>(lo + k) / den);
}

std::uint32_t small(Rng& rng, std::uint64_t bound) { return static_cast<std::uint32_t>(rng.below(bound)); }

tarnwick_wire::CreateParticleFields random_particle(Rng& rng, const Catalogue& cat) {
  tarnwick_wire::CreateParticleFields cp;
  cp.emitter_info_id = rng.chance(80) ? 0 : pick(cat, 0x32, rng);
  cp.aux_word = rng.chance(150) ? 0xFFFFFFFF : small(rng, 26);
  cp.frame_bits[0] = body_float(rng, -40, 40, 20.0f);
  cp.frame_bits[1] = body_float(rng, -40, 40, 20.0f);
  cp.frame_bits[2] = body_float(rng, 0, 60, 20.0f);
  if (rng.chance(700)) {
    cp.frame_bits[3] = f32_bits(1.0f);
  } else {
    cp.frame_bits[3] = f32_bits(HALF_SQRT2);
    cp.frame_bits[6] = f32_bits(rng.chance(500) ? HALF_SQRT2 : -HALF_SQRT2);
  }
  for (std::size_t k = 3; k < 7; ++k)
    if (rng.chance(15)) cp.frame_bits[k] = one_of(rng, ODD_F32);
  const std::uint32_t emitter = small(rng, 12);
  const bool high = rng.chance(100);
  cp.emitter_id = emitter + (high ? 0x100u : 0u);
  return cp;
}

// One u32 of a hook body: a number below `a` or in [a, b], a float of
// body_float(a, b, 10), or the id of a random file of prefix `a`.
struct Field {
  enum Kind { Below, Between, Float, Id } kind;
  std::int32_t a = 0, b = 0;
};
constexpr Field F(std::int32_t lo, std::int32_t hi) { return {Field::Float, lo, hi}; }
constexpr Field PART{Field::Below, 20};
constexpr Field SOUND[]{{Field::Id, 0x0A}}, SMALL[]{{Field::Between, 1, 0x7F}}, FLAG[]{{Field::Below, 2}},
    PARTICLE[]{{Field::Below, 12}}, RATE[]{F(0, 40), F(0, 40)}, FADE[]{F(-10, 10), F(-10, 10), F(0, 40)},
    PART_FADE[]{PART, F(0, 10), F(0, 10), F(0, 40)}, PART_SPIN[]{PART, F(-10, 10), F(-10, 10)},
    CONE[]{PART, F(-20, 20), F(-20, 20), F(-20, 20), F(-20, 20), F(-20, 20), {Field::Between, 1, 4}},
    CALL[]{{Field::Id, PHYSICS_SCRIPT_PREFIX}, F(0, 20)}, TWEAKED_SOUND[]{{Field::Id, 0x0A}, F(0, 10), F(0, 10), F(0, 10)};

// Each hook type by number: how often it appears in ordinary scripts (particle
// effects dominate, as in effect scripts) and its body; types 5, 13 and 26 build
// their own (random_hook).
struct HookPlan {
  std::uint32_t weight;
  std::span<const Field> body;
};
constexpr std::array<HookPlan, tarnwick_wire::LAST_HOOK_TYPE + 1> HOOK_PLANS{{
    {1, {}}, {10, SOUND}, {4, SMALL}, {2, CONE}, {1, {}}, {4, {}}, {3, FLAG}, {2, PART_FADE}, {2, FADE},  // 0-8
    {2, PART_FADE}, {2, FADE}, {2, PART_FADE}, {2, RATE}, {30, {}}, {8, PARTICLE}, {6, PARTICLE},       // 9-15
    {3, FLAG}, {1, {}}, {2, SMALL}, {5, CALL}, {2, FADE}, {1, TWEAKED_SOUND}, {2, FADE}, {2, RATE},     // 16-23
    {1, PART_SPIN}, {2, FLAG}, {4, {}},                                                                 // 24-26
}};

std::uint32_t draw(const Field& f, Rng& rng, const Catalogue& cat) {
  switch (f.kind) {
    case Field::Below:
      return small(rng, static_cast<std::uint64_t>(f.a));
    case Field::Between:
      return static_cast<std::uint32_t>(rng.between(static_cast<std::uint64_t>(f.a), static_cast<std::uint64_t>(f.b)));
    case Field::Float:
      return body_float(rng, f.a, f.b, 10.0f);
    case Field::Id:
      return pick(cat, static_cast<std::uint8_t>(f.a), rng);
  }
  throw std::logic_error("unknown field kind");
}

HookRecord random_hook(Rng& rng, const Catalogue& cat) {
  std::uint32_t total = 0;
  for (const HookPlan& plan : HOOK_PLANS) total += plan.weight;
  std::uint64_t r = rng.below(total);
  std::uint32_t type = 0;
  while (r >= HOOK_PLANS[type].weight) r -= HOOK_PLANS[type++].weight;
  const std::uint64_t r_aux = rng.below(100);  // aux: mostly 0, then 1, all ones, now and then 2 to 9
  const auto aux = r_aux < 60 ? 0 : r_aux < 80 ? 1 : r_aux < 95 ? 0xFFFFFFFF : static_cast<std::uint32_t>(rng.between(2, 9));
  if (type == tarnwick_wire::CREATE_PARTICLE_HOOK_TYPE || type == tarnwick_wire::CREATE_BLOCKING_PARTICLE_HOOK_TYPE)
    return fixed_hook(type, aux, random_particle(rng, cat).bytes());
  if (type == tarnwick_wire::REPLACE_OBJECT_HOOK_TYPE) {
    // The part, then the low (and maybe high) word of a mesh id; pad bytes now and then.
    const std::uint32_t mesh = pick(cat, 0x01, rng);
    const bool two_words = rng.chance(400);
    const auto word = static_cast<std::uint16_t>(two_words ? 0x8000u | (mesh & 0x7FFF) : mesh & 0x7FFF);
    const std::array<std::byte, 3> pad{static_cast<std::byte>(rng.below(256)), static_cast<std::byte>(rng.below(256)),
                                       static_cast<std::byte>(rng.below(256))};
    const bool keep_pad = rng.chance(500);
    const auto part = static_cast<std::uint8_t>(rng.below(30));
    return tarnwick_wire::replace_object_hook(aux, part, word, static_cast<std::uint16_t>(mesh >> 16),
                                              keep_pad ? pad : std::array<std::byte, 3>{});
  }
  Bytes body;
  for (const Field& f : HOOK_PLANS[type].body) tarnwick_wire::append(body, tarnwick_wire::le32(draw(f, rng, cat)));
  return fixed_hook(type, aux, std::move(body));
}

}  // namespace

std::vector<ScriptEntry> ordinary_script(Rng& rng, const Catalogue& cat) {
  static constexpr std::array<std::int32_t, 10> STEPS_IN_TWENTIETHS{0, 0, 1, 2, 4, 5, 10, 20, 30, 60};
  const std::uint64_t shape = rng.below(100);
  const std::uint64_t count = shape < 35   ? rng.between(1, 3)
                              : shape < 75 ? rng.between(4, 12)
                              : shape < 95 ? rng.between(13, 40)
                                           : rng.between(41, 150);
  std::vector<ScriptEntry> entries;
  std::int32_t twentieths = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t time_bits =
        rng.chance(30) ? one_of(rng, ODD_F64) : f64_bits(static_cast<double>(twentieths) / 20.0);
    entries.push_back({time_bits, random_hook(rng, cat)});
    twentieths += one_of(rng, STEPS_IN_TWENTIETHS);
  }
  return entries;
}

}  // namespace tarnwick_tools::reference
