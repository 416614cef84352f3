// Generated PhysicsScripts of every hook type with arbitrary float patterns,
// pad bytes and times: what unpack accepts, pack reproduces byte for byte, and
// every CreateParticle payload survives its field-by-field decoding.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "wire_model/script.hpp"

namespace tarnwick_dat::file_type::physics_script {
namespace {

// Deterministic generator (splitmix64), so every run sees the same scripts.
using SplitMix64 = tarnwick_tools::Rng;

// Types count from 0, so this is the number of types. It serves as the exclusive bound when a type
// is drawn and as the length of the per-type counters.
constexpr std::uint32_t HOOK_TYPES = tarnwick_wire::LAST_HOOK_TYPE + 1;
constexpr std::uint32_t REPLACE_OBJECT = tarnwick_wire::REPLACE_OBJECT_HOOK_TYPE;

// IEEE 754 corner cases that a float conversion could alter: signalling and quiet NaNs, both
// zeros, denormals, both infinities and 1.0.
constexpr std::uint32_t F32_SPECIALS[] = {
    0x7F800001, 0x7FBFFFFF, 0xFFC00000, 0x7FC12345, 0x80000000, 0x00000000,
    0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000, 0x3F800000,
};
constexpr std::uint64_t F64_SPECIALS[] = {
    0x7FF0000000000001, 0x7FF7FFFFFFFFFFFF, 0xFFF8000000000000, 0x7FF80000DEADBEEF, 0x8000000000000000,
    0x0000000000000000, 0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x7FF0000000000000, 0x3FF0000000000000,
};

// A float pattern: special, any NaN, or anything at all.
std::uint32_t f32_pattern(SplitMix64& rng) {
  // Draws 2 and 3 give wholly random words, in which a NaN turns up about once in 256; cases 0 and
  // 1 make the rare patterns common.
  switch (rng.below(4)) {
    case 0:
      return F32_SPECIALS[rng.below(std::size(F32_SPECIALS))];
    case 1:  // a NaN of either sign and either kind, with a random non-zero payload
      return (rng.next_u32() & 0x80000000u) | 0x7F800000u | (1 + static_cast<std::uint32_t>(rng.below(0x7FFFFF)));
    default:
      return rng.next_u32();
  }
}

std::uint64_t f64_pattern(SplitMix64& rng) {
  switch (rng.below(4)) {
    case 0:
      return F64_SPECIALS[rng.below(std::size(F64_SPECIALS))];
    case 1:
      // Adding 1 keeps the 52-bit mantissa between 1 and 0xFFFFFFFFFFFFF. A mantissa of 0 under
      // this exponent would be an infinity, not a NaN.
      return (rng.next() & 0x8000000000000000u) | 0x7FF0000000000000u | (1 + rng.below(0xFFFFFFFFFFFFFu));
    default:
      return rng.next();
  }
}

// What unpack is expected to return for one entry. The time is kept as its bit pattern because a
// NaN double compares unequal to itself.
struct GeneratedEntry {
  std::uint64_t time_bits;
  std::uint32_t hook_type;
  std::uint32_t hook_aux;
  Bytes payload;
};

struct Generated {
  std::uint32_t id;
  std::vector<GeneratedEntry> entries;
  Bytes bytes;  // the script's encoding, built by the wire model independently of pack
};

// Builds the payload as stored after hook_type and hook_aux, pad included. A replace-object body
// is 3 or 5 bytes and ends up as 4 or 8. The two header words take 8 bytes, so padding the payload
// to a multiple of 4 also aligns the whole record.
Bytes generate_payload(SplitMix64& rng, std::uint32_t type) {
  Bytes payload;
  if (type == REPLACE_OBJECT) {
    payload.push_back(static_cast<std::byte>(rng.next_u32()));
    const auto word = static_cast<std::uint16_t>(rng.next_u32());
    payload.push_back(static_cast<std::byte>(word));
    payload.push_back(static_cast<std::byte>(word >> 8));
    // Bit 15 of the word announces a second word: 0x7FFF gives a 3-byte body, 0x8000 a 5-byte one.
    // The pad count depends on this, so it must come before the padding loop.
    if ((word & 0x8000) != 0) {
      payload.push_back(static_cast<std::byte>(rng.next_u32()));
      payload.push_back(static_cast<std::byte>(rng.next_u32()));
    }
    // Pad bytes of any value, up to the next multiple of 4 of the record.
    while (payload.size() % 4 != 0) payload.push_back(static_cast<std::byte>(rng.next_u32()));
    return payload;
  }
  // The body is filled four bytes at a time. Float patterns go into these slots even where a type
  // stores an integer, since any bits must survive.
  for (std::size_t i = 0; i < tarnwick_wire::HOOK_BODY_LENGTH[type]; i += 4)
    tarnwick_wire::append(payload, tarnwick_wire::le32(f32_pattern(rng)));
  return payload;
}

Generated generate_script(SplitMix64& rng) {
  Generated g;
  g.id = rng.next_u32();
  // Gives 0 to 12 entries, so scripts with no entries are covered as well.
  const auto count = static_cast<std::uint32_t>(rng.below(13));
  std::vector<tarnwick_wire::ScriptEntry> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    GeneratedEntry e;
    e.time_bits = f64_pattern(rng);
    e.hook_type = static_cast<std::uint32_t>(rng.below(HOOK_TYPES));
    e.hook_aux = rng.next_u32();
    e.payload = generate_payload(rng, e.hook_type);
    // The payload holds body and pad; the record writes them as they are.
    records.push_back({e.time_bits, {e.hook_type, e.hook_aux, e.payload, {}}});
    g.entries.push_back(std::move(e));
  }
  g.bytes = tarnwick_wire::encode_script(g.id, records);
  return g;
}

constexpr std::uint64_t SEEDS[] = {1, 0x5EED, 0xC0FFEE, 0xDEADBEEFCAFEF00D};
constexpr int SCRIPTS_PER_SEED = 1000;

// Checks both directions against bytes that pack did not make: unpack must return the generated
// values, then pack must restore the same bytes. A mistake shared by unpack and pack would
// therefore still show.
TEST(PhysicsScriptRoundTrip, GeneratedScriptsDecodeAsBuiltAndPackBackExactly) {
  std::array<std::size_t, HOOK_TYPES> seen{};
  std::size_t short_replace = 0, long_replace = 0, particles = 0;
  for (const std::uint64_t seed : SEEDS) {
    SplitMix64 rng{seed};
    for (int n = 0; n < SCRIPTS_PER_SEED; ++n) {
      const Generated g = generate_script(rng);
      SCOPED_TRACE(testing::Message() << "seed=" << seed << " script=" << n);
      auto script = PhysicsScript::unpack(g.bytes);
      ASSERT_TRUE(script.has_value()) << script.error().debug();
      EXPECT_EQ(script->id, g.id);
      ASSERT_EQ(script->entries.size(), g.entries.size());
      for (std::size_t i = 0; i < g.entries.size(); ++i) {
        const GeneratedEntry& want = g.entries[i];
        const PhysicsScriptData& got = script->entries[i];
        SCOPED_TRACE(testing::Message() << "entry=" << i << " hook_type=" << want.hook_type);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.time), want.time_bits);
        EXPECT_EQ(got.hook, (AnimationHook{want.hook_type, want.hook_aux, want.payload}));
        ++seen[want.hook_type];
        // A 3-byte body plus 1 pad byte makes 4; the long form is 5 plus 3, which is 8.
        if (want.hook_type == REPLACE_OBJECT) ++(want.payload.size() == 4 ? short_replace : long_replace);

        const auto particle = got.hook.as_create_particle();
        EXPECT_EQ(particle.has_value(), want.hook_type == 13 || want.hook_type == 26);
        if (particle) {
          ++particles;
          // The payload has been split into floats and integers by now, so equal bytes show that
          // decoding kept NaN payloads and the sign of zero.
          const auto encoded = particle->to_bytes();
          EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), got.hook.payload);
        }
      }
      auto packed = script->pack();
      ASSERT_TRUE(packed.has_value()) << packed.error().debug();
      ASSERT_EQ(*packed, g.bytes);
    }
  }
  // The generator reached every type and both replace-object forms.
  for (std::uint32_t t = 0; t < HOOK_TYPES; ++t) EXPECT_GT(seen[t], 0u) << "hook_type " << t;
  EXPECT_GT(short_replace, 0u);
  EXPECT_GT(long_replace, 0u);
  EXPECT_GT(particles, 0u);
}

// Unpack must stop after the last entry and accept 1 to 24 further bytes; pack must then return
// the script without them.
TEST(PhysicsScriptRoundTrip, TrailingBytesAreLeftOutOfThePackedScript) {
  SplitMix64 rng{0x7A11};
  for (int n = 0; n < SCRIPTS_PER_SEED; ++n) {
    const Generated g = generate_script(rng);
    SCOPED_TRACE(testing::Message() << "script=" << n);
    Bytes input = g.bytes;
    const std::uint64_t trailing = 1 + rng.below(24);
    for (std::uint64_t i = 0; i < trailing; ++i) input.push_back(static_cast<std::byte>(rng.next_u32()));
    auto script = PhysicsScript::unpack(input);
    ASSERT_TRUE(script.has_value()) << script.error().debug();
    auto packed = script->pack();
    ASSERT_TRUE(packed.has_value()) << packed.error().debug();
    ASSERT_EQ(*packed, g.bytes);
  }
}

// A cut at any length below the full size must fail, including the empty input at keep 0. The
// error text is the plain short read, whichever field was cut.
TEST(PhysicsScriptRoundTrip, EveryProperPrefixFailsShort) {
  SplitMix64 rng{0x9F1C};
  for (int n = 0; n < 200; ++n) {
    const Generated g = generate_script(rng);
    for (std::size_t keep = 0; keep < g.bytes.size(); ++keep) {
      SCOPED_TRACE(testing::Message() << "script=" << n << " keep=" << keep);
      auto script = PhysicsScript::unpack(std::span(g.bytes).first(keep));
      ASSERT_FALSE(script.has_value());
      ASSERT_EQ(script.error().display(), "failed to fill whole buffer");
    }
  }
}

TEST(PhysicsScriptRoundTrip, CorruptedScriptsFailCleanlyOrPackToWhatWasConsumed) {
  // One byte of a valid script replaced: the result either decodes and packs
  // back to a prefix of the input, or fails with a short read or an unsupported
  // hook type; nothing else.
  SplitMix64 rng{0xBADB17E};
  std::size_t decoded = 0, failed = 0;
  for (int n = 0; n < SCRIPTS_PER_SEED; ++n) {
    Generated g = generate_script(rng);
    Bytes input = g.bytes;
    // The new byte may equal the old one, in which case the script is unchanged and decodes.
    input[rng.below(input.size())] = static_cast<std::byte>(rng.next_u32());
    SCOPED_TRACE(testing::Message() << "script=" << n);
    auto script = PhysicsScript::unpack(input);
    if (!script) {
      ++failed;
      // Either kind must sit at the top of the error, so one wrapped in context frames would fail
      // here.
      const auto& kind = script.error().variant();
      ASSERT_TRUE(std::holds_alternative<BinReadError::Io>(kind) || std::holds_alternative<BinReadError::Custom>(kind))
          << script.error().display();
      continue;
    }
    ++decoded;
    auto packed = script->pack();
    ASSERT_TRUE(packed.has_value()) << packed.error().debug();
    // The packed script may be shorter than the input, as a damaged byte can lead to fewer entries
    // or shorter bodies. The size check must come first, since an end iterator past the input
    // would be undefined.
    ASSERT_LE(packed->size(), input.size());
    ASSERT_EQ(*packed, Bytes(input.begin(), input.begin() + static_cast<long>(packed->size())));
  }
  // Without these, a run in which one branch was never taken would still pass.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace tarnwick_dat::file_type::physics_script
