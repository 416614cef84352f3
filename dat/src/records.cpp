// The archive's three records, each read directly beside its write: the
// header (from bytes in memory or from the archive file's position), the
// 24-byte directory entry, and the 1716-byte directory node. The layouts and
// the node's key-order rule are drawn beside the structs in lib.hpp.
#include <algorithm>
#include <array>
#include <cstdint>

#include "header_input.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {
namespace {

using tarnwick_common::FieldSite;

// ---------------------------------------------------------------- header

// The fifteen u32 fields before version_string, in wire order, each four
// bytes after the one before; version_string (16 raw bytes) and version_minor
// follow them.
struct HeaderU32 {
  std::uint32_t DatHeader::*member;
  const FieldSite* site;
};
constexpr std::array<HeaderU32, 15> HEADER_LEADING_U32 = {{
    {&DatHeader::magic, &DatHeader::magic_site},
    {&DatHeader::block_size, &DatHeader::block_size_site},
    {&DatHeader::file_size, &DatHeader::file_size_site},
    {&DatHeader::dataset, &DatHeader::dataset_site},
    {&DatHeader::subset, &DatHeader::subset_site},
    {&DatHeader::free_head, &DatHeader::free_head_site},
    {&DatHeader::free_tail, &DatHeader::free_tail_site},
    {&DatHeader::free_count, &DatHeader::free_count_site},
    {&DatHeader::root_offset, &DatHeader::root_offset_site},
    {&DatHeader::new_lru, &DatHeader::new_lru_site},
    {&DatHeader::old_lru, &DatHeader::old_lru_site},
    {&DatHeader::use_lru, &DatHeader::use_lru_site},
    {&DatHeader::master_map_id, &DatHeader::master_map_id_site},
    {&DatHeader::engine_version, &DatHeader::engine_version_site},
    {&DatHeader::game_version, &DatHeader::game_version_site},
}};
constexpr std::size_t VERSION_STRING_SIZE = 16;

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

// Reads the header at the input's position; on failure the position goes back
// to the header's start.
template <class Input>
std::expected<DatHeader, BinReadError> read_header_from(const Input& in) {
  const auto start = in.position();
  if (!start) return std::unexpected(BinReadError(start.error()));
  DatHeader h;
  auto fields = [&]() -> std::expected<void, BinReadError> {
    for (const HeaderU32& field : HEADER_LEADING_U32) TW_RETURN_IF_ERROR(read_header_u32(in, h.*field.member, *field.site));
    h.version_string.assign(VERSION_STRING_SIZE, std::byte{0});
    TW_RETURN_IF_ERROR(
        read_header_bytes(in, h.version_string, IoError::not_enough_bytes(), DatHeader::version_string_site));
    return read_header_u32(in, h.version_minor, DatHeader::version_minor_site);
  }();
  if (!fields) return std::unexpected(rewound(in, *start, std::move(fields).error()));
  return h;
}

// ---------------------------------------------------------------- entry

// The six u32 fields of an entry in wire order, each four bytes after the one
// before: the one description of the entry's bytes that its decoder, its
// checked reader and its writer share.
struct EntryField {
  std::uint32_t DatFileEntry::*member;
  const FieldSite* site;
};
constexpr std::array<EntryField, 6> ENTRY_FIELDS = {{
    {&DatFileEntry::bit_flags, &DatFileEntry::bit_flags_site},
    {&DatFileEntry::id, &DatFileEntry::id_site},
    {&DatFileEntry::offset, &DatFileEntry::offset_site},
    {&DatFileEntry::size, &DatFileEntry::size_site},
    {&DatFileEntry::timestamp, &DatFileEntry::timestamp_site},
    {&DatFileEntry::version, &DatFileEntry::version_site},
}};
static_assert(ENTRY_FIELDS.size() * 4 == DatFileEntry::SIZE);

// The error of a field that cannot be read in full: the short read with the
// field's frame.
BinReadError short_field(const FieldSite& site) {
  return add_context(BinReadError::short_read(), located_frame(DatFileEntry::TYPE_NAME, site));
}

}  // namespace

std::expected<DatHeader, BinReadError> read_header(const file::SequentialReader& in) { return read_header_from(in); }

std::expected<DatHeader, BinReadError> DatHeader::read(ByteReader& r) { return read_header_from(MemoryInput(r)); }

void DatHeader::write(ByteWriter& w) const {
  for (const HeaderU32& field : HEADER_LEADING_U32) w.put_le(this->*field.member);
  std::array<std::byte, VERSION_STRING_SIZE> text{};
  std::copy_n(version_string.begin(), std::min(VERSION_STRING_SIZE, version_string.size()), text.begin());
  w.put_bytes(text);
  w.put_le(version_minor);
}

DatFileEntry DatFileEntry::decode(std::span<const std::byte, SIZE> bytes) {
  DatFileEntry e;
  for (std::size_t i = 0; i < ENTRY_FIELDS.size(); ++i)
    e.*ENTRY_FIELDS[i].member = load_le<std::uint32_t>(bytes.subspan(4 * i).first<4>());
  return e;
}

std::expected<DatFileEntry, BinReadError> DatFileEntry::read(ByteReader& r) {
  // Read field by field, the first field short of bytes would be the one at
  // remaining / 4; so the whole entry is checked once and decoded at once.
  if (r.remaining() < SIZE) return std::unexpected(short_field(*ENTRY_FIELDS[r.remaining() / 4].site));
  TW_ASSIGN_OR_RETURN(const auto bytes, r.read_span<SIZE>());
  return decode(bytes);
}

void DatFileEntry::write(ByteWriter& w) const {
  for (const EntryField& field : ENTRY_FIELDS) w.put_le(this->*field.member);
}

// ---------------------------------------------------------------- node

std::expected<DirectoryNode, BinReadError> DirectoryNode::read(ByteReader& r) {
  return read_or_rewind(r, [](ByteReader& in) -> std::expected<DirectoryNode, BinReadError> {
    DirectoryNode node;
    for (std::uint32_t& branch : node.branches) {
      TW_ASSIGN_OR_RETURN(branch, in.read_le<std::uint32_t>());
    }
    TW_ASSIGN_OR_RETURN(node.entry_count, in.read_le<std::uint32_t>());
    node.entries.reserve(std::min(node.entry_count, NODE_ENTRIES));
    for (std::uint32_t k = 0; k < node.entry_count; ++k) {
      // Slot 61 would begin exactly where the node's bytes end.
      if (k == NODE_ENTRIES) return std::unexpected(short_field(DatFileEntry::bit_flags_site));
      TW_ASSIGN_OR_RETURN(DatFileEntry entry, DatFileEntry::read(in));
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

std::uint32_t DirectoryNode::branch_in(std::span<const std::byte, SIZE> node, std::size_t slot) {
  return load_le<std::uint32_t>(node.subspan(4 * slot).first<4>());
}

std::uint32_t DirectoryNode::entry_count_in(std::span<const std::byte, SIZE> node) {
  return load_le<std::uint32_t>(node.subspan<ENTRY_COUNT_AT, 4>());
}

DatFileEntry DirectoryNode::entry_in(std::span<const std::byte, SIZE> node, std::size_t slot) {
  return DatFileEntry::decode(node.subspan(ENTRIES_AT + slot * DatFileEntry::SIZE).first<DatFileEntry::SIZE>());
}

}  // namespace tarnwick_dat
