// Vector3, Quaternion and Frame: wire order, exact float bits, and the context
// frames and rewind of a short read.
#include "tarnwick_dat/graphics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "support/bytes.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::cat;
using tarnwick_test::f32_bits;

// Lets the tests tell -0 from +0 and compare NaNs, which float equality can't do.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Line `line` (1-based) of the repository file `file`, or "" when there is none.
std::string source_line(const std::string& file, std::uint32_t line) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/" + file);
  std::string text;
  // The stream still converts to true below only if the wanted line was reached, so an unreadable
  // file and a line past the end both give "".
  for (std::uint32_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  return in ? text : "";
}

// Needs a Located frame, otherwise std::get throws. The result refers into the frame, so the error
// that owns it must outlive the use.
const ContextFrame::Located& located(const ContextFrame& frame) {
  return std::get<ContextFrame::Located>(frame.variant());
}

// The error is a chain over the short-read error with exactly these frame
// messages, innermost first, each a Located frame without code.
void expect_short_read_chain(const BinReadError& error, const std::vector<std::string>& messages) {
  ASSERT_TRUE(error.is_context()) << error.display();
  const auto* io = std::get_if<BinReadError::Io>(&error.root().variant());
  ASSERT_NE(io, nullptr) << error.display();
  EXPECT_EQ(io->error.kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(io->error.display(), "failed to fill whole buffer");
  // The counts are compared first, since the loop below indexes frames() by the expected messages.
  ASSERT_EQ(error.frames().size(), messages.size()) << error.display();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const ContextFrame& frame = error.frames()[i];
    ASSERT_TRUE(std::holds_alternative<ContextFrame::Located>(frame.variant()));
    EXPECT_EQ(frame.message(), messages[i]);
    EXPECT_FALSE(located(frame).code.has_value());
  }
}

// 28 bytes: origin in 0 to 11, orientation in 12 to 27 with w first. The seven patterns all
// differ, so two swapped fields can't go unnoticed.
const Bytes FRAME = cat({
    f32_bits(0x3F800000),  // origin.x = 1.0
    f32_bits(0x40000000),  // origin.y = 2.0
    f32_bits(0xC0400000),  // origin.z = -3.0
    f32_bits(0x3F3504F3),  // orientation.w ≈ 0.7071
    f32_bits(0x00000000),  // orientation.x = 0
    f32_bits(0x80000000),  // orientation.y = -0
    f32_bits(0x7FC00001),  // orientation.z = quiet NaN with payload 1
});

TEST(FrameRead, TakesOriginThenScalarFirstOrientation) {
  ByteReader r{FRAME};
  auto frame = Frame::read(r);
  ASSERT_TRUE(frame.has_value()) << frame.error().debug();
  EXPECT_EQ(r.position(), 28u);
  EXPECT_EQ(bits(frame->origin.x), 0x3F800000u);
  EXPECT_EQ(bits(frame->origin.y), 0x40000000u);
  EXPECT_EQ(bits(frame->origin.z), 0xC0400000u);
  EXPECT_EQ(bits(frame->orientation.w), 0x3F3504F3u);
  EXPECT_EQ(bits(frame->orientation.x), 0x00000000u);
  EXPECT_EQ(bits(frame->orientation.y), 0x80000000u);
  EXPECT_EQ(bits(frame->orientation.z), 0x7FC00001u);
}

// The bytes match only if no step converts or normalises a float: a signalling NaN turned quiet,
// 0x7F800001 into 0x7FC00001, would fail the comparison.
TEST(FrameWrite, ReproducesEveryBitPatternItRead) {
  const Bytes special = cat({
      f32_bits(0x7F800001),  // origin.x: signalling NaN
      f32_bits(0xFFC0BEEF),  // origin.y: negative quiet NaN with payload
      f32_bits(0x7F800000),  // origin.z: +infinity
      f32_bits(0xFF800000),  // orientation.w: -infinity
      f32_bits(0x00000001),  // orientation.x: smallest denormal
      f32_bits(0x807FFFFF),  // orientation.y: negative denormal
      f32_bits(0x80000000),  // orientation.z: negative zero
  });
  for (const Bytes& stored : {FRAME, special}) {
    ByteReader r{stored};
    auto frame = Frame::read(r);
    ASSERT_TRUE(frame.has_value()) << frame.error().debug();
    // The window is exactly one Frame long, so a successful write also shows that the record needs
    // no more than 28 bytes.
    std::array<std::byte, Frame::SIZE> out{};
    FixedWriter w{out};
    auto written = frame->write(w);
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    EXPECT_EQ(w.position(), 28u);
    EXPECT_EQ(Bytes(out.begin(), out.end()), stored);
  }
}

TEST(GeometryRead, ShortInputNamesTheFieldsInnermostFirstAndRewinds) {
  using Read = std::expected<void, BinReadError> (*)(ByteReader&);
  // Captureless lambdas convert to the plain function pointer Read, which gives the three readers
  // one type for the table. They drop the value, as the test looks at the error and the position
  // alone.
  const Read vector3 = [](ByteReader& r) -> std::expected<void, BinReadError> {
    TW_RETURN_IF_ERROR(read_vector3(r));
    return {};
  };
  const Read quaternion = [](ByteReader& r) -> std::expected<void, BinReadError> {
    TW_RETURN_IF_ERROR(read_quaternion(r));
    return {};
  };
  const Read frame = [](ByteReader& r) -> std::expected<void, BinReadError> {
    TW_RETURN_IF_ERROR(Frame::read(r));
    return {};
  };
  struct Case {
    const char* record;
    Read read;
    std::size_t keep;  // bytes of the record present
    std::vector<std::string> frames;
  };
  // keep chooses the failing float, each 4 bytes wide: 7 bytes of a Vector3 leave y, bytes 4 to 7,
  // one byte short, while 8 complete y and fail on z. In a Frame, 11 still fails in the origin, 12
  // completes it and fails on w, and 20 is 12 + 8, so y of the orientation. A Frame adds its own
  // context frame after that of the inner record.
  const std::vector<Case> cases = {
      {"Vector3", vector3, 0, {"While parsing field 'x' in Vector3"}},
      {"Vector3", vector3, 7, {"While parsing field 'y' in Vector3"}},
      {"Vector3", vector3, 8, {"While parsing field 'z' in Vector3"}},
      {"Vector3", vector3, 11, {"While parsing field 'z' in Vector3"}},
      {"Quaternion", quaternion, 0, {"While parsing field 'w' in Quaternion"}},
      {"Quaternion", quaternion, 4, {"While parsing field 'x' in Quaternion"}},
      {"Quaternion", quaternion, 8, {"While parsing field 'y' in Quaternion"}},
      {"Quaternion", quaternion, 15, {"While parsing field 'z' in Quaternion"}},
      {"Frame", frame, 0, {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
      {"Frame", frame, 11, {"While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame"}},
      {"Frame", frame, 12, {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {"Frame", frame, 20, {"While parsing field 'y' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {"Frame", frame, 27, {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record << " keep=" << c.keep);
    // Two unrelated bytes before the record, so "back at the start" is not just 0.
    const Bytes input = cat({bytes({0xCC, 0xCC}), Bytes(FRAME.begin(), FRAME.begin() + static_cast<long>(c.keep))});
    ByteReader r{input};
    r.seek(2);
    auto result = c.read(r);
    ASSERT_FALSE(result.has_value());
    expect_short_read_chain(result.error(), c.frames);
    EXPECT_EQ(r.position(), 2u);
  }
}

// Checks where the frames point, not what they say. A Located frame names a file and line; the
// test reads that line from the source tree and looks for the field's declaration. Changing one of
// these TW_FIELD lines therefore means changing the text here.
TEST(GeometryRead, FramesRecordTheDeclarationOfTheirField) {
  // 27 bytes: the Frame fails on its orientation's last component.
  ByteReader r{std::span(FRAME).first(27)};
  auto frame = Frame::read(r);
  ASSERT_FALSE(frame.has_value());
  ASSERT_EQ(frame.error().frames().size(), 2u);
  struct Case {
    std::string file;
    std::string declaration;
  };
  // Same order as frames(), innermost first: the failing float's own field, then the Frame field
  // that holds it, declared in different headers.
  const Case cases[] = {
      {"common/include/tarnwick_common/math.hpp", "TW_FIELD(z, float);"},
      {"dat/include/tarnwick_dat/graphics.hpp", "TW_FIELD(orientation, Quaternion);"},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i);
    const ContextFrame::Located& at = located(frame.error().frames()[i]);
    EXPECT_EQ(at.file, cases[i].file);
    EXPECT_NE(source_line(at.file, at.line).find(cases[i].declaration), std::string::npos)
        << at.file << ":" << at.line << " is \"" << source_line(at.file, at.line) << "\"";
  }
}

// Seven floats need 28 bytes. Six fill 24, and the seventh would have to end at 28 in a window of
// 27, so it must fail whole, without putting in the three bytes that would fit.
TEST(FrameWrite, WindowOfTwentySevenBytesFailsOnTheLastValueAndKeepsTheRest) {
  ByteReader r{FRAME};
  auto frame = Frame::read(r);
  ASSERT_TRUE(frame.has_value()) << frame.error().debug();

  std::array<std::byte, 27> out{};
  // The last float of FRAME is stored starting with 01 00 C0, so a partial write would visibly
  // replace this fill.
  out.fill(std::byte{0xEE});
  FixedWriter w{out};
  auto written = frame->write(w);
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().is_context());  // write failures carry no frames
  const auto* io = std::get_if<BinReadError::Io>(&written.error().variant());
  ASSERT_NE(io, nullptr) << written.error().display();
  // A full window is reported as WriteZero, unlike the UnexpectedEof of a short read.
  EXPECT_EQ(io->error.kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(written.error().display(), "failed to write whole buffer");
  // Six values went in; the seventh touched nothing.
  EXPECT_EQ(w.position(), 24u);
  EXPECT_EQ(Bytes(out.begin(), out.end()),
            cat({Bytes(FRAME.begin(), FRAME.begin() + 24), bytes({0xEE, 0xEE, 0xEE})}));
}

}  // namespace
}  // namespace tarnwick_dat
