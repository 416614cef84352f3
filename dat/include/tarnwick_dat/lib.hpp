// The open portal archive: its header, the directory index built when it is
// opened, and reading a file's content by id.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnwick_common/field.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"

namespace tarnwick_dat {

// Byte offset of the header in the archive file; the bytes before it are never read.
inline constexpr std::uint64_t HEADER_OFFSET = 320;
// Length of a directory node's content, assembled from its block chain.
inline constexpr std::uint32_t DIRECTORY_NODE_SIZE = 1716;
// Branch slots and entry slots of a directory node.
inline constexpr std::uint32_t NODE_BRANCHES = 62;
inline constexpr std::uint32_t NODE_ENTRIES = 61;

// The archive header: 80 bytes at file offset 320, sixteen u32 little-endian
// and one 16-byte field. Nothing here is validated; every value is kept as read.
//   off  field           use
//    0   magic           kept
//    4   block_size      bytes per storage block, 4-byte link included
//    8   file_size       kept          12  dataset      kept
//   16   subset          kept          20  free_head    kept
//   24   free_tail       kept          28  free_count   kept
//   32   root_offset     first block of the root directory node; 0 = empty
//   36   new_lru  40 old_lru  44 use_lru (a full u32)  48 master_map_id
//   52   engine_version  56 game_version
//   60   version_string  16 raw bytes, not decoded
//   76   version_minor
struct DatHeader {
  static constexpr std::string_view TYPE_NAME = "DatHeader";
  static constexpr std::size_t SIZE = 80;
  TW_FIELD(magic, std::uint32_t);
  TW_FIELD(block_size, std::uint32_t);
  TW_FIELD(file_size, std::uint32_t);
  TW_FIELD(dataset, std::uint32_t);
  TW_FIELD(subset, std::uint32_t);
  TW_FIELD(free_head, std::uint32_t);
  TW_FIELD(free_tail, std::uint32_t);
  TW_FIELD(free_count, std::uint32_t);
  TW_FIELD(root_offset, std::uint32_t);
  TW_FIELD(new_lru, std::uint32_t);
  TW_FIELD(old_lru, std::uint32_t);
  TW_FIELD(use_lru, std::uint32_t);
  TW_FIELD(master_map_id, std::uint32_t);
  TW_FIELD(engine_version, std::uint32_t);
  TW_FIELD(game_version, std::uint32_t);
  TW_FIELD(version_string, Bytes);
  TW_FIELD(version_minor, std::uint32_t);

  // Writes the 80 header bytes (version_string padded or cut to 16 bytes).
  void write(ByteWriter& w) const;
};

// A directory entry: 24 bytes, six u32 little-endian.
//   0 bit_flags  bit 0 set: content is compressed    12 size       stored byte count
//   4 id         file id, the index key              16 timestamp  kept as read
//   8 offset     file offset of the first block      20 version    kept as read
struct DatFileEntry {
  static constexpr std::string_view TYPE_NAME = "DatFileEntry";
  static constexpr std::size_t SIZE = 24;
  TW_FIELD(bit_flags, std::uint32_t);
  TW_FIELD(id, std::uint32_t);
  TW_FIELD(offset, std::uint32_t);
  TW_FIELD(size, std::uint32_t);
  TW_FIELD(timestamp, std::uint32_t);
  TW_FIELD(version, std::uint32_t);

  bool is_compressed() const { return (bit_flags & 1u) != 0; }

  // Reads the six fields; a field that cannot be read fails with its frame
  // ("While parsing field '<name>' in DatFileEntry"). The caller rewinds.
  static std::expected<DatFileEntry, BinReadError> read(ByteReader& r);
  void write(ByteWriter& w) const;

  friend bool operator==(const DatFileEntry& a, const DatFileEntry& b) {
    return a.bit_flags == b.bit_flags && a.id == b.id && a.offset == b.offset && a.size == b.size &&
           a.timestamp == b.timestamp && a.version == b.version;
  }
};

// An open archive: exists only fully opened, with its header read and its whole
// directory in `files`. Owns the read-only file handle, closed on destruction.
// After opening it is only read; its content reads are positioned reads, so
// several threads may read through one DatDatabase at once.
class DatDatabase {
 public:
  using FileIndex = std::unordered_map<std::uint32_t, DatFileEntry>;

  // Opens the archive at `path` read-only, reads the header at offset 320 and
  // walks the directory from root_offset into the index. Fails with PathError
  // when the path cannot be opened, Io when seeking to the header fails,
  // BinRead when a header field cannot be read, and the walk's error otherwise.
  // A directory that reaches a node twice (a loop, or a shared subtree), or
  // whose nodes would hold more bytes than the file, fails with Corruption.
  // Nothing partly opened is ever returned.
  static std::expected<DatDatabase, DatError> open(const std::filesystem::path& path);

  DatDatabase(DatDatabase&& other) noexcept;
  DatDatabase& operator=(DatDatabase&& other) noexcept;
  DatDatabase(const DatDatabase&) = delete;
  DatDatabase& operator=(const DatDatabase&) = delete;
  ~DatDatabase();

  const DatHeader& header() const { return header_; }
  // Every indexed id with its entry; enumeration order is unspecified.
  const FileIndex& files() const { return files_; }

  // Exactly `size` bytes assembled from the block chain that starts at
  // `offset`. Size 0 returns an empty buffer without touching the file. Fails
  // with Io when a read fails or reaches the end of the file, and with
  // Corruption when block_size leaves no payload room (4 or less) or when
  // `size` exceeds the archive's length, before anything is allocated.
  std::expected<Bytes, DatError> read_file_data(std::uint32_t offset, std::uint32_t size) const;

  // The content of file `id`: its stored bytes, decompressed when its entry is
  // marked compressed. NotFound when the id is not indexed; read errors as
  // read_file_data.
  std::expected<Bytes, DatError> get_file(std::uint32_t id) const;

 private:
  DatDatabase(int fd, std::uint64_t file_length, DatHeader header);
  // Walks the tree from the header's root_offset into files_, depth first and
  // pre-order, children in ascending slot order; a later entry with the same
  // id replaces the earlier one.
  std::expected<void, DatError> read_directory();
  // Reads the node whose first block is at `offset`, indexes its entries and
  // queues its children on `pending` (slot 0 on top).
  std::expected<void, DatError> read_node(std::uint32_t offset, std::vector<std::uint32_t>& pending);

  int fd_ = -1;
  std::uint64_t file_length_ = 0;
  DatHeader header_;
  FileIndex files_;
};

}  // namespace tarnwick_dat
