// The compacted copy of an archive (compact.hpp), written front to back in
// one stream: the header area, the directory's nodes in the order a reader
// walks them (the root first, each node's subtrees left to right), then the
// contents in ascending id order. Every position is known before a byte is
// written: a node's chain takes a fixed number of blocks and a content's
// follows from its stored size, so the tree is built (as the writer builds a
// balanced tree) with the contents' final offsets in its entries.
#include "compact_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "block_map_image.hpp"
#include "chain.hpp"
#include "tarnwick_common/try.hpp"
#include "tarnwick_dat/writer.hpp"
#include "writer_file.hpp"
#include "writer_tree.hpp"

namespace tarnwick_dat {
namespace {

constexpr std::uint64_t HEADER_END = HEADER_OFFSET + DatHeader::SIZE;
// Bytes gathered before each write.
constexpr std::size_t WRITE_PIECE = std::size_t{1} << 20;

CompactFailure failure(DatError error) { return CompactFailure{std::nullopt, std::move(error)}; }

// Blocks of `size` payload bytes in blocks of `bs` bytes.
std::uint64_t blocks_for(std::uint64_t size, std::uint32_t bs) { return (size + bs - 5) / (bs - 4); }

// A content's bytes held in one span, taken in order.
class Content {
 public:
  explicit Content(std::span<const std::byte> bytes) : bytes_(bytes) {}
  // Appends the next `n` bytes to `out`.
  bool append_to(Bytes& out, std::uint64_t n) {
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
    at_ += n;
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::uint64_t at_ = 0;
};

// A content's bytes taken in order from its chain's blocks in the archive's
// image, followed as read_file_data follows it (chain::ChainCursor's rule).
// A chain that cannot be followed there to its end (it runs off the image),
// or that takes more steps than the image has blocks (it loops), fails: the
// caller then reads it through the DatDatabase, whose reading says why or
// copes.
class ChainInImage {
 public:
  ChainInImage(std::span<const std::byte> image, std::uint32_t offset, std::uint32_t size, std::uint32_t bs)
      : image_(image), cursor_(offset, size, bs), steps_left_(image.size() / bs + 1) {}

  // Appends the next `n` bytes to `out`; false when the chain fails first.
  bool append_to(Bytes& out, std::uint64_t n) {
    while (n > 0) {
      if (left_ == 0 && !step()) return false;
      const std::uint64_t take = std::min(n, left_);
      const auto from = image_.begin() + static_cast<std::ptrdiff_t>(at_);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
      at_ += take;
      left_ -= take;
      n -= take;
    }
    return true;
  }

 private:
  // On to the cursor's block: false when its bytes are not all in the image.
  bool step() {
    const std::uint64_t block = cursor_.block();
    if (steps_left_-- == 0 || cursor_.done() || block > image_.size() || image_.size() - block < 4) return false;
    const chain::ChainStep step =
        cursor_.step(load_le<std::uint32_t>(image_.subspan(static_cast<std::size_t>(block)).first<4>()));
    if (step.end() > image_.size()) return false;
    cursor_.advance(step);
    at_ = block + 4;
    left_ = step.take;
    return true;
  }

  std::span<const std::byte> image_;
  chain::ChainCursor cursor_;
  std::uint64_t steps_left_;
  std::uint64_t at_ = 0;    // the next byte of the block being taken
  std::uint64_t left_ = 0;  // its bytes not yet taken
};

// The file's bytes in order, written a piece at a time.
class Stream {
 public:
  explicit Stream(writer::File& out) : out_(out) { buffer_.reserve(WRITE_PIECE + WRITE_PIECE / 8); }

  std::uint64_t position() const { return written_ + buffer_.size(); }
  std::expected<void, IoError> append(std::span<const std::byte> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return buffer_.size() >= WRITE_PIECE ? flush() : std::expected<void, IoError>{};
  }
  std::expected<void, IoError> zeros(std::uint64_t count) {
    buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), std::byte{0});
    return buffer_.size() >= WRITE_PIECE ? flush() : std::expected<void, IoError>{};
  }
  // `bytes` as a chain of consecutive blocks from the current position, which
  // is on the grid: each block's link the next block's offset, the last's 0,
  // the last block padded with zero bytes to its end.
  std::expected<void, IoError> chain(std::span<const std::byte> bytes, std::uint32_t bs) {
    Content content(bytes);
    TW_RETURN_IF_ERROR(chain(content, bytes.size(), bs));
    return {};
  }
  // The same for the `size` bytes that `content` gives in order: false when
  // it fails to give them (the stream then holds part of the chain: the
  // caller rewinds it).
  template <class Source>
  std::expected<bool, IoError> chain(Source& content, std::uint64_t size, std::uint32_t bs) {
    const std::uint64_t payload = bs - 4;
    for (std::uint64_t at = 0; at < size; at += payload) {
      const std::uint64_t take = std::min(payload, size - at);
      std::array<std::byte, 4> link{};
      store_le<std::uint32_t>(link, at + take < size ? static_cast<std::uint32_t>(position() + bs) : 0);
      buffer_.insert(buffer_.end(), link.begin(), link.end());
      if (!content.append_to(buffer_, take)) return false;
      buffer_.resize(buffer_.size() + static_cast<std::size_t>(payload - take), std::byte{0});
      if (buffer_.size() >= WRITE_PIECE) TW_RETURN_IF_ERROR(flush());
    }
    return true;
  }
  // Back to `position`, at or before the current one: what follows it is
  // dropped, or written again over what was flushed.
  void rewind(std::uint64_t position) {
    if (position >= written_) {
      buffer_.resize(static_cast<std::size_t>(position - written_));
    } else {
      written_ = position;
      buffer_.clear();
    }
  }
  std::expected<void, IoError> flush() {
    if (buffer_.empty()) return {};
    TW_RETURN_IF_ERROR(out_.write_at(written_, buffer_));
    written_ += buffer_.size();
    buffer_.clear();
    return {};
  }

 private:
  writer::File& out_;
  Bytes buffer_;
  std::uint64_t written_ = 0;
};

// `write` into a new file at `path`, which is removed when it fails.
template <class Write>
std::expected<void, CompactFailure> write_to_path(const std::filesystem::path& path, Write&& write) {
  auto file = writer::create_posix(path, {});
  if (!file) return std::unexpected(failure(DatError::PathError{path, file.error()}));
  auto done = write(**file);
  if (!done) ::unlink(path.c_str());
  return done;
}

}  // namespace

std::expected<void, CompactFailure> write_compacted(const DatDatabase& source,
                                                   std::optional<std::span<const std::byte>> image, writer::File& out) {
  const std::uint32_t bs = source.header().block_size;
  if (bs <= 4)
    return std::unexpected(
        failure(DatError::Corruption{"block size " + std::to_string(bs) + " leaves no room for block payload"}));
  const std::uint64_t first_block = (HEADER_END + bs - 1) / bs * bs;
  const std::uint64_t node_span = blocks_for(DIRECTORY_NODE_SIZE, bs) * bs;

  // The tree's shape depends only on the number of entries: built once to
  // count its nodes, which come first, then again with the contents' offsets.
  std::vector<DatFileEntry> entries(source.entries().begin(), source.entries().end());
  const std::size_t nodes = writer::Tree::build(entries).unwritten_bottom_up().size();
  std::uint64_t at = first_block + nodes * node_span;
  for (DatFileEntry& e : entries) {
    e.offset = e.size == 0 ? 0 : static_cast<std::uint32_t>(at);
    at += blocks_for(e.size, bs) * bs;
    if (at > UINT32_MAX)
      return std::unexpected(failure(writer::past_32_bit_offsets()));
  }
  const std::uint64_t length = at;
  const writer::Tree tree = writer::Tree::build(entries);

  DatHeader header = source.header();
  header.file_size = static_cast<std::uint32_t>(length);
  header.free_head = header.free_tail = header.free_count = 0;
  header.root_offset = tree.root() == writer::Tree::NONE ? 0 : static_cast<std::uint32_t>(first_block);

  const auto io = [](IoError e) { return failure(DatError(std::move(e))); };
  Stream stream(out);
  Bytes head(HEADER_OFFSET, std::byte{0});
  ByteWriter hw(head);
  header.write(hw);
  if (auto w = stream.append(head); !w) return std::unexpected(io(w.error()));
  if (auto w = stream.zeros(first_block - HEADER_END); !w) return std::unexpected(io(w.error()));

  // Node n of the built tree (numbered in the order a reader walks them).
  Bytes node_bytes;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    const writer::TreeNode& node = tree.node(n);
    DirectoryNode record;
    for (std::size_t j = 0; j < node.children.size(); ++j)
      record.branches[j] = static_cast<std::uint32_t>(first_block + node.children[j] * node_span);
    record.entry_count = static_cast<std::uint32_t>(node.entries.size());
    record.entries = node.entries;
    node_bytes.clear();
    ByteWriter w(node_bytes);
    record.write(w);
    if (auto c = stream.chain(node_bytes, bs); !c) return std::unexpected(io(c.error()));
  }

  // The source's entries, in the same order as `entries`, with their old offsets.
  for (const DatFileEntry& e : source.entries()) {
    if (e.size == 0) continue;
    if (image) {
      const std::uint64_t start = stream.position();
      ChainInImage content(*image, e.offset, e.size, bs);
      const auto whole = stream.chain(content, e.size, bs);
      if (!whole) return std::unexpected(io(whole.error()));
      if (*whole) continue;
      stream.rewind(start);
    }
    auto stored = source.read_file_data(e.offset, e.size);
    if (!stored) return std::unexpected(CompactFailure{e.id, std::move(stored.error())});
    if (auto c = stream.chain(*stored, bs); !c) return std::unexpected(io(c.error()));
  }
  if (auto f = stream.flush(); !f) return std::unexpected(io(f.error()));
  if (auto s = out.sync(); !s) return std::unexpected(io(s.error()));
  return {};
}

CompactSource::CompactSource(std::filesystem::path path, ArchiveLayout layout, std::unique_ptr<ArchiveImage> image)
    : path_(std::move(path)), layout_(std::move(layout)), image_(std::move(image)), in_memory_(image_ != nullptr) {}
CompactSource::CompactSource(CompactSource&&) noexcept = default;
CompactSource& CompactSource::operator=(CompactSource&&) noexcept = default;
CompactSource::~CompactSource() = default;

std::expected<CompactSource, DatError> map_for_compacting(const std::filesystem::path& path, std::uint64_t image_bound) {
  auto image = std::make_unique<ArchiveImage>();
  TW_ASSIGN_OR_RETURN(ArchiveLayout layout, archive_layout(path, image_bound, *image));
  if (layout.length > image_bound) image.reset();
  return CompactSource(path, std::move(layout), std::move(image));
}

std::expected<CompactSource, DatError> CompactSource::map(const std::filesystem::path& path) {
  return map_for_compacting(path, ARCHIVE_IMAGE_BOUND);
}

std::expected<DatDatabase, DatError> CompactSource::open() const {
  return in_memory_ ? DatDatabase::open_memory(std::as_const(*image_).bytes()) : DatDatabase::open(path_);
}

std::expected<void, CompactFailure> CompactSource::write(const DatDatabase& db, const std::filesystem::path& path) const {
  return write_to_path(path, [&](writer::File& out) { return write(db, out); });
}

std::expected<void, CompactFailure> CompactSource::write(const DatDatabase& db, writer::File& out) const {
  return write_compacted(db, in_memory_ ? std::optional(std::as_const(*image_).bytes()) : std::nullopt, out);
}

std::expected<void, CompactFailure> write_compacted(const DatDatabase& source, writer::File& out) {
  return write_compacted(source, std::nullopt, out);
}

WriterLock::WriterLock(std::unique_ptr<writer::File> file) : file_(std::move(file)) {}
WriterLock::WriterLock(WriterLock&&) noexcept = default;
WriterLock& WriterLock::operator=(WriterLock&&) noexcept = default;
WriterLock::~WriterLock() = default;

std::expected<WriterLock, DatError> WriterLock::take(const std::filesystem::path& path) {
  auto file = writer::open_posix(path);
  if (!file) return std::unexpected(DatError::PathError{path, file.error()});
  TW_ASSIGN_OR_RETURN(const bool locked, (*file)->lock_writer(false));
  if (!locked) return std::unexpected(DatError::Other{std::string(WRITER_BUSY)});
  return WriterLock(std::move(*file));
}

std::expected<void, CompactFailure> write_compacted(const DatDatabase& source, const std::filesystem::path& path) {
  return write_to_path(path, [&](writer::File& out) { return write_compacted(source, out); });
}

}  // namespace tarnwick_dat
