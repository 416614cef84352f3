// Opening an archive (header, directory walk into the index) and reading
// content through block chains.
#include "tarnwick_dat/lib.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "chain.hpp"
#include "file.hpp"
#include "tarnwick_dat/utils.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_common::FieldSite;

// The header is read field by field from an input with a position: the
// archive file's own position, or a ByteReader over bytes in memory. An input
// offers position(), seek(pos) and read_exact(out, eof), each failing with an
// IoError; read_exact fails with `eof` when the input ends first.

// A ByteReader as a header input. A short read moves nothing.
class MemoryInput {
 public:
  explicit MemoryInput(ByteReader& r) : r_(r) {}
  std::expected<std::uint64_t, IoError> position() const { return r_.position(); }
  std::expected<void, IoError> seek(std::uint64_t pos) const {
    r_.seek(pos);
    return {};
  }
  std::expected<void, IoError> read_exact(std::span<std::byte> out, const IoError& eof) const {
    if (r_.remaining() < out.size()) return std::unexpected(eof);
    const Bytes taken = *r_.read_bytes(out.size());
    std::copy(taken.begin(), taken.end(), out.begin());
    return {};
  }

 private:
  ByteReader& r_;
};

// Seeks back to `pos` after `error`; when that fails too, the two are joined.
template <class Input>
BinReadError rewound(const Input& in, std::uint64_t pos, BinReadError error) {
  if (auto back = in.seek(pos); !back) return combine_rewind_failure(std::move(error), back.error());
  return error;
}

// Reads `out.size()` bytes of header field `site` at the input's position. On
// failure the position goes back to the field's start and the field's frame is
// attached.
template <class Input>
std::expected<void, BinReadError> read_header_bytes(const Input& in, std::span<std::byte> out, const IoError& eof,
                                                    const FieldSite& site) {
  const ContextFrame frame = located_frame(DatHeader::TYPE_NAME, site);
  const auto start = in.position();
  if (!start) return std::unexpected(add_context(start.error(), frame));
  if (auto read = in.read_exact(out, eof); !read)
    return std::unexpected(add_context(rewound(in, *start, read.error()), frame));
  return {};
}

template <class Input>
std::expected<void, BinReadError> read_header_u32(const Input& in, std::uint32_t& out, const FieldSite& site) {
  std::array<std::byte, 4> raw{};
  TW_RETURN_IF_ERROR(read_header_bytes(in, raw, IoError::fill_whole_buffer(), site));
  out = load_le<std::uint32_t>(raw);
  return {};
}

template <class Input>
std::expected<void, BinReadError> read_header_fields(const Input& in, DatHeader& h) {
#define TW_READ_HEADER_U32(name) TW_RETURN_IF_ERROR(read_header_u32(in, h.name, DatHeader::name##_site))
  TW_READ_HEADER_U32(magic);
  TW_READ_HEADER_U32(block_size);
  TW_READ_HEADER_U32(file_size);
  TW_READ_HEADER_U32(dataset);
  TW_READ_HEADER_U32(subset);
  TW_READ_HEADER_U32(free_head);
  TW_READ_HEADER_U32(free_tail);
  TW_READ_HEADER_U32(free_count);
  TW_READ_HEADER_U32(root_offset);
  TW_READ_HEADER_U32(new_lru);
  TW_READ_HEADER_U32(old_lru);
  TW_READ_HEADER_U32(use_lru);
  TW_READ_HEADER_U32(master_map_id);
  TW_READ_HEADER_U32(engine_version);
  TW_READ_HEADER_U32(game_version);
  h.version_string.assign(16, std::byte{0});
  TW_RETURN_IF_ERROR(
      read_header_bytes(in, h.version_string, IoError::not_enough_bytes(), DatHeader::version_string_site));
  TW_READ_HEADER_U32(version_minor);
#undef TW_READ_HEADER_U32
  return {};
}

// Reads the header at the input's position; on failure the position goes back
// to the header's start.
template <class Input>
std::expected<DatHeader, BinReadError> read_header(const Input& in) {
  const auto start = in.position();
  if (!start) return std::unexpected(BinReadError(start.error()));
  DatHeader h;
  if (auto fields = read_header_fields(in, h); !fields)
    return std::unexpected(rewound(in, *start, std::move(fields).error()));
  return h;
}

// Closes the descriptor when an open fails part way.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Keeps, of each run of entries with one id, the one visited last, sorted by
// id. A stable radix sort by id (a pass per id byte that varies) keeps each
// id's entries in visiting order, so the last of each run is the entry that
// replaced the others. The result holds no spare capacity.
std::vector<DatFileEntry> keep_last_by_id(std::vector<DatFileEntry> visited) {
  std::vector<DatFileEntry> spare(visited.size());
  std::array<std::size_t, 256> starts{};
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::array<std::size_t, 256> counts{};
    for (const DatFileEntry& e : visited) ++counts[(e.id >> shift) & 0xFF];
    if (std::find(counts.begin(), counts.end(), visited.size()) != counts.end()) continue;  // one value: no pass
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      starts[b] = at;
      at += counts[b];
    }
    for (const DatFileEntry& e : visited) spare[starts[(e.id >> shift) & 0xFF]++] = e;
    visited.swap(spare);
  }
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < visited.size(); ++k)
    if (k + 1 == visited.size() || visited[k].id != visited[k + 1].id) ++distinct;
  std::vector<DatFileEntry> sorted;
  sorted.reserve(distinct);
  for (std::size_t k = 0; k < visited.size(); ++k)
    if (k + 1 == visited.size() || visited[k].id != visited[k + 1].id) sorted.push_back(visited[k]);
  return sorted;
}

// The directory node offsets a walk has reached: an open-addressed set of
// nonzero 32-bit offsets (the walk never records offset 0).
class NodeOffsets {
 public:
  // Adds `offset`; false when it was already there.
  bool insert(std::uint32_t offset) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (std::size_t at = slot_of(offset);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == offset) return false;
      if (slots_[at] == 0) {
        slots_[at] = offset;
        ++used_;
        return true;
      }
    }
  }

 private:
  std::size_t slot_of(std::uint32_t offset) const {
    // Fibonacci hashing: node offsets are multiples of the block size, so their
    // low bits alone would crowd a few slots.
    return static_cast<std::size_t>((std::uint64_t{offset} * 0x9E3779B97F4A7C15u) >> 32) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<std::uint32_t> old = std::exchange(slots_, std::vector<std::uint32_t>(std::max<std::size_t>(64, 2 * slots_.size())));
    used_ = 0;
    for (std::uint32_t offset : old)
      if (offset != 0) insert(offset);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

// The hash table of positions: 1.5 slots per entry, each the position of an
// entry in the sorted vector or EMPTY_SLOT, found by probing linearly from the
// id's home slot. At two thirds full a lookup looks at about two entries.
constexpr std::uint32_t EMPTY_SLOT = UINT32_MAX;

std::size_t home_slot(std::uint32_t id, std::size_t slots) {
  // Multiplicative hashing spreads ids that differ only in a few bits; the
  // product's high half picks a slot without a division.
  return static_cast<std::size_t>((std::uint64_t{id * 0x9E3779B1u} * slots) >> 32);
}

std::vector<std::uint32_t> hash_positions(std::span<const DatFileEntry> entries) {
  // Without a table (no entries, or more than 32-bit positions hold) lookups
  // fall back to a binary search.
  if (entries.empty() || entries.size() >= EMPTY_SLOT) return {};
  std::vector<std::uint32_t> slots(entries.size() + entries.size() / 2 + 1, EMPTY_SLOT);
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    std::size_t at = home_slot(entries[pos].id, slots.size());
    while (slots[at] != EMPTY_SLOT) at = at + 1 == slots.size() ? 0 : at + 1;
    slots[at] = static_cast<std::uint32_t>(pos);
  }
  return slots;
}

const DatFileEntry* find_entry(std::span<const DatFileEntry> entries, std::span<const std::uint32_t> slots,
                               std::uint32_t id) {
  if (slots.empty()) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; });
    return it != entries.end() && it->id == id ? &*it : nullptr;
  }
  for (std::size_t at = home_slot(id, slots.size());; at = at + 1 == slots.size() ? 0 : at + 1) {
    const std::uint32_t pos = slots[at];
    if (pos == EMPTY_SLOT) return nullptr;
    if (entries[pos].id == id) return &entries[pos];
  }
}

}  // namespace

FileIndex::iterator FileIndex::find(std::uint32_t id) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  return found != nullptr ? iterator(found) : end();
}

const DatFileEntry& FileIndex::at(std::uint32_t id) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  if (found == nullptr) throw std::out_of_range("file id " + hex8(id) + " is not indexed");
  return *found;
}

std::expected<DatHeader, BinReadError> DatHeader::read(ByteReader& r) { return read_header(MemoryInput(r)); }

void DatHeader::write(ByteWriter& w) const {
  for (std::uint32_t v : {magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
                          root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version, game_version})
    w.put_le(v);
  std::array<std::byte, 16> text{};
  std::copy_n(version_string.begin(), std::min<std::size_t>(16, version_string.size()), text.begin());
  w.put_bytes(text);
  w.put_le(version_minor);
}

std::expected<DatFileEntry, BinReadError> DatFileEntry::read(ByteReader& r) {
  DatFileEntry e;
  TW_READ_FIELD(r, e, bit_flags);
  TW_READ_FIELD(r, e, id);
  TW_READ_FIELD(r, e, offset);
  TW_READ_FIELD(r, e, size);
  TW_READ_FIELD(r, e, timestamp);
  TW_READ_FIELD(r, e, version);
  return e;
}

void DatFileEntry::write(ByteWriter& w) const {
  for (std::uint32_t v : {bit_flags, id, offset, size, timestamp, version}) w.put_le(v);
}

std::expected<DirectoryNode, BinReadError> DirectoryNode::read(ByteReader& r) {
  return read_or_rewind(r, [](ByteReader& in) -> std::expected<DirectoryNode, BinReadError> {
    DirectoryNode node;
    for (std::uint32_t& branch : node.branches) {
      TW_ASSIGN_OR_RETURN(branch, in.read_le<std::uint32_t>());
    }
    TW_ASSIGN_OR_RETURN(node.entry_count, in.read_le<std::uint32_t>());
    node.entries.reserve(std::min(node.entry_count, NODE_ENTRIES));
    for (std::uint32_t k = 0; k < node.entry_count; ++k) {
      if (k == NODE_ENTRIES)
        return std::unexpected(
            add_context(BinReadError::short_read(), located_frame(DatFileEntry::TYPE_NAME, DatFileEntry::bit_flags_site)));
      TW_ASSIGN_OR_RETURN(DatFileEntry entry, read_or_rewind(in, DatFileEntry::read));
      node.entries.push_back(entry);
    }
    return node;
  });
}

void DirectoryNode::write(ByteWriter& w) const {
  for (std::uint32_t branch : branches) w.put_le(branch);
  w.put_le(entry_count);
  const std::size_t written = std::min<std::size_t>(entries.size(), NODE_ENTRIES);
  for (std::size_t i = 0; i < written; ++i) entries[i].write(w);
  const std::array<std::byte, DatFileEntry::SIZE> empty_slot{};
  for (std::size_t i = written; i < NODE_ENTRIES; ++i) w.put_bytes(empty_slot);
}

DatDatabase::DatDatabase(int fd, std::span<const std::byte> memory, std::optional<std::uint64_t> length,
                         DatHeader header)
    : fd_(fd),
      memory_(memory),
      length_(length),
      size_bound_(length.value_or(UINT64_MAX)),
      header_(std::move(header)) {}

DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      memory_(other.memory_),
      length_(other.length_),
      size_bound_(other.size_bound_),
      header_(std::move(other.header_)),
      entries_(std::move(other.entries_)),
      slots_(std::move(other.slots_)) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    memory_ = other.memory_;
    length_ = other.length_;
    size_bound_ = other.size_bound_;
    header_ = std::move(other.header_);
    entries_ = std::move(other.entries_);
    slots_ = std::move(other.slots_);
  }
  return *this;
}

DatDatabase::~DatDatabase() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path) {
  auto fd = file::open_read_only(path);
  if (!fd) return std::unexpected(DatError::PathError{path, fd.error()});
  FdGuard guard{*fd};

  const file::SequentialReader reader(*fd);
  TW_RETURN_IF_ERROR(reader.seek(HEADER_OFFSET));
  TW_ASSIGN_OR_RETURN(DatHeader header, read_header(reader));

  // A regular file or a block device has a length that bounds what a chain
  // can hold; a FIFO or a character device has none.
  const std::optional<std::uint64_t> length = file::archive_length(*fd);
  DatDatabase db(guard.release(), {}, length, std::move(header));
  TW_RETURN_IF_ERROR(db.build_index());
  return db;
}

std::expected<DatDatabase, DatError> DatDatabase::open_memory(std::span<const std::byte> bytes) {
  ByteReader reader(bytes);
  reader.seek(HEADER_OFFSET);
  TW_ASSIGN_OR_RETURN(DatHeader header, DatHeader::read(reader));
  DatDatabase db(-1, bytes, bytes.size(), std::move(header));
  TW_RETURN_IF_ERROR(db.build_index());
  return db;
}

// The shape of the walked directory: each node's entries (a range of the
// visited entries) and its children (node numbers by slot, NONE where a slot
// is empty), in the order the nodes were read; node 0 is the root.
struct DatDatabase::WalkedNodes {
  static constexpr std::uint32_t NONE = UINT32_MAX;
  struct Node {
    std::size_t first_entry;
    std::uint32_t entry_count;
    std::uint32_t child_count;
    std::size_t first_child;  // in children
  };
  std::vector<Node> nodes;
  std::vector<std::uint32_t> children;
  bool complete = true;  // false once node numbers or child places outgrow 32 bits

  // The visited entries in key order (each child's subtree before the entry
  // that follows its slot) when that order is strictly ascending, as it is in
  // a well-formed directory: such an index needs neither a sort nor the
  // removal of repeated ids. Nothing when the directory is not such a tree.
  std::optional<std::vector<DatFileEntry>> in_key_order(const std::vector<DatFileEntry>& visited) const {
    if (!complete || nodes.empty()) return std::nullopt;
    std::vector<DatFileEntry> ordered;
    ordered.reserve(visited.size());
    // Steps through a node: child 0, entry 0, child 1, entry 1, ... With an
    // explicit stack, as deep as the walk went.
    struct Frame {
      std::uint32_t node;
      std::uint32_t step;
    };
    std::vector<Frame> stack{{0, 0}};
    while (!stack.empty()) {
      const std::uint32_t at = stack.back().node;
      const std::uint32_t slot = stack.back().step / 2;
      const bool child_step = stack.back().step % 2 == 0;
      ++stack.back().step;
      const Node& node = nodes[at];
      if (child_step) {
        if (slot < node.child_count)
          if (const std::uint32_t child = children[node.first_child + slot]; child != NONE) stack.push_back({child, 0});
        continue;
      }
      if (slot >= node.entry_count) {
        stack.pop_back();
        continue;
      }
      const DatFileEntry& e = visited[node.first_entry + slot];
      if (!ordered.empty() && ordered.back().id >= e.id) return std::nullopt;
      ordered.push_back(e);
    }
    return ordered;
  }
};

std::expected<void, DatError> DatDatabase::build_index() {
  std::vector<DatFileEntry> visited;
  WalkedNodes walked;
  TW_RETURN_IF_ERROR(read_directory(visited, walked));
  if (auto ordered = walked.in_key_order(visited))
    entries_ = std::move(*ordered);
  else
    entries_ = keep_last_by_id(std::move(visited));
  slots_ = hash_positions(entries_);
  return {};
}

std::span<const DatFileEntry> DatDatabase::entries_with_prefix(std::uint8_t prefix) const {
  const auto first_at_or_above = [this](std::uint64_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const DatFileEntry& e, std::uint64_t key) { return e.id < key; });
  };
  const auto first = first_at_or_above(std::uint64_t{prefix} << 24);
  const auto last = first_at_or_above((std::uint64_t{prefix} + 1) << 24);
  return {first, last};
}

std::optional<DatFileEntry> DatDatabase::entry(std::uint32_t id) const {
  if (const DatFileEntry* found = find_entry(entries_, slots_, id)) return *found;
  return std::nullopt;
}

std::optional<std::uint64_t> DatDatabase::length() const { return length_; }

std::expected<std::uint32_t, DatError> DatDatabase::declared_size(const DatFileEntry& entry) const {
  if (!entry.is_compressed() || entry.size < 4) return entry.size;
  // The first bytes a chain assembles do not depend on how many are asked for.
  TW_ASSIGN_OR_RETURN(const Bytes head, read_file_data(entry.offset, 4));
  return load_le<std::uint32_t>(std::span<const std::byte, 4>(head.data(), 4));
}

std::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
  chain::BlockReader reader(fd_, memory_, length_);
  return read_chain(reader, offset, size);
}

std::expected<Bytes, DatError> DatDatabase::read_chain(chain::BlockReader& reader, std::uint32_t offset,
                                                       std::uint32_t size) const {
  Bytes bytes;
  TW_RETURN_IF_ERROR(read_chain_into(reader, offset, size, bytes));
  return bytes;
}

std::expected<void, DatError> DatDatabase::read_chain_into(chain::BlockReader& reader, std::uint32_t offset,
                                                           std::uint32_t size, Bytes& out,
                                                           chain::BlockGate* gate) const {
  out.clear();
  if (size == 0) return {};
  // A block of 4 bytes or less has no room for payload: a chain of them could
  // never make progress, so it is refused before anything is read.
  if (header_.block_size <= 4)
    return std::unexpected(DatError::Corruption{"block size " + std::to_string(header_.block_size) +
                                                " leaves no room for block payload"});
  // Every content byte is read from the file, so a size beyond the file's
  // length cannot be assembled; refuse it before allocating.
  if (size > size_bound_)
    return std::unexpected(DatError::Corruption{"content of " + std::to_string(size) + " bytes at offset 0x" +
                                                hex8(offset) + " exceeds the archive's " +
                                                std::to_string(size_bound_) + " bytes"});
  auto read = gate == nullptr
                  ? chain::read_chain_into(reader, offset, size, header_.block_size, length_.has_value(), out)
                  : chain::read_chain_gated(reader, offset, size, header_.block_size, length_.has_value(), out, *gate);
  if (!read) return std::unexpected(DatError(std::move(read).error()));
  return {};
}

namespace {

// Lets a chain go on while each block's bytes can be claimed. A block that
// reaches past the end of an archive of known length is let through without
// a claim: its read fails, and find_overlaps leaves such a block unclaimed.
class ClaimGate final : public chain::BlockGate {
 public:
  ClaimGate(BlockClaims& claims, std::optional<std::uint64_t> length) : claims_(claims), length_(length) {}
  bool enter(std::uint64_t block, std::uint64_t end) override {
    if (length_ && end > *length_) return true;
    if (claims_.claim(block, end)) return true;
    refused_ = block;
    return false;
  }
  std::optional<std::uint64_t> refused() const { return refused_; }

 private:
  BlockClaims& claims_;
  std::optional<std::uint64_t> length_;
  std::optional<std::uint64_t> refused_;
};

}  // namespace

std::expected<ClaimedContent, DatError> DatDatabase::read_file_data_claiming(std::uint32_t offset, std::uint32_t size,
                                                                             BlockClaims& claims) const {
  chain::BlockReader reader(fd_, memory_, length_);
  ClaimGate gate(claims, length_);
  ClaimedContent content;
  TW_RETURN_IF_ERROR(read_chain_into(reader, offset, size, content.bytes, &gate));
  // Blocks are u32 offsets: the first is `offset`, the others links.
  if (const auto block = gate.refused()) return ClaimedContent{{}, static_cast<std::uint32_t>(*block)};
  return content;
}

std::expected<std::vector<Overlap>, DatError> DatDatabase::find_overlaps() const {
  std::vector<Overlap> found;
  std::vector<std::uint64_t> first_hit;  // per overlap, the first claimed byte it reached
  if (header_.block_size <= 4) return found;
  const std::uint64_t payload_per_block = header_.block_size - 4;
  chain::BlockReader reader(fd_, memory_, length_);
  chain::ClaimMap claims;
  // True when the bytes up to `end` can be read; an OS error is returned.
  const auto readable_to = [&](std::uint64_t end) -> std::expected<bool, IoError> {
    if (length_) return end <= *length_;
    auto last = reader.view(end - 1, 1, 1);
    if (!last && last.error().os_code()) return std::unexpected(last.error());
    return last.has_value();
  };

  for (const DatFileEntry& e : entries_) {
    if (e.size == 0 || e.size > size_bound_) continue;  // nothing read, or refused before reading
    std::uint64_t block = e.offset;
    std::uint64_t missing = e.size;
    for (;;) {
      const std::uint64_t ahead = missing + 4 * (missing / payload_per_block + 1);
      auto raw_link = reader.view(block, 4, ahead);
      if (!raw_link) {
        if (raw_link.error().os_code()) return std::unexpected(DatError(raw_link.error()));
        break;
      }
      const std::uint32_t link = load_le<std::uint32_t>(raw_link->first<4>());
      const std::uint64_t take = link == 0 ? missing : std::min(missing, payload_per_block);
      const std::uint64_t end = block + 4 + take;
      TW_ASSIGN_OR_RETURN(const bool readable, readable_to(end));
      if (!readable) break;
      if (const auto hit = claims.first_claimed(block, end)) {
        found.push_back({e.id, static_cast<std::uint32_t>(block), 0});
        first_hit.push_back(*hit);
        break;
      }
      claims.claim(block, end, e.id);
      missing -= take;
      if (missing == 0) break;
      block = link;
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) found[i].claimed_by = claims.owner_of(first_hit[i]);
  return found;
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  if (found == nullptr) return std::unexpected(DatError::NotFound{id});
  const DatFileEntry& entry = *found;
  TW_ASSIGN_OR_RETURN(Bytes stored, read_file_data(entry.offset, entry.size));
  if (entry.is_compressed()) return decompress_lrs(stored);
  return stored;
}

std::expected<void, DatError> DatDatabase::read_directory(std::vector<DatFileEntry>& visited_entries,
                                                          WalkedNodes& walked) const {
  // Depth first and pre-order with an explicit stack, so no tree depth can
  // exhaust the thread's stack. A node reached a second time (a loop back to
  // an ancestor or itself, or a subtree shared by two branches) is refused:
  // otherwise the walk could cycle forever or revisit exponentially often.
  //
  // Nodes are stored apart from one another, so the directory can hold no more
  // than the archive's length in node bytes. Keeping to that bound keeps the
  // walk's reads linear in the file's length even when many overlapping nodes
  // share one looping chain.
  // One reader for the whole walk, so that blocks shared by nodes are read once.
  chain::BlockReader reader(fd_, memory_, length_);
  std::vector<PendingNode> pending{{header_.root_offset, WalkedNodes::NONE}};
  NodeOffsets visited;
  Bytes node_bytes;
  std::uint64_t node_bytes_read = 0;
  while (!pending.empty()) {
    const PendingNode node = pending.back();
    const std::uint32_t node_offset = node.offset;
    pending.pop_back();
    if (node_offset == 0) continue;
    if (!visited.insert(node_offset))
      return std::unexpected(DatError::Corruption{"directory node at offset 0x" + hex8(node_offset) +
                                                  " is reached a second time"});
    // (The first node's own read refuses a node larger than the whole file.)
    node_bytes_read += DIRECTORY_NODE_SIZE;
    if (node_bytes_read > DIRECTORY_NODE_SIZE && node_bytes_read > size_bound_)
      return std::unexpected(DatError::Corruption{"directory nodes need more than the archive's " +
                                                  std::to_string(size_bound_) + " bytes"});
    TW_RETURN_IF_ERROR(read_node(reader, node, node_bytes, visited_entries, walked, pending));
  }
  return {};
}

std::expected<void, DatError> DatDatabase::read_node(chain::BlockReader& reader, PendingNode node, Bytes& bytes,
                                                     std::vector<DatFileEntry>& visited, WalkedNodes& walked,
                                                     std::vector<PendingNode>& pending) const {
  TW_RETURN_IF_ERROR(read_chain_into(reader, node.offset, DIRECTORY_NODE_SIZE, bytes));
  const auto u32_at = [&bytes](std::size_t at) { return load_le<std::uint32_t>(std::span(bytes).subspan(at).first<4>()); };
  const std::uint32_t entry_count = u32_at(4 * NODE_BRANCHES);
  if (entry_count > NODE_ENTRIES) {
    // More entries than the node has slots, which the record reader refuses,
    // naming the field it could not read.
    ByteReader r(bytes);
    TW_RETURN_IF_ERROR(DirectoryNode::read(r));
  }
  const std::uint32_t used = std::min(entry_count, NODE_ENTRIES);
  const bool leaf = u32_at(0) == 0;
  // Children in slots 0 to entry_count; a leaf's slots are not looked at.
  const std::uint32_t child_count = leaf ? 0 : std::min(entry_count, NODE_BRANCHES - 1) + 1;

  const std::size_t number = walked.nodes.size();
  if (number >= WalkedNodes::NONE || walked.children.size() + child_count >= WalkedNodes::NONE) walked.complete = false;
  if (walked.complete) {
    if (node.link != WalkedNodes::NONE) walked.children[node.link] = static_cast<std::uint32_t>(number);
    walked.nodes.push_back({visited.size(), used, child_count, walked.children.size()});
    walked.children.resize(walked.children.size() + child_count, WalkedNodes::NONE);
  }

  // Every field of the slots in use lies within the node's bytes, so the
  // entries are decoded without the record reader's per-field checks.
  constexpr std::size_t FIRST_ENTRY = 4 * NODE_BRANCHES + 4;
  for (std::size_t k = 0; k < used; ++k) {
    const std::size_t at = FIRST_ENTRY + k * DatFileEntry::SIZE;
    visited.push_back({.bit_flags = u32_at(at),
                       .id = u32_at(at + 4),
                       .offset = u32_at(at + 8),
                       .size = u32_at(at + 12),
                       .timestamp = u32_at(at + 16),
                       .version = u32_at(at + 20)});
  }

  // Pushed in reverse, so that slot 0 is walked first and each subtree
  // finishes before the next slot.
  const std::size_t first_child = walked.complete ? walked.nodes.back().first_child : 0;
  for (std::uint32_t j = child_count; j-- > 0;)
    if (const std::uint32_t child = u32_at(4 * j); child != 0)
      pending.push_back({child, walked.complete ? static_cast<std::uint32_t>(first_child + j) : WalkedNodes::NONE});
  return {};
}

}  // namespace tarnwick_dat
