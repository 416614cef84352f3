// The decompressor: literal and back-reference tokens, every way the stream
// may end, and the round trip with the archive writer's compressor.
#include "tarnwick_dat/utils.hpp"

#include <gtest/gtest.h>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::bytes_of;
using tarnwick_test::cat;
using tarnwick_test::le32;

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

}  // namespace
}  // namespace tarnwick_dat
