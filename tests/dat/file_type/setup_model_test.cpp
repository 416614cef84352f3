// Animation hook records of every type, the replace-object body with its pad
// bytes, and the CreateParticle payload decoded by field and re-encoded.
#include "tarnwick_dat/file_type/setup_model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "support/bytes.hpp"

namespace tarnwick_dat::file_type::setup_model {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::cat;
using tarnwick_test::f32_bits;
using tarnwick_test::le32;

// Floats are compared by pattern, because a NaN is unequal to itself and -0 equals +0.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// Line `line` (1-based) of the repository file `file`, or "" when there is none.
std::string source_line(const std::string& file, std::uint32_t line) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + file);
  std::string text;
  // A missing file or too few lines puts the stream in a failed state, which the return below
  // turns into "". A last line without a newline sets end-of-file alone, so its text is still
  // returned.
  for (std::uint32_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  return in ? text : "";
}

// The plain short-read error, with no frames: hook readers attach none.
void expect_plain_short_read(const BinReadError& error) {
  // get_if gives null for any other alternative, so an error wrapped in context frames fails here
  // too. ASSERT returns from this helper alone; the calling test goes on.
  const auto* io = std::get_if<BinReadError::Io>(&error.variant());
  ASSERT_NE(io, nullptr) << error.display();
  EXPECT_EQ(io->error.kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(error.display(), "failed to fill whole buffer");
}

Bytes write_hook(const AnimationHook& hook) {
  Bytes out;
  ByteWriter w{out};
  auto written = hook.write(w);
  // EXPECT instead of ASSERT, as ASSERT needs a function returning void. After a failed write the
  // caller still gets the contents of the buffer.
  EXPECT_TRUE(written.has_value()) << written.error().debug();
  return out;
}

// A body of n distinct bytes 0x01, 0x02, ...
Bytes counting(std::size_t n) {
  // Distinct values make a dropped, repeated or shifted byte show up in a comparison. They stay
  // distinct up to n = 256, where the byte wraps to 0x00.
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::byte>(i + 1));
  return out;
}

// Reads one record of each supported type, 0 to 26, and two outside that range. Good records must
// yield their payload, leave the reader at the record's end and write back to the same bytes. Each
// cut version must fail and leave the reader where it was.
TEST(AnimationHookRead, EveryTypeTakesItsPayloadLengthOrIsRejected) {
  struct Case {
    std::uint32_t type;
    std::size_t payload;  // stored payload bytes, pad included
    std::string error;    // display text of the Custom error for unsupported types
  };
  // The payload lengths are multiples of 4, so records stay aligned after the 8-byte header. Type
  // 5 is listed with 4 for its short form, 3 body bytes and 1 pad byte.
  const std::vector<Case> cases = {
      {0, 0, ""},   {1, 4, ""},   {2, 4, ""},   {3, 28, ""},  {4, 0, ""},   {5, 4, ""},   {6, 4, ""},
      {7, 16, ""},  {8, 12, ""},  {9, 16, ""},  {10, 12, ""}, {11, 16, ""}, {12, 8, ""},  {13, 40, ""},
      {14, 4, ""},  {15, 4, ""},  {16, 4, ""},  {17, 0, ""},  {18, 4, ""},  {19, 8, ""},  {20, 12, ""},
      {21, 16, ""}, {22, 12, ""}, {23, 8, ""},  {24, 12, ""}, {25, 4, ""},  {26, 40, ""},
      {27, 0, "Unsupported AnimationHook type: 0x0000001B at 0x8"},
      {0xFFFFFFFF, 0, "Unsupported AnimationHook type: 0xFFFFFFFF at 0x8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hook_type=" << c.type);
    // Type 5: one byte, word 0x7FFF (no second word), one pad byte.
    const Bytes payload = c.type == 5 ? bytes({0x11, 0xFF, 0x7F, 0x9C}) : counting(c.payload);
    const Bytes record = cat({
        le32(c.type),      // hook_type
        le32(0x5AA55AA5),  // hook_aux
        payload,           // body (and pad)
    });
    // The extra bytes catch a reader that takes too much: with type 3 it must stop at 8 + 28 = 36,
    // though 40 bytes are present.
    const Bytes input = cat({record, bytes({0xEE, 0xEE, 0xEE, 0xEE})});  // the next record's bytes
    ByteReader r{input};
    auto hook = AnimationHook::read(r);

    if (!c.error.empty()) {
      ASSERT_FALSE(hook.has_value());
      const auto* custom = std::get_if<BinReadError::Custom>(&hook.error().variant());
      ASSERT_NE(custom, nullptr) << hook.error().display();
      // The error names the place after both header words, 4 + 4 bytes in, although the reader
      // itself goes back to 0.
      EXPECT_EQ(custom->pos, 8u);
      EXPECT_EQ(hook.error().display(), c.error);
      EXPECT_EQ(r.position(), 0u);
      continue;
    }

    ASSERT_TRUE(hook.has_value()) << hook.error().debug();
    EXPECT_EQ(r.position(), 8 + c.payload);
    EXPECT_EQ(hook->hook_type, c.type);
    EXPECT_EQ(hook->hook_aux, 0x5AA55AA5u);
    EXPECT_EQ(hook->payload, payload);
    EXPECT_EQ(write_hook(*hook), record);

    // Every cut inside the record (four bytes fail on hook_aux, a type-3 hook
    // with 27 payload bytes fails on its body) is a plain short read.
    for (std::size_t keep = 0; keep < record.size(); ++keep) {
      SCOPED_TRACE(testing::Message() << "keep=" << keep);
      const Bytes cut = prefix(record, keep);
      ByteReader short_reader{cut};
      auto short_hook = AnimationHook::read(short_reader);
      ASSERT_FALSE(short_hook.has_value());
      expect_plain_short_read(short_hook.error());
      EXPECT_EQ(short_reader.position(), 0u);
    }
  }
}

// The reported position counts from the start of the input, not of the record: record start 3 plus
// 8 header bytes gives 11, printed as 0xb.
TEST(AnimationHookRead, UnsupportedTypeReportsRecordStartPlusEight) {
  const Bytes input = cat({
      bytes({0xCC, 0xCC, 0xCC}),  // bytes before the record
      le32(30),                   // hook_type: unsupported
      le32(0),                    // hook_aux
  });
  ByteReader r{input};
  r.seek(3);
  auto hook = AnimationHook::read(r);
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().display(), "Unsupported AnimationHook type: 0x0000001E at 0xb");
  EXPECT_FALSE(hook.error().is_context());
}

// The word is little-endian, so its second byte holds the bit that calls for a second word. Bodies
// are 3 or 5 bytes, giving records of 8 + 3 + 1 = 12 and 8 + 5 + 3 = 16. Pad bytes stay in the
// payload, zero or not, so that writing restores the record.
TEST(AnimationHookRead, ReplaceObjectBodyDecidesItsLengthAndKeepsPadBytes) {
  struct Case {
    const char* name;
    Bytes body;
    Bytes pad;
  };
  const std::vector<Case> cases = {
      {"word 0x7FFF: no second word",
       bytes({0x01, /* word */ 0xFF, 0x7F}), bytes({0x9C})},
      {"word 0x8000: second word follows",
       bytes({0x01, /* word */ 0x00, 0x80, /* second word */ 0x34, 0x12}), bytes({0xDE, 0xAD, 0xBE})},
      {"word 0xFFFF: second word follows",
       bytes({0xFF, /* word */ 0xFF, 0xFF, /* second word */ 0xFF, 0xFF}), bytes({0x00, 0x00, 0x00})},
      {"word 0x0000, zero pad",
       bytes({0x00, /* word */ 0x00, 0x00}), bytes({0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes record = cat({le32(5) /* hook_type */, le32(0x01020304) /* hook_aux */, c.body, c.pad});
    ASSERT_EQ(record.size() % 4, 0u);

    // Alignment counts from the record's first byte, wherever it sits.
    for (const std::size_t lead : {0u, 2u}) {
      SCOPED_TRACE(testing::Message() << "lead=" << lead);
      // With lead 2 a short body ends at 2 + 8 + 3 = 13. Counted from the record, one pad byte
      // follows and ends at 14; counted from the input it would be three, ending at 16.
      const Bytes input = cat({Bytes(lead, std::byte{0xCC}), record, bytes({0xEE})});
      ByteReader r{input};
      r.seek(lead);
      auto hook = AnimationHook::read(r);
      ASSERT_TRUE(hook.has_value()) << hook.error().debug();
      EXPECT_EQ(r.position(), lead + record.size());
      EXPECT_EQ(hook->payload, cat({c.body, c.pad}));
      EXPECT_EQ(write_hook(*hook), record);
    }

    // Without its pad bytes the record is short.
    const Bytes unpadded = prefix(record, 8 + c.body.size());
    ByteReader r{unpadded};
    auto hook = AnimationHook::read(r);
    ASSERT_FALSE(hook.has_value());
    expect_plain_short_read(hook.error());
  }
}

// This function returns the body alone; the pad is not part of its result. 0x1234 has bit 15 clear
// and gives 3 bytes, 0x8000 has it set and gives 5.
TEST(ReadReplaceObjectPayload, ReturnsThreeOrFiveBodyBytes) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t taken;  // 0: fails short
  };
  const std::vector<Case> cases = {
      {"no second word", bytes({0x07, /* word */ 0x34, 0x12, /* not body */ 0xAA, 0xAA}), 3},
      {"second word", bytes({0x07, /* word */ 0x00, 0x80, /* second */ 0x34, 0x12, /* not body */ 0xAA}), 5},
      {"missing second word", bytes({0x07, /* word */ 0x00, 0x80, /* half a second word */ 0x34}), 0},
      {"missing high byte of word", bytes({0x07, 0x00}), 0},
      {"empty", bytes({}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r{c.input};
    auto body = read_replace_object_payload(r);
    // 0 can stand for failure because a complete body has at least 3 bytes.
    if (c.taken == 0) {
      ASSERT_FALSE(body.has_value());
      expect_plain_short_read(body.error());
      // A failure on the second word must also give back the bytes before it: with "missing second
      // word" 4 bytes are present, and the position is still 0 afterwards.
      EXPECT_EQ(r.position(), 0u);
    } else {
      ASSERT_TRUE(body.has_value()) << body.error().debug();
      EXPECT_EQ(*body, prefix(c.input, c.taken));
      EXPECT_EQ(r.position(), c.taken);
    }
  }
}

TEST(ReadExactPayload, TakesExactlyNBytesOrFailsWithoutMoving) {
  const Bytes three = bytes({0x01, 0x02, 0x03});
  ByteReader r{three};
  auto none = read_exact_payload(r, 0);
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_TRUE(none->empty());
  // One byte too many and the largest possible count must end the same way, as a short read; the
  // latter must not be used as an allocation size.
  for (const std::uint64_t n : {std::uint64_t{4}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    auto too_many = read_exact_payload(r, n);
    ASSERT_FALSE(too_many.has_value());
    expect_plain_short_read(too_many.error());
    EXPECT_EQ(r.position(), 0u);
  }
  auto all = read_exact_payload(r, 3);
  ASSERT_TRUE(all.has_value()) << all.error().debug();
  EXPECT_EQ(*all, three);
}

// The buffer already holds one byte, so the writer must extend it: 1 + 8 + 16 = 25 bytes
// afterwards.
TEST(AnimationHookWrite, AppendsTheRecordAfterWhatIsInTheBuffer) {
  const AnimationHook hook{7, 0xA1B2C3D4, counting(16)};
  Bytes out = bytes({0xEE});
  ByteWriter w{out};
  ASSERT_TRUE(hook.write(w).has_value());
  EXPECT_EQ(out, cat({bytes({0xEE}), le32(7), le32(0xA1B2C3D4), counting(16)}));
}

// Forty bytes: two words at 0 and 4, origin at 8, orientation at 20 with w first, emitter_id at
// 36. Some float patterns could be changed by a conversion, so the tests compare bits.
const Bytes CREATE_PARTICLE = cat({
    le32(0x32000ABC),      // emitter_info_id
    le32(0x00000007),      // aux_word
    f32_bits(0x3F800000),  // offset.origin.x = 1.0
    f32_bits(0x80000000),  // offset.origin.y = -0
    f32_bits(0x7FC0DEAD),  // offset.origin.z = NaN with payload
    f32_bits(0x3F800000),  // offset.orientation.w = 1.0
    f32_bits(0x7F800001),  // offset.orientation.x = signalling NaN
    f32_bits(0x00000001),  // offset.orientation.y = denormal
    f32_bits(0xBF000000),  // offset.orientation.z = -0.5
    le32(0x0000002A),      // emitter_id
});

TEST(AsCreateParticle, DecodesTypesThirteenAndTwentySixByField) {
  for (const std::uint32_t type : {13u, 26u}) {
    SCOPED_TRACE(testing::Message() << "hook_type=" << type);
    const Bytes record = cat({le32(type), le32(0), CREATE_PARTICLE});
    ByteReader r{record};
    auto hook = AnimationHook::read(r);
    ASSERT_TRUE(hook.has_value()) << hook.error().debug();
    const std::optional<CreateParticleHookPayload> p = hook->as_create_particle();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->emitter_info_id, 0x32000ABCu);
    EXPECT_EQ(p->aux_word, 7u);
    EXPECT_EQ(bits(p->offset.origin.x), 0x3F800000u);
    EXPECT_EQ(bits(p->offset.origin.y), 0x80000000u);
    EXPECT_EQ(bits(p->offset.origin.z), 0x7FC0DEADu);
    EXPECT_EQ(bits(p->offset.orientation.w), 0x3F800000u);
    EXPECT_EQ(bits(p->offset.orientation.x), 0x7F800001u);
    EXPECT_EQ(bits(p->offset.orientation.y), 0x00000001u);
    EXPECT_EQ(bits(p->offset.orientation.z), 0xBF000000u);
    EXPECT_EQ(p->emitter_id, 0x2Au);
    const auto encoded = p->to_bytes();
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), CREATE_PARTICLE);
  }
}

// Decoding needs type 13 or 26 and exactly 40 bytes. The hooks are built directly, because read
// rejects type 27 and takes 40 payload bytes for type 13, not 39 or 41.
TEST(AsCreateParticle, AbsentForOtherTypesAndOtherLengths) {
  struct Case {
    const char* name;
    AnimationHook hook;
  };
  const std::vector<Case> cases = {
      {"type 12 with 40 bytes", {12, 0, CREATE_PARTICLE}},
      {"type 27 with 40 bytes", {27, 0, CREATE_PARTICLE}},
      {"type 13 with 39 bytes", {13, 0, prefix(CREATE_PARTICLE, 39)}},
      {"type 13 with 41 bytes", {13, 0, cat({CREATE_PARTICLE, bytes({0x00})})}},
      {"type 26 with 0 bytes", {26, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.hook.as_create_particle().has_value());
  }
}

// The fields are set by hand, without the reader, so a wrong order shared by reading and writing
// can't cancel out.
TEST(CreateParticleHookPayloadToBytes, PlacesEachFieldAtItsOffset) {
  CreateParticleHookPayload p;
  p.emitter_info_id = 0x32000ABC;
  p.aux_word = 7;
  p.offset.origin = {std::bit_cast<float>(0x3F800000u), std::bit_cast<float>(0x80000000u),
                     std::bit_cast<float>(0x7FC0DEADu)};
  p.offset.orientation = {std::bit_cast<float>(0x3F800000u), std::bit_cast<float>(0x7F800001u),
                          std::bit_cast<float>(0x00000001u), std::bit_cast<float>(0xBF000000u)};
  p.emitter_id = 0x2A;
  const auto encoded = p.to_bytes();
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), CREATE_PARTICLE);
}

TEST(CreateParticleHookPayloadRead, ShortInputNamesTheFieldsInnermostFirstAndRewinds) {
  struct Case {
    std::size_t keep;
    std::vector<std::string> frames;
  };
  // keep picks the failing field: 5 cuts aux_word, which occupies bytes 4 to 7; 8 leaves nothing
  // for the first float of offset; 35 lacks the last byte of orientation.z, which occupies 32 to
  // 35; 39 lacks the last byte of emitter_id. A nested field adds one frame per level.
  const std::vector<Case> cases = {
      {0, {"While parsing field 'emitter_info_id' in CreateParticleHookPayload"}},
      {5, {"While parsing field 'aux_word' in CreateParticleHookPayload"}},
      {8,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'offset' in CreateParticleHookPayload"}},
      {35,
       {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'offset' in CreateParticleHookPayload"}},
      {36, {"While parsing field 'emitter_id' in CreateParticleHookPayload"}},
      {39, {"While parsing field 'emitter_id' in CreateParticleHookPayload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep=" << c.keep);
    // The record starts at 2, so that a rewind to the record differs from a reset to 0.
    const Bytes input = cat({bytes({0xCC, 0xCC}), prefix(CREATE_PARTICLE, c.keep)});
    ByteReader r{input};
    r.seek(2);
    auto p = CreateParticleHookPayload::read(r);
    ASSERT_FALSE(p.has_value());
    const BinReadError& e = p.error();
    EXPECT_EQ(e.root().display(), "failed to fill whole buffer");
    ASSERT_EQ(e.frames().size(), c.frames.size()) << e.display();
    for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(e.frames()[i].message(), c.frames[i]);
    EXPECT_EQ(r.position(), 2u);
  }
}

// A Located frame stores the file and line of its field's declaration. The test opens that line
// and searches it for the declaration, so it needs the source tree at TARNWICK_SOURCE_DIR, and the
// text here must follow when one of these TW_FIELD lines changes.
TEST(CreateParticleHookPayloadRead, FramesRecordTheDeclarationOfTheirField) {
  struct Case {
    std::size_t keep;
    std::string declaration;  // of the outermost frame's field
  };
  for (const Case& c : {Case{35, "TW_FIELD(offset, Frame);"}, Case{36, "TW_FIELD(emitter_id, std::uint32_t);"},
                        Case{0, "TW_FIELD(emitter_info_id, std::uint32_t);"}}) {
    SCOPED_TRACE(testing::Message() << "keep=" << c.keep);
    const Bytes input = prefix(CREATE_PARTICLE, c.keep);
    ByteReader r{input};
    auto p = CreateParticleHookPayload::read(r);
    ASSERT_FALSE(p.has_value());
    // Frames run from innermost to outermost, so back() is the field of CreateParticleHookPayload
    // itself: for keep 35 that is offset, not z.
    const auto& at = std::get<ContextFrame::Located>(p.error().frames().back().variant());
    EXPECT_EQ(at.file, "dat/include/tarnwick_dat/file_type/setup_model.hpp");
    EXPECT_NE(source_line(at.file, at.line).find(c.declaration), std::string::npos)
        << at.file << ":" << at.line << " is \"" << source_line(at.file, at.line) << "\"";
  }
}

}  // namespace
}  // namespace tarnwick_dat::file_type::setup_model
