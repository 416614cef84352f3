// The block map of an archive (block_map.hpp): the header area claimed first,
// then the directory walked from the root, then the index's chains in
// ascending id order, then the free list; each block claimed once in a
// BlockClaims, a chain stopping at the first block claimed before. The runs
// come from one sweep over the claims, the blocks claimed twice marked shared.
// The blocks are read from the archive's image in memory when it is held
// (block_map_image.hpp), else from the file; every read is inside the
// length the map was made for, so both give the same map.
#include "tarnwick_dat/block_map.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "block_map_image.hpp"
#include "chain.hpp"
#include "file.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_common/try.hpp"

namespace tarnwick_dat {
namespace {

constexpr std::uint64_t HEADER_END = HEADER_OFFSET + DatHeader::SIZE;
constexpr std::size_t MAX_PROBLEM_LINES = 200;
// Claims made room for before the first, at most: 32 MiB of address space,
// whose pages are only faulted in as claims fill them.
constexpr std::uint64_t RESERVED_CLAIMS = std::uint64_t{1} << 20;

std::string offset_text(std::uint64_t offset) {
  if (offset <= UINT32_MAX) return "0x" + tarnwick_common::hex8(static_cast<std::uint32_t>(offset));
  return "0x" + tarnwick_common::hex8(static_cast<std::uint32_t>(offset >> 32)) +
         tarnwick_common::hex8(static_cast<std::uint32_t>(offset));
}

std::string id_text(std::uint32_t id) { return "0x" + tarnwick_common::hex8(id); }

struct Claim {
  std::uint64_t begin;
  std::uint64_t end;
  BlockOwner owner;
  std::uint32_t id;
  std::uint32_t piece;
};

class Mapper {
 public:
  // Reads the file `fd`, or `image` (the archive's out.length bytes) when fd is -1.
  Mapper(int fd, std::span<const std::byte> image, ArchiveLayout& out) : out_(out), reader_(fd, image, out.length) {}

  std::expected<void, DatError> run() {
    const DatHeader& h = out_.header;
    bs_ = h.block_size;
    if (bs_ <= 4) {
      problem("block size " + std::to_string(bs_) + " leaves no room for block payload");
      out_.grid_start = std::min(HEADER_END, out_.length);
      claim_run(0, out_.grid_start, BlockOwner::Header, 0);
      return finish();
    }
    const std::uint64_t anchor = h.root_offset != 0 ? h.root_offset : h.free_head;
    const std::uint64_t residue = anchor % bs_;
    out_.grid_start = HEADER_END <= residue ? residue : residue + (HEADER_END - residue + bs_ - 1) / bs_ * bs_;
    // A claim per block at most, made room for at once (up to a bound): grown
    // as it fills, the list would be copied and its fresh pages faulted in
    // again and again.
    claimed_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(out_.length / bs_ + 2, RESERVED_CLAIMS)));
    claim_run(0, std::min(out_.grid_start, out_.length), BlockOwner::Header, 0);
    TW_RETURN_IF_ERROR(walk_directory());
    TW_RETURN_IF_ERROR(follow_contents());
    TW_RETURN_IF_ERROR(walk_free_list());
    return finish();
  }

 private:
  void problem(std::string line) {
    if (out_.problems.size() < MAX_PROBLEM_LINES)
      out_.problems.push_back(std::move(line));
    else
      ++out_.more_problems;
  }

  bool on_grid(std::uint64_t block) const { return block >= out_.grid_start && (block - out_.grid_start) % bs_ == 0; }

  // Claims [begin, end) for an owner; false when a byte of it was claimed before.
  bool claim_run(std::uint64_t begin, std::uint64_t end, BlockOwner owner, std::uint32_t id, std::uint32_t piece = 0) {
    if (begin >= end) return true;
    if (!claims_.claim(begin, end)) return false;
    if (!claimed_.empty()) {
      Claim& last = claimed_.back();
      if (last.end == begin && last.owner == owner && last.id == id && last.piece == piece) {
        last.end = end;
        return true;
      }
    }
    claimed_.push_back({begin, end, owner, id, piece});
    return true;
  }

  // Follows `size` bytes of the chain at `offset` as a reader does, claiming
  // each block (a last block whose bytes run on: every block they touch) for
  // `owner`; `content`, when given, receives the bytes. False when the chain
  // stopped: off the grid, past the end, or at a block claimed before.
  std::expected<bool, DatError> follow(std::uint64_t offset, std::uint32_t size, BlockOwner owner, std::uint32_t id,
                                       Bytes* content, const std::string& what) {
    const std::uint64_t payload = bs_ - 4;
    std::uint64_t block = offset;
    std::uint64_t missing = size;
    std::uint64_t previous_end = UINT64_MAX;
    std::uint32_t piece = 0;
    for (bool first = true;; first = false) {
      if (!on_grid(block)) {
        problem(what + ": block at " + offset_text(block) + " is off the block grid");
        return false;
      }
      if (block + 4 > out_.length) {
        problem(what + ": block at " + offset_text(block) + " is past the end of the file");
        return false;
      }
      // Ahead: the rest of the chain while blocks follow one another (from the
      // chain before, or within this one); after a jump, this block alone, as
      // the blocks of a scattered archive lie anywhere.
      const bool follows_on = block == (first ? chain_end_ : previous_end);
      const std::uint64_t ahead =
          follows_on ? std::min<std::uint64_t>(chain::contiguous_span(missing, payload), 1u << 20)
                      : 4 + std::min(missing, payload);
      TW_ASSIGN_OR_RETURN(const auto raw, reader_.view(block, 4, ahead));
      const std::uint32_t link = load_le<std::uint32_t>(raw.first<4>());
      const std::uint64_t take = link == 0 ? missing : std::min(missing, payload);
      if (block + 4 + take > out_.length) {
        problem(what + ": its chain runs past the end of the file at block " + offset_text(block));
        return false;
      }
      const std::uint64_t end = std::min(out_.length, block + (4 + take + bs_ - 1) / bs_ * bs_);
      if (!first && block != previous_end) ++piece;
      if (!claim_run(block, end, owner, id, piece)) {
        shared_.push_back({block, end, owner, id, 0});
        if (owner != BlockOwner::Free) out_.overlapping = true;
        return false;
      }
      if (content != nullptr) {
        const std::size_t at = content->size();
        content->resize(at + static_cast<std::size_t>(take));
        TW_RETURN_IF_ERROR(reader_.read_into(block + 4, std::span(*content).subspan(at), take));
      }
      missing -= take;
      chain_end_ = end;
      if (missing == 0) return true;
      previous_end = end;
      block = link;
    }
  }

  std::expected<void, DatError> walk_directory() {
    struct Pending {
      std::uint32_t offset;
      std::uint32_t depth;
      std::optional<std::uint32_t> low, high;  // the ids the node's must lie between
    };
    std::vector<Pending> pending;
    if (out_.header.root_offset != 0) pending.push_back({out_.header.root_offset, 0, std::nullopt, std::nullopt});
    std::optional<std::uint32_t> leaf_depth;
    bool depth_reported = false;
    Bytes bytes;
    while (!pending.empty()) {
      const Pending p = pending.back();
      pending.pop_back();
      const auto number = static_cast<std::uint32_t>(out_.nodes++);
      const std::string what = "directory node at " + offset_text(p.offset);
      bytes.clear();
      TW_ASSIGN_OR_RETURN(const bool whole, follow(p.offset, DIRECTORY_NODE_SIZE, BlockOwner::Directory, number, &bytes, what));
      if (!whole) continue;
      ByteReader r(bytes);
      const auto node = DirectoryNode::read(r);
      if (!node) {
        problem(what + ": entry count " +
                std::to_string(DirectoryNode::entry_count_in(std::span<const std::byte, DIRECTORY_NODE_SIZE>(bytes))) +
                " is more than " + std::to_string(NODE_ENTRIES));
        continue;
      }
      out_.depth = std::max(out_.depth, p.depth + 1);
      std::optional<std::uint32_t> previous = p.low;
      for (const DatFileEntry& e : node->entries) {
        if ((previous && e.id <= *previous) || (p.high && e.id >= *p.high))
          problem(what + ": id " + id_text(e.id) + " is out of order (ids ascend within a node and between separators)");
        previous = e.id;
      }
      visited_.insert(visited_.end(), node->entries.begin(), node->entries.end());
      if (node->is_leaf()) {
        if (!leaf_depth) {
          leaf_depth = p.depth;
        } else if (*leaf_depth != p.depth && !depth_reported) {
          problem(what + ": a leaf at depth " + std::to_string(p.depth) + ", another at depth " +
                  std::to_string(*leaf_depth) + " (all leaves are at one depth)");
          depth_reported = true;
        }
        continue;
      }
      const std::size_t n = node->entries.size();
      for (std::size_t j = n + 1; j-- > 0;) {
        if (node->branches[j] == 0) {
          problem(what + ": branch " + std::to_string(j) + " of an inner node of " + std::to_string(n) +
                  " entries is empty");
          continue;
        }
        pending.push_back({node->branches[j], p.depth + 1, j == 0 ? p.low : node->entries[j - 1].id,
                           j == n ? p.high : node->entries[j].id});
      }
    }
    return {};
  }

  std::expected<void, DatError> follow_contents() {
    // The index as a reader builds it: of each id, the entry visited last.
    // Positions are sorted by id, then by visit, so the last of a run is kept.
    std::vector<std::size_t> order(visited_.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return visited_[a].id != visited_[b].id ? visited_[a].id < visited_[b].id : a < b;
    });
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && visited_[order[k]].id == visited_[order[k + 1]].id) continue;
      const DatFileEntry& e = visited_[order[k]];
      ++out_.entries;
      if (e.size == 0) continue;
      if (e.size > out_.length) {
        problem(id_text(e.id) + ": its size " + std::to_string(e.size) + " is more than the archive's " +
                std::to_string(out_.length) + " bytes");
        continue;
      }
      TW_RETURN_IF_ERROR(follow(e.offset, e.size, BlockOwner::Content, e.id, nullptr, id_text(e.id)));
    }
    visited_ = {};
    return {};
  }

  std::expected<void, DatError> walk_free_list() {
    const DatHeader& h = out_.header;
    if (h.free_count == 0) {
      if (h.free_head != 0 || h.free_tail != 0)
        problem("free list: free_count is 0 but free_head is " + offset_text(h.free_head) + " and free_tail " +
                offset_text(h.free_tail));
      return {};
    }
    std::uint64_t at = h.free_head;
    std::uint32_t link = 0;
    for (std::uint32_t k = 0; k < h.free_count; ++k) {
      if (k > 0) at = link;
      if (k > 0 && at == 0) {
        problem("free list: followed by its links it ends after " + std::to_string(k) + " blocks; free_count says " +
                std::to_string(h.free_count));
        return {};
      }
      if (!on_grid(at) || at + bs_ > out_.length) {
        problem("free list: block " + std::to_string(k + 1) + " at " + offset_text(at) +
                " is not a block of the file");
        return {};
      }
      if (!claim_run(at, at + bs_, BlockOwner::Free, 0)) {
        shared_.push_back({at, at + bs_, BlockOwner::Free, 0, 0});
        return {};
      }
      std::array<std::byte, 4> raw{};
      TW_RETURN_IF_ERROR(reader_.read_into(at, raw, 4));
      link = load_le<std::uint32_t>(raw);
      ++out_.free_blocks;
    }
    if (at != h.free_tail)
      problem("free list: the block free_count blocks from free_head is " + offset_text(at) + ", not free_tail " +
              offset_text(h.free_tail));
    if (link != 0)
      problem("free list: followed by its links it goes on past free_count blocks (the last links to " +
              offset_text(link) + ")");
    return {};
  }

  // The claim that holds byte `at`, if any.
  const Claim* claim_at(std::uint64_t at) const {
    auto it = std::upper_bound(claimed_.begin(), claimed_.end(), at,
                               [](std::uint64_t v, const Claim& c) { return v < c.begin; });
    if (it == claimed_.begin()) return nullptr;
    --it;
    return at < it->end ? &*it : nullptr;
  }

  static std::string owner_text(const Claim& c) {
    switch (c.owner) {
      case BlockOwner::Header: return "the header area";
      case BlockOwner::Directory: return "a directory node";
      case BlockOwner::Content: return "the content of " + id_text(c.id);
      case BlockOwner::Free: return "the free list";
      default: return owner_name(c.owner);
    }
  }

  void emit(std::uint64_t begin, std::uint64_t end, BlockOwner owner, std::uint32_t id, std::uint32_t piece) {
    if (begin >= end) return;
    std::uint64_t& total = owner == BlockOwner::Header        ? out_.totals.header
                           : owner == BlockOwner::Directory   ? out_.totals.directory
                           : owner == BlockOwner::Content     ? out_.totals.content
                           : owner == BlockOwner::Free        ? out_.totals.free
                           : owner == BlockOwner::Unreachable ? out_.totals.unreachable
                                                              : out_.totals.shared;
    total += end - begin;
    if (!out_.runs.empty()) {
      BlockRun& last = out_.runs.back();
      if (last.offset + last.length == begin && last.owner == owner && last.id == id && last.piece == piece) {
        last.length += end - begin;
        return;
      }
    }
    out_.runs.push_back({begin, end - begin, owner, id, piece});
  }

  std::expected<void, DatError> finish() {
    std::sort(claimed_.begin(), claimed_.end(), [](const Claim& a, const Claim& b) { return a.begin < b.begin; });
    for (const Claim& s : shared_) {
      const Claim* first = nullptr;
      for (std::uint64_t at = s.begin; at < s.end && first == nullptr; at += std::max<std::uint64_t>(bs_, 1))
        first = claim_at(at);
      const std::string who = s.owner == BlockOwner::Content ? id_text(s.id)
                              : s.owner == BlockOwner::Free  ? std::string("free list")
                                                             : std::string("directory");
      problem(who + ": block at " + offset_text(s.begin) + " is also " +
              (first != nullptr ? owner_text(*first) : std::string("claimed")) + "'s");
    }
    // Shared bytes, joined.
    std::sort(shared_.begin(), shared_.end(), [](const Claim& a, const Claim& b) { return a.begin < b.begin; });
    std::vector<Claim> joined;
    for (const Claim& s : shared_) {
      if (!joined.empty() && s.begin <= joined.back().end)
        joined.back().end = std::max(joined.back().end, s.end);
      else
        joined.push_back(s);
    }
    // One sweep: shared bytes over claims over unreachable bytes; a run per
    // claim, per gap before one and per shared range at most.
    out_.runs.reserve(2 * claimed_.size() + 2 * joined.size() + 1);
    std::uint64_t at = 0;
    std::size_t c = 0;
    std::size_t s = 0;
    while (at < out_.length) {
      while (c < claimed_.size() && claimed_[c].end <= at) ++c;
      while (s < joined.size() && joined[s].end <= at) ++s;
      if (s < joined.size() && joined[s].begin <= at) {
        const std::uint64_t end = std::min(joined[s].end, out_.length);
        emit(at, end, BlockOwner::Shared, joined[s].id, 0);
        at = end;
        continue;
      }
      std::uint64_t end = out_.length;
      if (s < joined.size()) end = std::min(end, joined[s].begin);
      if (c < claimed_.size() && claimed_[c].begin <= at) {
        end = std::min(end, claimed_[c].end);
        emit(at, end, claimed_[c].owner, claimed_[c].id, claimed_[c].piece);
      } else {
        if (c < claimed_.size()) end = std::min(end, claimed_[c].begin);
        emit(at, end, BlockOwner::Unreachable, 0, 0);
        if (bs_ > 4) out_.unreachable_blocks += (end - at + bs_ - 1) / bs_;
      }
      at = end;
    }
    if (out_.unreachable_blocks > 0)
      out_.notes.push_back(std::to_string(out_.unreachable_blocks) + " unreachable blocks (" +
                           std::to_string(out_.totals.unreachable) +
                           " bytes) reached by nothing: a writer reuses them; repair puts them on the free list");
    if (out_.header.file_size != out_.length)
      out_.notes.push_back("header file_size " + std::to_string(out_.header.file_size) + " differs from the length " +
                           std::to_string(out_.length));
    return {};
  }

  ArchiveLayout& out_;
  chain::BlockReader reader_;
  BlockClaims claims_;
  std::uint32_t bs_ = 0;
  std::vector<Claim> claimed_;
  std::vector<Claim> shared_;
  std::vector<DatFileEntry> visited_;
  std::uint64_t chain_end_ = 0;  // where the last block followed ends
};

}  // namespace

const char* owner_name(BlockOwner owner) {
  switch (owner) {
    case BlockOwner::Header: return "header";
    case BlockOwner::Directory: return "directory";
    case BlockOwner::Content: return "content";
    case BlockOwner::Free: return "free";
    case BlockOwner::Unreachable: return "unreachable";
    case BlockOwner::Shared: return "shared";
  }
  return "unknown";
}

std::expected<ArchiveImage, DatError> ArchiveImage::allocate(std::uint64_t size) {
  ArchiveImage image;
  if (size == 0) return image;
  // Huge pages are whole, aligned 2 MiB pages: for an image of one or more,
  // the mapping is made one longer and the image starts at its first such
  // boundary; a smaller one is not worth a huge page.
  constexpr std::uint64_t huge = std::uint64_t{2} << 20;
  if (size > SIZE_MAX - 2 * huge) return std::unexpected(IoError::from_os(ENOMEM));
  const bool in_huge_pages = size >= huge;
  const auto length = static_cast<std::size_t>(in_huge_pages ? (size + huge - 1) / huge * huge + huge : size);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(IoError::from_os(errno));
  image.mapping_ = mapping;
  image.mapping_size_ = length;
  image.data_ = static_cast<std::byte*>(mapping);
  image.size_ = static_cast<std::size_t>(size);
  if (in_huge_pages) {
    const auto at = reinterpret_cast<std::uintptr_t>(mapping);
    image.data_ += (huge - at % huge) % huge;
    // Only advice: without huge pages the image is made of ordinary ones.
    static_cast<void>(::madvise(image.data_, length - huge, MADV_HUGEPAGE));
  }
  return image;
}

ArchiveImage::ArchiveImage(ArchiveImage&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ArchiveImage& ArchiveImage::operator=(ArchiveImage&& other) noexcept {
  if (this != &other) {
    ArchiveImage old(std::move(*this));
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ArchiveImage::~ArchiveImage() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

std::expected<ArchiveImage, DatError> read_archive_image(int fd, std::uint64_t length) {
  TW_ASSIGN_OR_RETURN(ArchiveImage image, ArchiveImage::allocate(length));
  const std::span<std::byte> bytes = image.bytes();
  for (std::uint64_t at = 0; at < length; at += IMAGE_READ) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(IMAGE_READ, length - at));
    TW_RETURN_IF_ERROR(file::pread_exact(fd, at, bytes.subspan(static_cast<std::size_t>(at), n)));
  }
  if (file::archive_length(fd) != length)
    return std::unexpected(DatError::Other{"the archive changed length while it was read"});
  return image;
}

std::expected<ArchiveImage, DatError> read_archive_image(int fd, std::uint64_t length, const DatHeader& header) {
  TW_ASSIGN_OR_RETURN(ArchiveImage image, read_archive_image(fd, length));
  ByteReader r(std::as_const(image).bytes());
  r.seek(HEADER_OFFSET);
  const auto held = DatHeader::read(r);
  if (!held || *held != header) return std::unexpected(DatError::Other{"the archive changed while it was read"});
  return image;
}

std::expected<ArchiveLayout, DatError> archive_layout(const std::filesystem::path& path, std::uint64_t image_bound,
                                                      ArchiveImage& image) {
  image = ArchiveImage();
  auto fd = file::open_read_only(path);
  if (!fd) return std::unexpected(DatError::PathError{path, fd.error()});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  const std::optional<std::uint64_t> length = file::archive_length(*fd);
  if (!length) return std::unexpected(DatError::Other{"the archive's length cannot be known"});
  Bytes head(DatHeader::SIZE);
  TW_RETURN_IF_ERROR(file::pread_exact(*fd, HEADER_OFFSET, head));
  ByteReader r(head);
  TW_ASSIGN_OR_RETURN(DatHeader header, DatHeader::read(r));
  const bool held = *length <= image_bound;
  // The header is read first, so that a file that is no archive is not read whole.
  if (held) {
    TW_ASSIGN_OR_RETURN(image, read_archive_image(*fd, *length, header));
  }
  ArchiveLayout out;
  out.header = std::move(header);
  out.length = *length;
  Mapper mapper(held ? -1 : *fd, std::as_const(image).bytes(), out);
  TW_RETURN_IF_ERROR(mapper.run());
  return out;
}

std::expected<ArchiveLayout, DatError> archive_layout(const std::filesystem::path& path) {
  ArchiveImage image;
  return archive_layout(path, ARCHIVE_IMAGE_BOUND, image);
}

}  // namespace tarnwick_dat
