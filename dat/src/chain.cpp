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

namespace tarnwick_dat::chain {
namespace {

constexpr std::uint64_t MAX_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Piece by which the buffer of a chain grows when the archive's length is
// unknown, so that a size no file backs is never allocated before its bytes
// arrive.
constexpr std::size_t PIECE = std::size_t{1} << 20;

// Blocks with at least this much payload are read straight into place when
// the chain jumps about: a read per block then costs little against its bytes,
// while reading ahead would copy bytes of unrelated blocks. Smaller blocks are
// always read through windows, which bound the reads per byte they cost.
constexpr std::uint64_t DIRECT_READ_PAYLOAD = 256;

// A chain's first block read straight from the file is read onto the stack
// when it is at most this large.
constexpr std::size_t SMALL_BLOCK = 4096;

// Bytes from a block's start that a chain still missing `missing` bytes spans
// when its blocks follow one another: each block's link, then its payload.
std::uint64_t contiguous_span(std::uint64_t missing, std::uint64_t payload_per_block) {
  const std::uint64_t blocks = (missing + payload_per_block - 1) / payload_per_block;
  return missing + 4 * std::max<std::uint64_t>(blocks, 1);
}

// Reads the `n` contiguous bytes at `at` into `buffer` from `pos` on (which
// advances), in pieces when the archive's length is unknown (`bounded` false),
// each piece's room made first by `make_room(end)`.
template <class MakeRoom>
std::expected<void, IoError> fill_contiguous(BlockReader& reader, Bytes& buffer, std::size_t& pos, bool bounded,
                                             std::uint64_t at, std::uint64_t n, std::uint64_t ahead,
                                             const MakeRoom& make_room) {
  while (n > 0) {
    const std::size_t piece =
        bounded ? static_cast<std::size_t>(n) : static_cast<std::size_t>(std::min<std::uint64_t>(n, PIECE));
    make_room(pos + piece);
    TW_RETURN_IF_ERROR(reader.read_into(at, std::span(buffer).subspan(pos, piece), ahead));
    pos += piece;
    at += piece;
    n -= piece;
    ahead = ahead > piece ? ahead - piece : 0;
  }
  return {};
}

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

std::expected<Bytes, IoError> read_chain(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                         std::uint32_t block_size, bool bounded) {
  Bytes buffer;
  TW_RETURN_IF_ERROR(read_chain_into(reader, offset, size, block_size, bounded, buffer));
  return buffer;
}

std::expected<void, IoError> read_chain_into(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                             std::uint32_t block_size, bool bounded, Bytes& buffer) {
  const std::uint64_t payload_per_block = block_size - 4;
  buffer.resize(bounded ? size : std::min<std::size_t>(size, PIECE));
  std::size_t pos = 0;
  const auto make_room = [&](std::size_t end) {
    if (end > buffer.size()) buffer.resize(std::max(end, std::min<std::size_t>(size, 2 * buffer.size())));
  };
  const auto fill = [&](std::uint64_t at, std::uint64_t n, std::uint64_t ahead) {
    return fill_contiguous(reader, buffer, pos, bounded, at, n, ahead, make_room);
  };

  // Brent's loop finding: the checkpoint is the chain's state (next block,
  // bytes assembled) at the last power-of-two step.
  std::uint64_t checkpoint_block = offset;
  std::size_t checkpoint_pos = 0;
  std::uint64_t steps = 0;
  std::uint64_t power = 1;

  std::uint64_t block = offset;  // 64-bit: block + 4 must not wrap
  for (;;) {
    const std::uint64_t missing = size - pos;
    const std::uint64_t take = std::min(missing, payload_per_block);
    const std::uint64_t ahead = contiguous_span(missing, payload_per_block);
    std::uint32_t link = 0;
    if (4 + take <= BlockReader::MAX_WINDOW) {
      // The link and the payload in one range: straight into place when there
      // is nothing to read ahead for, through a window otherwise.
      make_room(pos + take);
      const std::span<std::byte> payload = std::span(buffer).subspan(pos, static_cast<std::size_t>(take));
      if (ahead <= 4 + take || (!reader.follows_on() && payload_per_block >= DIRECT_READ_PAYLOAD)) {
        std::array<std::byte, 4> raw_link{};
        if (pos >= 4) {
          // The block lands over the last 4 bytes assembled, which are put back
          // once its link is taken out: one read, no copy.
          const std::span<std::byte> room = std::span(buffer).subspan(pos - 4, 4 + payload.size());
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
      pos += static_cast<std::size_t>(take);
      // The last block: whatever is still missing follows its payload contiguously.
      if (link == 0) {
        TW_RETURN_IF_ERROR(fill(block + 4 + take, missing - take, ahead - 4 - take));
        return {};
      }
    } else {
      TW_ASSIGN_OR_RETURN(const std::span<const std::byte> raw_link, reader.view(block, 4, 4));
      link = load_le<std::uint32_t>(raw_link.first<4>());
      TW_RETURN_IF_ERROR(fill(block + 4, link == 0 ? missing : take, ahead - 4));
      if (link == 0) return {};
    }
    // Each block consumed at least one byte, so even a chain that loops ends here.
    if (pos == size) return {};
    reader.set_follows_on(link == block + block_size);
    block = link;

    if (block == checkpoint_block) {
      // Back at the checkpoint's block with every block since giving a full
      // payload: the content from here repeats the content from the checkpoint.
      while (pos < size) {
        const std::size_t n = std::min<std::size_t>(pos - checkpoint_pos, size - pos);
        make_room(pos + n);
        std::memcpy(buffer.data() + pos, buffer.data() + checkpoint_pos, n);
        pos += n;
      }
      return {};
    }
    if (++steps == power) {
      checkpoint_block = block;
      checkpoint_pos = pos;
      power *= 2;
      steps = 0;
    }
  }
}

std::expected<void, IoError> read_chain_gated(BlockReader& reader, std::uint64_t offset, std::uint32_t size,
                                              std::uint32_t block_size, bool bounded, Bytes& buffer, BlockGate& gate) {
  const std::uint64_t payload_per_block = block_size - 4;
  // Nothing is allocated before a block is let through; then the room the
  // content needs is reserved (bounded: all of it, which touches no memory
  // yet) and the buffer is lengthened by the bytes let through, so that only
  // those are ever written.
  buffer.clear();
  bool reserved = false;
  std::size_t pos = 0;
  const auto make_room = [&](std::size_t end) {
    if (end <= buffer.size()) return;
    if (!reserved) buffer.reserve(bounded ? size : std::min<std::size_t>(size, PIECE));
    reserved = true;
    if (end > buffer.capacity()) buffer.reserve(std::max(end, std::min<std::size_t>(size, 2 * buffer.capacity())));
    buffer.resize(end);
  };
  const auto fill = [&](std::uint64_t at, std::uint64_t n, std::uint64_t ahead) {
    return fill_contiguous(reader, buffer, pos, bounded, at, n, ahead, make_room);
  };

  std::uint64_t block = offset;          // 64-bit: block + 4 must not wrap
  std::uint64_t follow_on = UINT64_MAX;  // where a block right after the last one would begin
  for (;;) {
    const std::uint64_t missing = size - pos;
    const std::uint64_t take = std::min(missing, payload_per_block);
    const std::uint64_t ahead = contiguous_span(missing, payload_per_block);
    const auto let_through = [&](std::uint32_t link) {
      if (gate.enter(block, block + 4 + (link == 0 ? missing : take))) return true;
      buffer.resize(pos);
      return false;
    };
    std::uint32_t link = 0;
    if (block == follow_on && 4 + take <= BlockReader::MAX_WINDOW) {
      // Right after a block let through: through a window, reading ahead.
      TW_ASSIGN_OR_RETURN(const std::span<const std::byte> bytes,
                          reader.view(block, static_cast<std::size_t>(4 + take), ahead));
      link = load_le<std::uint32_t>(bytes.first<4>());
      if (!let_through(link)) return {};
      make_room(pos + take);
      std::memcpy(buffer.data() + pos, bytes.data() + 4, static_cast<std::size_t>(take));
    } else if (4 + take <= GATED_BLOCK) {
      // The first block, or one the chain jumped to: this block alone.
      std::array<std::byte, GATED_BLOCK> room;
      TW_RETURN_IF_ERROR(reader.read_block(block, std::span(room).first(static_cast<std::size_t>(4 + take))));
      link = load_le<std::uint32_t>(std::span<const std::byte, 4>(room.data(), 4));
      if (!let_through(link)) return {};
      make_room(pos + take);
      std::memcpy(buffer.data() + pos, room.data() + 4, static_cast<std::size_t>(take));
    } else {
      // A large block: its link alone, then its payload.
      std::array<std::byte, 4> raw_link{};
      TW_RETURN_IF_ERROR(reader.read_block(block, raw_link));
      link = load_le<std::uint32_t>(std::span<const std::byte, 4>(raw_link));
      if (!let_through(link)) return {};
      TW_RETURN_IF_ERROR(fill(block + 4, link == 0 ? missing : take, ahead - 4));
      if (link == 0 || pos == size) return {};
      follow_on = block + block_size;
      block = link;
      continue;
    }
    pos += static_cast<std::size_t>(take);
    // The last block: whatever is still missing follows its payload contiguously.
    if (link == 0) return fill(block + 4 + take, missing - take, ahead - 4 - take);
    if (pos == size) return {};
    follow_on = block + block_size;
    block = link;
  }
}

std::optional<std::uint64_t> ClaimMap::first_claimed(std::uint64_t begin, std::uint64_t end) const {
  end = std::min<std::uint64_t>(end, std::uint64_t{bits_.size()} * 64);
  for (std::uint64_t at = begin; at < end;) {
    const std::uint64_t word = bits_[at / 64] >> (at % 64);
    const std::uint64_t span = std::min<std::uint64_t>(64 - at % 64, end - at);
    const std::uint64_t in_range = span == 64 ? word : word & ((std::uint64_t{1} << span) - 1);
    if (in_range != 0) return at + static_cast<std::uint64_t>(std::countr_zero(in_range));
    at += span;
  }
  return std::nullopt;
}

void ClaimMap::claim(std::uint64_t begin, std::uint64_t end, std::uint32_t owner) {
  if (begin >= end) return;
  const std::size_t words = static_cast<std::size_t>((end + 63) / 64);
  if (words > bits_.size()) bits_.resize(std::max(words, 2 * bits_.size()));
  for (std::uint64_t at = begin; at < end;) {
    const std::uint64_t span = std::min<std::uint64_t>(64 - at % 64, end - at);
    const std::uint64_t mask = span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << (at % 64);
    bits_[at / 64] |= mask;
    at += span;
  }
  if (!claims_.empty() && claims_.back().owner == owner && claims_.back().end == begin)
    claims_.back().end = end;
  else
    claims_.push_back({begin, end, owner});
  sorted_ = false;
}

std::uint32_t ClaimMap::owner_of(std::uint64_t at) {
  if (!sorted_) {
    std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) { return a.begin < b.begin; });
    sorted_ = true;
  }
  // Claims never overlap, so the last one beginning at or before `at` holds it.
  const auto after = std::upper_bound(claims_.begin(), claims_.end(), at,
                                      [](std::uint64_t key, const Claim& c) { return key < c.begin; });
  return std::prev(after)->owner;
}

}  // namespace tarnwick_dat::chain
