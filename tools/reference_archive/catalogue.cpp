// The catalogue of the reference archive's files by type, and the one seeded
// filler that makes the content nothing parses.
#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>

#include "reference_archive/generator.hpp"

namespace tarnwick_tools::reference {
namespace {

// prefix, count, first_low, max_gap, min_size, max_size, compress ‰, repeat ‰
constexpr std::array<TypePlan, 23> TYPE_PLANS{{
    {0x01, 1700, 0x000001, 3, 208, 14000, 30, 300},     // GfxObj: meshes
    {0x02, 650, 0x000001, 3, 96, 2100, 300, 400},       // Setup: part assemblies
    {0x03, 380, 0x000001, 4, 80, 23000, 200, 300},      // Animation
    {0x04, 90, 0x000001, 6, 1032, 21000, 30, 100},      // Palette
    {0x05, 420, 0x000001, 3, 16, 24, 30, 0},            // SurfaceTexture
    {0x06, 170, 0x000001, 5, 156, 350000, 80, 150},     // RenderSurface: texels
    {0x08, 520, 0x000001, 2, 20, 24, 30, 0},            // Surface
    {0x09, 60, 0x000001, 4, 184, 7800, 30, 400},        // MotionTable
    {0x0A, 150, 0x000001, 3, 1026, 207006, 30, 50},     // Wave
    {0x0D, 120, 0x000001, 5, 208, 18000, 30, 300},      // Environment
    {0x0E, 10, 0x000002, 4, 548, 38744, 1000, 600},     // tables
    {0x0F, 80, 0x000001, 3, 12, 164, 30, 200},          // PaletteSet
    {0x10, 200, 0x000001, 4, 28, 484, 30, 300},         // Clothing
    {0x11, 300, 0x000001, 3, 28, 88, 30, 200},          // GfxObjDegradeInfo
    {0x12, 60, 0x000001, 4, 88, 4568, 30, 300},         // Scene
    {0x13, 1, 0x000000, 1, 16072, 16072, 1000, 400},    // Region
    {0x20, 110, 0x000001, 3, 36, 1000, 30, 300},        // SoundTable
    {0x22, 20, 0x000001, 2, 172, 4800, 1000, 500},      // EnumMapper
    {0x25, 15, 0x000001, 2, 112, 5200, 1000, 500},      // DidMapper
    {0x30, 10, 0x000001, 2, 120, 1408, 30, 300},        // CombatTable
    {0x32, 900, 0x000001, 2, 176, 176, 100, 200},       // ParticleEmitterInfo
    {PHYSICS_SCRIPT_PREFIX, 715, 0x000001, 5, 0, 0, 0, 0},     // PhysicsScript: written, not filled
    {0x34, 140, 0x000001, 3, 24, 360, 30, 300},         // PhysicsScriptTable
}};

constexpr std::uint32_t REFERENCE_PLANNED = std::accumulate(
    TYPE_PLANS.begin(), TYPE_PLANS.end(), 0u, [](std::uint32_t n, const TypePlan& p) { return n + p.count; });

// Ids in every archive: the known scripts and the script the unsupported-hook
// fault changes, a few scripts far above the dense range (as patches leave
// them), and the emitter-info and wave files the known scripts name.
constexpr std::uint32_t FIXED_IDS[] = {
    0x33000007, 0x33000008, 0x33000009, SKY_CHAIN_SCRIPT_ID, MOON_SCRIPT_ID, UNSUPPORTED_HOOK_SCRIPT_ID,
    0x33001A2C, 0x33002F10, 0x3300C001, 0x3200024C, 0x3200024D, 0x320003B1, 0x32000100, 0x32000101,
    0x32000102, 0x32000103, 0x32000104, 0x32000105, 0x32000011, 0x32000012, 0x3200017F, 0x0A0001A7,
    0x0A000044, 0x0A000045};

// A count in [lo, hi] that favours small values, as file sizes do.
std::uint32_t skewed(Rng& rng, std::uint32_t lo, std::uint32_t hi) {
  const std::uint64_t reach = rng.below(hi - lo + 1);
  return lo + static_cast<std::uint32_t>(rng.below(reach + 1));
}

}  // namespace

const TypePlan& plan_for(std::uint8_t prefix) {
  return *std::ranges::find(TYPE_PLANS, prefix, &TypePlan::prefix);  // every catalogued prefix has one
}

Catalogue catalogue(std::optional<std::uint32_t> files) {
  Catalogue ids;
  for (const TypePlan& plan : TYPE_PLANS) {
    const std::uint64_t count =
        files ? std::max<std::uint64_t>(1, (std::uint64_t{plan.count} * *files + REFERENCE_PLANNED / 2) / REFERENCE_PLANNED)
              : plan.count;
    Rng rng(SEED + plan.prefix);
    std::uint32_t low = plan.first_low;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (low > 0xFFFFFF) throw std::length_error("more files of one type than 24 bits of id hold");
      ids[plan.prefix].push_back((std::uint32_t{plan.prefix} << 24) | low);
      low += static_cast<std::uint32_t>(rng.between(1, plan.max_gap));
    }
  }
  for (const std::uint32_t id : FIXED_IDS) {
    auto& of_type = ids[static_cast<std::uint8_t>(id >> 24)];
    const auto at = std::lower_bound(of_type.begin(), of_type.end(), id);
    if (at == of_type.end() || *at != id) of_type.insert(at, id);
  }
  return ids;
}

std::uint32_t pick(const Catalogue& cat, std::uint8_t prefix, Rng& rng) {
  const auto& ids = cat.at(prefix);
  return ids.empty() ? 0 : ids[rng.below(ids.size())];
}

Bytes fill_content(const TypePlan& plan, Rng& rng, std::uint32_t max_size) {
  const std::uint32_t size = std::min(max_size, skewed(rng, plan.min_size, plan.max_size));
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t run = std::min<std::size_t>(size - out.size(), rng.between(4, 32));
    if (out.size() >= run && rng.chance(plan.repeat_per_mille)) {
      // Earlier bytes again, within the distance the compressor's window reaches.
      const std::size_t distance = rng.between(run, std::min<std::size_t>(out.size(), 4095));
      const std::size_t from = out.size() - distance;
      for (std::size_t k = 0; k < run; ++k) out.push_back(out[from + k]);
      continue;
    }
    for (std::size_t k = 0; k < run; k += 8) {
      const std::uint64_t bits = rng.next();
      for (std::size_t j = 0; j < 8 && k + j < run; ++j) out.push_back(static_cast<std::byte>(bits >> (8 * j)));
    }
  }
  return out;
}

}  // namespace tarnwick_tools::reference
