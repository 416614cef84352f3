// The open portal archive: its header, the directory index built when it is
// opened, and reading a file's content by id.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick_common/field.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/block_claims.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"

namespace tarnwick_dat {

// Byte offset of the header in the archive file; the bytes before it are never read.
inline constexpr std::uint64_t HEADER_OFFSET = 320;
// Length of a directory node's content, assembled from its block chain.
inline constexpr std::uint32_t DIRECTORY_NODE_SIZE = 1716;
// Branch slots and entry slots of a directory node.
inline constexpr std::uint32_t NODE_BRANCHES = 62;
inline constexpr std::uint32_t NODE_ENTRIES = 61;

// The file-type prefix of a file id: its high byte (0x33 for PhysicsScripts).
constexpr std::uint8_t file_type_prefix(std::uint32_t id) { return static_cast<std::uint8_t>(id >> 24); }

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
struct TARNWICK_DAT_EXPORT DatHeader {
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

  // Reads the seventeen fields in wire order from the reader's position. A
  // field that cannot be read in full fails with "failed to fill whole buffer"
  // (a u32) or "not enough bytes in reader" (version_string) and the field's
  // frame ("While parsing field '<name>' in DatHeader"); the position is then
  // back at the header's start.
  static std::expected<DatHeader, BinReadError> read(ByteReader& r);
  // Writes the 80 header bytes (version_string padded or cut to 16 bytes).
  void write(ByteWriter& w) const;

  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

// A directory entry: 24 bytes, six u32 little-endian.
//   0 bit_flags  bit 0 set: content is compressed    12 size       stored byte count
//   4 id         file id, the index key              16 timestamp  kept as read
//   8 offset     file offset of the first block      20 version    kept as read
struct TARNWICK_DAT_EXPORT DatFileEntry {
  static constexpr std::string_view TYPE_NAME = "DatFileEntry";
  static constexpr std::size_t SIZE = 24;
  TW_FIELD(bit_flags, std::uint32_t);
  TW_FIELD(id, std::uint32_t);
  TW_FIELD(offset, std::uint32_t);
  TW_FIELD(size, std::uint32_t);
  TW_FIELD(timestamp, std::uint32_t);
  TW_FIELD(version, std::uint32_t);

  bool is_compressed() const { return (bit_flags & 1u) != 0; }

  // The entry in `bytes`: the one decoder of an entry's 24 bytes, which the
  // checked reader and the directory walk both use.
  static DatFileEntry decode(std::span<const std::byte, SIZE> bytes);
  // Reads the six fields; when fewer than 24 bytes remain, fails with the
  // frame of the first field not there in full ("While parsing field
  // '<name>' in DatFileEntry") and moves nothing.
  static std::expected<DatFileEntry, BinReadError> read(ByteReader& r);
  // Writes the 24 bytes.
  void write(ByteWriter& w) const;

  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

// A directory node: the 1716 bytes of content that a node's block chain holds.
//
//   | branch 0 | branch 1 | ... | branch 61 | entry_count | entry 0 | ... | entry 60 |
//   0          4                244         248           252       276   1692    1716
//
// A branch is the first block of a child node (0: no child); entry_count
// says how many entry slots are in use, the first entry_count. A node is a
// leaf when branch slot 0 is 0; an inner node's children are in slots 0 to
// entry_count.
//
// Key order: in a well-formed tree, every id in the subtree under branch k
// lies between the ids of entries k-1 and k (below entry 0 for k = 0, above
// the last entry in use for k = entry_count), so that visiting branch 0,
// entry 0, branch 1, entry 1, ... meets the ids in ascending order. Reading
// never requires it: the walk takes its index in that order when the rule
// holds and sorts the entries otherwise.
struct TARNWICK_DAT_EXPORT DirectoryNode {
  static constexpr std::string_view TYPE_NAME = "DirectoryNode";
  static constexpr std::size_t SIZE = DIRECTORY_NODE_SIZE;
  static constexpr std::size_t ENTRY_COUNT_AT = 4 * NODE_BRANCHES;
  static constexpr std::size_t ENTRIES_AT = ENTRY_COUNT_AT + 4;
  static_assert(ENTRIES_AT + NODE_ENTRIES * DatFileEntry::SIZE == SIZE);

  std::array<std::uint32_t, NODE_BRANCHES> branches{};
  std::uint32_t entry_count = 0;      // written as held: set it to entries.size() for a node you build
  std::vector<DatFileEntry> entries;  // the slots in use, in slot order

  bool is_leaf() const { return branches[0] == 0; }

  // Reads the branches, the count and the first entry_count entries. The
  // branches and the count carry no frame; a failing entry carries its field's
  // frame. A count above 61 fails where slot 61 would begin, just past the
  // node's 1716 bytes: "failed to fill whole buffer" in field 'bit_flags' of
  // DatFileEntry. On failure the position is back at the node's first byte.
  static std::expected<DirectoryNode, BinReadError> read(ByteReader& r);
  // Writes the 1716 bytes: the branches, entry_count as held, at most 61
  // entries, and zero bytes for the slots left.
  void write(ByteWriter& w) const;

  // A node's fields read in place from its 1716 bytes, without building the
  // record (the directory walk's view): branch `slot` (below 62), the count
  // as stored, and the entry in `slot` (below 61).
  static std::uint32_t branch_in(std::span<const std::byte, SIZE> node, std::size_t slot);
  static std::uint32_t entry_count_in(std::span<const std::byte, SIZE> node);
  static DatFileEntry entry_in(std::span<const std::byte, SIZE> node, std::size_t slot);

  friend bool operator==(const DirectoryNode&, const DirectoryNode&) = default;
};

// The content of `entry` from its stored bytes, as get_file gives it:
// decompressed (decompress_lrs) when the entry is marked compressed, else the
// stored bytes themselves.
TARNWICK_DAT_EXPORT Bytes content_from_stored(const DatFileEntry& entry, Bytes stored);

// A read-only view of an archive's index in ascending id order, shaped like a
// map from id to entry: iterating yields (id, entry) pairs, and find, at,
// contains and size look ids up (in the archive's hash table of positions, or
// by binary search in a view made of entries alone). Valid while its
// DatDatabase lives and is not moved from.
class TARNWICK_DAT_EXPORT FileIndex {
 public:
  using value_type = std::pair<std::uint32_t, const DatFileEntry&>;

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = FileIndex::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    iterator() = default;
    explicit iterator(const DatFileEntry* at) : at_(at) {}
    reference operator*() const { return {at_->id, *at_}; }
    pointer operator->() const { return {**this}; }
    reference operator[](difference_type n) const { return *(*this + n); }
    iterator& operator++() { return ++at_, *this; }
    iterator operator++(int) { return iterator(at_++); }
    iterator& operator--() { return --at_, *this; }
    iterator operator--(int) { return iterator(at_--); }
    iterator& operator+=(difference_type n) { return at_ += n, *this; }
    iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) { return a.at_ - b.at_; }
    friend bool operator==(iterator a, iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(iterator a, iterator b) { return a.at_ <=> b.at_; }

   private:
    const DatFileEntry* at_ = nullptr;
  };
  using const_iterator = iterator;

  // A view of `entries`, sorted by id, each id once; `slots`, when given, is
  // the hash table of their positions that DatDatabase keeps.
  explicit FileIndex(std::span<const DatFileEntry> entries, std::span<const std::uint32_t> slots = {})
      : entries_(entries), slots_(slots) {}

  iterator begin() const { return iterator(entries_.data()); }
  iterator end() const { return iterator(entries_.data() + entries_.size()); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The position of `id`, or end().
  iterator find(std::uint32_t id) const;
  bool contains(std::uint32_t id) const { return find(id) != end(); }
  // The entry of `id`; throws std::out_of_range when it is not indexed.
  const DatFileEntry& at(std::uint32_t id) const;

 private:
  std::span<const DatFileEntry> entries_;
  std::span<const std::uint32_t> slots_;
};

// An open archive: exists only fully opened, with its header read and its whole
// directory in the index. Owns the read-only file handle, closed on
// destruction, or reads bytes in memory that the caller keeps alive. After
// opening it is only read; its content reads are positioned reads, so several
// threads may read through one DatDatabase at once.
//
// The index is one vector of entries sorted by id (24 bytes per entry) and a
// hash table of their positions by id (6 bytes per entry), so a lookup by id
// costs a probe or two whatever the archive's size.
class TARNWICK_DAT_EXPORT DatDatabase {
 public:
  using FileIndex = tarnwick_dat::FileIndex;

  // Opens the archive at `path` read-only, reads the header at offset 320 and
  // walks the directory from root_offset into the index. Fails with PathError
  // when the path cannot be opened, Io when seeking to the header fails,
  // BinRead when a header field cannot be read, and the walk's error otherwise.
  // A directory that reaches a node twice (a loop, or a shared subtree), or
  // whose nodes would hold more bytes than the file, fails with Corruption.
  // Nothing partly opened is ever returned.
  static std::expected<DatDatabase, DatError> open(const std::filesystem::path& path);

  // Opens the archive held in `bytes`, which the caller keeps alive and
  // unchanged for the DatDatabase's whole life. Every result and error is the
  // one open() gives for a file holding the same bytes (a chain that runs past
  // the end fails with Io "failed to fill whole buffer"); there is no path, so
  // no PathError.
  static std::expected<DatDatabase, DatError> open_memory(std::span<const std::byte> bytes);

  // Opens the archive at `path` as open() does, then reads the file whole
  // into memory of its own (a megabyte per positioned read) and serves every
  // later read from there, as open_memory does: reading many entries costs
  // no system call per block, whatever the order of their blocks in the
  // file. Memory: the file's length, held until the DatDatabase is
  // destroyed; the file is closed once read, so later changes to it are not
  // seen. Errors are open()'s, and Other "the archive changed while it was
  // read" when its length or header differs once read. A file whose length
  // cannot be known (a FIFO, a character device), or that is longer than
  // 4 GiB (past what the format's 32-bit offsets address), is read as open()
  // reads it.
  static std::expected<DatDatabase, DatError> open_in_memory(const std::filesystem::path& path);

  DatDatabase(DatDatabase&& other) noexcept;
  DatDatabase& operator=(DatDatabase&& other) noexcept;
  DatDatabase(const DatDatabase&) = delete;
  DatDatabase& operator=(const DatDatabase&) = delete;
  ~DatDatabase();

  const DatHeader& header() const { return header_; }
  // Every indexed id with its entry, in ascending id order, as a map-shaped view.
  FileIndex files() const { return FileIndex(entries_, slots_); }
  // Every indexed entry in ascending id order, without copying.
  std::span<const DatFileEntry> entries() const { return entries_; }
  // The entries whose id has the file-type prefix `prefix`, in ascending id order.
  std::span<const DatFileEntry> entries_with_prefix(std::uint8_t prefix) const;
  // The entry of `id`, or nothing; the content is not read.
  std::optional<DatFileEntry> entry(std::uint32_t id) const;
  bool contains(std::uint32_t id) const { return files().contains(id); }
  // The archive's length in bytes: a regular file's or the bytes in memory.
  // Nothing when the length cannot be known (a FIFO, a character device).
  std::optional<std::uint64_t> length() const;

  // The size of the entry's content once fetched, without fetching it: the
  // stored size of an uncompressed entry; for a compressed one the u32 that
  // begins its stored bytes, read from the chain's first block(s) (the stored
  // size itself when fewer than 4 bytes are stored). Errors are those of
  // read_file_data for the first four stored bytes.
  std::expected<std::uint32_t, DatError> declared_size(const DatFileEntry& entry) const;

  // Exactly `size` bytes assembled from the block chain that starts at
  // `offset`. Size 0 returns an empty buffer without touching the file. Fails
  // with Io when a read fails or reaches the end of the file, and with
  // Corruption when block_size leaves no payload room (4 or less) or when
  // `size` exceeds the archive's length, before anything is allocated.
  // Blocks that follow one another in the file are read together, a few
  // windows of the file are kept for the call, and a chain that loops is
  // followed once round: the cost is that of the distinct bytes, not of the
  // blocks visited. The buffer grows as bytes arrive, and a last block whose
  // bytes run past the end of an archive of known length fails before they
  // are read or made room for: a read costs what its chain can supply, not
  // the size it claims.
  std::expected<Bytes, DatError> read_file_data(std::uint32_t offset, std::uint32_t size) const;

  // read_file_data that claims, in `claims`, the bytes each block contributes
  // before its payload is read, as find_overlaps claims them (its link and
  // the payload taken; for the last block, everything still missing). At the
  // first block with a byte claimed before, by an earlier read through
  // `claims` or by this chain itself, reading stops: that block comes back as
  // overlap_block, with no bytes, and claims nothing. Otherwise the content
  // and every error are exactly read_file_data's. A block reaching past the
  // end of an archive of known length claims nothing (its read fails); the
  // blocks before a failing or stopping one stay claimed.
  //
  // Reading entries once each through one BlockClaims costs, however many
  // entries share blocks, the bytes they claim (at most the archive's
  // length) and little more: a read that stops has read the block it stops
  // at (its link alone when the block is over 1 KiB), and what was read
  // ahead of a block let through. Read in ascending id order on one thread, the entries that stop
  // and their blocks are exactly those find_overlaps reports. Read on several
  // threads, which of two overlapping entries stops depends on timing; but
  // when every indexed entry of an archive of known length is read once
  // through one BlockClaims, some read stops if and only if find_overlaps
  // reports an overlap, so a pass that sees none has proved the archive sound.
  std::expected<ClaimedContent, DatError> read_file_data_claiming(std::uint32_t offset, std::uint32_t size,
                                                                  BlockClaims& claims) const;

  // Finds the entries whose contents overlap, in one pass over the index in
  // ascending id order. Each entry's chain is followed as read_file_data
  // follows it, and each block claims the bytes it contributes (its link and
  // the payload bytes taken; for the last block, everything still missing).
  // An entry whose block reaches bytes already claimed, by an earlier entry
  // or by itself, is reported once, with that block and the entry that
  // claimed the first such byte, and is followed no further. In a sound
  // archive no two contents share a byte, so the result is empty; an archive
  // whose entries reuse one chain (a "bomb" whose files together hold far
  // more than the archive) reports every entry after the first.
  //
  // Cost: every byte is claimed at most once and each entry stops at its
  // first overlap, so the work is linear in the archive's blocks, plus one
  // block per entry; memory is a BlockClaims (pages made only where claims
  // reach) and one record per run of adjacent blocks of one entry.
  //
  // Entries of size 0 claim nothing. An entry whose chain runs past the end
  // of the archive (its content cannot be fetched) is followed as far as it
  // can be read and is not reported for that; nor is anything reported when
  // block_size leaves no payload room. Fails only with an operating-system
  // read error, as Io.
  std::expected<std::vector<Overlap>, DatError> find_overlaps() const;

  // The content of file `id`: its stored bytes, decompressed when its entry is
  // marked compressed. NotFound when the id is not indexed; read errors as
  // read_file_data.
  std::expected<Bytes, DatError> get_file(std::uint32_t id) const;
  // The content of `entry`, already looked up (in this archive's index or
  // not): get_file without the lookup, so never NotFound.
  std::expected<Bytes, DatError> get_file(const DatFileEntry& entry) const;

  // read_file_data and get_file into a buffer of the caller's, so that the
  // bytes land where the caller wants them with no buffer of the library's in
  // between: the same bytes and the same errors. When `out` is too small for
  // them, the plain call's error if it fails, else Other, with `out` left as
  // it was; after any other failure the bytes of `out` are unspecified.
  //
  // read_file_data into the first `size` bytes of `out`, read straight there
  // from the chain. Too small: Other "<size> bytes at offset 0x<offset> do
  // not fit a buffer of <M>".
  std::expected<void, DatError> read_file_data_into(std::uint32_t offset, std::uint32_t size,
                                                    std::span<std::byte> out) const;
  // get_file into the start of `out`; returns the content's size. An
  // uncompressed entry's chain is read straight into `out`. A compressed
  // entry's stored bytes are read into a buffer of the call's own and
  // decompressed straight into `out` when it holds lrs_output_bound of them
  // (utils.hpp); with less room, as the content may still fit (a stream that
  // ends early), they are decompressed to the side and copied. Too small:
  // Other "the content of 0x<id> is <N> bytes, the buffer <M>".
  std::expected<std::size_t, DatError> get_file_into(std::uint32_t id, std::span<std::byte> out) const;
  std::expected<std::size_t, DatError> get_file_into(const DatFileEntry& entry, std::span<std::byte> out) const;

 private:
  DatDatabase(int fd, std::span<const std::byte> memory, std::optional<std::uint64_t> length, DatHeader header);
  // open(), or open_in_memory() when `read_whole`.
  static std::expected<DatDatabase, DatError> open_file(const std::filesystem::path& path, bool read_whole);
  // Walks the directory from the header's root into the index.
  std::expected<void, DatError> build_index();
  int fd_ = -1;                          // the archive file, or -1 for bytes in memory
  std::span<const std::byte> memory_;    // the archive's bytes when fd_ is -1
  std::shared_ptr<const void> owned_;    // the memory behind memory_ that open_in_memory read
  std::optional<std::uint64_t> length_;  // known length of the archive
  DatHeader header_;
  std::vector<DatFileEntry> entries_;  // sorted by id, each id once
  std::vector<std::uint32_t> slots_;   // positions in entries_ hashed by id; see index.cpp
};

}  // namespace tarnwick_dat
