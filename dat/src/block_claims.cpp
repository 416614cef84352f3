// Claims on an archive's bytes shared by the threads that read it (see
// block_claims.hpp).
//
// The archive is cut into 1 KiB pieces, each with a 32-bit state, two to a
// 64-bit word of the piece table:
//   bit 0      claimed whole
//   bit 1      a prefix [0, p) claimed, p in bits 2-11
//   bit 12     a suffix [s, 1024) claimed, s in bits 13-22
//   bit 23     bytes in the middle claimed, a bit per byte in the piece's
//              sixteen words of the byte table
// A claim covers its first and last pieces as a suffix, a prefix, a middle
// range or whole, and the pieces between whole. Two prefixes (or two
// suffixes) of one piece always share its first (last) byte, so a piece needs
// no more than one of each. Archives whose blocks lie on multiples of 1 KiB
// (the usual block size) claim whole pieces and prefixes only: a word
// operation per block, and an empty byte table.
//
// A claim looks first (atomic loads) and claims nothing when any of its bytes
// is taken. Otherwise it sets each piece's state by compare-and-swap against
// the state it checked, so two claims meeting in one piece see each other.
// A middle range sets its byte bits (fetch_or, which returns what the words
// held, so two middle ranges see each other) before its piece's state says
// so; a prefix or suffix that then finds that state reads the byte bits.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <bit>
#include <memory>

#include "tarnwick_dat/block_claims.hpp"

namespace tarnwick_dat {
namespace {

using Word = std::atomic<std::uint64_t>;
using Slot = std::atomic<Word*>;

// One past the last byte a chain can reach: a block at a u32 offset, its
// link, and at most a u32 size of content.
constexpr std::uint64_t CLAIMABLE_BYTES = (std::uint64_t{1} << 33) + 4;
constexpr std::uint64_t PIECE = 1024;
constexpr std::uint64_t PIECES = (CLAIMABLE_BYTES + PIECE - 1) / PIECE;
constexpr std::uint64_t BYTE_WORDS_PER_PIECE = PIECE / 64;
constexpr std::uint64_t PAGE_WORDS = 16384;
constexpr std::uint64_t STATE_PAGES = (PIECES / 2 + PAGE_WORDS) / PAGE_WORDS;
constexpr std::uint64_t BYTE_PAGES = (PIECES * BYTE_WORDS_PER_PIECE + PAGE_WORDS - 1) / PAGE_WORDS;

constexpr std::uint32_t WHOLE = 1u << 0;
constexpr std::uint32_t PREFIX = 1u << 1;
constexpr int PREFIX_SHIFT = 2;
constexpr std::uint32_t SUFFIX = 1u << 12;
constexpr int SUFFIX_SHIFT = 13;
constexpr std::uint32_t MIDDLE = 1u << 23;
constexpr std::uint32_t OFFSET_MASK = 0x3FF;  // a byte's offset in its piece

// Word `index` of a table, its page made when missing. Two threads making one
// page at once agree on the one published first; the other is freed.
Word& word_for_write(const std::unique_ptr<Slot[]>& pages, std::uint64_t index) {
  Slot& slot = pages[index / PAGE_WORDS];
  Word* page = slot.load(std::memory_order_acquire);
  if (page == nullptr) {
    auto made = std::make_unique<Word[]>(PAGE_WORDS);  // every word zero: nothing claimed
    if (slot.compare_exchange_strong(page, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      page = made.release();
  }
  return page[index % PAGE_WORDS];
}

// Word `index` of a table; zero while its page is not made.
std::uint64_t read_word(const std::unique_ptr<Slot[]>& pages, std::uint64_t index) {
  const Word* page = pages[index / PAGE_WORDS].load(std::memory_order_acquire);
  return page == nullptr ? 0 : page[index % PAGE_WORDS].load(std::memory_order_acquire);
}

// Bits [from, to) of a word, from < to <= 64.
std::uint64_t bit_range(std::uint64_t from, std::uint64_t to) {
  const std::uint64_t upto = to == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
  return upto & ~((std::uint64_t{1} << from) - 1);
}

// The part of one piece a claim takes: bytes [from, to) of it.
struct Take {
  std::uint64_t piece;
  std::uint32_t from;
  std::uint32_t to;
};

std::uint32_t state_of(std::uint64_t word, std::uint64_t piece) {
  return static_cast<std::uint32_t>(word >> (32 * (piece % 2)));
}

// Whether the bytes [from, to) of a piece in `state` are taken, the byte
// table aside.
bool taken_inline(std::uint32_t state, const Take& t) {
  if ((state & WHOLE) != 0) return true;
  if ((state & PREFIX) != 0 && t.from < ((state >> PREFIX_SHIFT) & OFFSET_MASK)) return true;
  if ((state & SUFFIX) != 0 && t.to > ((state >> SUFFIX_SHIFT) & OFFSET_MASK)) return true;
  return false;
}

}  // namespace

BlockClaims::BlockClaims()
    : pieces_(std::make_unique<Slot[]>(STATE_PAGES)), bytes_(std::make_unique<Slot[]>(BYTE_PAGES)) {}

BlockClaims::~BlockClaims() {
  for (std::uint64_t i = 0; i < STATE_PAGES; ++i) delete[] pieces_[i].load(std::memory_order_relaxed);
  for (std::uint64_t i = 0; i < BYTE_PAGES; ++i) delete[] bytes_[i].load(std::memory_order_relaxed);
}

bool BlockClaims::claim(std::uint64_t begin, std::uint64_t end) {
  end = std::min(end, CLAIMABLE_BYTES);
  if (begin >= end) return true;
  const std::uint64_t first = begin / PIECE;
  const std::uint64_t last = (end - 1) / PIECE;
  const auto take_of = [&](std::uint64_t piece) {
    const std::uint64_t base = piece * PIECE;
    return Take{piece, static_cast<std::uint32_t>(std::max(begin, base) - base),
                static_cast<std::uint32_t>(std::min(end, base + PIECE) - base)};
  };
  // The byte-table words of a middle range, each with its mask.
  const auto for_each_byte_word = [](const Take& t, auto&& f) {
    for (std::uint32_t at = t.from; at < t.to;) {
      const std::uint32_t stop = std::min<std::uint32_t>(t.to, (at / 64 + 1) * 64);
      if (!f(t.piece * BYTE_WORDS_PER_PIECE + at / 64, bit_range(at % 64, stop - at / 64 * 64))) return false;
      at = stop;
    }
    return true;
  };
  const auto middle_bytes_free = [&](const Take& t) {
    return for_each_byte_word(t, [&](std::uint64_t w, std::uint64_t mask) { return (read_word(bytes_, w) & mask) == 0; });
  };
  const auto piece_free = [&](const Take& t) {
    const std::uint32_t state = state_of(read_word(pieces_, t.piece / 2), t.piece);
    if (taken_inline(state, t)) return false;
    return (state & MIDDLE) == 0 || middle_bytes_free(t);
  };

  // Taken before: nothing is claimed.
  if (!piece_free(take_of(first)) || (last != first && !piece_free(take_of(last)))) return false;
  for (std::uint64_t piece = first + 1; piece < last; ++piece)
    if (state_of(read_word(pieces_, piece / 2), piece) != 0) return false;

  // Claimed now: each piece's state set by compare-and-swap against the state
  // checked, so that a claim on another thread meeting this one in a piece is
  // seen by one of the two.
  bool fresh = true;
  for (std::uint64_t piece = first; piece <= last; ++piece) {
    const Take t = take_of(piece);
    std::uint32_t mark = WHOLE;
    if (t.from == 0 && t.to == PIECE) {
      mark = WHOLE;
    } else if (t.from == 0) {
      mark = PREFIX | (t.to << PREFIX_SHIFT);
    } else if (t.to == PIECE) {
      mark = SUFFIX | (t.from << SUFFIX_SHIFT);
    } else {
      mark = MIDDLE;
      for_each_byte_word(t, [&](std::uint64_t w, std::uint64_t mask) {
        if ((word_for_write(bytes_, w).fetch_or(mask, std::memory_order_acq_rel) & mask) != 0) fresh = false;
        return true;
      });
    }
    Word& word = word_for_write(pieces_, piece / 2);
    const int shift = static_cast<int>(32 * (piece % 2));
    std::uint64_t old = word.load(std::memory_order_acquire);
    for (;;) {
      const std::uint32_t state = state_of(old, piece);
      bool ok = mark == WHOLE ? state == 0 : !taken_inline(state, t);
      // A prefix or suffix meeting middle ranges reads their bytes, which
      // were set before the state said so.
      if (ok && mark != MIDDLE && (state & MIDDLE) != 0) ok = middle_bytes_free(t);
      if (!ok) {
        fresh = false;
        break;
      }
      if (word.compare_exchange_weak(old, old | (std::uint64_t{mark} << shift), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        break;
    }
    if (!fresh) return false;
  }
  return fresh;
}

std::optional<std::uint64_t> BlockClaims::first_claimed(std::uint64_t begin, std::uint64_t end) const {
  end = std::min(end, CLAIMABLE_BYTES);
  for (std::uint64_t piece = begin / PIECE; begin < end && piece <= (end - 1) / PIECE; ++piece) {
    const std::uint64_t base = piece * PIECE;
    if (pieces_[piece / 2 / PAGE_WORDS].load(std::memory_order_acquire) == nullptr) {
      // No page: nothing claimed up to the next page's first piece.
      piece = (piece / 2 / PAGE_WORDS + 1) * PAGE_WORDS * 2 - 1;
      continue;
    }
    const std::uint32_t state = state_of(read_word(pieces_, piece / 2), piece);
    if (state == 0) continue;
    const auto from = static_cast<std::uint32_t>(std::max(begin, base) - base);
    const auto to = static_cast<std::uint32_t>(std::min(end, base + PIECE) - base);
    // The first claimed offset of [from, to) in this piece: the prefix's,
    // a middle range's or the suffix's, whichever comes first.
    std::uint32_t first = to;
    if ((state & WHOLE) != 0) first = from;
    if ((state & PREFIX) != 0 && from < ((state >> PREFIX_SHIFT) & OFFSET_MASK)) first = from;
    if ((state & SUFFIX) != 0 && to > ((state >> SUFFIX_SHIFT) & OFFSET_MASK))
      first = std::min(first, std::max(from, (state >> SUFFIX_SHIFT) & OFFSET_MASK));
    if ((state & MIDDLE) != 0)
      for (std::uint32_t at = from; at < first;) {
        const std::uint32_t stop = std::min<std::uint32_t>(first, (at / 64 + 1) * 64);
        const std::uint64_t bits =
            read_word(bytes_, piece * BYTE_WORDS_PER_PIECE + at / 64) & bit_range(at % 64, stop - at / 64 * 64);
        if (bits != 0) {
          first = at / 64 * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
          break;
        }
        at = stop;
      }
    if (first < to) return base + first;
  }
  return std::nullopt;
}

}  // namespace tarnwick_dat
