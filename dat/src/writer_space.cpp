// Allocation of blocks for a transaction and its batched writes (see
// writer_space.hpp for what may be written where).
#include "writer_space.hpp"

#include <algorithm>
#include <functional>

namespace tarnwick_dat::writer {

std::expected<void, IoError> WriteBatch::add(std::uint64_t offset, std::span<const std::byte> head,
                                             std::span<const std::byte> body, std::size_t length) {
  length = std::max(length, head.size() + body.size());
  if (arena_.capacity() < arena_.size() + length) arena_.reserve(std::max(arena_.size() + length, PIECE + PIECE / 8));
  // A write that starts where the last one ends extends it.
  if (writes_.empty() || writes_.back().offset + writes_.back().size != offset)
    writes_.push_back({offset, arena_.size(), 0});
  arena_.insert(arena_.end(), head.begin(), head.end());
  arena_.insert(arena_.end(), body.begin(), body.end());
  arena_.resize(arena_.size() + (length - head.size() - body.size()), std::byte{0});
  writes_.back().size += length;
  if (arena_.size() >= PIECE) return flush();
  return {};
}

std::expected<void, IoError> WriteBatch::flush() {
  // No two writes of a batch share a byte (each block is written once).
  std::sort(writes_.begin(), writes_.end(), [](const Write& a, const Write& b) { return a.offset < b.offset; });
  // Writes that meet in the file go out as one system call.
  for (std::size_t i = 0; i < writes_.size();) {
    std::size_t j = i + 1;
    bool in_place = true;  // their bytes also meet in the arena
    std::uint64_t end = writes_[i].offset + writes_[i].size;
    for (; j < writes_.size() && writes_[j].offset == end; ++j) {
      in_place = in_place && writes_[j].at == writes_[j - 1].at + writes_[j - 1].size;
      end += writes_[j].size;
    }
    std::span<const std::byte> out(arena_.data() + writes_[i].at, static_cast<std::size_t>(end - writes_[i].offset));
    if (!in_place) {
      joined_.clear();
      for (std::size_t k = i; k < j; ++k)
        joined_.insert(joined_.end(), arena_.begin() + static_cast<std::ptrdiff_t>(writes_[k].at),
                       arena_.begin() + static_cast<std::ptrdiff_t>(writes_[k].at + writes_[k].size));
      out = joined_;
    }
    TW_RETURN_IF_ERROR(file_.write_at(writes_[i].offset, out));
    written_end_ = std::max(written_end_, end);
    i = j;
  }
  drop();
  return {};
}

void WriteBatch::drop() {
  writes_.clear();
  arena_.clear();
  // A block of many megabytes grew it: let that memory go.
  if (arena_.capacity() > 4 * PIECE) Bytes().swap(arena_);
  if (joined_.capacity() > 4 * PIECE) Bytes().swap(joined_);
}

Space::Space(std::uint32_t block_size, std::vector<std::uint32_t> free_list, std::vector<std::uint32_t> deferred,
             std::uint64_t grow_at)
    : block_size_(block_size), free_list_(std::move(free_list)), deferred_(std::move(deferred)), grow_at_(grow_at) {
  std::sort(deferred_.begin(), deferred_.end(), std::greater<>());
  txn_grow_at_ = grow_at_;
}

void Space::begin(bool reuse) {
  reuse_ = reuse;
  free_taken_ = 0;
  deferred_taken_ = 0;
  txn_grow_at_ = grow_at_;
}

void Space::abandon() { begin(false); }

std::expected<std::uint32_t, DatError> Space::write_chain(std::span<const std::byte> bytes, WriteBatch& batch,
                                                          std::vector<std::uint32_t>* blocks) {
  const std::size_t payload = block_size_ - 4;
  const std::size_t count = (bytes.size() + payload - 1) / payload;
  // The chain's last blocks from the head of the free list (links kept), the
  // ones before them deferred or fresh (links written).
  const std::size_t from_list = reuse_ ? std::min(count, free_list_.size() - free_taken_) : 0;
  const std::size_t linked = count - from_list;
  chain_.clear();
  for (std::size_t i = 0; i < linked; ++i) {
    if (reuse_ && deferred_taken_ < deferred_.size()) {
      chain_.push_back(deferred_[deferred_.size() - 1 - deferred_taken_++]);
      continue;
    }
    // The file_size field is a u32 and must still hold the file's length.
    if (txn_grow_at_ + block_size_ > UINT32_MAX)
      return std::unexpected(past_32_bit_offsets());
    chain_.push_back(static_cast<std::uint32_t>(txn_grow_at_));
    txn_grow_at_ += block_size_;
  }
  for (std::size_t i = 0; i < from_list; ++i) chain_.push_back(free_list_[free_taken_++]);

  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::byte> chunk = bytes.subspan(i * payload, std::min(payload, bytes.size() - i * payload));
    if (i >= linked) {
      TW_RETURN_IF_ERROR(batch.add(std::uint64_t{chain_[i]} + 4, chunk));
      continue;
    }
    std::array<std::byte, 4> link{};
    store_le<std::uint32_t>(link, i + 1 < count ? chain_[i + 1] : 0);
    // A fresh block (at or past where the transaction started growing the
    // file) is written whole, so the file ends on the grid.
    const bool fresh = chain_[i] >= grow_at_;
    TW_RETURN_IF_ERROR(batch.add(chain_[i], link, chunk, fresh ? block_size_ : 0));
  }
  if (blocks != nullptr) blocks->assign(chain_.begin(), chain_.end());
  return chain_.front();
}

std::expected<void, IoError> Space::finish(WriteBatch& batch, DatHeader& header) {
  next_free_list_.clear();
  if (reuse_) {
    // The deferred blocks left over, ascending, each linked to the next and
    // the last to what is left of the free list.
    for (std::size_t i = deferred_.size() - deferred_taken_; i-- > 0;) next_free_list_.push_back(deferred_[i]);
  }
  next_free_list_.insert(next_free_list_.end(), free_list_.begin() + static_cast<std::ptrdiff_t>(free_taken_),
                         free_list_.end());
  if (reuse_) {
    const std::size_t leftover = deferred_.size() - deferred_taken_;
    for (std::size_t i = 0; i < leftover; ++i) {
      Bytes link;
      ByteWriter(link).put_le<std::uint32_t>(i + 1 < next_free_list_.size() ? next_free_list_[i + 1] : 0);
      TW_RETURN_IF_ERROR(batch.add(next_free_list_[i], link));
    }
  }
  header.free_head = next_free_list_.empty() ? 0 : next_free_list_.front();
  header.free_tail = next_free_list_.empty() ? 0 : next_free_list_.back();
  header.free_count = static_cast<std::uint32_t>(next_free_list_.size());
  return {};
}

std::uint64_t Space::length_after(std::uint64_t length) const {
  return txn_grow_at_ != grow_at_ ? std::max(length, txn_grow_at_) : length;
}

void Space::committed(std::vector<std::uint32_t> dropped) {
  free_list_ = std::move(next_free_list_);
  next_free_list_.clear();
  if (reuse_) deferred_.clear();
  grow_at_ = txn_grow_at_;
  deferred_.insert(deferred_.end(), dropped.begin(), dropped.end());
  std::sort(deferred_.begin(), deferred_.end(), std::greater<>());
  reuse_ = false;
}

}  // namespace tarnwick_dat::writer
