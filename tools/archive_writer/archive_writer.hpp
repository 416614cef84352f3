// Writes portal archives: the header, block chains with their links, directory
// nodes in a multi-level tree, and compressed entries. Shared by the tests
// (small and deliberately damaged archives) and the reference-archive generator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_tools {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatFileEntry;
using tarnwick_dat::DatHeader;

// A deterministic 64-bit generator (splitmix64): the same seed gives the same
// sequence on every machine.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next() >> 32); }
  // A value in [0, bound) for bound > 0 (rejection sampling: no modulo bias).
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t v = next();
    while (v >= limit) v = next();
    return v % bound;
  }
  // A value in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(std::uint32_t per_thousand) { return below(1000) < per_thousand; }

 private:
  std::uint64_t state_;
};

// Compresses `content` into the stored form that decompress_lrs reads: a u32
// declared size, then flag bytes and tokens (literals and back-references of
// distance 1 to 4095, length 2 to 17).
Bytes compress_lrs(std::span<const std::byte> content);

// A directory entry for a hand-built node: the given fields, and a timestamp and
// version of distinctive values (0x5EED, 3) that a walk must carry through.
DatFileEntry entry(std::uint32_t id, std::uint32_t offset = 0, std::uint32_t size = 0, std::uint32_t bit_flags = 0);

// A hand-built directory node, written as its 1716 bytes by the library's
// record (tarnwick_dat::DirectoryNode). `entry_count` defaults to the number of
// entries; set it to write a count that disagrees with the entries present.
struct NodeImage {
  std::array<std::uint32_t, tarnwick_dat::NODE_BRANCHES> branches{};
  std::vector<DatFileEntry> entries;  // at most 61 are written
  std::optional<std::uint32_t> entry_count;

  Bytes bytes() const;
};

// A file image under construction: the header, then storage blocks at offsets
// that are multiples of the block size (the first one past the header).
// Low-level on purpose: tests place blocks, links and nodes wherever a case needs.
class ArchiveImage {
 public:
  // `block_size` of 5 or more.
  explicit ArchiveImage(std::uint32_t block_size);

  DatHeader header;  // written at offset 320 by finish(); block_size preset

  std::uint32_t block_size() const { return block_size_; }
  std::uint32_t payload_per_block() const { return block_size_ - 4; }
  // Number of blocks a chain of `size` content bytes needs (at least 1).
  std::size_t blocks_for(std::uint64_t size) const;

  // Appends `count` zeroed blocks to the image; returns their offsets.
  std::vector<std::uint32_t> allocate(std::size_t count);
  // Writes `content` across `blocks` in order: each block gets the next
  // block's offset as its link (0 in the last) and the next payload chunk.
  // `blocks` must hold blocks_for(content.size()) offsets.
  void write_chain(std::span<const std::uint32_t> blocks, std::span<const std::byte> content);
  // Allocates the blocks for `content`, writes the chain, returns its first block.
  std::uint32_t add_chain(std::span<const std::byte> content);

  // Raw writes at any offset; the image grows (zero-filled) to hold them.
  void put_u32(std::uint64_t offset, std::uint32_t value);
  void put_bytes(std::uint64_t offset, std::span<const std::byte> data);

  std::uint64_t size() const { return image_.size(); }
  // The whole file: the image with the header written at 320.
  Bytes finish() const;

 private:
  std::uint32_t block_size_;
  Bytes image_;
};

struct ArchiveOptions {
  std::uint32_t block_size = 1024;
  // Entries per directory node (1 to 61); smaller values give deeper trees.
  std::uint32_t max_entries_per_node = tarnwick_dat::NODE_ENTRIES;
  // 0: each chain's blocks follow one another. Otherwise every block of the
  // archive is placed at a position drawn from this seed, so chains jump
  // back and forth through the file.
  std::uint64_t scatter_seed = 0;
  std::uint32_t magic = 0x00005442;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::uint32_t version_minor = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::string version_string;  // the header's 16 bytes, zero-padded
  // Text at the very start of the file, before the header (at most 320 bytes);
  // nothing reads it.
  std::string banner;
};

// Builds a complete archive from files: content chains, then a balanced
// directory tree over the ids in ascending order (node entries separate the
// children's ranges, as in a B-tree).
class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(ArchiveOptions options = {}) : options_(options) {}

  // Adds a file; `compress` stores it compressed (bit 0 of bit_flags set).
  // A later file with the same id replaces the earlier one. Constant time: the
  // files are indexed by id.
  void add_file(std::uint32_t id, Bytes content, bool compress = false, std::uint32_t timestamp = 0,
                std::uint32_t version = 1);
  std::size_t file_count() const { return files_.size(); }

  Bytes build() const;

 private:
  struct File {
    std::uint32_t id;
    Bytes stored;
    std::uint32_t bit_flags;
    std::uint32_t timestamp;
    std::uint32_t version;
  };
  ArchiveOptions options_;
  std::vector<File> files_;
  std::unordered_map<std::uint32_t, std::size_t> index_;  // id -> position in files_
};

}  // namespace tarnwick_tools
