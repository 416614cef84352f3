// The byte reader and writers under every codec: little-endian widths, short
// reads and full windows that move nothing, and floats as exact bit patterns.
#include "tarnwick_dat/binary.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <variant>

#include "support/bytes.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_test::le64;

// The error is a plain Io of `kind` with `text`, not a chain.
void expect_io(const BinReadError& error, IoErrorKind kind, std::string_view text) {
  const auto* io = std::get_if<BinReadError::Io>(&error.variant());
  ASSERT_NE(io, nullptr) << error.display();
  EXPECT_EQ(io->error.kind(), kind);
  EXPECT_EQ(io->error.display(), text);
  EXPECT_EQ(error.display(), text);
}

const Bytes WIDTHS = bytes({
    0x01,                                            // u8  = 0x01
    0x02, 0x03,                                      // u16 = 0x0302
    0x04, 0x05, 0x06, 0x07,                          // u32 = 0x07060504
    0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // u64 = 0x0F0E0D0C0B0A0908
});

TEST(ByteReader, ReadsEachWidthLittleEndianAndAdvances) {
  ByteReader r{WIDTHS};
  auto u8 = r.read_le<std::uint8_t>();
  ASSERT_TRUE(u8.has_value()) << u8.error().debug();
  EXPECT_EQ(*u8, 0x01u);
  EXPECT_EQ(r.position(), 1u);
  auto u16 = r.read_le<std::uint16_t>();
  ASSERT_TRUE(u16.has_value()) << u16.error().debug();
  EXPECT_EQ(*u16, 0x0302u);
  EXPECT_EQ(r.position(), 3u);
  auto u32 = r.read_le<std::uint32_t>();
  ASSERT_TRUE(u32.has_value()) << u32.error().debug();
  EXPECT_EQ(*u32, 0x07060504u);
  EXPECT_EQ(r.position(), 7u);
  auto u64 = r.read_le<std::uint64_t>();
  ASSERT_TRUE(u64.has_value()) << u64.error().debug();
  EXPECT_EQ(*u64, 0x0F0E0D0C0B0A0908u);
  EXPECT_EQ(r.position(), 15u);
  EXPECT_EQ(r.remaining(), 0u);
}

// Reads a T where exactly one byte too few remain.
template <std::unsigned_integral T>
void expect_short_read_moves_nothing() {
  SCOPED_TRACE(testing::Message() << "width=" << sizeof(T));
  const std::uint64_t start = WIDTHS.size() - (sizeof(T) - 1);
  ByteReader r{WIDTHS};
  r.seek(start);
  auto value = r.read_le<T>();
  ASSERT_FALSE(value.has_value());
  expect_io(value.error(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(r.position(), start);
}

TEST(ByteReader, ShortReadOfEachWidthFailsAndMovesNothing) {
  expect_short_read_moves_nothing<std::uint8_t>();
  expect_short_read_moves_nothing<std::uint16_t>();
  expect_short_read_moves_nothing<std::uint32_t>();
  expect_short_read_moves_nothing<std::uint64_t>();
}

TEST(ByteReader, FloatReadsFailShortLikeIntegers) {
  const Bytes seven = bytes({1, 2, 3, 4, 5, 6, 7});
  ByteReader r{seven};
  r.seek(4);  // 3 bytes left
  auto f = r.read_f32();
  ASSERT_FALSE(f.has_value());
  expect_io(f.error(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(r.position(), 4u);
  r.seek(0);  // 7 bytes left
  auto d = r.read_f64();
  ASSERT_FALSE(d.has_value());
  expect_io(d.error(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(r.position(), 0u);
}

TEST(ByteReader, ReadBytesTakesExactlyNOrNothing) {
  const Bytes five = bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4});
  ByteReader r{five};
  r.seek(1);
  auto three = r.read_bytes(3);
  ASSERT_TRUE(three.has_value()) << three.error().debug();
  EXPECT_EQ(*three, bytes({0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(r.position(), 4u);

  // One byte left: two is short, and so is a length no input could hold
  // (which must fail before anything is allocated).
  for (const std::uint64_t n : {std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    auto short_read = r.read_bytes(n);
    ASSERT_FALSE(short_read.has_value());
    expect_io(short_read.error(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    EXPECT_EQ(r.position(), 4u);
  }

  auto last = r.read_bytes(1);
  ASSERT_TRUE(last.has_value()) << last.error().debug();
  EXPECT_EQ(*last, bytes({0xA4}));
  auto none = r.read_bytes(0);  // zero bytes at the very end is not short
  ASSERT_TRUE(none.has_value()) << none.error().debug();
  EXPECT_TRUE(none->empty());
}

TEST(ByteReader, SeekPastTheEndLeavesNothingToRead) {
  const Bytes four = le32(0x11223344);
  ByteReader r{four};
  r.seek(9);
  EXPECT_EQ(r.position(), 9u);
  EXPECT_EQ(r.remaining(), 0u);
  auto v = r.read_le<std::uint8_t>();
  ASSERT_FALSE(v.has_value());
  expect_io(v.error(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(r.position(), 9u);
}

TEST(ReadOrRewind, FailedItemPutsThePositionBackWhereItBegan) {
  const Bytes six = bytes({0, 0, 1, 2, 3, 4});
  // Two u16 then a u32: the first two succeed, the third runs short.
  const auto read_item = [](ByteReader& r) -> std::expected<std::uint32_t, BinReadError> {
    TW_ASSIGN_OR_RETURN(const std::uint16_t a, r.read_le<std::uint16_t>());
    TW_ASSIGN_OR_RETURN(const std::uint16_t b, r.read_le<std::uint16_t>());
    TW_ASSIGN_OR_RETURN(const std::uint32_t c, r.read_le<std::uint32_t>());
    return a + b + c;
  };
  ByteReader r{six};
  r.seek(2);
  auto item = read_or_rewind(r, read_item);
  ASSERT_FALSE(item.has_value());
  expect_io(item.error(), IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(r.position(), 2u);
}

TEST(ByteWriter, AppendsEachWidthLittleEndianAfterWhatIsThere) {
  Bytes out = bytes({0xEE});
  ByteWriter w{out};
  w.put_le(std::uint8_t{0x01});
  w.put_le(std::uint16_t{0x0302});
  w.put_le(std::uint32_t{0x07060504});
  w.put_le(std::uint64_t{0x0F0E0D0C0B0A0908});
  w.put_bytes(bytes({0xAA, 0xBB}));
  EXPECT_EQ(out, cat({bytes({0xEE}), WIDTHS, bytes({0xAA, 0xBB})}));
}

TEST(FixedWriter, WritesUntilAValueNoLongerFitsAndKeepsWhatWasWritten) {
  std::array<std::byte, 7> window{};
  window.fill(std::byte{0xEE});
  FixedWriter w{window};

  auto first = w.put_le(std::uint32_t{0x04030201});
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(w.position(), 4u);
  EXPECT_EQ(w.remaining(), 3u);

  // Three bytes left: a u32 and an f32 do not fit and write nothing.
  auto too_wide = w.put_le(std::uint32_t{0xDDCCBBAA});
  ASSERT_FALSE(too_wide.has_value());
  expect_io(too_wide.error(), IoErrorKind::WriteZero, "failed to write whole buffer");
  auto too_wide_float = w.put_f32(1.0f);
  ASSERT_FALSE(too_wide_float.has_value());
  expect_io(too_wide_float.error(), IoErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(w.position(), 4u);

  ASSERT_TRUE(w.put_le(std::uint16_t{0x0605}).has_value());
  ASSERT_TRUE(w.put_le(std::uint8_t{0x07}).has_value());
  EXPECT_EQ(w.remaining(), 0u);
  auto full = w.put_le(std::uint8_t{0x08});
  ASSERT_FALSE(full.has_value());
  expect_io(full.error(), IoErrorKind::WriteZero, "failed to write whole buffer");

  EXPECT_EQ(Bytes(window.begin(), window.end()), bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
}

TEST(FixedWriter, ShortWindowKeepsItsUntouchedBytes) {
  std::array<std::byte, 3> window{};
  window.fill(std::byte{0xEE});
  FixedWriter w{window};
  ASSERT_FALSE(w.put_le(std::uint32_t{0}).has_value());
  EXPECT_EQ(Bytes(window.begin(), window.end()), bytes({0xEE, 0xEE, 0xEE}));
}

// Patterns that arithmetic or a careless conversion would change.
constexpr std::uint32_t F32_PATTERNS[] = {
    0x7F800001,  // signalling NaN
    0x7FA00000,  // signalling NaN, other payload
    0xFFC12345,  // negative quiet NaN with payload
    0x80000000,  // negative zero
    0x00000001,  // smallest denormal
    0x807FFFFF,  // largest negative denormal
    0x7F800000,  // infinity
};
constexpr std::uint64_t F64_PATTERNS[] = {
    0x7FF0000000000001,  // signalling NaN
    0x7FF4DEADBEEF0001,  // signalling NaN with payload
    0xFFF8000000ABCDEF,  // negative quiet NaN with payload
    0x8000000000000000,  // negative zero
    0x0000000000000001,  // smallest denormal
    0x800FFFFFFFFFFFFF,  // largest negative denormal
    0xFFF0000000000000,  // negative infinity
};

TEST(FloatBits, F32TravelsBitIdenticalThroughReadAndBothWriters) {
  for (const std::uint32_t bits : F32_PATTERNS) {
    SCOPED_TRACE(testing::Message() << std::hex << "bits=0x" << bits);
    const Bytes stored = le32(bits);
    ByteReader r{stored};
    auto value = r.read_f32();
    ASSERT_TRUE(value.has_value()) << value.error().debug();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*value), bits);

    Bytes grown;
    ByteWriter{grown}.put_f32(*value);
    EXPECT_EQ(grown, stored);

    std::array<std::byte, 4> window{};
    FixedWriter fixed{window};
    ASSERT_TRUE(fixed.put_f32(*value).has_value());
    EXPECT_EQ(Bytes(window.begin(), window.end()), stored);
  }
}

TEST(FloatBits, F64TravelsBitIdenticalThroughReadAndWrite) {
  for (const std::uint64_t bits : F64_PATTERNS) {
    SCOPED_TRACE(testing::Message() << std::hex << "bits=0x" << bits);
    const Bytes stored = le64(bits);
    ByteReader r{stored};
    auto value = r.read_f64();
    ASSERT_TRUE(value.has_value()) << value.error().debug();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*value), bits);

    Bytes grown;
    ByteWriter{grown}.put_f64(*value);
    EXPECT_EQ(grown, stored);
  }
}

}  // namespace
}  // namespace tarnwick_dat
