// A second, deliberately plain reading of a whole archive held in memory, from
// the bytes alone and without the library's code: the header's block size and
// root, the directory walk into an index, block chains and decompression. The
// fuzz targets hold the library to it: the same ids, the same bytes, the same
// kinds of failure.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "wire_model/bytes.hpp"

namespace tarnwick_wire {

// Where the header starts, how long it is, and a directory node's size.
inline constexpr std::size_t HEADER_AT = 320;
inline constexpr std::size_t HEADER_LENGTH = 80;
inline constexpr std::size_t NODE_LENGTH = 1716;
inline constexpr std::uint32_t NODE_SLOTS = 62;  // branches; entries: one fewer

// How a read fails: a record cut short (the header, a node's fields), bytes
// missing from the file (a chain running past its end), or a shape the archive
// cannot have (no payload room, content larger than the file, a node reached twice).
enum class Failure { Record, Missing, Corrupt };

struct ModelEntry {
  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct ModelArchive {
  std::uint32_t block_size = 0;
  std::vector<ModelEntry> entries;  // ascending id; of one id, the one visited last
};

// The `size` content bytes of the chain at `offset`: each block's u32 link, then
// its payload; a block whose link is 0 is the last, and whatever is still missing
// follows its payload contiguously.
std::expected<Bytes, Failure> read_chain(std::span<const std::byte> file, std::uint32_t block_size,
                                         std::uint32_t offset, std::uint32_t size);

// The header, then the directory depth first from the root: a node's entries,
// then (unless slot 0 is empty: a leaf) its children in slots 0 to its entry count.
std::expected<ModelArchive, Failure> read_archive(std::span<const std::byte> file);

// The content of `entry` as get_file gives it: the stored bytes, decompressed
// when bit 0 of its flags is set.
std::expected<Bytes, Failure> read_content(std::span<const std::byte> file, const ModelArchive& archive,
                                           const ModelEntry& entry);

// The stored form decoded the simple way: a u32 declared size, then a flag byte
// and up to eight tokens (bit 7 first): a literal, or a back-reference of
// distance b0 + 256 * (b1 >> 4) and length (b1 & 15) + 2. Distance 0, a
// back-reference with no output yet, or running out of stream ends decoding; a
// distance beyond the output copies from position 0. Fewer than 4 bytes come back as they are.
Bytes decompress(std::span<const std::byte> stored);

}  // namespace tarnwick_wire
