// The compressor for content stored with bit 0 set (see utils.hpp): a match finder
// over the last 4,095 bytes, a parse that chooses literals and back-references, and
// the token stream that decompress_lrs reads.
//
// What a stream costs: a literal is 9 bits (its flag bit and its byte), a
// back-reference 17 bits (its flag bit and two bytes) whatever its length and
// distance; a stream of B bits takes 4 + ceil(B / 8) stored bytes. Minimising bits
// therefore minimises bytes. Let cost(i) be the fewest bits that produce content[i..n)
// after content[0..i). cost never grows with i: a parse from i with its first token
// shortened by one byte (a literal dropped, a reference one byte shorter at the same
// distance, a length-2 reference turned into a literal) parses from i + 1 for no more.
// So of all references at i, the longest is the one worth taking, and
//
//   cost(n) = 0
//   cost(i) = min(9 + cost(i + 1), 17 + cost(i + longest(i)))    longest(i) >= 2
//   cost(i) = 9 + cost(i + 1)                                    otherwise
//
// is the exact minimum once longest(i), the longest match (at most 17 bytes, within
// the content) starting at i with a source 1 to 4,095 bytes behind, is exact. Level 9
// finds every longest(i) exactly and solves the recurrence backwards; the lower levels
// cut the search short (the parse is then the best one for the matches found), and the
// lowest take the first good match greedily.
//
// References never reach before the output's start: the decoder's copy-from-position-0
// rule for distances beyond the output is never relied on.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tarnwick_dat/utils.hpp"

namespace tarnwick_dat {
namespace {

constexpr std::size_t WINDOW = 4095;  // the farthest distance a reference encodes
constexpr std::size_t RING = 4096;    // tree slots: a position's slot is pos % RING
constexpr std::size_t MIN_MATCH = 2;
constexpr std::size_t MAX_MATCH = 17;
constexpr std::uint32_t NONE = UINT32_MAX;  // no position (positions are below LRS_MAX_CONTENT)

// From this size on the trees are keyed by three bytes: they are smaller, and the
// table of the newest position of every two bytes costs little beside the content.
constexpr std::size_t THREE_BYTE_TREES_FROM = 16 * 1024;
constexpr unsigned TRIPLE_BITS = 14;
constexpr unsigned LADDER_BITS = 14;  // the ladder's hashed tables (content of 16 KiB or more)

constexpr std::uint64_t LITERAL_BITS = 9;
constexpr std::uint64_t REFERENCE_BITS = 17;

struct Match {
  std::size_t length = 0;  // 0: none
  std::size_t distance = 0;
};

// How a level searches and parses. The tree search visits at most `visits` nodes
// per position (WINDOW visits every position in reach: exhaustive); the chain search
// tries the previous position's distance and then at most `visits` earlier positions
// with the same three-byte hash. The ladder (see MatchLadder) walks at most
// `long_visits` positions of its eight-byte list and `short_visits` of its
// four-byte one, on content of THREE_BYTE_TREES_FROM or more whose start repeats
// enough (see repeats_enough); other content takes the tree with `visits`.
//
// `approximate` (the levels from 3 to 8) trades exactness for speed twice: on large
// content the trees are keyed by four bytes, so that they hold fewer positions, and
// length-3 matches come from a hashed table of the newest position of every three
// bytes, which a collision can empty; and the positions inside a reference of the
// greatest length are not searched: each takes the match at the same distance. The
// tree leaves them out (the older copy of their bytes stands in for them); the
// ladder's lists, cheap to extend, take them all the same.
enum class Finder { Tree, Chain, Ladder };
enum class Parse { Optimal, Greedy };
struct LevelPlan {
  Finder finder;
  unsigned visits;
  Parse parse;
  bool approximate = false;
  unsigned long_visits = 0;
  unsigned short_visits = 0;
};

constexpr std::array<LevelPlan, 10> PLANS = {{
    {Finder::Chain, 0, Parse::Greedy},                   // 0: literals only
    {Finder::Chain, 1, Parse::Greedy},                   // 1
    {Finder::Chain, 4, Parse::Greedy},                   // 2: lazy
    {Finder::Ladder, 4, Parse::Optimal, true, 4, 2},     // 3
    {Finder::Ladder, 6, Parse::Optimal, true, 6, 3},     // 4
    {Finder::Ladder, 8, Parse::Optimal, true, 8, 4},     // 5
    {Finder::Ladder, 12, Parse::Optimal, true, 16, 8},   // 6
    {Finder::Ladder, 24, Parse::Optimal, true, 32, 16},  // 7
    {Finder::Ladder, 48, Parse::Optimal, true, 64, 32},  // 8
    {Finder::Tree, WINDOW, Parse::Optimal, false},       // 9: exhaustive
}};

// The bytes `a` and `b` share from `from` on, at most `limit`.
inline std::size_t common_length(const std::byte* a, const std::byte* b, std::size_t from, std::size_t limit) {
  std::size_t n = from;
  while (n + 8 <= limit) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) {
      const std::uint64_t diff = x ^ y;
      return n + static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                                       : std::countl_zero(diff)) /
                     8;
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// The window's positions in binary search trees ordered by the (up to 17) bytes that
// start at each, one tree per hash of the first two bytes, the newest position at the
// root. Inserting a position makes it the root and splits the old tree around it, as
// LZMA's binary-tree match finder does:
//
//              new                    every node is newer than the nodes below it;
//            /     \                  smaller subtree: byte strings ordered before the
//       smaller   larger              node's, larger subtree: after (or equal near the end)
//
// So a walk that meets a position out of the window may drop it with all below it.
// The longest match of the new position against the tree is attained at its
// neighbours in that order, and both lie on the insertion path: the walk, when not
// cut short, finds it. Along the path the bytes shared with the nearest smaller and
// nearest larger node bound what every node between them shares, so each comparison
// starts past the bytes already known equal.
class MatchTree {
 public:
  // With `deep_keys`, content from THREE_BYTE_TREES_FROM on gets trees keyed by four
  // bytes and length-3 matches from a hashed table (see `approximate` above).
  MatchTree(std::span<const std::byte> data, bool deep_keys)
      : data_(data.data()),
        size_(data.size()),
        key_bytes_(data.size() < THREE_BYTE_TREES_FROM ? 2 : deep_keys ? 4 : 3),
        hash_bits_(std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(data.size())) + 1, 8, 14)),
        head_(std::size_t{1} << hash_bits_, NONE),
        pairs_(key_bytes_ >= 3 ? std::size_t{65536} : 0, NONE),
        triples_(key_bytes_ == 4 ? std::size_t{1} << TRIPLE_BITS : 0, NONE),
        // Slots are pos % RING: content shorter than RING needs one per position.
        children_(2 * std::min(RING, data.size()), NONE) {}

  // Inserts `pos` (with at least MIN_MATCH bytes from it to the end) and returns its
  // longest match against the earlier positions within WINDOW, visiting at most
  // `visits` of them; the length is at most MAX_MATCH and stays within the content.
  Match insert(std::size_t pos, unsigned visits) {
    const std::byte* const cur = data_ + pos;
    const std::size_t limit = std::min(MAX_MATCH, size_ - pos);
    Match best;
    if (key_bytes_ >= 3) {
      // Length 2 from the newest position with the same two bytes; the trees, keyed
      // by three or four, find longer matches.
      const std::size_t pair = static_cast<std::size_t>(cur[0]) << 8 | static_cast<std::size_t>(cur[1]);
      const std::uint32_t last = pairs_[pair];
      pairs_[pair] = static_cast<std::uint32_t>(pos);
      if (last != NONE && pos - last <= WINDOW) best = {2, pos - last};
      if (limit < 3) return best;
    }
    if (key_bytes_ == 4) {
      // Length 3 (or more) from the newest position with the same hash of three bytes.
      const std::size_t h3 = (load3(cur) * 0x9E3779B1u) >> (32 - TRIPLE_BITS);
      const std::uint32_t last = triples_[h3];
      triples_[h3] = static_cast<std::uint32_t>(pos);
      if (last != NONE && pos - last <= WINDOW) {
        const std::size_t length = common_length(data_ + last, cur, 0, limit);
        if (length > best.length) best = {length, pos - last};
      }
      if (limit < 4) return best;
    }
    const std::size_t h = hash(cur);
    std::uint32_t candidate = head_[h];
    head_[h] = static_cast<std::uint32_t>(pos);

    // Where the next node found before (after) `cur` in the order is attached, and
    // the bytes `cur` shares with the nearest node found before (after) it.
    std::uint32_t* link_smaller = &children_[2 * (pos % RING)];
    std::uint32_t* link_larger = link_smaller + 1;
    std::size_t shared_smaller = 0;
    std::size_t shared_larger = 0;
    for (; visits > 0 && candidate != NONE && pos - candidate <= WINDOW; --visits) {
      std::uint32_t* const pair = &children_[2 * (candidate % RING)];
      const std::byte* const match = data_ + candidate;
      // candidate < pos, so candidate + length < pos + limit <= size_.
      const std::size_t length = common_length(match, cur, std::min(shared_smaller, shared_larger), limit);
      if (length > best.length) best = {length, pos - candidate};
      if (length == limit) {
        // The same bytes as far as `cur` reaches: `cur` takes the candidate's place,
        // and later positions, which reach no further, lose nothing with it.
        *link_smaller = pair[0];
        *link_larger = pair[1];
        return best;
      }
      if (match[length] < cur[length]) {
        *link_smaller = candidate;
        link_smaller = &pair[1];
        candidate = pair[1];
        shared_smaller = length;
      } else {
        *link_larger = candidate;
        link_larger = &pair[0];
        candidate = pair[0];
        shared_larger = length;
      }
    }
    // The rest of the old tree (out of the window, or beyond the visits) is dropped.
    *link_smaller = NONE;
    *link_larger = NONE;
    return best;
  }

 private:
  static std::uint32_t load3(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16);
  }
  std::size_t hash(const std::byte* p) const {
    auto v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
    if (key_bytes_ >= 3) v |= static_cast<std::uint32_t>(p[2]) << 16;
    if (key_bytes_ == 4) v |= static_cast<std::uint32_t>(p[3]) << 24;
    return (v * 0x9E3779B1u) >> (32 - hash_bits_);
  }

  const std::byte* data_;
  std::size_t size_;
  unsigned key_bytes_;  // the trees are per hash of the first 2, 3 or 4 bytes
  unsigned hash_bits_;
  std::vector<std::uint32_t> head_;      // per hash: the newest position, the tree's root
  std::vector<std::uint32_t> pairs_;     // per two bytes: the newest position
  std::vector<std::uint32_t> triples_;   // per hash of three bytes: the newest position
  std::vector<std::uint32_t> children_;  // per slot: [0] smaller subtree, [1] larger subtree
};

// The window's positions with the same hash of their first three bytes in lists,
// newest first (zlib's hash chains): an insertion costs two stores, a search walks
// the list. The search first tries the distance of the previous position's match,
// which continues a repeat at no cost.
class MatchChain {
 public:
  explicit MatchChain(std::span<const std::byte> data)
      : data_(data.data()),
        size_(data.size()),
        hash_bits_(std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(data.size())), 8, 15)),
        head_(std::size_t{1} << hash_bits_, NONE),
        previous_(RING, NONE) {}

  // Inserts `pos` (with at least MIN_MATCH bytes from it to the end) and returns the
  // longest match found at `hint` (a distance, 0 for none) and among the `visits`
  // newest earlier positions of its list within WINDOW.
  Match find(std::size_t pos, std::size_t hint, unsigned visits) {
    const std::byte* const cur = data_ + pos;
    const std::size_t limit = std::min(MAX_MATCH, size_ - pos);
    Match best;
    if (hint != 0 && hint <= pos) {
      const std::size_t length = common_length(cur - hint, cur, 0, limit);
      if (length >= MIN_MATCH) best = {length, hint};
    }
    if (limit < 3) return best;
    std::uint32_t candidate = link(pos);
    for (; visits > 0 && candidate != NONE && pos - candidate <= WINDOW && best.length < limit; --visits) {
      const std::byte* const match = data_ + candidate;
      // Only a candidate that agrees one byte further than the best can beat it.
      if (match[best.length] == cur[best.length]) {
        const std::size_t length = common_length(match, cur, 0, limit);
        if (length > best.length) best = {length, pos - candidate};
      }
      candidate = previous_[candidate % RING];
    }
    return best;
  }

  // Inserts `pos` (with at least three bytes from it to the end) without a search.
  void insert(std::size_t pos) { link(pos); }

 private:
  // Puts `pos` at the head of its list; returns the position that was there.
  std::uint32_t link(std::size_t pos) {
    const std::byte* const p = data_ + pos;
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    const std::size_t h = (v * 0x9E3779B1u) >> (32 - hash_bits_);
    const std::uint32_t older = head_[h];
    head_[h] = static_cast<std::uint32_t>(pos);
    previous_[pos % RING] = older;
    return older;
  }

  const std::byte* data_;
  std::size_t size_;
  unsigned hash_bits_;
  std::vector<std::uint32_t> head_;      // per hash: the newest position
  std::vector<std::uint32_t> previous_;  // per slot: the next older position of the same hash
};

// The window's positions in two lists per hash, newest first: one keyed by the first
// eight bytes (positions that can match 8 to 17 bytes), one by the first four (4 to
// 7), beside the newest position of every two bytes and of every hash of three. A
// search walks the eight-byte list, then, when it found no match of eight, the
// four-byte one, then takes the newest three and two bytes, each step only while the
// best match may still grow; it first tries the previous position's distance, which
// continues a repeat at no cost. Walking candidates that share eight bytes finds
// the long matches of text in a few visits where a list keyed by three bytes holds
// every occurrence of a word; an insertion costs a few stores, so positions that are
// not searched are still inserted.
class MatchLadder {
 public:
  MatchLadder(std::span<const std::byte> data, unsigned long_visits, unsigned short_visits)
      : data_(data.data()),
        size_(data.size()),
        long_visits_(long_visits),
        short_visits_(short_visits),
        pairs_(std::size_t{65536}, NONE),
        triples_(std::size_t{1} << LADDER_BITS, NONE),
        head4_(std::size_t{1} << LADDER_BITS, NONE),
        head8_(std::size_t{1} << LADDER_BITS, NONE),
        previous4_(RING, NONE),
        previous8_(RING, NONE) {}

  // Inserts `pos` (with at least MIN_MATCH bytes from it to the end) and returns the
  // longest match found at `hint` (a distance, 0 for none) and in the lists.
  Match find(std::size_t pos, std::size_t hint) {
    const std::byte* const cur = data_ + pos;
    const std::size_t limit = std::min(MAX_MATCH, size_ - pos);
    Match best;
    if (hint != 0 && hint <= pos) {
      const std::size_t length = common_length(cur - hint, cur, 0, limit);
      if (length >= MIN_MATCH) best = {length, hint};
    }
    const Newest older = link(pos);
    if (best.length < limit) walk(cur, pos, older.by8, previous8_, long_visits_, limit, best);
    if (best.length < 8 && best.length < limit) walk(cur, pos, older.by4, previous4_, short_visits_, limit, best);
    if (best.length < 4 && older.by3 != NONE && pos - older.by3 <= WINDOW) {
      // A hash of three bytes: a collision gives a shorter match, or none.
      const std::size_t length = common_length(data_ + older.by3, cur, 0, limit);
      if (length > best.length && length >= MIN_MATCH) best = {length, pos - older.by3};
    }
    if (best.length < 3 && older.by2 != NONE && pos - older.by2 <= WINDOW) best = {2, pos - older.by2};
    return best;
  }

  // Inserts `pos` (with at least MIN_MATCH bytes from it to the end) without a search.
  void insert(std::size_t pos) { link(pos); }

 private:
  // The newest earlier position with the same two bytes, and with the same hash of
  // the first three, four and eight bytes (NONE for none).
  struct Newest {
    std::uint32_t by2 = NONE;
    std::uint32_t by3 = NONE;
    std::uint32_t by4 = NONE;
    std::uint32_t by8 = NONE;
  };

  // Walks a list from `candidate`, at most `visits` positions within WINDOW, and
  // keeps in `best` the longest match.
  void walk(const std::byte* cur, std::size_t pos, std::uint32_t candidate, const std::vector<std::uint32_t>& previous,
            unsigned visits, std::size_t limit, Match& best) const {
    for (; visits > 0 && candidate != NONE && pos - candidate <= WINDOW; --visits) {
      const std::byte* const match = data_ + candidate;
      // Only a candidate that agrees one byte further than the best can beat it;
      // a hash collision may agree on none of its first bytes.
      if (match[best.length] == cur[best.length]) {
        const std::size_t length = common_length(match, cur, 0, limit);
        if (length > best.length && length >= MIN_MATCH) {
          best = {length, pos - candidate};
          if (length == limit) return;
        }
      }
      candidate = previous[candidate % RING];
    }
  }

  // Puts `pos` at the head of its lists; returns the positions that were there.
  Newest link(std::size_t pos) {
    Newest older;
    const std::byte* const p = data_ + pos;
    const std::size_t left = size_ - pos;
    const auto at = static_cast<std::uint32_t>(pos);
    const std::size_t pair = static_cast<std::size_t>(p[0]) << 8 | static_cast<std::size_t>(p[1]);
    older.by2 = std::exchange(pairs_[pair], at);
    if (left < 3) return older;
    const std::uint32_t v3 = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16);
    older.by3 = std::exchange(triples_[(v3 * 0x9E3779B1u) >> (32 - LADDER_BITS)], at);
    if (left < 4) return older;
    std::uint32_t v4;
    std::memcpy(&v4, p, 4);
    older.by4 = std::exchange(head4_[(v4 * 0x9E3779B1u) >> (32 - LADDER_BITS)], at);
    previous4_[pos % RING] = older.by4;
    if (left < 8) return older;
    std::uint64_t v8;
    std::memcpy(&v8, p, 8);
    older.by8 = std::exchange(head8_[(v8 * 0x9E3779B97F4A7C15u) >> (64 - LADDER_BITS)], at);
    previous8_[pos % RING] = older.by8;
    return older;
  }

  const std::byte* data_;
  std::size_t size_;
  unsigned long_visits_;
  unsigned short_visits_;
  std::vector<std::uint32_t> pairs_;      // per two bytes: the newest position
  std::vector<std::uint32_t> triples_;    // per hash of three bytes: the newest position
  std::vector<std::uint32_t> head4_;      // per hash of four bytes: the newest position
  std::vector<std::uint32_t> head8_;      // per hash of eight bytes: the newest position
  std::vector<std::uint32_t> previous4_;  // per slot: the next older position of the same four-byte hash
  std::vector<std::uint32_t> previous8_;  // per slot: the next older position of the same eight-byte hash
};

// Writes the token stream into a buffer sized for it: a flag byte before every eight
// tokens, most significant bit first.
class TokenWriter {
 public:
  explicit TokenWriter(std::byte* out) : out_(out) {}

  void literal(std::byte b) {
    flag_bit(false);
    *out_++ = b;
  }
  // `distance` 1..WINDOW, `length` MIN_MATCH..MAX_MATCH.
  void reference(std::size_t distance, std::size_t length) {
    flag_bit(true);
    *out_++ = static_cast<std::byte>(distance & 0xFF);
    *out_++ = static_cast<std::byte>(((distance >> 8) << 4) | (length - MIN_MATCH));
  }
  std::byte* end() const { return out_; }

 private:
  void flag_bit(bool set) {
    if (mask_ == 0) {
      flags_ = out_++;
      *flags_ = std::byte{0};
      mask_ = 0x80;
    }
    if (set) *flags_ |= static_cast<std::byte>(mask_);
    mask_ >>= 1;
  }

  std::byte* out_;
  std::byte* flags_ = nullptr;
  unsigned mask_ = 0;
};

// The most bytes a stream of n content bytes takes, and what literals only take: n
// literals and ceil(n / 8) flag bytes.
std::size_t stream_bound(std::size_t n) { return 4 + n + (n + 7) / 8; }

Bytes with_declared_size(std::size_t n) {
  Bytes out(stream_bound(n));
  store_le<std::uint32_t>(std::span(out).first<4>(), static_cast<std::uint32_t>(n));
  return out;
}

Bytes literals_only(std::span<const std::byte> content) {
  Bytes out = with_declared_size(content.size());
  TokenWriter w(out.data() + 4);
  for (const std::byte b : content) w.literal(b);
  return out;
}

// Whether content repeats itself enough for the ladder to pay: the share of its
// first PROBE_BYTES that a greedy pass over the newest position of every four bytes
// covers with matches of four or more. On content that hardly repeats, the tree
// (whose search ends at once on an empty subtree) costs less than the ladder's four
// lists.
constexpr std::size_t PROBE_BYTES = 4096;
bool repeats_enough(std::span<const std::byte> content) {
  const std::size_t n = std::min(content.size(), PROBE_BYTES);
  std::array<std::uint16_t, 4096> newest;
  newest.fill(UINT16_MAX);
  std::size_t covered = 0;
  for (std::size_t pos = 0; pos + 4 <= n;) {
    std::uint32_t v;
    std::memcpy(&v, content.data() + pos, 4);
    const std::size_t h = (v * 0x9E3779B1u) >> 20;
    const std::size_t last = newest[h];
    newest[h] = static_cast<std::uint16_t>(pos);
    if (last != UINT16_MAX) {
      const std::size_t length =
          common_length(content.data() + last, content.data() + pos, 0, std::min(MAX_MATCH, n - pos));
      if (length >= 4) {
        covered += length;
        pos += length;
        continue;
      }
    }
    ++pos;
  }
  return covered * 2 >= n;
}

// One reference token as kept between the search and the parse: 0 for none, else
// distance << 4 | (length - MIN_MATCH) (distance >= 1, so never 0).
std::uint16_t pack(const Match& m) {
  return static_cast<std::uint16_t>((m.distance << 4) | (m.length - MIN_MATCH));
}

// The longest match found at every position, then the backward recurrence (see the
// top of the file), then the tokens it chose.
Bytes compress_optimal(std::span<const std::byte> content, const LevelPlan& plan) {
  const std::size_t n = content.size();
  std::vector<std::uint16_t> chosen(n, 0);
  if (plan.finder == Finder::Ladder && n >= THREE_BYTE_TREES_FROM && repeats_enough(content)) {
    MatchLadder ladder(content, plan.long_visits, plan.short_visits);
    std::size_t hint = 0;
    for (std::size_t pos = 0; pos + MIN_MATCH <= n;) {
      const Match m = ladder.find(pos, hint);
      hint = m.distance;
      if (m.length >= MIN_MATCH) chosen[pos] = pack(m);
      ++pos;
      if (m.length < MAX_MATCH) continue;
      // Inside a reference of the greatest length, as in the tree's loop below, but
      // each position goes into the lists.
      for (std::size_t stop = pos + MAX_MATCH - 2; pos < stop && pos + MIN_MATCH <= n; ++pos) {
        const std::size_t limit = std::min(MAX_MATCH, n - pos);
        const std::size_t length = common_length(content.data() + pos - m.distance, content.data() + pos, 0, limit);
        chosen[pos] = pack({length, m.distance});
        ladder.insert(pos);
        if (length == MAX_MATCH) stop = pos + MAX_MATCH - 1;
      }
    }
  } else if (plan.finder != Finder::Chain) {
    MatchTree tree(content, plan.approximate);
    for (std::size_t pos = 0; pos + MIN_MATCH <= n;) {
      const Match m = tree.insert(pos, plan.visits);
      if (m.length >= MIN_MATCH) chosen[pos] = pack(m);
      ++pos;
      if (m.length < MAX_MATCH || !plan.approximate) continue;
      // Inside a reference of the greatest length: the positions it covers but its
      // last take the match at its distance (at least the rest of the reference, more
      // where the bytes go on repeating, which moves the end), without a search and
      // out of the tree, whose older copy of their first bytes stands in for them.
      for (std::size_t stop = pos + MAX_MATCH - 2; pos < stop && pos + MIN_MATCH <= n; ++pos) {
        const std::size_t limit = std::min(MAX_MATCH, n - pos);
        const std::size_t length = common_length(content.data() + pos - m.distance, content.data() + pos, 0, limit);
        chosen[pos] = pack({length, m.distance});
        if (length == MAX_MATCH) stop = pos + MAX_MATCH - 1;
      }
    }
  } else {
    MatchChain chain(content);
    std::size_t hint = 0;
    for (std::size_t pos = 0; pos + MIN_MATCH <= n; ++pos) {
      const Match m = chain.find(pos, hint, plan.visits);
      hint = m.distance;
      if (m.length >= MIN_MATCH) chosen[pos] = pack(m);
    }
  }

  // cost(i) for the next MAX_MATCH positions, in a ring. A reference that the
  // recurrence does not take is cleared, so `chosen` becomes the parse.
  std::array<std::uint64_t, 32> cost{};
  static_assert(MAX_MATCH < 32);
  for (std::size_t i = n; i-- > 0;) {
    const std::uint64_t as_literal = LITERAL_BITS + cost[(i + 1) % 32];
    std::uint64_t best = as_literal;
    if (chosen[i] != 0) {
      const std::size_t length = (chosen[i] & 0x0Fu) + MIN_MATCH;
      const std::uint64_t as_reference = REFERENCE_BITS + cost[(i + length) % 32];
      // On a tie the reference: fewer tokens decode faster.
      if (as_reference <= as_literal) {
        best = as_reference;
      } else {
        chosen[i] = 0;
      }
    }
    cost[i % 32] = best;
  }

  // The parse's bits fix the stream's size: allocated once, exactly.
  Bytes out(4 + static_cast<std::size_t>((cost[0] + 7) / 8));
  store_le<std::uint32_t>(std::span(out).first<4>(), static_cast<std::uint32_t>(n));
  TokenWriter w(out.data() + 4);
  for (std::size_t i = 0; i < n;) {
    if (chosen[i] == 0) {
      w.literal(content[i]);
      ++i;
    } else {
      const std::size_t length = (chosen[i] & 0x0Fu) + MIN_MATCH;
      w.reference(chosen[i] >> 4, length);
      i += length;
    }
  }
  return out;
}

// The fastest levels: the match found at a position is taken when the next
// position has no longer one (with `lazy`; otherwise at once), and the positions it
// covers are inserted without a search.
Bytes compress_greedy(std::span<const std::byte> content, unsigned visits, bool lazy) {
  const std::size_t n = content.size();
  Bytes out = with_declared_size(n);
  TokenWriter w(out.data() + 4);
  MatchChain chain(content);
  const auto find = [&](std::size_t pos, std::size_t hint) {
    return pos + MIN_MATCH <= n ? chain.find(pos, hint, visits) : Match{};
  };
  Match m = find(0, 0);
  for (std::size_t pos = 0; pos < n;) {
    if (m.length < MIN_MATCH) {
      w.literal(content[pos++]);
      m = find(pos, 0);
      continue;
    }
    std::size_t searched = pos + 1;  // positions below are in the chains
    if (lazy && m.length < MAX_MATCH) {
      const Match next = find(pos + 1, m.distance);
      searched = pos + 2;
      if (next.length > m.length) {
        w.literal(content[pos++]);
        m = next;
        continue;
      }
    }
    w.reference(m.distance, m.length);
    const std::size_t end = pos + m.length;
    for (std::size_t p = searched; p < end && p + 3 <= n; ++p) chain.insert(p);
    pos = end;
    m = find(pos, m.distance);
  }
  out.resize(static_cast<std::size_t>(w.end() - out.data()));
  out.shrink_to_fit();
  return out;
}

}  // namespace

Bytes compress_lrs(std::span<const std::byte> content, int level) {
  if (content.size() > LRS_MAX_CONTENT) return {};
  const LevelPlan& plan = PLANS[static_cast<std::size_t>(std::clamp(level, 0, 9))];
  if (plan.visits == 0) return literals_only(content);
  return plan.parse == Parse::Optimal ? compress_optimal(content, plan)
                                      : compress_greedy(content, plan.visits, level >= 2);
}

std::optional<Bytes> compress_lrs_if_smaller(std::span<const std::byte> content, int level,
                                             std::uint64_t block_payload) {
  // Stored as it is, content of one block's payload or less takes one block at most;
  // a stream takes at least one.
  if (level <= LRS_LEVEL_LITERALS || content.size() > LRS_MAX_CONTENT || block_payload == 0 ||
      content.size() <= block_payload)
    return std::nullopt;
  const auto blocks = [block_payload](std::uint64_t size) { return (size + block_payload - 1) / block_payload; };
  Bytes stored = compress_lrs(content, level);
  if (blocks(stored.size()) >= blocks(content.size())) return std::nullopt;
  return stored;
}

}  // namespace tarnwick_dat
