// The archive read from its bytes alone, one byte and one block at a time.
#include "wire_model/archive.hpp"

#include <algorithm>
#include <set>

namespace tarnwick_wire {

std::expected<Bytes, Failure> read_chain(std::span<const std::byte> file, std::uint32_t block_size,
                                         std::uint32_t offset, std::uint32_t size) {
  // Returns before `offset` is looked at, so an empty content reads as empty wherever it claims to
  // start.
  if (size == 0) return Bytes{};
  // With a block size of 4 or less, `block_size - 4` below would be zero or wrap around. The size
  // test bounds how much the loop can gather.
  if (block_size <= 4 || size > file.size()) return std::unexpected(Failure::Corrupt);
  Bytes out;
  // Held in 64 bits so that `block + 4 + take` cannot wrap for an offset near the top of the u32
  // range.
  std::uint64_t block = offset;
  // Each block adds at least one byte, so even a chain that loops ends.
  while (out.size() < size) {
    if (block + 4 > file.size()) return std::unexpected(Failure::Missing);
    const std::uint32_t link = u32_at(file, block);
    // With 1024-byte blocks, a 1716-byte node takes 1020 bytes from its first block and the other
    // 696 from the next. A block with link 0 is not held to the block size.
    const std::uint64_t take = link == 0 ? size - out.size() : std::min<std::uint64_t>(size - out.size(), block_size - 4);
    if (block + 4 + take > file.size()) return std::unexpected(Failure::Missing);
    append(out, file.subspan(block + 4, take));
    block = link;
  }
  return out;
}

std::expected<ModelArchive, Failure> read_archive(std::span<const std::byte> file) {
  if (file.size() < HEADER_AT + HEADER_LENGTH) return std::unexpected(Failure::Record);
  ModelArchive archive;
  archive.block_size = u32_at(file, HEADER_AT + 4);
  std::vector<ModelEntry> visited;
  std::vector<std::uint32_t> pending{u32_at(file, HEADER_AT + 32)};
  std::set<std::uint32_t> seen;
  std::uint64_t node_bytes = 0;
  while (!pending.empty()) {
    const std::uint32_t at = pending.back();
    pending.pop_back();
    // Only a root of 0 gets here, since empty child slots are not pushed; the archive then has no
    // entries.
    if (at == 0) continue;
    if (!seen.insert(at).second) return std::unexpected(Failure::Corrupt);
    node_bytes += NODE_LENGTH;
    // Caps the total work by the file size: in a 5000-byte file the third node brings the sum to
    // 5148 and fails.
    if (node_bytes > NODE_LENGTH && node_bytes > file.size()) return std::unexpected(Failure::Corrupt);
    const auto node = read_chain(file, archive.block_size, at, NODE_LENGTH);
    if (!node) return std::unexpected(node.error());
    const std::uint32_t count = u32_at(*node, 4 * NODE_SLOTS);
    // Keeps the entry reads inside the node: 61 entries of 24 bytes from byte 252 end exactly at
    // 1716.
    if (count > NODE_SLOTS - 1) return std::unexpected(Failure::Record);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::size_t e = 4 * NODE_SLOTS + 4 + 24 * k;
      visited.push_back({u32_at(*node, e), u32_at(*node, e + 4), u32_at(*node, e + 8), u32_at(*node, e + 12)});
    }
    if (u32_at(*node, 0) == 0) continue;  // a leaf
    // Pushed from the highest slot down so that slot 0 is popped first. That order decides which
    // entry wins when an id occurs twice.
    for (std::uint32_t slot = std::min(count, NODE_SLOTS - 1) + 1; slot-- > 0;)
      if (u32_at(*node, 4 * slot) != 0) pending.push_back(u32_at(*node, 4 * slot));
  }
  // Of each id, the entry visited last.
  for (const ModelEntry& e : visited) {
    // The search needs `entries` sorted by id, and inserting at the position it finds keeps them
    // so.
    const auto at = std::lower_bound(archive.entries.begin(), archive.entries.end(), e.id,
                                     [](const ModelEntry& m, std::uint32_t id) { return m.id < id; });
    if (at != archive.entries.end() && at->id == e.id)
      *at = e;
    else
      archive.entries.insert(at, e);
  }
  return archive;
}

std::expected<Bytes, Failure> read_content(std::span<const std::byte> file, const ModelArchive& archive,
                                           const ModelEntry& entry) {
  auto stored = read_chain(file, archive.block_size, entry.offset, entry.size);
  if (stored && (entry.bit_flags & 1) != 0) return decompress(*stored);
  return stored;
}

Bytes decompress(std::span<const std::byte> stored) {
  if (stored.size() < 4) return Bytes(stored.begin(), stored.end());
  const std::uint64_t declared = u32_at(stored, 0);
  const std::span<const std::byte> s = stored.subspan(4);
  Bytes out;
  std::size_t i = 0;
  while (i < s.size() && out.size() < declared) {
    const auto flags = static_cast<unsigned>(s[i++]);
    for (int bit = 7; bit >= 0 && out.size() < declared; --bit) {
      if (i >= s.size()) return out;
      if (((flags >> bit) & 1u) == 0) {
        out.push_back(s[i++]);
        continue;
      }
      if (s.size() - i < 2) return out;
      const auto b0 = static_cast<std::size_t>(s[i]);
      const auto b1 = static_cast<std::size_t>(s[i + 1]);
      // The high four bits of b1 extend the distance: b0 = 0x34 and b1 = 0x12 give distance 0x134
      // (308) and length 4.
      const std::size_t distance = b0 | (b1 >> 4) << 8;
      const std::size_t length = (b1 & 0x0F) + 2;
      if (distance == 0 || out.empty()) return out;
      i += 2;
      // Copies byte by byte because the source may overlap what is being written: distance 1 with
      // length 5 repeats the last byte five times. The position is worked out again as `out`
      // grows.
      for (std::size_t n = 0; n < length && out.size() < declared; ++n)
        out.push_back(out[distance > out.size() ? 0 : out.size() - distance]);
    }
  }
  return out;
}

}  // namespace tarnwick_wire
