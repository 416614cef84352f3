// Where a commit may write, and the writes it makes.
//
// The archive is cut into blocks on a grid (offsets residue + k * block_size,
// past the header). A block is reachable (a directory node's or a content's
// chain touches it), on the committed free list (free_head .. free_tail
// through link fields, link 0 at the tail), or deferred: reached by nothing,
// because an earlier commit dropped it or because a crash left it behind.
//
// What a transaction may write, so that a crash before the header flips
// leaves the committed state whole, and a reader's older snapshot unharmed:
//   - fresh blocks past the end of the file: link and payload;
//   - deferred blocks, only when no reader holds the archive open (a reader
//     with an older snapshot may still read them): link and payload;
//   - blocks at the head of the free list, under the same condition: payload
//     only. Their links stay as they are, so the committed free list still
//     walks the same way, whether followed free_count blocks or up to a link
//     of 0. A chain takes such a run of the list as its last blocks: the
//     links already lead from one to the next, and a reader stops at the
//     content's size (the last block's link is never followed).
// Blocks a commit drops are reachable in the committed state until the header
// flips, so their links are never written in that commit: they become
// deferred, and a later commit with no reader present links those it does not
// use to the head of the free list. A crash in between leaves them reached by
// nothing; opening for writing finds them again (every block on the grid that
// nothing reaches is deferred) and reuses them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/lib.hpp"
#include "writer_file.hpp"

namespace tarnwick_dat::writer {

// The writes of a transaction's first step, joined where one ends where the
// next begins, and made in ascending offset order a megabyte or so at a time
// (they all precede the first sync, so their order does not matter to a crash).
// A transaction's puts add to it as they come, so a large transaction reaches
// the file in megabyte writes long before its commit.
class WriteBatch {
 public:
  explicit WriteBatch(File& file) : file_(file) {}
  // Writes `head`, then `body`, then zero bytes up to `length` bytes in all, at `offset`.
  std::expected<void, IoError> add(std::uint64_t offset, std::span<const std::byte> head,
                                   std::span<const std::byte> body = {}, std::size_t length = 0);
  std::expected<void, IoError> flush();
  // Forgets the writes not made yet.
  void drop();
  // The end of the furthest write made to the file so far.
  std::uint64_t written_end() const { return written_end_; }

 private:
  static constexpr std::size_t PIECE = std::size_t{1} << 20;
  // A write of `size` bytes at `offset`, held at arena_[at, at + size).
  struct Write {
    std::uint64_t offset;
    std::size_t at;
    std::size_t size;
  };
  File& file_;
  Bytes arena_;  // the bytes of every write not made yet, in the order added
  std::vector<Write> writes_;
  Bytes joined_;  // scratch of flush
  std::uint64_t written_end_ = 0;
};

class Space {
 public:
  // `free_list`: the committed free list in order (empty when the archive's
  // does not check out); `deferred`: blocks nothing reaches; `grow_at`: the
  // first grid block at or past the end of the file.
  Space(std::uint32_t block_size, std::vector<std::uint32_t> free_list, std::vector<std::uint32_t> deferred,
        std::uint64_t grow_at);

  // Starts a transaction; `reuse`: no reader holds the archive open, so free
  // and deferred blocks may be written.
  void begin(bool reuse);
  // Allocates a chain for `bytes` (not empty), stages its writes in `batch`
  // and returns its first block; `blocks`, when given, receives every block,
  // first block first. Fails when the file would grow past what 32-bit
  // offsets address, or as File::write_at when the batch writes.
  std::expected<std::uint32_t, DatError> write_chain(std::span<const std::byte> bytes, WriteBatch& batch,
                                                     std::vector<std::uint32_t>* blocks = nullptr);
  // Drops the transaction: every block it took is unused again (what it wrote
  // there is reached by nothing, and free-list blocks kept their links).
  void abandon();
  // Ends the transaction: stages the links that put the deferred blocks it
  // left unused at the head of the free list (when reuse), and sets the
  // header's free-list fields.
  std::expected<void, IoError> finish(WriteBatch& batch, DatHeader& header);
  // The transaction is durable: `dropped`, the blocks it no longer reaches,
  // become deferred.
  void committed(std::vector<std::uint32_t> dropped);

  // The file's length once the transaction's writes are made, as far as its
  // fresh blocks reach (a reused block can reach further: see the commit).
  std::uint64_t length_after(std::uint64_t length) const;
  const std::vector<std::uint32_t>& free_list() const { return free_list_; }
  const std::vector<std::uint32_t>& deferred() const { return deferred_; }

 private:
  std::uint32_t block_size_;
  std::vector<std::uint32_t> free_list_;
  std::vector<std::uint32_t> deferred_;  // descending: the lowest is taken first
  std::uint64_t grow_at_;

  bool reuse_ = false;
  std::size_t free_taken_ = 0;
  std::size_t deferred_taken_ = 0;  // from the back
  std::uint64_t txn_grow_at_ = 0;
  std::vector<std::uint32_t> next_free_list_;
  std::vector<std::uint32_t> chain_;  // scratch of write_chain
};

}  // namespace tarnwick_dat::writer
