// Reading block chains: a reader of byte ranges that serves one chain read or
// one directory walk from a few cached windows of the file (or straight from
// bytes in memory), and the assembly of a chain's content through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"

namespace tarnwick_dat::chain {

// Byte ranges of one archive. Reads from a file go through a few windows: a
// miss reads one window at the offset asked for, sized by how much the caller
// expects to read next and growing while misses follow one another in the
// file, so that a chain written contiguously costs one read per window and
// tiny or revisited blocks cost no read once their window is held. Bytes read
// ahead are never required: when a window ends before the bytes asked for, or
// its read fails, those bytes are read exactly as asked, so every error is the
// one an exact positioned read of them gives. One reader serves one thread.
class BlockReader {
 public:
  // Reads the file `fd`, or `memory` when fd is -1. Windows of a file whose
  // `length` is known stop there (bytes past it are still read when asked for).
  BlockReader(int fd, std::span<const std::byte> memory, std::optional<std::uint64_t> length = std::nullopt)
      : fd_(fd), memory_(memory), window_end_(length.value_or(UINT64_MAX)) {}

  // The `n` bytes at `offset`, valid until the next call. `ahead`: the bytes
  // from `offset` on that the caller expects to need if its blocks follow one
  // another (at least n). Fails as file::pread_exact does.
  std::expected<std::span<const std::byte>, IoError> view(std::uint64_t offset, std::size_t n, std::uint64_t ahead);
  // Fills `out` from `offset`, from a window when one holds the bytes, else
  // straight into `out`. Fails as file::pread_exact does.
  std::expected<void, IoError> read_into(std::uint64_t offset, std::span<std::byte> out, std::uint64_t ahead);
  // Fills `block` with the bytes at `offset` (a block's link and payload),
  // from a window when one holds them, else with reads straight into `block`
  // (no window is filled). Fails as file::pread_exact does.
  std::expected<void, IoError> read_block(std::uint64_t offset, std::span<std::byte> block);

  // Whether the chains read last went on to the block right after the one
  // before: while they do, a miss reads ahead into a window; once they jump
  // about, reading ahead mostly copies bytes nobody asked for.
  bool follows_on() const { return follows_on_; }
  void set_follows_on(bool follows_on) { follows_on_ = follows_on; }

  // System calls made so far that read the file.
  std::uint64_t reads() const { return reads_; }

  // Largest window; a range longer than this is read straight into place.
  static constexpr std::size_t MAX_WINDOW = std::size_t{256} << 10;
  // First window after a jump in the file.
  static constexpr std::size_t FIRST_WINDOW = std::size_t{16} << 10;
  static constexpr std::size_t WINDOWS = 4;

 private:
  struct Window {
    std::uint64_t start = 0;
    std::size_t length = 0;  // bytes held, from start
    std::size_t capacity = 0;
    std::uint64_t last_use = 0;
    std::unique_ptr<std::byte[]> bytes;
  };

  // The window holding [offset, offset + n), or null.
  Window* find(std::uint64_t offset, std::size_t n);
  // Reads a new window at `offset` holding at least `n` bytes; null when the
  // read fails or the file ends first, which the caller then reads exactly.
  Window* load(std::uint64_t offset, std::size_t n, std::uint64_t ahead);
  // pread_exact, counted.
  std::expected<void, IoError> read_exact(std::uint64_t offset, std::span<std::byte> out);

  int fd_;
  std::span<const std::byte> memory_;
  std::uint64_t window_end_;
  std::array<Window, WINDOWS> windows_{};
  std::uint64_t clock_ = 0;
  std::uint64_t last_end_ = UINT64_MAX;  // end of the last window read
  std::size_t next_length_ = FIRST_WINDOW;
  std::uint64_t reads_ = 0;
  bool follows_on_ = true;
  Bytes exact_;  // bytes of a view read exactly, outside the windows
};

// Exactly `size` bytes assembled from the chain at `offset`, block by block:
// each block's 4-byte link, then min(missing, block_size - 4) payload bytes; a
// block whose link is 0 gives all that is still missing, contiguously from its
// payload on. Errors are those of the first read whose bytes are missing or
// fail. `block_size` must exceed 4. When `bounded` is false (the archive's
// length is unknown), the buffer grows as bytes arrive instead of being
// allocated at `size` up front.
//
// A chain that comes back to a block it has passed repeats from there on: once
// a loop is found (by Brent's method, comparing block offsets only), the rest
// of the content is copied from the bytes already assembled instead of read
// again, which yields the same bytes as following the loop.
std::expected<Bytes, IoError> read_chain(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                         std::uint32_t block_size, bool bounded);
// read_chain into `out`, whose storage is reused (its earlier bytes are lost).
std::expected<void, IoError> read_chain_into(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                             std::uint32_t block_size, bool bounded, Bytes& out);

// Decides block by block whether a chain read goes on. Told, before a
// block's payload is taken, the bytes [block, end) that block contributes:
// its link and the payload taken, and for the last block (link 0) everything
// still missing. Returning false stops the read there.
class BlockGate {
 public:
  virtual bool enter(std::uint64_t block, std::uint64_t end) = 0;

 protected:
  ~BlockGate() = default;
};

// read_chain_into that asks `gate` at every block, those of a loop included
// (a loop is followed block by block, not copied). When the gate refuses a
// block, `out` holds the bytes assembled before it (fewer than `size`) and
// the read succeeds. A refused block costs no read beyond its own bytes: the
// first block, and a block the chain jumps to, is read alone (a block of
// more than GATED_BLOCK bytes: its link alone); a block right after one let
// through is read through a window, reading ahead as read_chain does. No room
// is made before a block is let through, and only the bytes let through are
// ever written.
// With a gate that refuses nothing, the bytes and errors are read_chain's.
std::expected<void, IoError> read_chain_gated(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                              std::uint32_t block_size, bool bounded, Bytes& out, BlockGate& gate);
// Largest block read whole before its gate is asked.
inline constexpr std::size_t GATED_BLOCK = 1024;

// Bytes of the archive claimed by entries, one bit per byte, for finding
// entries whose contents share bytes. Grows to the highest byte claimed.
class ClaimMap {
 public:
  // The first claimed byte in [begin, end), or nothing.
  std::optional<std::uint64_t> first_claimed(std::uint64_t begin, std::uint64_t end) const;
  // Claims [begin, end) for `owner`; the range must be unclaimed.
  void claim(std::uint64_t begin, std::uint64_t end, std::uint32_t owner);
  // The owner of claimed byte `at`. Call after the last claim.
  std::uint32_t owner_of(std::uint64_t at);

 private:
  struct Claim {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint32_t owner;
  };
  std::vector<std::uint64_t> bits_;
  std::vector<Claim> claims_;  // in claiming order, adjacent ranges of one owner joined
  bool sorted_ = false;
};

}  // namespace tarnwick_dat::chain
