// The decompressor: literal and back-reference tokens, every way the stream
// may end, the round trip with the archive writer's compressor, and agreement
// with the byte-at-a-time decoder on random and mutated streams.
#include "tarnwick_dat/utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::bytes_of;
using tarnwick_test::cat;
using tarnwick_test::le32;

// The decoding rule one byte at a time, as the library first wrote it: the
// reference the wide-move decoder must match on every input.
Bytes byte_at_a_time_decompress(std::span<const std::byte> stored) {
  if (stored.size() < 4) return Bytes(stored.begin(), stored.end());
  const std::uint64_t declared = load_le<std::uint32_t>(stored.first<4>());
  const std::span<const std::byte> s = stored.subspan(4);
  if (declared == 0 || s.empty()) return {};
  Bytes out;
  std::size_t i = 0;
  std::uint8_t flags = 0;
  std::uint8_t mask = 0;
  const auto byte_at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  for (;;) {
    if (mask == 0) {
      flags = byte_at(i++);
      mask = 0x80;
      if (i == s.size()) break;
    }
    if ((flags & mask) != 0) {
      if (s.size() - i < 2) break;
      const std::uint8_t b0 = byte_at(i);
      const std::uint8_t b1 = byte_at(i + 1);
      const std::size_t distance = b0 + 256u * (b1 >> 4);
      if (distance == 0) break;
      if (out.empty()) break;
      i += 2;
      const std::size_t length = (b1 & 0x0Fu) + 2u;
      for (std::size_t n = 0; n < length && out.size() < declared; ++n) {
        const std::size_t from = distance > out.size() ? 0 : out.size() - distance;
        const std::byte b = out[from];
        out.push_back(b);
      }
    } else {
      out.push_back(s[i++]);
    }
    if (out.size() >= declared) break;
    mask = static_cast<std::uint8_t>(mask >> 1);
    if (i >= s.size()) break;
  }
  return out;
}

TEST(DecompressLrs, TokenStreams) {
  struct Case {
    const char* name;
    Bytes stored;
    Bytes expected;
  };
  const Case cases[] = {
      {"empty input", {}, {}},
      {"one byte comes back", bytes({0x7F}), bytes({0x7F})},
      {"three bytes come back", bytes({1, 2, 3}), bytes({1, 2, 3})},
      {"declared size 0", cat({le32(0), bytes({0x00, 'a'})}), {}},
      {"header only", le32(5), {}},
      {"three literals", cat({le32(3), bytes({0x00, 'a', 'b', 'c'})}), bytes_of("abc")},
      // flag 0x20: literal, literal, back-reference (distance 2, length 4)
      {"overlapping back-reference", cat({le32(6), bytes({0x20, 'a', 'b', 0x02, 0x02})}), bytes_of("ababab")},
      // distance 5 > output length: the first three copies come from position 0
      {"distance beyond output", cat({le32(8), bytes({0x20, 'a', 'b', 0x05, 0x03})}), bytes_of("abaaaab")},
      {"zero distance ends", cat({le32(4), bytes({0x40, 'a', 0x00, 0x00})}), bytes_of("a")},
      {"stream ends before N", cat({le32(10), bytes({0x00, 'a', 'b', 'c'})}), bytes_of("abc")},
      {"back-reference stops at N", cat({le32(3), bytes({0x20, 'a', 'b', 0x01, 0x0F})}), bytes_of("abb")},
      {"literal stops at N", cat({le32(2), bytes({0x00, 'a', 'b', 'c'})}), bytes_of("ab")},
      {"back-reference cut short", cat({le32(9), bytes({0x40, 'a', 0x01})}), bytes_of("a")},
      // distance = 1 + 256 * 15 = 3841, far beyond the output: copies position 0
      {"12-bit distance", cat({le32(4), bytes({0x40, 'q', 0x01, 0xF1})}), bytes_of("qqqq")},
      // the ninth token needs a second flag byte
      {"second flag byte",
       cat({le32(10), bytes({0x00, '0', '1', '2', '3', '4', '5', '6', '7', 0x80, 0x08, 0x00})}),
       bytes_of("0123456701")},
      // malformed: a back-reference with nothing produced yet
      {"back-reference into empty output", cat({le32(4), bytes({0x80, 0x01, 0x00, 'x'})}), {}},
      // malformed: the flag byte is the stream's last byte
      {"flag byte last", cat({le32(9), bytes({0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00})}),
       bytes_of("abcdefgh")},
      {"only a flag byte", cat({le32(9), bytes({0x00})}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decompress_lrs(c.stored), c.expected);
  }
}

TEST(DecompressLrs, HugeDeclaredSizeOnFewBytesGivesWhatTheStreamHolds) {
  const Bytes stored = cat({le32(0xFFFFFFFF), bytes({0x40, 'z', 0x01, 0x0F})});
  const Bytes out = decompress_lrs(stored);
  EXPECT_EQ(out, Bytes(18, std::byte{'z'}));
  // Room is reserved for what the three stream bytes can produce, not for 4 GiB.
  EXPECT_LE(out.capacity(), 17u * 4u);
}

// The densest stream: after a first group that starts the output, groups of
// a flag byte and eight longest back-references, 136 bytes from 17 stored.
// Content never passes LRS_MAX_EXPANSION times the stored bytes, and these
// groups reach it exactly.
TEST(DecompressLrs, TheDensestStreamExpandsByTheLargestExpansion) {
  constexpr std::size_t GROUPS = 100;
  Bytes stream = bytes({0x7F, 'z'});
  for (int k = 0; k < 7; ++k) stream = cat({stream, bytes({0x01, 0x0F})});
  const std::size_t head = stream.size();
  const std::uint64_t head_output = 1 + 7 * LRS_MAX_MATCH;
  for (std::size_t g = 0; g < GROUPS; ++g) {
    stream = cat({stream, bytes({0xFF})});
    for (int k = 0; k < 8; ++k) stream = cat({stream, bytes({0x01, 0x0F})});
  }
  const Bytes stored = cat({le32(0xFFFFFFFF), stream});
  const Bytes out = decompress_lrs(stored);
  EXPECT_EQ(out, Bytes(out.size(), std::byte{'z'}));
  EXPECT_EQ(out.size() - head_output, LRS_MAX_EXPANSION * (stream.size() - head));
  EXPECT_LE(out.size(), LRS_MAX_EXPANSION * stored.size());
  EXPECT_LE(out.size(), lrs_max_output(stream.size()));
}

TEST(LrsDeclaredSize, TheFirstFourBytesOrTheCountOfFewer) {
  EXPECT_EQ(lrs_declared_size(Bytes{}), 0u);
  EXPECT_EQ(lrs_declared_size(bytes({0xFF, 0xFF, 0xFF})), 3u);
  EXPECT_EQ(lrs_declared_size(le32(0x12345678)), 0x12345678u);
  EXPECT_EQ(lrs_declared_size(cat({le32(0xFFFFFFFF), bytes({0x00})})), 0xFFFFFFFFu);
}

TEST(DecompressLrs, RoundTripsTheWritersCompressor) {
  tarnwick_tools::Rng rng(7);
  for (std::size_t length : {0u, 1u, 2u, 17u, 18u, 4095u, 4096u, 4097u, 70000u}) {
    SCOPED_TRACE(length);
    Bytes content(length);
    // Runs and repeats, so that back-references of every length and distance occur.
    for (std::size_t i = 0; i < length; ++i)
      content[i] = rng.chance(300) || i < 4 ? static_cast<std::byte>(rng.below(8))
                                            : content[i - 1 - rng.below(std::min<std::size_t>(i, 4095))];
    const Bytes stored = tarnwick_tools::compress_lrs(content);
    EXPECT_EQ(decompress_lrs(stored), content);
  }
}

// Content with runs (distance 1), short repeating patterns (2 to 15), and copies from
// up to 4095 back, so that every kind of back-reference the decoder moves occurs.
Bytes patterned_content(tarnwick_tools::Rng& rng, std::size_t length) {
  Bytes content(length);
  for (std::size_t i = 0; i < length; ++i) {
    if (i < 4 || rng.chance(200)) {
      content[i] = static_cast<std::byte>(rng.below(256));
    } else {
      const std::size_t reach = rng.chance(500) ? 1 + rng.below(15) : 1 + rng.below(4095);
      content[i] = content[i - std::min(i, reach)];
    }
  }
  return content;
}

TEST(DecompressLrs, MatchesTheByteAtATimeRuleOnRandomAndMutatedStreams) {
  tarnwick_tools::Rng rng(11);
  for (int round = 0; round < 3000; ++round) {
    Bytes stored;
    const std::uint64_t shape = rng.below(4);
    if (shape == 0) {
      // Noise after a declared size, small or huge.
      stored.resize(rng.between(0, 600));
      for (std::byte& b : stored) b = static_cast<std::byte>(rng.below(256));
      if (stored.size() >= 4 && rng.chance(500)) {
        const Bytes size = le32(static_cast<std::uint32_t>(rng.below(2000)));
        std::copy(size.begin(), size.end(), stored.begin());
      }
    } else {
      stored = tarnwick_tools::compress_lrs(patterned_content(rng, rng.between(0, 5000)));
      // Mutations: flipped bytes, a cut, a declared size off in either direction.
      for (std::uint64_t flips = rng.below(4); flips > 0 && !stored.empty(); --flips)
        stored[rng.below(stored.size())] ^= static_cast<std::byte>(1 + rng.below(255));
      if (shape == 2 && !stored.empty()) stored.resize(rng.below(stored.size()));
      if (shape == 3 && stored.size() >= 4) {
        const Bytes size = le32(static_cast<std::uint32_t>(rng.below(8000)));
        std::copy(size.begin(), size.end(), stored.begin());
      }
    }
    ASSERT_EQ(decompress_lrs(stored), byte_at_a_time_decompress(stored))
        << "round " << round << ", " << stored.size() << " stored bytes";
  }
}

TEST(DecompressLrs, EveryDistanceAndLengthOfAnOverlappingCopy) {
  // Four distinct literals, then one back-reference of each distance 1..20 and length
  // 2..17 with plenty of groups before it, so the wide-move path decodes it.
  for (std::size_t distance = 1; distance <= 20; ++distance) {
    for (std::size_t length = 2; length <= 17; ++length) {
      SCOPED_TRACE(testing::Message() << "distance=" << distance << " length=" << length);
      Bytes stream;
      for (int group = 0; group < 40; ++group) {
        stream.push_back(std::byte{0x00});
        for (int k = 0; k < 8; ++k) stream.push_back(static_cast<std::byte>(group * 8 + k));
      }
      stream.push_back(std::byte{0x80});
      stream.push_back(static_cast<std::byte>(distance));
      stream.push_back(static_cast<std::byte>(length - 2));
      for (int k = 0; k < 7; ++k) stream.push_back(static_cast<std::byte>(0xA0 + k));
      for (int group = 0; group < 20; ++group) {
        stream.push_back(std::byte{0x00});
        for (int k = 0; k < 8; ++k) stream.push_back(std::byte{0x55});
      }
      const Bytes stored = cat({le32(100000), stream});
      ASSERT_EQ(decompress_lrs(stored), byte_at_a_time_decompress(stored));
    }
  }
}

TEST(DecompressLrs, StopsAtTheDeclaredSizeWithStreamLeftAtEveryLength) {
  // 40 groups of literals, then a back-reference of each length that ends exactly at,
  // or one byte short of, the declared size, with more tokens after it.
  for (std::size_t length = 2; length <= 17; ++length) {
    for (const std::size_t short_by : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "length=" << length << " short_by=" << short_by);
      Bytes stream;
      for (int group = 0; group < 40; ++group) {
        stream.push_back(std::byte{0x00});
        for (int k = 0; k < 8; ++k) stream.push_back(static_cast<std::byte>(group + k));
      }
      stream.push_back(std::byte{0x80});
      stream.push_back(std::byte{20});
      stream.push_back(static_cast<std::byte>(length - 2));
      for (int k = 0; k < 7 + 8 * 8; ++k) stream.push_back(k % 9 == 7 ? std::byte{0x00} : std::byte{'x'});
      const std::size_t declared = 320 + length + short_by;
      const Bytes stored = cat({le32(static_cast<std::uint32_t>(declared)), stream});
      const Bytes out = decompress_lrs(stored);
      EXPECT_EQ(out.size(), declared);
      EXPECT_EQ(out, byte_at_a_time_decompress(stored));
    }
  }
}

// Into a buffer of the caller's: the bytes decompress_lrs gives when the
// buffer holds lrs_output_bound of them, nothing written past them; with less
// room, as many of those bytes as fit.
TEST(DecompressLrsInto, GivesDecompressLrsBytesOrTheirPrefixThatFits) {
  tarnwick_tools::Rng rng(29);
  constexpr std::size_t GUARD = 40;
  for (int round = 0; round < 2000; ++round) {
    Bytes stored = tarnwick_tools::compress_lrs(patterned_content(rng, rng.between(0, 3000)));
    if (rng.chance(300) && !stored.empty()) stored.resize(rng.below(stored.size()));
    if (rng.chance(300) && stored.size() >= 4) {
      const Bytes size = le32(static_cast<std::uint32_t>(rng.below(6000)));
      std::copy(size.begin(), size.end(), stored.begin());
    }
    if (rng.chance(200))
      for (std::byte& b : stored) b = static_cast<std::byte>(rng.below(256));
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << stored.size() << " stored bytes");
    const Bytes whole = decompress_lrs(stored);
    const std::size_t bound = static_cast<std::size_t>(lrs_output_bound(stored));
    ASSERT_LE(whole.size(), bound);

    for (const std::size_t room : {bound, static_cast<std::size_t>(rng.below(bound + 1))}) {
      Bytes out(room + GUARD, std::byte{0xA5});
      const std::size_t n = decompress_lrs_into(stored, std::span(out).first(room));
      ASSERT_EQ(n, std::min(room, whole.size()));
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), whole.begin()));
      EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(room), out.end(),
                              [](std::byte b) { return b == std::byte{0xA5}; }));
    }
  }
}

TEST(LrsOutputBound, TheDeclaredSizeCappedByTheStream) {
  EXPECT_EQ(lrs_output_bound(Bytes{}), 0u);
  EXPECT_EQ(lrs_output_bound(bytes({1, 2, 3})), 3u);
  EXPECT_EQ(lrs_output_bound(le32(1000)), 0u);  // no stream
  EXPECT_EQ(lrs_output_bound(cat({le32(5), bytes({0, 'a', 'b'})})), 5u);
  EXPECT_EQ(lrs_output_bound(cat({le32(0xFFFFFFFF), bytes({0, 'a', 'b', 'c'})})), lrs_max_output(4));
}

}  // namespace
}  // namespace tarnwick_dat
