// Builds the reference archive's files type by type. Every value comes from
// fixed seeds through Rng and integer arithmetic (floats only as exact
// int-to-float conversions and divisions), and every collection is ordered, so
// the bytes are the same on every machine and in every run.
#include "reference_archive/reference_archive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <stdexcept>

#include "wire_model/script.hpp"
#include "tarnwick_common/text.hpp"

namespace tarnwick_tools {
namespace {

using tarnwick_wire::CreateParticleFields;
using tarnwick_wire::encode_script;
using tarnwick_wire::fixed_hook;
using tarnwick_wire::HookRecord;
using tarnwick_wire::LAST_HOOK_TYPE;
using tarnwick_wire::replace_object_hook;
using tarnwick_wire::ScriptEntry;

constexpr std::uint64_t SEED = 0x7A2E'0C1E'D0A7'5EEDull;
constexpr std::uint64_t ID_MIX = 0x9E3779B97F4A7C15ull;

// ------------------------------------------------------------------ byte output

// Appends little-endian values to a buffer.
struct Out {
  Bytes bytes;

  void u8(std::uint32_t v) { bytes.push_back(static_cast<std::byte>(v)); }
  void u16(std::uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(std::uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void raw(std::span<const std::byte> b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void align4() {
    while (bytes.size() % 4 != 0) u8(0);
  }
  // A name as the content files hold it: u16 length, the characters, zeros to a multiple of 4.
  void text(std::string_view s) {
    u16(static_cast<std::uint32_t>(s.size()));
    for (const char c : s) u8(static_cast<unsigned char>(c));
    align4();
  }
};

// ------------------------------------------------------------------ values

// (lo + k) / den for k drawn from [0, hi - lo]: an exact int-to-float conversion
// and one correctly rounded division, so the same bits everywhere.
float grid(Rng& rng, std::int32_t lo, std::int32_t hi, float den) {
  const auto k = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(hi - lo) + 1));
  return static_cast<float>(lo + k) / den;
}
double grid64(Rng& rng, std::int32_t lo, std::int32_t hi, double den) {
  const auto k = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(hi - lo) + 1));
  return static_cast<double>(lo + k) / den;
}

// A count in [lo, hi] that favours small values, as file and list sizes do.
std::uint32_t skewed(Rng& rng, std::uint32_t lo, std::uint32_t hi) {
  return lo + static_cast<std::uint32_t>(rng.below(rng.below(hi - lo + 1) + 1));
}

template <class T, std::size_t N>
T pick(Rng& rng, const std::array<T, N>& from) {
  return from[rng.below(N)];
}

// f32 patterns that a bit-exact codec must carry unchanged.
constexpr std::array<std::uint32_t, 8> ODD_F32{
    0x7FA00001,  // signalling NaN with a payload
    0xFF812345,  // negative signalling NaN
    0x7FC0DEAD,  // quiet NaN with a payload
    0x80000000,  // negative zero
    0x00000001,  // smallest denormal
    0x807FFFFF,  // largest negative denormal
    0x7F800000,  // +infinity
    0xFF800000,  // -infinity
};
// f64 patterns for entry times.
constexpr std::array<std::uint64_t, 7> ODD_F64{
    0x8000000000000000,  // negative zero
    0x7FF4000000000123,  // signalling NaN with a payload
    0xFFF8000000000ABC,  // negative quiet NaN with a payload
    0x0000000000000001,  // smallest denormal
    0x000FFFFFFFFFFFFF,  // largest denormal
    0x7FF0000000000000,  // +infinity
    0x3FF0000000000001,  // one ulp above 1.0
};

std::uint32_t f32_bits(float v) { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t f64_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// cos(45 degrees) as stored by the content tools: the quaternion of a quarter turn.
constexpr float HALF_SQRT2 = 0.70710677f;

// ------------------------------------------------------------------ the catalogue

// How many files of one type the archive holds and where their ids lie.
struct TypePlan {
  std::uint8_t prefix;
  std::uint32_t full_count;
  std::uint32_t small_count;
  std::uint32_t first_low;  // low 24 bits of the first id
  std::uint32_t max_gap;    // ids step by 1 to max_gap
};

constexpr std::array<TypePlan, 23> TYPE_PLANS{{
    {0x01, 1700, 40, 0x000001, 3},  // GfxObj: meshes
    {0x02, 650, 14, 0x000001, 3},   // Setup: part assemblies
    {0x03, 380, 6, 0x000001, 4},    // Animation
    {0x04, 90, 2, 0x000001, 6},     // Palette
    {0x05, 420, 10, 0x000001, 3},   // SurfaceTexture
    {0x06, 170, 4, 0x000001, 5},    // RenderSurface: texels
    {0x08, 520, 14, 0x000001, 2},   // Surface
    {0x09, 60, 2, 0x000001, 4},     // MotionTable
    {0x0A, 150, 3, 0x000001, 3},    // Wave
    {0x0D, 120, 2, 0x000001, 5},    // Environment
    {0x0E, 10, 2, 0x000002, 4},     // tables
    {0x0F, 80, 2, 0x000001, 3},     // PaletteSet
    {0x10, 200, 4, 0x000001, 4},    // Clothing
    {0x11, 300, 6, 0x000001, 3},    // GfxObjDegradeInfo
    {0x12, 60, 2, 0x000001, 4},     // Scene
    {0x13, 1, 1, 0x000000, 1},      // Region
    {0x20, 110, 3, 0x000001, 3},    // SoundTable
    {0x22, 20, 2, 0x000001, 2},     // EnumMapper
    {0x25, 15, 2, 0x000001, 2},     // DidMapper
    {0x30, 10, 1, 0x000001, 2},     // CombatTable
    {0x32, 900, 30, 0x000001, 2},   // ParticleEmitterInfo
    {0x33, 715, 30, 0x000001, 5},   // PhysicsScript
    {0x34, 140, 4, 0x000001, 3},    // PhysicsScriptTable
}};

// Emitter-info and wave files that the known scripts name; always present.
constexpr std::array<std::uint32_t, 12> KNOWN_EMITTERS{
    0x3200024C, 0x3200024D, 0x320003B1, 0x32000100, 0x32000101, 0x32000102,
    0x32000103, 0x32000104, 0x32000105, 0x32000011, 0x32000012, 0x3200017F,
};
constexpr std::array<std::uint32_t, 3> KNOWN_WAVES{0x0A0001A7, 0x0A000044, 0x0A000045};

// The ids of every file, by type prefix, ascending.
class Catalogue {
 public:
  explicit Catalogue(ReferenceSize size) {
    for (const TypePlan& plan : TYPE_PLANS) {
      Rng rng(SEED + plan.prefix);
      std::vector<std::uint32_t>& ids = ids_[plan.prefix];
      std::uint32_t low = plan.first_low;
      const std::uint32_t count = size == ReferenceSize::Full ? plan.full_count : plan.small_count;
      for (std::uint32_t i = 0; i < count; ++i) {
        ids.push_back((std::uint32_t{plan.prefix} << 24) | low);
        low += static_cast<std::uint32_t>(rng.between(1, plan.max_gap));
      }
    }
    for (const std::uint32_t id : KNOWN_SCRIPT_IDS) add(id);
    add(UNSUPPORTED_HOOK_SCRIPT_ID);
    // A few scripts far above the dense range, as patches leave them.
    for (const std::uint32_t id : {0x33001A2Cu, 0x33002F10u, 0x3300C001u}) add(id);
    for (const std::uint32_t id : KNOWN_EMITTERS) add(id);
    for (const std::uint32_t id : KNOWN_WAVES) add(id);
  }

  const std::vector<std::uint32_t>& of(std::uint8_t prefix) const { return ids_.at(prefix); }
  // A random id of the type (0 when there is none).
  std::uint32_t pick(std::uint8_t prefix, Rng& rng) const {
    const auto& ids = of(prefix);
    return ids.empty() ? 0 : ids[rng.below(ids.size())];
  }
  const std::map<std::uint8_t, std::vector<std::uint32_t>>& all() const { return ids_; }

 private:
  void add(std::uint32_t id) {
    auto& ids = ids_[static_cast<std::uint8_t>(id >> 24)];
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) ids.insert(at, id);
  }

  std::map<std::uint8_t, std::vector<std::uint32_t>> ids_;
};

// Caps that keep the small archive small.
struct Limits {
  std::uint32_t max_vertices;
  std::uint32_t max_texture_dim;
  std::uint32_t max_wave_samples;
  std::uint32_t max_anim_frames;
  std::uint32_t max_script_entries;
  std::uint32_t table_records;
};

Limits limits_for(ReferenceSize size) {
  if (size == ReferenceSize::Small) return {24, 16, 400, 4, 12, 12};
  return {320, 512, 200000, 80, 150, 900};
}

// ------------------------------------------------------------------ shared record pieces

void frame(Out& o, Rng& rng) {
  o.f32(grid(rng, -400, 400, 20.0f));
  o.f32(grid(rng, -400, 400, 20.0f));
  o.f32(grid(rng, -40, 200, 20.0f));
  if (rng.chance(600)) {
    o.f32(1.0f);
    o.f32(0.0f);
    o.f32(0.0f);
    o.f32(0.0f);
  } else {
    o.f32(HALF_SQRT2);
    o.f32(0.0f);
    o.f32(0.0f);
    o.f32(rng.chance(500) ? HALF_SQRT2 : -HALF_SQRT2);
  }
}

// A vertex array: type, count, then per vertex an index, its uv pairs, position and normal.
void vertex_array(Out& o, Rng& rng, std::uint32_t count) {
  o.u32(1);
  o.u32(count);
  for (std::uint32_t v = 0; v < count; ++v) {
    const std::uint32_t uvs = rng.chance(850) ? 1 : 2;
    o.u16(v);
    o.u16(uvs);
    o.f32(grid(rng, -300, 300, 100.0f));
    o.f32(grid(rng, -300, 300, 100.0f));
    o.f32(grid(rng, 0, 400, 100.0f));
    o.f32(grid(rng, -100, 100, 100.0f));
    o.f32(grid(rng, -100, 100, 100.0f));
    o.f32(grid(rng, -100, 100, 100.0f));
    for (std::uint32_t k = 0; k < uvs; ++k) {
      o.f32(grid(rng, 0, 256, 256.0f));
      o.f32(grid(rng, 0, 256, 256.0f));
    }
  }
}

void polygons(Out& o, Rng& rng, std::uint32_t count, std::uint32_t vertices) {
  o.u32(count);
  for (std::uint32_t p = 0; p < count; ++p) {
    const std::uint32_t sides = rng.chance(700) ? 3 : 4;
    o.u16(p);
    o.u8(sides);
    o.u8(static_cast<std::uint32_t>(rng.below(3)));   // stippling
    o.u32(static_cast<std::uint32_t>(rng.below(2)));  // cull mode
    o.u16(static_cast<std::uint32_t>(rng.below(4)));  // front surface
    o.u16(0xFFFF);                                    // no back surface
    for (std::uint32_t s = 0; s < sides; ++s) o.u16(static_cast<std::uint32_t>(rng.below(vertices)));
    for (std::uint32_t s = 0; s < sides; ++s) o.u8(0);
    o.align4();
  }
}

// A plausible record name made of syllables.
std::string name(Rng& rng) {
  static constexpr std::array<std::string_view, 16> SYLLABLES{"ka",  "ren", "tor", "mi", "vel", "os",  "an", "dra",
                                                              "shi", "lum", "ex",  "or", "tha", "wyn", "el", "gor"};
  std::string out;
  const std::uint32_t parts = static_cast<std::uint32_t>(rng.between(2, 4));
  for (std::uint32_t i = 0; i < parts; ++i) out += SYLLABLES[rng.below(SYLLABLES.size())];
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// ------------------------------------------------------------------ content by type

Bytes gfx_obj(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  Out o;
  const std::uint32_t flags = static_cast<std::uint32_t>(rng.between(1, 7));
  o.u32(id);
  o.u32(flags);
  const std::uint32_t surfaces = static_cast<std::uint32_t>(rng.between(1, 4));
  o.u32(surfaces);
  for (std::uint32_t s = 0; s < surfaces; ++s) o.u32(cat.pick(0x08, rng));
  const std::uint32_t vertices = skewed(rng, 4, lim.max_vertices);
  vertex_array(o, rng, vertices);
  polygons(o, rng, skewed(rng, 1, vertices), vertices);
  for (int i = 0; i < 3; ++i) o.f32(grid(rng, -100, 100, 50.0f));  // sort centre
  if ((flags & 4) != 0) o.u32(cat.pick(0x11, rng));
  return o.bytes;
}

Bytes setup(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  const std::uint32_t flags = static_cast<std::uint32_t>(rng.below(4));
  const std::uint32_t parts = skewed(rng, 1, 24);
  o.u32(id);
  o.u32(flags);
  o.u32(parts);
  for (std::uint32_t p = 0; p < parts; ++p) o.u32(cat.pick(0x01, rng));
  if ((flags & 1) != 0)
    for (std::uint32_t p = 0; p < parts; ++p) o.u32(p == 0 ? 0xFFFFFFFF : static_cast<std::uint32_t>(rng.below(p)));
  if ((flags & 2) != 0)
    for (std::uint32_t p = 0; p < parts * 3; ++p) o.f32(grid(rng, 50, 200, 100.0f));
  const std::uint32_t holding = static_cast<std::uint32_t>(rng.below(4));
  o.u32(holding);
  for (std::uint32_t h = 0; h < holding; ++h) {
    o.u32(h + 1);
    o.u32(static_cast<std::uint32_t>(rng.below(parts)));
    frame(o, rng);
  }
  const std::uint32_t placements = static_cast<std::uint32_t>(rng.between(1, 3));
  o.u32(placements);
  for (std::uint32_t k = 0; k < placements; ++k) {
    o.u32(k == 0 ? 0x65 : static_cast<std::uint32_t>(rng.between(0x66, 0x70)));
    o.u32(parts);
    for (std::uint32_t p = 0; p < parts; ++p) frame(o, rng);
  }
  o.f32(grid(rng, 50, 400, 100.0f));  // height
  o.f32(grid(rng, 20, 200, 100.0f));  // radius
  o.f32(grid(rng, 0, 100, 100.0f));   // step up
  o.f32(grid(rng, 0, 100, 100.0f));   // step down
  o.u32(cat.pick(0x03, rng));
  o.u32(rng.chance(300) ? cat.pick(0x33, rng) : 0);
  o.u32(cat.pick(0x09, rng));
  o.u32(cat.pick(0x20, rng));
  o.u32(rng.chance(400) ? cat.pick(0x34, rng) : 0);
  return o.bytes;
}

Bytes animation(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  Out o;
  const std::uint32_t flags = static_cast<std::uint32_t>(rng.below(2));
  const std::uint32_t parts = skewed(rng, 1, 34);
  const std::uint32_t frames = skewed(rng, 2, lim.max_anim_frames);
  o.u32(id);
  o.u32(flags);
  o.u32(parts);
  o.u32(frames);
  // Each part moves in small steps from frame to frame, as sampled motion does.
  std::vector<std::array<std::int32_t, 7>> pose(parts);
  for (auto& p : pose)
    for (auto& c : p) c = static_cast<std::int32_t>(rng.below(2001)) - 1000;
  for (std::uint32_t f = 0; f < frames; ++f) {
    if ((flags & 1) != 0) frame(o, rng);
    for (auto& p : pose)
      for (auto& c : p) {
        c += static_cast<std::int32_t>(rng.below(9)) - 4;
        o.f32(static_cast<float>(c) / 1000.0f);
      }
    // Frame hooks: mostly none; now and then a sound or a particle effect.
    const std::uint32_t hooks = rng.chance(900) ? 0 : 1;
    o.u32(hooks);
    for (std::uint32_t h = 0; h < hooks; ++h) {
      if (rng.chance(500)) {
        Out body;
        body.u32(cat.pick(0x0A, rng));
        o.raw(fixed_hook(1, 0, body.bytes).bytes());
      } else {
        CreateParticleFields cp;
        cp.emitter_info_id = cat.pick(0x32, rng);
        cp.aux_word = static_cast<std::uint32_t>(rng.below(parts));
        cp.frame_bits = {0, 0, 0, f32_bits(1.0f), 0, 0, 0};
        cp.emitter_id = h + 1;
        o.raw(fixed_hook(tarnwick_wire::CREATE_PARTICLE_HOOK_TYPE, 0, cp.bytes()).bytes());
      }
    }
  }
  return o.bytes;
}

Bytes palette(std::uint32_t id, Rng& rng, const Catalogue&, const Limits&) {
  Out o;
  const std::uint32_t count = rng.chance(700) ? 2048 : 256;
  o.u32(id);
  o.u32(count);
  // Ramps of colour: a start colour and a per-entry step, restarted every 64 entries.
  std::uint32_t r = 0, g = 0, b = 0, dr = 0, dg = 0, db = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i % 64 == 0) {
      r = static_cast<std::uint32_t>(rng.below(64));
      g = static_cast<std::uint32_t>(rng.below(64));
      b = static_cast<std::uint32_t>(rng.below(64));
      dr = static_cast<std::uint32_t>(rng.below(4));
      dg = static_cast<std::uint32_t>(rng.below(4));
      db = static_cast<std::uint32_t>(rng.below(4));
    }
    o.u32(0xFF000000u | (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | std::min(b, 255u));
    r += dr;
    g += dg;
    b += db;
  }
  return o.bytes;
}

Bytes surface_texture(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  o.u32(rng.chance(800) ? 0 : 2);
  const std::uint32_t count = skewed(rng, 1, 3);
  o.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) o.u32(cat.pick(0x06, rng));
  return o.bytes;
}

Bytes render_surface(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  struct Format {
    std::uint32_t code;
    std::uint32_t bytes_per_texel;
  };
  static constexpr std::array<Format, 6> FORMATS{{{0x14, 3}, {0x15, 4}, {0x15, 4}, {0x17, 2}, {0x29, 1}, {0x29, 1}}};
  const Format format = pick(rng, FORMATS);
  std::uint32_t width = 16u << rng.below(5);  // 16 to 256
  std::uint32_t height = rng.chance(700) ? width : width / 2;
  if (lim.max_texture_dim >= 512 && rng.chance(25)) {  // a few large ones
    width = 512;
    height = 256;
  }
  width = std::min(width, lim.max_texture_dim);
  height = std::max(1u, std::min(height, lim.max_texture_dim));
  Out o;
  o.u32(id);
  o.u32(6);
  o.u32(width);
  o.u32(height);
  o.u32(format.code);
  const std::uint32_t length = width * height * format.bytes_per_texel;
  o.u32(length);
  // A tiled gradient with a little noise: neighbouring texels are alike, as in painted textures.
  const std::uint32_t fx = static_cast<std::uint32_t>(rng.between(0, 3));
  const std::uint32_t fy = static_cast<std::uint32_t>(rng.between(0, 3));
  const std::uint32_t base = rng.next_u32();
  const std::uint32_t tile = 4u << rng.below(4);
  std::uint64_t noise = 0;
  int noise_left = 0;
  o.bytes.reserve(o.bytes.size() + length + 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (std::uint32_t c = 0; c < format.bytes_per_texel; ++c) {
        if (noise_left == 0) {
          noise = rng.next();
          noise_left = 16;
        }
        const std::uint32_t checker = ((x / tile + y / tile) % 2) * 24;
        o.u8((base >> (8 * (c % 4))) + x * fx + y * fy + checker + static_cast<std::uint32_t>(noise & 7));
        noise >>= 4;
        --noise_left;
      }
  if (format.code == 0x29) o.u32(cat.pick(0x04, rng));
  return o.bytes;
}

Bytes surface(std::uint32_t, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  const bool textured = rng.chance(750);
  o.u32(textured ? (rng.chance(500) ? 2u : 4u) : 1u);
  if (textured) {
    o.u32(cat.pick(0x05, rng));
    o.u32(rng.chance(400) ? cat.pick(0x04, rng) : 0);
  } else {
    o.u32(0xFF000000u | (rng.next_u32() & 0xFFFFFF));
  }
  o.f32(grid(rng, 0, 4, 4.0f));
  o.f32(grid(rng, 0, 4, 4.0f));
  o.f32(grid(rng, 2, 4, 4.0f));
  return o.bytes;
}

Bytes motion_table(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  Out o;
  o.u32(id);
  o.u32(0x8000003D);
  const std::uint32_t styles = skewed(rng, 1, 12);
  o.u32(styles);
  for (std::uint32_t s = 0; s < styles; ++s) {
    o.u32(0x80000000u | static_cast<std::uint32_t>(rng.between(0x3C, 0x50)));
    o.u32(0x41000000u | static_cast<std::uint32_t>(rng.between(3, 20)));
  }
  const std::uint32_t cycles = skewed(rng, 4, std::min(200u, lim.table_records));
  o.u32(cycles);
  for (std::uint32_t c = 0; c < cycles; ++c) {
    o.u32(rng.next_u32() & 0x00FFFFFF);
    const std::uint32_t anims = skewed(rng, 1, 4);
    o.u8(anims);
    o.u8(static_cast<std::uint32_t>(rng.below(4)));
    o.u16(0);
    for (std::uint32_t a = 0; a < anims; ++a) {
      o.u32(cat.pick(0x03, rng));
      o.u32(0);
      o.u32(0xFFFFFFFF);
      o.f32(grid(rng, 10, 60, 1.0f));
    }
  }
  return o.bytes;
}

Bytes wave(std::uint32_t id, Rng& rng, const Catalogue&, const Limits& lim) {
  const bool stereo = rng.chance(200);
  const std::uint32_t rate = rng.chance(300) ? 44100 : 22050;
  const std::uint32_t channels = stereo ? 2 : 1;
  const std::uint32_t frames = std::min(skewed(rng, 400, 90000), lim.max_wave_samples);
  const std::uint32_t data_size = frames * channels * 2;
  Out o;
  o.u32(id);
  o.u32(18);  // format header length
  o.u32(data_size);
  o.u16(1);  // PCM
  o.u16(channels);
  o.u32(rate);
  o.u32(rate * channels * 2);
  o.u16(channels * 2);
  o.u16(16);
  o.u16(0);
  o.bytes.reserve(o.bytes.size() + data_size);
  // A decaying triangle wave with noise: integer arithmetic only.
  const std::int64_t period = static_cast<std::int64_t>(rng.between(20, 400));
  const std::int64_t amp = static_cast<std::int64_t>(rng.between(2000, 20000));
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int64_t phase = i % period;
    const std::int64_t tri = phase < period / 2 ? 4 * amp * phase / period - amp : 3 * amp - 4 * amp * phase / period;
    const std::int64_t decayed = tri * (frames - i) / frames;
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::int64_t sample = decayed + static_cast<std::int64_t>(rng.below(512)) - 256;
      o.u16(static_cast<std::uint32_t>(static_cast<std::uint16_t>(sample)));
    }
  }
  return o.bytes;
}

Bytes environment(std::uint32_t id, Rng& rng, const Catalogue&, const Limits& lim) {
  Out o;
  o.u32(id);
  const std::uint32_t cells = skewed(rng, 1, 12);
  o.u32(cells);
  for (std::uint32_t c = 0; c < cells; ++c) {
    o.u32(c);
    const std::uint32_t vertices = skewed(rng, 4, std::min(lim.max_vertices, 120u));
    vertex_array(o, rng, vertices);
    polygons(o, rng, skewed(rng, 1, vertices), vertices);
    const std::uint32_t portals = static_cast<std::uint32_t>(rng.below(4));
    o.u32(portals);
    for (std::uint32_t p = 0; p < portals; ++p) o.u16(static_cast<std::uint32_t>(rng.below(vertices)));
    o.align4();
  }
  return o.bytes;
}

// Game tables: named records with a few values each.
Bytes table(std::uint32_t id, Rng& rng, const Catalogue&, const Limits& lim) {
  Out o;
  o.u32(id);
  const std::uint32_t records = skewed(rng, 8, lim.table_records);
  o.u32(records);
  for (std::uint32_t r = 0; r < records; ++r) {
    o.u32(r + 1);
    o.text(name(rng));
    o.text(name(rng) + " " + name(rng));
    const std::uint32_t values = static_cast<std::uint32_t>(rng.between(2, 12));
    for (std::uint32_t v = 0; v < values; ++v) o.u32(static_cast<std::uint32_t>(rng.below(v % 2 == 0 ? 10 : 1000)));
  }
  return o.bytes;
}

Bytes palette_set(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  const std::uint32_t count = skewed(rng, 1, 40);
  o.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) o.u32(cat.pick(0x04, rng));
  return o.bytes;
}

Bytes clothing(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  const std::uint32_t setups = skewed(rng, 1, 8);
  o.u32(setups);
  for (std::uint32_t s = 0; s < setups; ++s) {
    o.u32(cat.pick(0x02, rng));
    const std::uint32_t parts = skewed(rng, 1, 6);
    o.u32(parts);
    for (std::uint32_t p = 0; p < parts; ++p) {
      o.u8(static_cast<std::uint32_t>(rng.below(20)));
      o.u32(cat.pick(0x01, rng));
      const std::uint32_t changes = static_cast<std::uint32_t>(rng.below(3));
      o.u8(changes);
      for (std::uint32_t c = 0; c < changes; ++c) {
        o.u32(cat.pick(0x05, rng));
        o.u32(cat.pick(0x05, rng));
      }
    }
    o.align4();
  }
  const std::uint32_t effects = static_cast<std::uint32_t>(rng.below(4));
  o.u32(effects);
  for (std::uint32_t e = 0; e < effects; ++e) {
    o.u32(e + 1);
    o.f32(grid(rng, 0, 20, 20.0f));
    o.u32(cat.pick(0x0F, rng));
  }
  return o.bytes;
}

Bytes degrade_info(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  const std::uint32_t count = static_cast<std::uint32_t>(rng.between(1, 4));
  o.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    o.u32(cat.pick(0x01, rng));
    o.u32(static_cast<std::uint32_t>(rng.between(1, 2)));
    o.f32(grid(rng, 0, 50, 1.0f));
    o.f32(grid(rng, 10, 100, 1.0f));
    o.f32(grid(rng, 100, 400, 1.0f));
  }
  return o.bytes;
}

Bytes scene(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  Out o;
  o.u32(id);
  const std::uint32_t objects = skewed(rng, 1, std::min(lim.table_records, 60u));
  o.u32(objects);
  for (std::uint32_t i = 0; i < objects; ++i) {
    o.u32(i + 1);
    o.u32(rng.chance(600) ? cat.pick(0x01, rng) : cat.pick(0x02, rng));
    frame(o, rng);
    o.f32(grid(rng, 0, 100, 100.0f));  // frequency
    o.f32(grid(rng, 0, 12, 1.0f));     // displacement x
    o.f32(grid(rng, 0, 12, 1.0f));     // displacement y
    o.f32(grid(rng, 50, 100, 100.0f));
    o.f32(grid(rng, 100, 200, 100.0f));
    o.f32(grid(rng, 0, 360, 1.0f));
    o.f32(0.0f);
    o.f32(grid(rng, 0, 100, 100.0f));
    o.u32(static_cast<std::uint32_t>(rng.below(2)));
    o.u32(static_cast<std::uint32_t>(rng.below(2)));
    o.u32(0);
  }
  return o.bytes;
}

Bytes region(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  Out o;
  o.u32(id);
  o.u32(1);
  o.u32(3);
  o.text("Tarnwick");
  const std::uint32_t terrain_types = 32;
  for (std::uint32_t t = 0; t < terrain_types; ++t) {
    o.text(name(rng));
    o.u32(0xFF000000u | (rng.next_u32() & 0xFFFFFF));
    o.u32(cat.pick(0x12, rng));
  }
  const std::uint32_t heights = 256;
  for (std::uint32_t h = 0; h < heights; ++h) o.f32(static_cast<float>(h * h) / 64.0f);
  const std::uint32_t days = std::min(lim.table_records, 400u);
  o.u32(days);
  for (std::uint32_t d = 0; d < days; ++d) {
    o.f32(static_cast<float>(d) / static_cast<float>(days));
    o.u32(cat.pick(0x01, rng));
    o.u32(cat.pick(0x33, rng));
    for (int k = 0; k < 6; ++k) o.f32(grid(rng, 0, 255, 255.0f));
  }
  return o.bytes;
}

Bytes sound_table(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  o.u32(0x20000000u | (rng.next_u32() & 0xFFFF));
  const std::uint32_t kinds = skewed(rng, 1, 24);
  o.u32(kinds);
  for (std::uint32_t k = 0; k < kinds; ++k) {
    o.u32(static_cast<std::uint32_t>(rng.between(1, 0x7F)));
    const std::uint32_t entries = skewed(rng, 1, 5);
    o.u32(entries);
    for (std::uint32_t e = 0; e < entries; ++e) {
      o.u32(cat.pick(0x0A, rng));
      o.f32(grid(rng, 0, 10, 10.0f));
      o.f32(grid(rng, 1, 10, 10.0f));
      o.f32(grid(rng, 2, 10, 10.0f));
    }
  }
  return o.bytes;
}

Bytes enum_mapper(std::uint32_t id, Rng& rng, const Catalogue&, const Limits& lim) {
  Out o;
  o.u32(id);
  o.u32(rng.chance(300) ? 0x22000001 : 0);
  const std::uint32_t count = skewed(rng, 4, std::min(lim.table_records, 300u));
  o.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    o.u32(i + 1);
    o.text(name(rng));
  }
  return o.bytes;
}

Bytes did_mapper(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  Out o;
  o.u32(id);
  const std::uint32_t count = skewed(rng, 4, std::min(lim.table_records, 300u));
  o.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    o.u32(i + 1);
    o.text(name(rng));
  }
  o.u32(count);
  static constexpr std::array<std::uint8_t, 4> TARGETS{0x02, 0x06, 0x0A, 0x33};
  for (std::uint32_t i = 0; i < count; ++i) {
    o.u32(i + 1);
    o.u32(cat.pick(pick(rng, TARGETS), rng));
  }
  return o.bytes;
}

Bytes combat_table(std::uint32_t id, Rng& rng, const Catalogue&, const Limits&) {
  Out o;
  o.u32(id);
  const std::uint32_t count = skewed(rng, 4, 64);
  o.u32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    o.u32(static_cast<std::uint32_t>(rng.between(1, 12)));
    o.u32(static_cast<std::uint32_t>(rng.between(1, 3)));
    o.u32(static_cast<std::uint32_t>(rng.between(1, 4)));
    o.f32(grid(rng, 0, 100, 100.0f));
    o.u32(static_cast<std::uint32_t>(rng.below(16)));
    o.u32(1u << rng.below(16));
    o.u32(static_cast<std::uint32_t>(rng.below(3)));
  }
  return o.bytes;
}

Bytes emitter_info(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  o.u32(0);
  o.u32(static_cast<std::uint32_t>(rng.between(1, 3)));   // emitter type
  o.u32(static_cast<std::uint32_t>(rng.between(1, 12)));  // particle type
  o.u32(cat.pick(0x01, rng));
  o.u32(cat.pick(0x01, rng));
  o.f64(grid64(rng, 1, 200, 100.0));  // birth rate
  o.u32(static_cast<std::uint32_t>(rng.between(1, 200)));
  o.u32(static_cast<std::uint32_t>(rng.below(20)));
  o.u32(rng.chance(300) ? 0 : static_cast<std::uint32_t>(rng.between(1, 500)));
  o.f64(grid64(rng, 0, 100, 10.0));  // total seconds
  o.f64(grid64(rng, 1, 80, 10.0));   // lifespan
  o.f64(grid64(rng, 0, 20, 10.0));   // lifespan spread
  for (int v = 0; v < 4; ++v) {      // offset direction, then the a, b, c motion vectors
    o.f32(grid(rng, -10, 10, 10.0f));
    o.f32(grid(rng, -10, 10, 10.0f));
    o.f32(grid(rng, -10, 10, 10.0f));
    o.f32(grid(rng, 0, 10, 10.0f));
    o.f32(grid(rng, 10, 40, 10.0f));
  }
  for (int s = 0; s < 6; ++s) o.f32(grid(rng, 0, 40, 20.0f));  // scale and transparency
  o.u32(static_cast<std::uint32_t>(rng.below(2)));
  return o.bytes;
}

Bytes script_table(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits&) {
  Out o;
  o.u32(id);
  const std::uint32_t kinds = skewed(rng, 1, 12);
  o.u32(kinds);
  for (std::uint32_t k = 0; k < kinds; ++k) {
    o.u32(static_cast<std::uint32_t>(rng.between(0x13, 0x90)));
    const std::uint32_t scripts = skewed(rng, 1, 6);
    o.u32(scripts);
    for (std::uint32_t s = 0; s < scripts; ++s) {
      o.f32(grid(rng, 0, 4, 4.0f));
      o.u32(cat.pick(0x33, rng));
    }
  }
  return o.bytes;
}

// ------------------------------------------------------------------ PhysicsScripts

Bytes u32_body(std::initializer_list<std::uint32_t> values) {
  Out o;
  for (const std::uint32_t v : values) o.u32(v);
  return o.bytes;
}

HookRecord particle_hook(std::uint32_t type, std::uint32_t aux, std::uint32_t emitter_info_id, std::uint32_t aux_word,
                         std::array<std::uint32_t, 7> frame_bits, std::uint32_t emitter_id) {
  return fixed_hook(type, aux, CreateParticleFields{emitter_info_id, aux_word, frame_bits, emitter_id}.bytes());
}

// Frame bits: origin x y z, orientation w x y z.
std::array<std::uint32_t, 7> at(float x, float y, float z) {
  return {f32_bits(x), f32_bits(y), f32_bits(z), f32_bits(1.0f), 0, 0, 0};
}

std::uint32_t hook_aux(Rng& rng) {
  const std::uint64_t r = rng.below(100);
  if (r < 60) return 0;
  if (r < 80) return 1;
  if (r < 95) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(rng.between(2, 9));
}

// A float of a hook body: mostly on a grid, now and then a pattern that only a
// bit-exact codec keeps.
std::uint32_t body_float(Rng& rng, std::int32_t lo, std::int32_t hi, float den) {
  if (rng.chance(25)) return pick(rng, ODD_F32);
  return f32_bits(grid(rng, lo, hi, den));
}

CreateParticleFields random_particle(Rng& rng, const Catalogue& cat) {
  CreateParticleFields cp;
  cp.emitter_info_id = rng.chance(80) ? 0 : cat.pick(0x32, rng);
  cp.aux_word = rng.chance(150) ? 0xFFFFFFFF : static_cast<std::uint32_t>(rng.below(26));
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
    if (rng.chance(15)) cp.frame_bits[k] = pick(rng, ODD_F32);
  cp.emitter_id = static_cast<std::uint32_t>(rng.below(12)) + (rng.chance(100) ? 0x100u : 0u);
  return cp;
}

// Relative frequency of each hook type in ordinary scripts, indexed by type:
// particle effects dominate, as they do in effect scripts.
constexpr std::array<std::uint32_t, LAST_HOOK_TYPE + 1> HOOK_WEIGHTS{
    1, 10, 4, 2, 1, 4, 3, 2, 2, 2, 2, 2, 2, 30, 8, 6, 3, 1, 2, 5, 2, 1, 2, 2, 1, 2, 4,
};

HookRecord random_hook(Rng& rng, const Catalogue& cat) {
  std::uint32_t total = 0;
  for (const std::uint32_t w : HOOK_WEIGHTS) total += w;
  std::uint64_t r = rng.below(total);
  std::uint32_t type = 0;
  while (r >= HOOK_WEIGHTS[type]) r -= HOOK_WEIGHTS[type++];
  const std::uint32_t aux = hook_aux(rng);
  switch (type) {
    case 0:
    case 4:
    case 17:
      return fixed_hook(type, aux, {});
    case 1:  // sound
      return fixed_hook(type, aux, u32_body({cat.pick(0x0A, rng)}));
    case 2:   // sound-table entry
    case 18:  // default script
      return fixed_hook(type, aux, u32_body({static_cast<std::uint32_t>(rng.between(1, 0x7F))}));
    case 3: {  // attack cone: part, four extents, height, hit kind
      Out o;
      o.u32(static_cast<std::uint32_t>(rng.below(20)));
      for (int k = 0; k < 5; ++k) o.u32(body_float(rng, -20, 20, 10.0f));
      o.u32(static_cast<std::uint32_t>(rng.between(1, 4)));
      return fixed_hook(type, aux, o.bytes);
    }
    case 5: {  // replace object: part, then the low (and maybe high) word of a mesh id
      const std::uint32_t mesh = cat.pick(0x01, rng);
      const bool two_words = rng.chance(400);
      const auto word = static_cast<std::uint16_t>(two_words ? 0x8000u | (mesh & 0x7FFF) : mesh & 0x7FFF);
      const std::array<std::byte, 3> pad{static_cast<std::byte>(rng.below(256)), static_cast<std::byte>(rng.below(256)),
                                         static_cast<std::byte>(rng.below(256))};
      const std::array<std::byte, 3> zeros{};
      return replace_object_hook(aux, static_cast<std::uint8_t>(rng.below(30)), word,
                                 static_cast<std::uint16_t>(mesh >> 16), rng.chance(500) ? pad : zeros);
    }
    case 6:   // ethereal
    case 16:  // no draw
    case 25:  // set light
      return fixed_hook(type, aux, u32_body({static_cast<std::uint32_t>(rng.below(2))}));
    case 7:   // part transparency: part, start, end, time
    case 9:   // part luminosity
    case 11:  // part diffuse
      return fixed_hook(type, aux,
                        u32_body({static_cast<std::uint32_t>(rng.below(20)), body_float(rng, 0, 10, 10.0f),
                                  body_float(rng, 0, 10, 10.0f), body_float(rng, 0, 40, 10.0f)}));
    case 8:   // luminosity: start, end, time
    case 10:  // diffuse
    case 20:  // transparency
    case 22:  // spin
      return fixed_hook(
          type, aux,
          u32_body({body_float(rng, -10, 10, 10.0f), body_float(rng, -10, 10, 10.0f), body_float(rng, 0, 40, 10.0f)}));
    case 12:  // scale: end, time
    case 23:  // texture velocity
      return fixed_hook(type, aux, u32_body({body_float(rng, 0, 40, 10.0f), body_float(rng, 0, 40, 10.0f)}));
    case 13:
    case 26:
      return fixed_hook(type, aux, random_particle(rng, cat).bytes());
    case 14:  // destroy particle
    case 15:  // stop particle
      return fixed_hook(type, aux, u32_body({static_cast<std::uint32_t>(rng.below(12))}));
    case 19:  // call another script: its id and a pause
      return fixed_hook(type, aux, u32_body({cat.pick(0x33, rng), body_float(rng, 0, 20, 10.0f)}));
    case 21:  // tweaked sound: wave, priority, probability, volume
      return fixed_hook(type, aux,
                        u32_body({cat.pick(0x0A, rng), body_float(rng, 0, 10, 10.0f), body_float(rng, 0, 10, 10.0f),
                                  body_float(rng, 0, 10, 10.0f)}));
    case 24:  // part texture velocity
      return fixed_hook(type, aux,
                        u32_body({static_cast<std::uint32_t>(rng.below(20)), body_float(rng, -10, 10, 10.0f),
                                  body_float(rng, -10, 10, 10.0f)}));
    default:
      throw std::logic_error("hook weight table covers a type without a body");
  }
}

std::vector<ScriptEntry> ordinary_script(Rng& rng, const Catalogue& cat, const Limits& lim) {
  static constexpr std::array<std::int32_t, 10> STEPS_IN_TWENTIETHS{0, 0, 1, 2, 4, 5, 10, 20, 30, 60};
  const std::uint64_t shape = rng.below(100);
  const std::uint32_t count = shape < 35   ? static_cast<std::uint32_t>(rng.between(1, 3))
                              : shape < 75 ? static_cast<std::uint32_t>(rng.between(4, 12))
                              : shape < 95 ? static_cast<std::uint32_t>(rng.between(13, 40))
                                           : static_cast<std::uint32_t>(rng.between(41, 150));
  std::vector<ScriptEntry> entries;
  std::int32_t twentieths = 0;
  for (std::uint32_t i = 0; i < std::min(count, lim.max_script_entries); ++i) {
    const std::uint64_t time_bits =
        rng.chance(30) ? pick(rng, ODD_F64) : f64_bits(static_cast<double>(twentieths) / 20.0);
    entries.push_back({time_bits, random_hook(rng, cat)});
    twentieths += pick(rng, STEPS_IN_TWENTIETHS);
  }
  return entries;
}

std::vector<ScriptEntry> moon_script() {
  const auto t = [](double s) { return f64_bits(s); };
  return {
      {t(0.0), particle_hook(13, 0, 0x3200024C, 0, at(0.0f, 0.0f, 12.5f), 1)},
      {t(0.0), fixed_hook(1, 0, u32_body({0x0A0001A7}))},
      {t(0.25),
       particle_hook(13, 1, 0x3200024D, 0xFFFFFFFF,
                     {f32_bits(0.5f), 0x80000000, f32_bits(12.5f), f32_bits(HALF_SQRT2), 0, 0, f32_bits(HALF_SQRT2)},
                     2)},
      {t(0.5),
       replace_object_hook(0, 3, 0x8123, 0x0100, std::array{std::byte{0xA5}, std::byte{0x5A}, std::byte{0xC3}})},
      {t(0.5), fixed_hook(8, 0, u32_body({f32_bits(0.0f), f32_bits(1.0f), f32_bits(2.5f)}))},
      {t(1.0),
       particle_hook(13, 0, 0x320003B1, 2, {0x7FA00001, f32_bits(1.75f), 0x00000001, f32_bits(1.0f), 0, 0, 0}, 3)},
      {t(1.0), particle_hook(26, 0, 0x3200024C, 0, at(0.0f, 0.0f, 14.0f), 4)},
      {t(2.0), fixed_hook(12, 0, u32_body({f32_bits(1.5f), f32_bits(0.75f)}))},
      {t(4.0), fixed_hook(14, 0, u32_body({1}))},
      {t(4.5), fixed_hook(15, 0xFFFFFFFF, u32_body({2}))},
      {t(6.0), fixed_hook(19, 0, u32_body({SKY_CHAIN_SCRIPT_ID, f32_bits(0.0f)}))},
      {t(6.0), fixed_hook(22, 0, u32_body({0, 0, f32_bits(0.5f)}))},
  };
}

// The sky chain: a long cycle of cloud emitters started and retired in turn,
// with drifting light, stored compressed across several blocks.
std::vector<ScriptEntry> sky_chain_script() {
  std::vector<ScriptEntry> entries;
  for (std::uint32_t beat = 0; beat < 48; ++beat) {
    const double time = static_cast<double>(beat) * 1.25;
    const std::uint32_t emitter = 0x32000100 + beat % 6;
    const float x = static_cast<float>(static_cast<std::int32_t>(beat % 7) - 3) * 8.0f;
    entries.push_back({f64_bits(time), particle_hook(13, 0, emitter, beat % 4, at(x, 40.0f, 30.0f), beat + 1)});
    if (beat >= 3) entries.push_back({f64_bits(time), fixed_hook(14, 0, u32_body({beat - 2}))});
    entries.push_back({f64_bits(time + 0.5), fixed_hook(10, 0,
                                                        u32_body({f32_bits(static_cast<float>(beat % 8) / 8.0f),
                                                                  f32_bits(1.0f), f32_bits(1.25f)}))});
    if (beat % 8 == 0) entries.push_back({f64_bits(time), fixed_hook(1, 0, u32_body({0x0A000044}))});
    if (beat % 12 == 5) entries.push_back({f64_bits(time), particle_hook(26, 0, 0, 0, at(0.0f, 60.0f, 45.0f), 0x100)});
  }
  entries.push_back({f64_bits(60.0), fixed_hook(19, 0, u32_body({SKY_CHAIN_SCRIPT_ID, f32_bits(0.0f)}))});
  return entries;
}

std::vector<ScriptEntry> known_script_0007() {
  const auto t = [](double s) { return f64_bits(s); };
  return {
      {t(0.0), particle_hook(13, 0, 0x32000011, 0, at(0.0f, 0.0f, 1.0f), 1)},
      {t(0.0), particle_hook(13, 0, 0x32000012, 5, at(0.0f, 0.25f, 1.5f), 2)},
      {t(0.1), fixed_hook(1, 0, u32_body({0x0A000045}))},
      {t(1.5), fixed_hook(14, 0, u32_body({1}))},
      {t(1.5), fixed_hook(19, 0, u32_body({0x33000009, f32_bits(0.5f)}))},
      {t(2.0), fixed_hook(16, 0, u32_body({1}))},
  };
}

std::vector<ScriptEntry> known_script_0008() {
  const auto t = [](double s) { return f64_bits(s); };
  return {
      {t(0.0), particle_hook(13, 0, 0, 0xFFFFFFFF, at(0.0f, 0.0f, 0.0f), 1)},
      {t(0.0), replace_object_hook(1, 2, 0x1234, 0, std::array{std::byte{0xCD}})},
      {t(0.75), particle_hook(26, 0, 0x3200017F, 0, at(0.0f, -1.0f, 0.5f), 2)},
      {t(1.0), fixed_hook(15, 0, u32_body({1}))},
      {t(1.0), fixed_hook(0, 0, {})},
  };
}

// Odd entry times throughout, as hand-edited scripts have them.
std::vector<ScriptEntry> known_script_0009() {
  return {
      {0x8000000000000000, particle_hook(13, 0, 0x3200017F, 1, at(-0.0f, 0.0f, 2.0f), 1)},
      {0x7FF4000000000123, fixed_hook(2, 0, u32_body({0x16}))},
      {0x0000000000000001, fixed_hook(17, 1, {})},
      {0x3FF0000000000001, particle_hook(13, 0xFFFFFFFF, 0x3200024D, 0, {0, 0, 0, 0x7FC0DEAD, 0, 0, 0}, 2)},
      {0x7FF0000000000000, fixed_hook(4, 0, {})},
      {f64_bits(3.0), fixed_hook(20, 0, u32_body({f32_bits(0.0f), f32_bits(1.0f), f32_bits(0.5f)}))},
      {f64_bits(3.0),
       replace_object_hook(0, 7, 0x8001, 0x0001, std::array{std::byte{0}, std::byte{0x01}, std::byte{0}})},
      {f64_bits(4.0), fixed_hook(14, 0, u32_body({2}))},
  };
}

// ------------------------------------------------------------------ assembly

using Generator = Bytes (*)(std::uint32_t, Rng&, const Catalogue&, const Limits&);

struct ContentMaker {
  std::uint8_t prefix;
  Generator make;
};
constexpr std::array<ContentMaker, 22> CONTENT_MAKERS{{
    {0x01, gfx_obj},        {0x02, setup},        {0x03, animation},    {0x04, palette},      {0x05, surface_texture},
    {0x06, render_surface}, {0x08, surface},      {0x09, motion_table}, {0x0A, wave},         {0x0D, environment},
    {0x0E, table},          {0x0F, palette_set},  {0x10, clothing},     {0x11, degrade_info}, {0x12, scene},
    {0x13, region},         {0x20, sound_table},  {0x22, enum_mapper},  {0x25, did_mapper},   {0x30, combat_table},
    {0x32, emitter_info},   {0x34, script_table},
}};

Generator generator_for(std::uint8_t prefix) {
  for (const ContentMaker& m : CONTENT_MAKERS)
    if (m.prefix == prefix) return m.make;
  throw std::logic_error("no content generator for this prefix");
}

// Whether a file is stored compressed, in thousandths, by type and size.
std::uint32_t compression_chance(std::uint8_t prefix, std::size_t size) {
  switch (prefix) {
    case 0x0E:
    case 0x13:
    case 0x22:
    case 0x25:
      return 1000;
    case 0x02:
      return 300;
    case 0x03:
      return 200;
    case 0x33:
      return size > 600 ? 500 : 150;
    case 0x32:
      return 100;
    case 0x06:
      return size <= 65536 ? 80 : 0;
    default:
      return 30;
  }
}

std::vector<ScriptEntry> script_entries(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim) {
  switch (id) {
    case 0x33000007:
      return known_script_0007();
    case 0x33000008:
      return known_script_0008();
    case 0x33000009:
      return known_script_0009();
    case SKY_CHAIN_SCRIPT_ID:
      return sky_chain_script();
    case MOON_SCRIPT_ID:
      return moon_script();
    default:
      return ordinary_script(rng, cat, lim);
  }
}

// How a known script is stored (absent for every other id): the sky chain
// compressed, so that a golden digest covers decompression too; the others plain.
std::optional<bool> known_script_compression(std::uint32_t id) {
  for (const std::uint32_t known : KNOWN_SCRIPT_IDS)
    if (id == known) return id == SKY_CHAIN_SCRIPT_ID;
  return std::nullopt;
}

Bytes script_content(std::uint32_t id, Rng& rng, const Catalogue& cat, const Limits& lim, ReferenceFault fault) {
  std::vector<ScriptEntry> entries = script_entries(id, rng, cat, lim);
  if (fault == ReferenceFault::MoonFourthCreateParticle && id == MOON_SCRIPT_ID)
    entries.push_back({f64_bits(6.5), particle_hook(13, 0, 0x3200024C, 0, at(0.0f, 0.0f, 16.0f), 5)});
  if (fault == ReferenceFault::UnsupportedHookType && id == UNSUPPORTED_HOOK_SCRIPT_ID)
    entries[entries.size() / 2].hook.hook_type = UNSUPPORTED_HOOK_TYPE;
  Bytes content = encode_script(id, entries);
  if (fault == ReferenceFault::TrailingBytesInKnownScript && id == TRAILING_BYTES_SCRIPT_ID) {
    // What a tool that rounds files up to whole words and stamps them leaves behind.
    for (const std::uint32_t v : {0u, 0xFEEDFACEu, 0u}) {
      const std::array<std::byte, 4> raw{static_cast<std::byte>(v), static_cast<std::byte>(v >> 8),
                                         static_cast<std::byte>(v >> 16), static_cast<std::byte>(v >> 24)};
      content.insert(content.end(), raw.begin(), raw.end());
    }
  }
  return content;
}

}  // namespace

std::vector<ReferenceFile> reference_files(const ReferenceOptions& options) {
  const Catalogue cat(options.size);
  const Limits lim = limits_for(options.size);
  std::vector<ReferenceFile> files;
  for (const auto& [prefix, ids] : cat.all()) {
    for (const std::uint32_t id : ids) {
      if (options.fault == ReferenceFault::MissingKnownScript && id == MISSING_KNOWN_SCRIPT_ID) continue;
      // Each file draws from its own stream, so a change to one file moves no other.
      Rng rng(SEED ^ (std::uint64_t{id} * ID_MIX));
      ReferenceFile f;
      f.id = id;
      f.content =
          prefix == 0x33 ? script_content(id, rng, cat, lim, options.fault) : generator_for(prefix)(id, rng, cat, lim);
      Rng meta(~SEED ^ (std::uint64_t{id} * ID_MIX));
      f.compressed = known_script_compression(id).value_or(meta.chance(compression_chance(prefix, f.content.size())));
      f.timestamp = 0x4A3B0000u + static_cast<std::uint32_t>(meta.below(0x03000000));
      f.version = static_cast<std::uint32_t>(meta.between(1, 3));
      files.push_back(std::move(f));
    }
  }
  return files;
}

Bytes generate_reference_archive(const ReferenceOptions& options) {
  ArchiveOptions archive;
  archive.block_size = REFERENCE_BLOCK_SIZE;
  // Nodes well below the 61-entry maximum keep the tree three levels deep.
  archive.max_entries_per_node = options.size == ReferenceSize::Full ? 20 : 6;
  archive.scatter_seed = SEED ^ 0x5CA77E5ull;
  archive.magic = 0x00005442;
  archive.engine_version = 0x00000016;
  archive.game_version = 0x000000E8;
  archive.version_minor = 0x0000B6F2;
  ArchiveBuilder builder(archive);
  for (ReferenceFile& f : reference_files(options))
    builder.add_file(f.id, std::move(f.content), f.compressed, f.timestamp, f.version);
  Bytes image = builder.build();

  // The leading banner and the header fields the builder leaves at zero; nothing reads them.
  static constexpr std::string_view BANNER = "Tarnwick reference portal archive. Generated data, not game content.";
  for (std::size_t i = 0; i < BANNER.size(); ++i) image[i] = static_cast<std::byte>(BANNER[i]);
  const auto put_u32 = [&](std::size_t at_offset, std::uint32_t v) {
    tarnwick_dat::store_le<std::uint32_t>(std::span(image).subspan(at_offset).first<4>(), v);
  };
  put_u32(tarnwick_dat::HEADER_OFFSET + 12, 1);  // dataset: portal
  put_u32(tarnwick_dat::HEADER_OFFSET + 16, 0);  // subset
  static constexpr std::string_view VERSION = "TW-REF-0001.0000";
  for (std::size_t i = 0; i < VERSION.size(); ++i)
    image[tarnwick_dat::HEADER_OFFSET + 60 + i] = static_cast<std::byte>(VERSION[i]);

  if (options.fault == ReferenceFault::TruncatedHeader) image.resize(TRUNCATED_ARCHIVE_LENGTH);
  return image;
}

namespace {

struct FaultName {
  ReferenceFault fault;
  std::string_view name;
};
constexpr std::array<FaultName, 6> FAULT_NAMES{{
    {ReferenceFault::None, "none"},
    {ReferenceFault::MoonFourthCreateParticle, "moon-fourth-create-particle"},
    {ReferenceFault::MissingKnownScript, "missing-known-script"},
    {ReferenceFault::TrailingBytesInKnownScript, "trailing-bytes-in-known-script"},
    {ReferenceFault::UnsupportedHookType, "unsupported-hook-type"},
    {ReferenceFault::TruncatedHeader, "truncated-header"},
}};
constexpr std::array<ReferenceFault, 5> FAULTS{
    ReferenceFault::MoonFourthCreateParticle, ReferenceFault::MissingKnownScript,
    ReferenceFault::TrailingBytesInKnownScript, ReferenceFault::UnsupportedHookType, ReferenceFault::TruncatedHeader};

}  // namespace

std::string_view fault_name(ReferenceFault fault) {
  for (const FaultName& f : FAULT_NAMES)
    if (f.fault == fault) return f.name;
  return "unknown";
}

std::optional<ReferenceFault> fault_from_name(std::string_view name) {
  for (const FaultName& f : FAULT_NAMES)
    if (f.name == name) return f.fault;
  return std::nullopt;
}

std::span<const ReferenceFault> all_faults() { return FAULTS; }

std::vector<SeedFile> reference_seed_files() {
  std::vector<SeedFile> seeds;
  const std::vector<ReferenceFile> files = reference_files({ReferenceFault::None, ReferenceSize::Small});
  // The known scripts, a few ordinary ones, and compressed streams of some of them.
  std::size_t ordinary = 0;
  for (const ReferenceFile& f : files) {
    if ((f.id >> 24) != 0x33) continue;
    const bool known = known_script_compression(f.id).has_value();
    if (!known && ordinary++ >= 6) continue;
    seeds.push_back({"script_" + tarnwick_common::hex8(f.id) + ".bin", f.content});
    if (known || ordinary % 2 == 0)
      seeds.push_back({"lrs_" + tarnwick_common::hex8(f.id) + ".bin", compress_lrs(f.content)});
  }
  // The small reference archive, and a tiny one of the known scripts alone with
  // small blocks and a deep tree.
  seeds.push_back({"archive_small.dat", generate_reference_archive({ReferenceFault::None, ReferenceSize::Small})});
  ArchiveOptions tiny;
  tiny.block_size = 64;
  tiny.max_entries_per_node = 2;
  tiny.scatter_seed = SEED;
  ArchiveBuilder builder(tiny);
  for (const ReferenceFile& f : files)
    if (known_script_compression(f.id).has_value()) builder.add_file(f.id, f.content, f.compressed);
  seeds.push_back({"archive_known_scripts.dat", builder.build()});
  return seeds;
}

}  // namespace tarnwick_tools
