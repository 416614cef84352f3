// Claims on an archive's bytes, for telling entries whose contents share
// bytes: BlockClaims, which threads reading one archive share, and the
// overlaps and claimed reads that DatDatabase reports with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/export.hpp"

namespace tarnwick_dat {

// An entry whose content shares bytes of the archive with another entry's, or
// whose chain comes back to bytes it already passed (see find_overlaps).
struct TARNWICK_DAT_EXPORT Overlap {
  std::uint32_t id = 0;          // the entry whose chain reached bytes already claimed
  std::uint32_t block = 0;       // the block of its chain where that happened
  std::uint32_t claimed_by = 0;  // the entry that claimed those bytes first; `id` itself for a chain that loops
  friend bool operator==(const Overlap&, const Overlap&) = default;
};

// Bytes of an archive claimed by the contents read through
// DatDatabase::read_file_data_claiming. The caller makes one for a pass over
// an archive and owns it; threads reading the same archive may share one, as
// claims are atomic. Memory: 66 KiB of page tables, then 4 bytes per KiB of
// the archive, and a bit per byte of the 1 KiB pieces where a claim begins
// and ends without touching either end of the piece, in pages of 128 KiB made
// as claims reach them.
class TARNWICK_DAT_EXPORT BlockClaims {
 public:
  BlockClaims();
  BlockClaims(const BlockClaims&) = delete;
  BlockClaims& operator=(const BlockClaims&) = delete;
  ~BlockClaims();

  // Claims the bytes [begin, end). True when none of them was claimed
  // before, and then all of them are. Otherwise false, and nothing is
  // claimed, save when a claim on another thread takes some of the same bytes
  // at the same moment: then what this one had set stays set. Of two claims
  // that share a byte, made on any threads, at least one returns false.
  // Ranges reach no further than a chain can: bytes from 2^33 + 4 on (past a
  // u32 block offset, its link and a u32 size) are not claimed.
  bool claim(std::uint64_t begin, std::uint64_t end);
  // The first byte of [begin, end) claimed so far, or nothing. Exact when no
  // claim runs at the same time (one thread, or after the threads joined).
  std::optional<std::uint64_t> first_claimed(std::uint64_t begin, std::uint64_t end) const;

 private:
  using Pages = std::unique_ptr<std::atomic<std::atomic<std::uint64_t>*>[]>;
  Pages pieces_;  // the state of each 1 KiB piece: whole, a prefix, a suffix, middle ranges
  Pages bytes_;   // a bit per byte of the pieces with middle ranges
};

// What DatDatabase::read_file_data_claiming gives back: the content, or the
// block where reading stopped because its bytes were already claimed.
struct TARNWICK_DAT_EXPORT ClaimedContent {
  Bytes bytes;                                 // the content; empty when overlap_block is set
  std::optional<std::uint32_t> overlap_block;  // the block whose bytes were claimed before
  friend bool operator==(const ClaimedContent&, const ClaimedContent&) = default;
};

}  // namespace tarnwick_dat
