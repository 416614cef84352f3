// Reading block chains (see chain.hpp).
#include "chain.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <limits>

#include "file.hpp"
#include "tarnwick_common/text.hpp"

namespace tarnwick_dat::chain {
namespace {

constexpr std::uint64_t MAX_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Piece by which the buffer of a chain grows when the archive's length is
// unknown, so that a size no file backs is never allocated before its bytes
// arrive.
constexpr std::size_t PIECE = std::size_t{1} << 20;

// Factor by which a chain's buffer grows as its bytes arrive.
constexpr std::size_t GROWTH = 8;

// Blocks with at least this much payload are read straight into place when
// the chain jumps about: a read per block then costs little against its bytes,
// while reading ahead would copy bytes of unrelated blocks. Smaller blocks are
// always read through windows, which bound the reads per byte they cost.
constexpr std::uint64_t DIRECT_READ_PAYLOAD = 256;

// A chain's first block read straight from the file is read onto the stack
// when it is at most this large.
constexpr std::size_t SMALL_BLOCK = 4096;

// The content being assembled, into a buffer of the caller's that holds it
// all, or into `buffer`, which grows as bytes arrive, never past `size` and by
// GROWTH at a time, so that it holds at most 4 * GROWTH times
// the bytes that arrived and a chain written contiguously is copied once more
// only in its first part (a few hundredths). With the archive's length unknown, a
// contiguous run is read in pieces, each made room for as it comes, so that
// no size that nothing backs is ever allocated.
class Assembly {
 public:
  Assembly(BlockReader& reader, Bytes& buffer, std::uint32_t size) : reader_(reader), buffer_(&buffer), size_(size) {
    buffer.clear();
  }
  // Into `fixed`, which holds at least `size` bytes.
  Assembly(BlockReader& reader, std::span<std::byte> fixed, std::uint32_t size)
      : reader_(reader), room_(fixed.first(size)), size_(size) {}

  std::size_t pos() const { return pos_; }
  // Room for the bytes up to `end`: GROWTH times the room held, or, in an
  // archive of known length, all of `size` once that is within reach (a
  // quarter of it), so that a buffer is not given up for one a little larger.
  // A buffer of the caller's holds all of `size` from the start.
  void make_room(std::size_t end) {
    if (end <= room_.size()) return;
    std::size_t room = std::max(end, std::min<std::size_t>(size_, GROWTH * room_.size()));
    if (room >= size_ / 4 && reader_.length()) room = size_;
    buffer_->resize(room);
    room_ = *buffer_;
  }
  // The `n` bytes from pos() on, made room for.
  std::span<std::byte> next(std::uint64_t n) {
    make_room(pos_ + static_cast<std::size_t>(n));
    return room_.subspan(pos_, static_cast<std::size_t>(n));
  }
  void advance(std::uint64_t n) { pos_ += static_cast<std::size_t>(n); }
  // Gives back the bytes from pos() on (a read stopped there) of a growing buffer.
  void cut() {
    if (buffer_ != nullptr) buffer_->resize(pos_);
  }
  // The room made so far.
  std::span<std::byte> bytes() { return room_; }

  // Appends the `n` contiguous bytes at `at` (a last block's run). An archive
  // of known length that cannot hold them fails at once, as reading them
  // would, before any room is made.
  std::expected<void, IoError> fill(std::uint64_t at, std::uint64_t n, std::uint64_t ahead) {
    if (!reader_.holds(at + n)) return std::unexpected(IoError::fill_whole_buffer());
    const bool bounded = reader_.length().has_value();
    while (n > 0) {
      const std::uint64_t piece = bounded ? n : std::min<std::uint64_t>(n, PIECE);
      TW_RETURN_IF_ERROR(reader_.read_into(at, next(piece), ahead));
      advance(piece);
      at += piece;
      n -= piece;
      ahead = ahead > piece ? ahead - piece : 0;
    }
    return {};
  }
  // Appends the bytes from `from` to pos() again, until `size` are held: a
  // loop's bytes repeated.
  void repeat_from(std::size_t from) {
    while (pos_ < size_) {
      const std::size_t n = std::min<std::size_t>(pos_ - from, size_ - pos_);
      make_room(pos_ + n);
      std::memcpy(room_.data() + pos_, room_.data() + from, n);
      pos_ += n;
    }
  }

 private:
  BlockReader& reader_;
  Bytes* buffer_ = nullptr;  // the buffer that grows, or null for a buffer of the caller's
  std::span<std::byte> room_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Follows the chain of `size` bytes at `offset` into `out` (read_chain_into).
std::expected<void, IoError> follow_chain(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                          std::uint32_t block_size, Assembly& out);

}  // namespace

BlockReader::Window* BlockReader::find(std::uint64_t offset, std::size_t n) {
  for (Window& w : windows_)
    if (w.length != 0 && offset >= w.start && offset - w.start <= w.length && n <= w.length - (offset - w.start)) {
      w.last_use = ++clock_;
      return &w;
    }
  return nullptr;
}

BlockReader::Window* BlockReader::load(std::uint64_t offset, std::size_t n, std::uint64_t ahead) {
  if (offset > MAX_OFFSET || offset >= window_end_ || n > window_end_ - offset) return nullptr;
  // Windows grow while each one starts where the last one ended.
  next_length_ = offset == last_end_ ? std::min(next_length_ * 2, MAX_WINDOW) : FIRST_WINDOW;
  std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(next_length_, ahead));
  length = std::max(length, n);
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, std::min(MAX_OFFSET - offset + 1, window_end_ - offset)));

  Window& w = *std::min_element(windows_.begin(), windows_.end(),
                                [](const Window& a, const Window& b) { return a.last_use < b.last_use; });
  if (w.capacity < length) {
    w.bytes = std::make_unique_for_overwrite<std::byte[]>(length);
    w.capacity = length;
  }
  std::size_t got = 0;
  while (got < length) {
    const ssize_t r = ::pread(fd_, w.bytes.get() + got, length - got, static_cast<off_t>(offset + got));
    ++reads_;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the end of the file, or an error that an exact read will report
    got += static_cast<std::size_t>(r);
  }
  w.start = offset;
  w.length = got;
  w.last_use = ++clock_;
  last_end_ = offset + got;
  return got >= n ? &w : nullptr;
}

std::expected<void, IoError> BlockReader::read_exact(std::uint64_t offset, std::span<std::byte> out) {
  // Counted per call: pread_exact loops only on interrupted or short reads.
  ++reads_;
  return file::pread_exact(fd_, offset, out);
}

std::expected<std::span<const std::byte>, IoError> BlockReader::view(std::uint64_t offset, std::size_t n,
                                                                     std::uint64_t ahead) {
  if (fd_ < 0) {
    if (offset > memory_.size() || n > memory_.size() - offset) return std::unexpected(IoError::fill_whole_buffer());
    return memory_.subspan(static_cast<std::size_t>(offset), n);
  }
  Window* w = find(offset, n);
  if (w == nullptr && n <= MAX_WINDOW) w = load(offset, n, ahead);
  if (w != nullptr) return std::span<const std::byte>(w->bytes.get() + (offset - w->start), n);
  exact_.resize(n);
  TW_RETURN_IF_ERROR(read_exact(offset, exact_));
  return std::span<const std::byte>(exact_);
}

std::expected<void, IoError> BlockReader::read_into(std::uint64_t offset, std::span<std::byte> out,
                                                    std::uint64_t ahead) {
  if (fd_ < 0) return file::copy_exact(memory_, offset, out);
  // Whatever a window already holds from `offset` on is copied; the rest is
  // read, through a new window when more is expected after it.
  for (const Window& w : windows_) {
    if (out.empty()) break;
    if (w.length == 0 || offset < w.start || offset - w.start >= w.length) continue;
    const std::size_t held = std::min<std::size_t>(out.size(), w.length - static_cast<std::size_t>(offset - w.start));
    std::memcpy(out.data(), w.bytes.get() + (offset - w.start), held);
    out = out.subspan(held);
    offset += held;
    ahead = ahead > held ? ahead - held : 0;
  }
  if (out.empty()) return {};
  if (out.size() <= MAX_WINDOW && ahead > out.size())
    if (const Window* w = load(offset, out.size(), ahead)) {
      std::memcpy(out.data(), w->bytes.get(), out.size());
      return {};
    }
  return read_exact(offset, out);
}

std::expected<void, IoError> BlockReader::read_block(std::uint64_t offset, std::span<std::byte> block) {
  if (fd_ < 0) return file::copy_exact(memory_, offset, block);
  if (const Window* w = find(offset, block.size())) {
    std::memcpy(block.data(), w->bytes.get() + (offset - w->start), block.size());
    return {};
  }
  return read_exact(offset, block);
}

std::uint64_t contiguous_span(std::uint64_t missing, std::uint64_t payload_per_block) {
  const std::uint64_t blocks = (missing + payload_per_block - 1) / payload_per_block;
  return missing + 4 * std::max<std::uint64_t>(blocks, 1);
}

std::optional<DatError> refusal(std::uint32_t block_size, std::optional<std::uint64_t> length, std::uint32_t offset,
                                std::uint32_t size) {
  if (size == 0) return std::nullopt;
  // A block of 4 bytes or less has no room for payload: a chain of them could
  // never make progress.
  if (block_size <= 4)
    return DatError::Corruption{"block size " + std::to_string(block_size) + " leaves no room for block payload"};
  // Every content byte is read from the file, so a size beyond the file's
  // length cannot be assembled.
  const std::uint64_t bound = length.value_or(UINT64_MAX);
  if (size > bound)
    return DatError::Corruption{"content of " + std::to_string(size) + " bytes at offset 0x" + hex8(offset) +
                                " exceeds the archive's " + std::to_string(bound) + " bytes"};
  return std::nullopt;
}

std::expected<Bytes, IoError> read_chain(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                         std::uint32_t block_size) {
  Bytes buffer;
  TW_RETURN_IF_ERROR(read_chain_into(reader, offset, size, block_size, buffer));
  return buffer;
}

std::expected<void, IoError> read_chain_into(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                             std::uint32_t block_size, Bytes& buffer) {
  Assembly out(reader, buffer, size);
  return follow_chain(reader, offset, size, block_size, out);
}

std::expected<void, IoError> read_chain_into(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                             std::uint32_t block_size, std::span<std::byte> out) {
  Assembly into(reader, out, size);
  return follow_chain(reader, offset, size, block_size, into);
}

namespace {

std::expected<void, IoError> follow_chain(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                          std::uint32_t block_size, Assembly& out) {
  ChainCursor chain(offset, size, block_size);
  const std::uint64_t payload_per_block = block_size - 4;

  // Brent's loop finding: the checkpoint is the chain's state (next block,
  // bytes assembled) at the last power-of-two step.
  std::uint64_t checkpoint_block = offset;
  std::size_t checkpoint_pos = 0;
  std::uint64_t steps = 0;
  std::uint64_t power = 1;

  while (!chain.done()) {
    const std::uint64_t block = chain.block();
    const std::uint64_t take = chain.payload_take();
    const std::uint64_t ahead = chain.ahead();
    std::uint32_t link = 0;
    if (4 + take <= BlockReader::MAX_WINDOW) {
      // The link and the payload in one range: straight into place when there
      // is nothing to read ahead for, through a window otherwise. A range the
      // archive cannot hold fails before room is made for it.
      if (!reader.holds(block + 4 + take)) return std::unexpected(IoError::fill_whole_buffer());
      const std::size_t pos = out.pos();
      const std::span<std::byte> payload = out.next(take);
      if (ahead <= 4 + take || (!reader.follows_on() && payload_per_block >= DIRECT_READ_PAYLOAD)) {
        std::array<std::byte, 4> raw_link{};
        if (pos >= 4) {
          // The block lands over the last 4 bytes assembled, which are put back
          // once its link is taken out: one read, no copy.
          const std::span<std::byte> room = out.bytes().subspan(pos - 4, 4 + payload.size());
          std::array<std::byte, 4> kept{};
          std::memcpy(kept.data(), room.data(), 4);
          const auto read = reader.read_block(block, room);
          std::memcpy(raw_link.data(), room.data(), 4);
          std::memcpy(room.data(), kept.data(), 4);
          TW_RETURN_IF_ERROR(read);
        } else if (4 + payload.size() <= SMALL_BLOCK) {
          std::array<std::byte, SMALL_BLOCK> room;
          TW_RETURN_IF_ERROR(reader.read_block(block, std::span(room).first(4 + payload.size())));
          std::memcpy(raw_link.data(), room.data(), 4);
          std::memcpy(payload.data(), room.data() + 4, payload.size());
        } else {
          // A first block too large for the stack: its link alone, then its payload in place.
          TW_RETURN_IF_ERROR(reader.read_block(block, raw_link));
          TW_RETURN_IF_ERROR(reader.read_block(block + 4, payload));
        }
        link = load_le<std::uint32_t>(raw_link);
      } else {
        TW_ASSIGN_OR_RETURN(const std::span<const std::byte> bytes,
                            reader.view(block, static_cast<std::size_t>(4 + take), ahead));
        link = load_le<std::uint32_t>(bytes.first<4>());
        std::memcpy(payload.data(), bytes.data() + 4, payload.size());
      }
      out.advance(take);
      const ChainStep step = chain.step(link);
      // The last block: whatever is still missing follows its payload contiguously.
      if (step.last()) return out.fill(block + 4 + take, step.take - take, ahead - 4 - take);
      chain.advance(step);
    } else {
      TW_ASSIGN_OR_RETURN(const std::span<const std::byte> raw_link, reader.view(block, 4, 4));
      const ChainStep step = chain.step(load_le<std::uint32_t>(raw_link.first<4>()));
      TW_RETURN_IF_ERROR(out.fill(block + 4, step.take, ahead - 4));
      if (step.last()) return {};
      link = step.link;
      chain.advance(step);
    }
    // Each block consumed at least one byte, so even a chain that loops ends.
    if (chain.done()) return {};
    reader.set_follows_on(link == block + block_size);

    if (chain.block() == checkpoint_block) {
      // Back at the checkpoint's block with every block since giving a full
      // payload: the content from here repeats the content from the checkpoint.
      out.repeat_from(checkpoint_pos);
      return {};
    }
    if (++steps == power) {
      checkpoint_block = chain.block();
      checkpoint_pos = out.pos();
      power *= 2;
      steps = 0;
    }
  }
  return {};
}

}  // namespace

std::expected<void, IoError> read_chain_gated(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                              std::uint32_t block_size, Bytes& buffer, BlockGate& gate) {
  Assembly out(reader, buffer, size);
  ChainCursor chain(offset, size, block_size);
  std::uint64_t follow_on = UINT64_MAX;  // where a block right after the last one would begin
  while (!chain.done()) {
    const std::uint64_t block = chain.block();
    const std::uint64_t take = chain.payload_take();
    const std::uint64_t ahead = chain.ahead();
    // Asks the gate for the step's bytes; a last block's bytes past what the
    // archive holds fail first, as the read of them would.
    const auto let_through = [&](const ChainStep& step) -> std::expected<bool, IoError> {
      if (!reader.holds(step.end())) return std::unexpected(IoError::fill_whole_buffer());
      if (gate.enter(step.block, step.end())) return true;
      out.cut();
      return false;
    };
    ChainStep step{};
    if (4 + take <= GATED_BLOCK || (block == follow_on && 4 + take <= BlockReader::MAX_WINDOW)) {
      // Right after a block let through: through a window, reading ahead. The
      // first block, or one the chain jumped to: this block alone.
      std::array<std::byte, GATED_BLOCK> room;
      std::span<const std::byte> bytes;
      if (block == follow_on) {
        TW_ASSIGN_OR_RETURN(bytes, reader.view(block, static_cast<std::size_t>(4 + take), ahead));
      } else {
        const std::span<std::byte> alone = std::span(room).first(static_cast<std::size_t>(4 + take));
        TW_RETURN_IF_ERROR(reader.read_block(block, alone));
        bytes = alone;
      }
      step = chain.step(load_le<std::uint32_t>(bytes.first<4>()));
      TW_ASSIGN_OR_RETURN(const bool through, let_through(step));
      if (!through) return {};
      std::memcpy(out.next(take).data(), bytes.data() + 4, static_cast<std::size_t>(take));
      out.advance(take);
      // The last block: whatever is still missing follows its payload contiguously.
      if (step.last()) return out.fill(block + 4 + take, step.take - take, ahead - 4 - take);
    } else {
      // A large block: its link alone, then its payload.
      std::array<std::byte, 4> raw_link{};
      TW_RETURN_IF_ERROR(reader.read_block(block, raw_link));
      step = chain.step(load_le<std::uint32_t>(std::span<const std::byte, 4>(raw_link)));
      TW_ASSIGN_OR_RETURN(const bool through, let_through(step));
      if (!through) return {};
      TW_RETURN_IF_ERROR(out.fill(block + 4, step.take, ahead - 4));
      if (step.last()) return {};
    }
    chain.advance(step);
    follow_on = block + block_size;
  }
  return {};
}

std::expected<void, DatError> read_content(BlockReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                           std::uint32_t size, std::span<std::byte> out) {
  if (size == 0) return {};
  if (auto refused = refusal(block_size, reader.length(), offset, size)) return std::unexpected(std::move(*refused));
  auto read = read_chain_into(reader, offset, size, block_size, out);
  if (!read) return std::unexpected(DatError(std::move(read).error()));
  return {};
}

std::expected<void, DatError> read_content(BlockReader& reader, std::uint32_t block_size, std::uint32_t offset,
                                           std::uint32_t size, Bytes& out, BlockGate* gate) {
  out.clear();
  if (size == 0) return {};
  if (auto refused = refusal(block_size, reader.length(), offset, size)) return std::unexpected(std::move(*refused));
  auto read = gate == nullptr ? read_chain_into(reader, offset, size, block_size, out)
                              : read_chain_gated(reader, offset, size, block_size, out, *gate);
  if (!read) return std::unexpected(DatError(std::move(read).error()));
  return {};
}

}  // namespace tarnwick_dat::chain
