// The compressor: every stream decodes to its content and never reaches before the
// output's start; level 9 reaches the minimum size of the token grammar, checked
// against a brute-force search on small inputs and an exhaustive chain search on the
// corpus; the edges of the window and of the match length; the writer's helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "compression_corpus/corpus.hpp"
#include "support/bytes.hpp"
#include "tarnwick_dat/utils.hpp"
#include "wire_model/archive.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_test::bytes;
using tarnwick_test::bytes_of;
using tarnwick_test::cat;
using tarnwick_test::le32;
using tarnwick_tools::Rng;

constexpr std::size_t WINDOW = 4095;
constexpr std::size_t MAX_LENGTH = 17;

struct Token {
  std::size_t distance = 0;  // 0: a literal
  std::size_t length = 1;
};

// Reads a stream as the token grammar defines it, independently of the library:
// checks that it declares `content`'s size, that every reference lies within the
// output produced so far (distance 1 to 4095, never before the start), that its
// tokens rebuild `content` exactly and that no byte follows the last token. Returns
// the tokens.
std::vector<Token> read_stream(std::span<const std::byte> stored, std::span<const std::byte> content) {
  std::vector<Token> tokens;
  EXPECT_GE(stored.size(), 4u);
  if (stored.size() < 4) return tokens;
  EXPECT_EQ(load_le<std::uint32_t>(stored.first<4>()), content.size());
  Bytes out;
  std::size_t i = 4;
  unsigned flags = 0;
  int left = 0;
  while (out.size() < content.size()) {
    if (left == 0) {
      if (i >= stored.size()) break;
      flags = static_cast<unsigned>(stored[i++]);
      left = 8;
    }
    const bool reference = (flags & 0x80u) != 0;
    flags <<= 1;
    --left;
    if (!reference) {
      if (i >= stored.size()) break;
      out.push_back(stored[i++]);
      tokens.push_back({});
      continue;
    }
    if (stored.size() - i < 2) break;
    const auto b0 = static_cast<std::size_t>(stored[i]);
    const auto b1 = static_cast<std::size_t>(stored[i + 1]);
    i += 2;
    const Token t{b0 + 256 * (b1 >> 4), (b1 & 0x0F) + 2};
    EXPECT_GE(t.distance, 1u) << "at output " << out.size();
    EXPECT_LE(t.distance, out.size()) << "reaches before the start at output " << out.size();
    if (t.distance == 0 || t.distance > out.size()) return tokens;
    for (std::size_t k = 0; k < t.length && out.size() < content.size(); ++k) out.push_back(out[out.size() - t.distance]);
    tokens.push_back(t);
  }
  EXPECT_EQ(i, stored.size()) << "bytes after the last token";
  EXPECT_TRUE(out == Bytes(content.begin(), content.end())) << "the tokens do not rebuild the content";
  return tokens;
}

// Stored size of a stream of `bits` bits: the declared size, then whole bytes.
std::size_t stored_size(std::uint64_t bits) { return 4 + static_cast<std::size_t>((bits + 7) / 8); }

// The fewest bits any stream needs for `content`, given the longest match at every
// position (longest[i] < 2: none). Every length from 2 to the longest is tried: this
// does not lean on the compressor's argument that the longest is always best.
std::uint64_t minimum_bits(const std::vector<std::size_t>& longest) {
  const std::size_t n = longest.size();
  std::vector<std::uint64_t> cost(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    cost[i] = 9 + cost[i + 1];
    for (std::size_t length = 2; length <= longest[i]; ++length) cost[i] = std::min(cost[i], 17 + cost[i + length]);
  }
  return cost[0];
}

std::size_t common_prefix(std::span<const std::byte> c, std::size_t from, std::size_t at) {
  const std::size_t limit = std::min(MAX_LENGTH, c.size() - at);
  std::size_t length = 0;
  while (length < limit && c[from + length] == c[at + length]) ++length;
  return length;
}

// The longest match at every position, by trying every distance in the window.
std::vector<std::size_t> longest_by_brute_force(std::span<const std::byte> c) {
  std::vector<std::size_t> longest(c.size(), 0);
  for (std::size_t at = 1; at < c.size(); ++at)
    for (std::size_t d = 1; d <= std::min(at, WINDOW); ++d) longest[at] = std::max(longest[at], common_prefix(c, at - d, at));
  return longest;
}

// The longest match at every position, by walking every earlier position in the
// window that starts with the same two bytes (newest first, stopping only at a
// match of the greatest length).
std::vector<std::size_t> longest_by_chain_walk(std::span<const std::byte> c) {
  std::vector<std::size_t> longest(c.size(), 0);
  std::vector<std::int64_t> newest(65536, -1);
  std::vector<std::int64_t> previous(c.size(), -1);
  for (std::size_t at = 0; at + 2 <= c.size(); ++at) {
    const auto pair = static_cast<std::size_t>(c[at]) << 8 | static_cast<std::size_t>(c[at + 1]);
    const std::size_t cap = std::min(MAX_LENGTH, c.size() - at);
    for (std::int64_t from = newest[pair]; from >= 0 && at - static_cast<std::size_t>(from) <= WINDOW;
         from = previous[static_cast<std::size_t>(from)]) {
      longest[at] = std::max(longest[at], common_prefix(c, static_cast<std::size_t>(from), at));
      if (longest[at] == cap) break;
    }
    previous[at] = newest[pair];
    newest[pair] = static_cast<std::int64_t>(at);
  }
  return longest;
}

Bytes random_bytes(Rng& rng, std::size_t n, std::uint64_t alphabet) {
  Bytes out(n);
  for (std::byte& b : out) b = static_cast<std::byte>(rng.below(alphabet));
  return out;
}

// Small inputs of every character: few symbols (many ties between matches), runs,
// repeats at all distances, and slices of the corpus.
std::vector<Bytes> small_inputs() {
  std::vector<Bytes> inputs = {{}, bytes({7}), bytes({7, 7}), bytes({7, 7, 7}), bytes_of("abababababababababababab"),
                               Bytes(100, std::byte{0}), bytes_of("abcabdabeabfabcabdabcabcabdabe")};
  Rng rng(0xC0);
  for (std::uint64_t alphabet : {2, 3, 4, 16, 256})
    for (std::size_t n : {5, 40, 300, 1200}) inputs.push_back(random_bytes(rng, n, alphabet));
  for (int k = 0; k < 8; ++k) {
    // Phrases of a few symbols repeated with small changes.
    Bytes phrase = random_bytes(rng, rng.between(3, 30), 8);
    Bytes in;
    while (in.size() < 1500) {
      in.insert(in.end(), phrase.begin(), phrase.end());
      phrase[rng.below(phrase.size())] = static_cast<std::byte>(rng.below(8));
    }
    inputs.push_back(std::move(in));
  }
  for (const auto& item : tarnwick_tools::compression_corpus()) {
    const Bytes& c = item.contents.front();
    inputs.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.size(), 1500)));
  }
  return inputs;
}

TEST(CompressLrs, BestLevelMatchesTheBruteForceMinimumOnSmallInputs) {
  for (const Bytes& in : small_inputs()) {
    SCOPED_TRACE(testing::Message() << "size " << in.size());
    const Bytes stored = compress_lrs(in, LRS_LEVEL_BEST);
    read_stream(stored, in);
    EXPECT_EQ(stored.size(), stored_size(minimum_bits(longest_by_brute_force(in))));
  }
}

TEST(CompressLrs, BestLevelMatchesTheMinimumOnTheCorpus) {
  std::vector<tarnwick_tools::CorpusItem> items = tarnwick_tools::compression_corpus();
  for (auto& shape : tarnwick_tools::hard_shapes(48 * 1024)) items.push_back(std::move(shape));
  for (const auto& item : items) {
    for (std::size_t k = 0; k < item.contents.size(); ++k) {
      SCOPED_TRACE(testing::Message() << item.name << " #" << k);
      const Bytes& in = item.contents[k];
      const Bytes stored = compress_lrs(in, LRS_LEVEL_BEST);
      read_stream(stored, in);
      ASSERT_EQ(stored.size(), stored_size(minimum_bits(longest_by_chain_walk(in))));
    }
  }
}

TEST(CompressLrs, EveryLevelRoundTripsAndNoneBeatsTheBest) {
  std::vector<tarnwick_tools::CorpusItem> items = tarnwick_tools::compression_corpus();
  for (auto& shape : tarnwick_tools::hard_shapes(20000)) items.push_back(std::move(shape));
  for (const Bytes& in : small_inputs()) items.push_back({"small", {in}});
  for (const auto& item : items) {
    for (std::size_t k = 0; k < item.contents.size(); ++k) {
      const Bytes& in = item.contents[k];
      const std::size_t best = compress_lrs(in, LRS_LEVEL_BEST).size();
      for (int level = 0; level <= 8; ++level) {
        SCOPED_TRACE(testing::Message() << item.name << " #" << k << " level " << level);
        const Bytes stored = compress_lrs(in, level);
        read_stream(stored, in);
        EXPECT_EQ(decompress_lrs(stored), in);
        EXPECT_EQ(tarnwick_wire::decompress(stored), in);
        EXPECT_GE(stored.size(), best);
      }
    }
  }
}

TEST(CompressLrs, DefaultLevelStaysWithinTwoPercentOfTheMinimumOnTheCorpus) {
  for (const auto& item : tarnwick_tools::compression_corpus()) {
    std::size_t best = 0;
    std::size_t standard = 0;
    for (const Bytes& in : item.contents) {
      best += compress_lrs(in, LRS_LEVEL_BEST).size();
      standard += compress_lrs(in).size();
    }
    EXPECT_LE(static_cast<double>(standard), 1.02 * static_cast<double>(best)) << item.name;
  }
}

TEST(CompressLrs, LevelZeroWritesLiteralsOnly) {
  Rng rng(5);
  for (std::size_t n : {0, 1, 7, 8, 9, 1000}) {
    SCOPED_TRACE(testing::Message() << "size " << n);
    const Bytes in(n, std::byte{'x'});
    const Bytes stored = compress_lrs(in, LRS_LEVEL_LITERALS);
    EXPECT_EQ(stored.size(), 4 + n + (n + 7) / 8);
    for (const Token& t : read_stream(stored, in)) EXPECT_EQ(t.distance, 0u);
  }
  EXPECT_EQ(compress_lrs({}, LRS_LEVEL_LITERALS), le32(0));
  EXPECT_EQ(compress_lrs(bytes_of("ab"), LRS_LEVEL_LITERALS), cat({le32(2), bytes({0x00, 'a', 'b'})}));
}

TEST(CompressLrs, LevelsOutsideTheRangeAreClamped) {
  const Bytes in = tarnwick_tools::compression_corpus()[1].contents.front();
  EXPECT_EQ(compress_lrs(in, -5), compress_lrs(in, 0));
  EXPECT_EQ(compress_lrs(in, 42), compress_lrs(in, 9));
}

// `x`, then `gap` bytes, then `x` again, where no two adjacent bytes anywhere repeat
// except inside the copy of `x`: its only matches are the copy's, at distance
// x.size() + gap.
Bytes repeat_after_gap(const Bytes& x, std::size_t gap) {
  std::vector<bool> seen(65536, false);
  Bytes out;
  const auto take = [&](std::byte b) {
    if (!out.empty()) {
      const std::size_t pair = static_cast<std::size_t>(out.back()) << 8 | static_cast<std::size_t>(b);
      if (seen[pair]) return false;
      seen[pair] = true;
    }
    out.push_back(b);
    return true;
  };
  for (const std::byte b : x) EXPECT_TRUE(take(b));
  Rng rng(0x6A9);
  while (out.size() < x.size() + gap) {
    const auto b = static_cast<std::byte>(rng.below(256));
    // The last filler byte must also join x's first byte in a new pair.
    if (out.size() + 1 == x.size() + gap &&
        seen[static_cast<std::size_t>(b) << 8 | static_cast<std::size_t>(x.front())])
      continue;
    take(b);
  }
  EXPECT_TRUE(take(x.front()));
  out.insert(out.end(), x.begin() + 1, x.end());
  return out;
}

TEST(CompressLrs, ReachesBackExactlyTheWindow) {
  const Bytes x = bytes_of("0123456789ABCDEFG");  // 17 bytes: one reference of the greatest length
  for (int level : {6, 9}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    // The copy starts 4,095 bytes after the original: one reference covers it.
    const Bytes in_reach = repeat_after_gap(x, WINDOW - x.size());
    std::vector<Token> tokens = read_stream(compress_lrs(in_reach, level), in_reach);
    ASSERT_EQ(tokens.size(), WINDOW + 1);
    EXPECT_EQ(tokens.back().distance, WINDOW);
    EXPECT_EQ(tokens.back().length, MAX_LENGTH);
    // One byte further it is out of reach: literals only.
    const Bytes out_of_reach = repeat_after_gap(x, WINDOW + 1 - x.size());
    tokens = read_stream(compress_lrs(out_of_reach, level), out_of_reach);
    EXPECT_EQ(tokens.size(), out_of_reach.size());
    EXPECT_TRUE(std::ranges::all_of(tokens, [](const Token& t) { return t.distance == 0; }));
  }
}

// The same edge on content long enough, and repetitive enough from its start, for
// the levels that search hash chains on large content: 16 KiB of one byte, then `x`,
// a gap and `x` again.
TEST(CompressLrs, ReachesBackExactlyTheWindowOnLargeContent) {
  const Bytes x = bytes_of("0123456789ABCDEFG");
  const Bytes run(16 * 1024, std::byte{0xEE});
  for (int level = 3; level <= 9; ++level) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const Bytes in_reach = cat({run, repeat_after_gap(x, WINDOW - x.size())});
    std::vector<Token> tokens = read_stream(compress_lrs(in_reach, level), in_reach);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().distance, WINDOW);
    EXPECT_EQ(tokens.back().length, MAX_LENGTH);
    // One byte further: the copy's bytes are literals.
    const Bytes out_of_reach = cat({run, repeat_after_gap(x, WINDOW + 1 - x.size())});
    tokens = read_stream(compress_lrs(out_of_reach, level), out_of_reach);
    ASSERT_GE(tokens.size(), x.size());
    EXPECT_TRUE(std::all_of(tokens.end() - static_cast<std::ptrdiff_t>(x.size()), tokens.end(),
                            [](const Token& t) { return t.distance == 0; }));
  }
}

// Large content that starts repetitive and then gives the hash chains what is hard
// for them: many distinct keys in the window (hash collisions), keys of four and
// eight bytes shared by thousands of positions, matches only at the window's edge,
// and long runs. Every level's stream must decode exactly, never reach before the
// start, and be no smaller than the best level's.
TEST(CompressLrs, LargeContentWithCollisionsLongChainsAndFarMatchesRoundTrips) {
  Rng rng(0x1A2);
  const Bytes start = Bytes(4096, std::byte{'a'});
  // Half a run, half noise, repeated at the window's period: the noise matches only
  // 4,095 bytes back.
  const Bytes period = cat({Bytes(2048, std::byte{0}), random_bytes(rng, WINDOW - 2048, 256)});
  Bytes far;
  while (far.size() < 20000) far.insert(far.end(), period.begin(), period.end());
  Bytes runs = start;
  while (runs.size() < 40000) runs.insert(runs.end(), rng.between(1, 5000), static_cast<std::byte>(rng.below(3)));
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"noise after a run", cat({start, random_bytes(rng, 30000, 256)})},
      {"four symbols after a run", cat({start, random_bytes(rng, 30000, 4)})},
      {"two symbols after a run", cat({start, random_bytes(rng, 30000, 2)})},
      {"matches at the window's edge", far},
      {"long runs", runs},
  };
  for (const auto& c : cases) {
    const std::size_t best = compress_lrs(c.in, LRS_LEVEL_BEST).size();
    for (int level = 3; level <= 8; ++level) {
      SCOPED_TRACE(testing::Message() << c.name << " level " << level);
      const Bytes stored = compress_lrs(c.in, level);
      read_stream(stored, c.in);
      EXPECT_EQ(decompress_lrs(stored), c.in);
      EXPECT_GE(stored.size(), best);
    }
  }
}

TEST(CompressLrs, OverlappingReferencesRepeatWhatWasJustWritten) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Token> expected;
  };
  const Case cases[] = {
      // The second byte already refers to the first: distance 1, a run of 17 from one byte.
      {"a run", Bytes(35, std::byte{'z'}), {{0, 1}, {1, 17}, {1, 17}}},
      // A two-byte pattern: each reference copies bytes it is itself producing.
      {"a pattern", bytes_of("abababababababababababababababababab"), {{0, 1}, {0, 1}, {2, 17}, {2, 17}}},
      // Three bytes, then their repeat overlapping itself, cut short by the end.
      {"a short tail", bytes_of("xyzxyzxy"), {{0, 1}, {0, 1}, {0, 1}, {3, 5}}},
  };
  // Each is the only parse of the fewest bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Token> tokens = read_stream(compress_lrs(c.in, LRS_LEVEL_BEST), c.in);
    ASSERT_EQ(tokens.size(), c.expected.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      EXPECT_EQ(tokens[k].distance, c.expected[k].distance) << "token " << k;
      EXPECT_EQ(tokens[k].length, c.expected[k].length) << "token " << k;
    }
  }
}

TEST(CompressLrs, EmptyAndTinyContent) {
  EXPECT_EQ(compress_lrs({}), le32(0));
  EXPECT_EQ(compress_lrs(bytes({0x41})), cat({le32(1), bytes({0x00, 0x41})}));
  // Two equal bytes: the second cannot refer to the first more cheaply than a literal.
  EXPECT_EQ(compress_lrs(bytes({0x41, 0x41}), LRS_LEVEL_BEST), cat({le32(2), bytes({0x00, 0x41, 0x41})}));
  // Three: a literal and a reference of two (9 + 17 bits against 27).
  EXPECT_EQ(compress_lrs(bytes({0x41, 0x41, 0x41}), LRS_LEVEL_BEST),
            cat({le32(3), bytes({0x40, 0x41, 0x01, 0x00})}));
}

TEST(CompressLrsIfSmaller, CompressesOnlyWhenABlockIsSaved) {
  Rng rng(0x51);
  const Bytes noise = random_bytes(rng, 3000, 256);
  const Bytes zeros(5000, std::byte{0});
  // 1,400 bytes of noise and 640 zeros: about 1,630 stored bytes against 2,040.
  const Bytes half = cat({random_bytes(rng, 1400, 256), Bytes(640, std::byte{0})});
  struct Case {
    const char* name;
    const Bytes& in;
    int level;
    std::uint64_t payload;
    bool compressed;
  };
  const Case cases[] = {
      {"compressible, many blocks saved", zeros, LRS_LEVEL_DEFAULT, 1020, true},
      {"noise grows", noise, LRS_LEVEL_DEFAULT, 1020, false},
      {"smaller, but the same two blocks", half, LRS_LEVEL_DEFAULT, 1020, false},
      {"smaller, and one block instead of two", half, LRS_LEVEL_DEFAULT, 2000, true},
      {"fits one block as it is", zeros, LRS_LEVEL_BEST, 5000, false},
      {"level 0 stores", zeros, LRS_LEVEL_LITERALS, 1020, false},
      {"no payload size", zeros, LRS_LEVEL_DEFAULT, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Bytes> stored = compress_lrs_if_smaller(c.in, c.level, c.payload);
    ASSERT_EQ(stored.has_value(), c.compressed);
    if (stored) {
      EXPECT_EQ(*stored, compress_lrs(c.in, c.level));
      EXPECT_LT((stored->size() + c.payload - 1) / c.payload, (c.in.size() + c.payload - 1) / c.payload);
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat
