// PhysicsScript decoding and encoding: the header, entries of timed hooks,
// short input anywhere, unsupported hooks and trailing bytes.
#include "tarnwick_dat/file_type/physics_script.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "support/bytes.hpp"

namespace tarnwick_dat::file_type::physics_script {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::cat;
using tarnwick_test::f32_bits;
using tarnwick_test::le32;
using tarnwick_test::le64;

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes pack_ok(const PhysicsScript& script) {
  auto packed = script.pack();
  EXPECT_TRUE(packed.has_value()) << packed.error().debug();
  return packed.has_value() ? *packed : Bytes{};
}

// 1.0 as an f64 bit pattern.
constexpr std::uint64_t ONE = 0x3FF0000000000000;

// A script of two entries; each hook record is a multiple of four bytes.
const Bytes TWO_ENTRIES = cat({
    le32(0x330007DB),  // id
    le32(2),           // entry count
    le64(ONE),         // [0] time = 1.0
    le32(1),           // [0] hook_type = 1: 4-byte payload
    le32(0),           // [0] hook_aux
    le32(0xCAFEF00D),  // [0] payload
    le64(0),           // [1] time = 0.0
    le32(0),           // [1] hook_type = 0: empty payload
    le32(9),           // [1] hook_aux
});

TEST(PhysicsScriptUnpack, ReadsIdAndEntriesInStoredOrder) {
  auto script = PhysicsScript::unpack(TWO_ENTRIES);
  ASSERT_TRUE(script.has_value()) << script.error().debug();
  EXPECT_EQ(script->id, 0x330007DBu);
  ASSERT_EQ(script->entries.size(), 2u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(script->entries[0].time), ONE);
  EXPECT_EQ(script->entries[0].hook, (AnimationHook{1, 0, le32(0xCAFEF00D)}));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(script->entries[1].time), 0u);
  EXPECT_EQ(script->entries[1].hook, (AnimationHook{0, 9, {}}));
  EXPECT_EQ(pack_ok(*script), TWO_ENTRIES);
}

TEST(PhysicsScriptUnpack, ShortInputFailsWithThePlainShortRead) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"7 bytes of header", prefix(TWO_ENTRIES, 7)},
      {"count 2, one entry", prefix(TWO_ENTRIES, 28)},
      {"inside the second time", prefix(TWO_ENTRIES, 33)},
      {"second hook cut after hook_type", prefix(TWO_ENTRIES, 40)},
      {"second hook one byte short", prefix(TWO_ENTRIES, TWO_ENTRIES.size() - 1)},
      {"count 1, entry ends after time and hook_type",
       cat({le32(1) /* id */, le32(1) /* count */, le64(ONE) /* time */, le32(3) /* hook_type */})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = PhysicsScript::unpack(c.input);
    ASSERT_FALSE(script.has_value());
    const auto* io = std::get_if<BinReadError::Io>(&script.error().variant());
    ASSERT_NE(io, nullptr) << script.error().display();
    EXPECT_EQ(io->error.kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(script.error().display(), "failed to fill whole buffer");
  }
}

TEST(PhysicsScriptUnpack, ZeroCountIsAnEmptyScriptWhateverFollows) {
  const Bytes header = cat({le32(0x33000001) /* id */, le32(0) /* count */});
  for (const std::size_t trailing : {0u, 100u}) {
    SCOPED_TRACE(testing::Message() << "trailing=" << trailing);
    const Bytes input = cat({header, Bytes(trailing, std::byte{0x5A})});
    auto script = PhysicsScript::unpack(input);
    ASSERT_TRUE(script.has_value()) << script.error().debug();
    EXPECT_EQ(script->id, 0x33000001u);
    EXPECT_TRUE(script->entries.empty());
    EXPECT_EQ(pack_ok(*script), header);
  }
}

TEST(PhysicsScriptUnpack, TrailingBytesAreNeitherErrorNorResult) {
  const Bytes input = cat({TWO_ENTRIES, bytes({0x01, 0x02, 0x03})});
  auto script = PhysicsScript::unpack(input);
  ASSERT_TRUE(script.has_value()) << script.error().debug();
  EXPECT_EQ(script->entries.size(), 2u);
  EXPECT_EQ(pack_ok(*script), TWO_ENTRIES);
}

TEST(PhysicsScriptUnpack, UnsupportedHookFailsAtItsPositionInTheScript) {
  const Bytes input = cat({
      TWO_ENTRIES,  // id, count 2 (raised to 3 below), entries 0 and 1: bytes 0 to 43
      le64(ONE),    // [2] time: bytes 44 to 51
      le32(30),     // [2] hook_type = 30 at byte 52
      le32(0),      // [2] hook_aux
  });
  Bytes three = input;
  three[4] = std::byte{3};  // entry count = 3
  auto script = PhysicsScript::unpack(three);
  ASSERT_FALSE(script.has_value());
  const auto* custom = std::get_if<BinReadError::Custom>(&script.error().variant());
  ASSERT_NE(custom, nullptr) << script.error().display();
  EXPECT_EQ(custom->pos, 60u);
  EXPECT_EQ(script.error().display(), "Unsupported AnimationHook type: 0x0000001E at 0x3c");
}

TEST(PhysicsScriptUnpack, HugeCountOverShortInputFailsWithoutReservingForIt) {
  // A reservation for four billion entries would not fit in memory and would
  // throw; the bound by the remaining bytes keeps it to one entry here.
  for (const std::size_t keep : {8u, 28u}) {
    SCOPED_TRACE(testing::Message() << "keep=" << keep);
    Bytes input = prefix(TWO_ENTRIES, keep);
    input[4] = input[5] = input[6] = input[7] = std::byte{0xFF};  // entry count = 0xFFFFFFFF
    auto script = PhysicsScript::unpack(input);
    ASSERT_FALSE(script.has_value());
    EXPECT_EQ(script.error().display(), "failed to fill whole buffer");
  }
}

TEST(PhysicsScriptPack, ReproducesPadBytesFloatPatternsAndNaNTimes) {
  const Bytes input = cat({
      le32(0x330007DB),          // id
      le32(3),                   // entry count
      le64(0x7FF4000000000123),  // [0] time = signalling NaN with payload
      le32(5),                   // [0] hook_type = 5: replace object
      le32(0x11111111),          // [0] hook_aux
      bytes({0x42,               // [0] body: one byte
             0x01, 0x80,         //          word 0x8001: a second word follows
             0xCD, 0xAB,         //          second word
             0xDE, 0xAD, 0xBE}), // [0] pad bytes, non-zero
      le64(0x8000000000000000),  // [1] time = -0.0
      le32(13),                  // [1] hook_type = 13: CreateParticle
      le32(0),                   // [1] hook_aux
      le32(0x32000001),          // [1] emitter_info_id
      le32(0),                   // [1] aux_word
      f32_bits(0x80000000),      // [1] offset.origin.x = -0
      f32_bits(0x7FC00001),      // [1] offset.origin.y = NaN with payload
      f32_bits(0x00000001),      // [1] offset.origin.z = denormal
      f32_bits(0x3F800000),      // [1] offset.orientation.w = 1.0
      f32_bits(0x80000000),      // [1] offset.orientation.x = -0
      f32_bits(0x7F800001),      // [1] offset.orientation.y = signalling NaN
      f32_bits(0xFF800000),      // [1] offset.orientation.z = -infinity
      le32(77),                  // [1] emitter_id
      le64(0xFFF8000000000000),  // [2] time = negative quiet NaN
      le32(17),                  // [2] hook_type = 17: empty payload
      le32(0xFFFFFFFF),          // [2] hook_aux
  });
  auto script = PhysicsScript::unpack(input);
  ASSERT_TRUE(script.has_value()) << script.error().debug();
  ASSERT_EQ(script->entries.size(), 3u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(script->entries[0].time), 0x7FF4000000000123u);
  EXPECT_EQ(script->entries[0].hook.payload, bytes({0x42, 0x01, 0x80, 0xCD, 0xAB, 0xDE, 0xAD, 0xBE}));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(script->entries[1].time), 0x8000000000000000u);
  const auto particle = script->entries[1].hook.as_create_particle();
  ASSERT_TRUE(particle.has_value());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(particle->offset.origin.x), 0x80000000u);
  EXPECT_EQ(particle->emitter_id, 77u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(script->entries[2].time), 0xFFF8000000000000u);
  EXPECT_EQ(pack_ok(*script), input);
}

}  // namespace
}  // namespace tarnwick_dat::file_type::physics_script
