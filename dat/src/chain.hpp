// Reading block chains. A chain is followed one step at a time by ChainCursor,
// whose step at a block owns the rule of the format: its link, the payload it
// gives (min(missing, block_size - 4); for the last block, whose link is 0,
// everything still missing, contiguously past its end) and the end of the
// bytes it spans. Every walk over a chain takes its steps there: the plain
// read, the gated read (claims) and the overlap finder. BlockReader serves
// the bytes from a few cached windows of the file, or from bytes in memory.
#pragma once

#include <algorithm>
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
      : fd_(fd),
        memory_(memory),
        length_(fd < 0 ? std::optional<std::uint64_t>(memory.size()) : length),
        window_end_(length_.value_or(UINT64_MAX)) {}

  // The archive's length when known: the bytes in memory, or the file's
  // length as given.
  std::optional<std::uint64_t> length() const { return length_; }
  // Whether an archive of this length can hold the bytes before `end`. With
  // the length unknown, any can: the read itself decides.
  bool holds(std::uint64_t end) const { return !length_ || end <= *length_; }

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
  std::optional<std::uint64_t> length_;
  std::uint64_t window_end_;
  std::array<Window, WINDOWS> windows_{};
  std::uint64_t clock_ = 0;
  std::uint64_t last_end_ = UINT64_MAX;  // end of the last window read
  std::size_t next_length_ = FIRST_WINDOW;
  std::uint64_t reads_ = 0;
  bool follows_on_ = true;
  Bytes exact_;  // bytes of a view read exactly, outside the windows
};

// Bytes from a block's start that a chain still missing `missing` bytes spans
// when its blocks follow one another: each block's link, then its payload.
std::uint64_t contiguous_span(std::uint64_t missing, std::uint64_t payload_per_block);

// One block of a chain, its link known: the payload bytes it gives and the
// bytes [block, end()) it spans, its link included.
struct ChainStep {
  std::uint64_t block;
  std::uint32_t link;
  std::uint64_t take;  // min(missing, payload); for the last block, all still missing
  bool last() const { return link == 0; }
  std::uint64_t end() const { return block + 4 + take; }
};

// Where a chain stands: the block it reaches next and the content bytes still
// missing. 64-bit throughout: block + 4 + take cannot wrap.
class ChainCursor {
 public:
  // `block_size` must exceed 4.
  ChainCursor(std::uint64_t offset, std::uint64_t size, std::uint32_t block_size)
      : block_(offset), missing_(size), payload_per_block_(block_size - 4) {}

  std::uint64_t block() const { return block_; }
  std::uint64_t missing() const { return missing_; }
  bool done() const { return missing_ == 0; }
  // The payload the next block gives unless it is the last.
  std::uint64_t payload_take() const { return std::min(missing_, payload_per_block_); }
  // The bytes from the next block on that the chain spans if its blocks
  // follow one another.
  std::uint64_t ahead() const { return contiguous_span(missing_, payload_per_block_); }
  // The next block's step, given its link.
  ChainStep step(std::uint32_t link) const { return {block_, link, link == 0 ? missing_ : payload_take()}; }
  // Past `step`: its payload taken, its link the next block.
  void advance(const ChainStep& step) {
    missing_ -= step.take;
    block_ = step.link;
  }

 private:
  std::uint64_t block_;
  std::uint64_t missing_;
  std::uint64_t payload_per_block_;
};

// Why content of `size` bytes at `offset` is refused before anything is read
// or allocated: a block size that leaves no payload room (4 or less), or a
// size beyond the archive's `length`, which no chain of it can supply.
// Nothing when it may be read. Size 0 is never refused.
std::optional<DatError> refusal(std::uint32_t block_size, std::optional<std::uint64_t> length, std::uint32_t offset,
                                std::uint32_t size);

// Exactly `size` bytes assembled from the chain at `offset`, block by block
// (see ChainStep). Errors are those of the first read whose bytes are missing
// or fail; a read that an archive of known length cannot hold fails without
// being made, with the same "failed to fill whole buffer". `block_size` must
// exceed 4.
//
// The buffer grows as bytes arrive, never to more than a small multiple of
// the bytes assembled (the last block's contiguous run is made room for once
// the archive is known to hold it), so a chain that claims far more than it
// supplies costs what it supplies.
//
// A chain that comes back to a block it has passed repeats from there on: once
// a loop is found (by Brent's method, comparing block offsets only), the rest
// of the content is copied from the bytes already assembled instead of read
// again, which yields the same bytes as following the loop.
std::expected<Bytes, IoError> read_chain(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                         std::uint32_t block_size);
// read_chain into `out`, whose storage is reused (its earlier bytes are lost).
std::expected<void, IoError> read_chain_into(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                             std::uint32_t block_size, Bytes& out);
// read_chain into the first `size` bytes of `out` (which holds at least
// that many), read straight there: the same bytes and errors, with nothing
// allocated. On failure the bytes of `out` are unspecified.
std::expected<void, IoError> read_chain_into(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                             std::uint32_t block_size, std::span<std::byte> out);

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
// through is read through a window, reading ahead as read_chain does. Nothing
// is allocated before a block is let through, and the buffer grows with the
// bytes let through. A block that an archive of known length cannot hold
// fails before the gate is asked.
// With a gate that refuses nothing, the bytes and errors are read_chain's.
std::expected<void, IoError> read_chain_gated(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                              std::uint32_t block_size, Bytes& out, BlockGate& gate);
// Largest block read whole before its gate is asked.
inline constexpr std::size_t GATED_BLOCK = 1024;

// read_file_data's contract over `reader`: `refusal` first, then the chain
// read into `out` (gated when `gate` is given), its IoError as DatError.
std::expected<void, DatError> read_content(BlockReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                           std::uint32_t size, Bytes& out, BlockGate* gate = nullptr);
// read_content into the first `size` bytes of `out`, which holds at least that many.
std::expected<void, DatError> read_content(BlockReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                           std::uint32_t size, std::span<std::byte> out);

}  // namespace tarnwick_dat::chain
