// The hostile-archive table's archives (see hostile_archives.hpp).
#include "archive_writer/hostile_archives.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "archive_writer/hostile_shapes.hpp"

namespace tarnwick_tools {
namespace {

constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
// Block size that holds a whole directory node in one block.
constexpr std::uint32_t NODE_BLOCK = tarnwick_dat::DIRECTORY_NODE_SIZE + 4;

Bytes text(std::string_view s) {
  Bytes out;
  for (const char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::byte>(v), static_cast<std::byte>(v >> 8), static_cast<std::byte>(v >> 16),
          static_cast<std::byte>(v >> 24)};
}

ArchiveFile file_of(const ArchiveImage& img) { return {img.finish(), 0, {}}; }

// A path of HOSTILE_DEPTH nodes, one per 1720-byte block: node k at
// 1720 × (k + 1), its only child in slot 0. With `loop_to`, the deepest node's
// child is node `loop_to` again; without it, every node indexes one entry of
// its own.
ArchiveFile deep_path(std::optional<std::uint32_t> loop_to) {
  ArchiveImage img(NODE_BLOCK);
  const auto node_at = [](std::uint32_t k) { return NODE_BLOCK * (k + 1); };
  for (std::uint32_t k = 0; k < HOSTILE_DEPTH; ++k) {
    NodeImage node;
    const bool deepest = k + 1 == HOSTILE_DEPTH;
    node.branches[0] = !deepest ? node_at(k + 1) : loop_to ? node_at(*loop_to) : 0;
    // Inner nodes with one entry visit slots 0 and 1; slot 1 stays empty.
    if (!loop_to) node.entries = {entry(0x01000000 + k, 0, 0)};
    place_node(img, node_at(k), node);
  }
  img.header.root_offset = node_at(0);
  return file_of(img);
}

// A root at 1720 whose slots 0 and 1 both lead to the leaf at 3440 (0xD70).
ArchiveFile shared_subtree() {
  ArchiveImage img(NODE_BLOCK);
  NodeImage root = leaf({entry(1, 0, 0)});
  root.branches[0] = 2 * NODE_BLOCK;
  root.branches[1] = 2 * NODE_BLOCK;
  place_node(img, NODE_BLOCK, root);
  place_node(img, 2 * NODE_BLOCK, leaf({entry(2, 0, 0)}));
  img.header.root_offset = NODE_BLOCK;
  return file_of(img);
}

// A well-formed one-node archive whose header then claims `block_size`.
ArchiveFile claimed_block_size(std::uint32_t block_size) {
  ArchiveImage img(NODE_BLOCK);
  place_node(img, NODE_BLOCK, leaf({entry(1, 0, 0)}));
  img.header.root_offset = NODE_BLOCK;
  img.header.block_size = block_size;
  return file_of(img);
}

// Five-byte blocks, one payload byte each: the directory node takes a chain of
// 1716 blocks and file 0x33000001 holds "five-byte blocks".
ArchiveFile five_byte_blocks() {
  ArchiveImage img(5);
  const std::uint32_t content = img.add_chain(text("five-byte blocks"));
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, content, 16)}).bytes());
  return file_of(img);
}

// Five-byte blocks where file 0x33000001 (`size` bytes) starts a chain whose
// blocks hold `payloads` and whose last block links back to its first.
ArchiveFile five_byte_loop(std::string_view payloads, std::uint32_t size) {
  ArchiveImage img(5);
  const auto blocks = img.allocate(payloads.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    img.put_u32(blocks[i], blocks[(i + 1) % blocks.size()]);
    img.put_bytes(blocks[i] + 4, text(payloads.substr(i, 1)));
  }
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, blocks[0], size)}).bytes());
  return file_of(img);
}

// Five-byte blocks where the root node's own chain is two zero blocks at 400
// (0x190) and 405 linked to each other: 1716 zero bytes, an empty leaf. With
// `padding` the file grows past 1716 bytes; without it the file is 410 bytes.
ArchiveFile looping_node_chain(bool padding) {
  ArchiveImage img(5);
  const auto blocks = img.allocate(2);
  img.put_u32(blocks[0], blocks[1]);
  img.put_u32(blocks[1], blocks[0]);
  if (padding) img.allocate(400);
  img.header.root_offset = blocks[0];
  return file_of(img);
}

// The archive `img` extended to 4 GiB + 4 KiB, with `high` written at offsets
// past the 32-bit range of the low part.
ArchiveFile past_four_gib(const ArchiveImage& img, std::vector<std::pair<std::uint64_t, Bytes>> high) {
  return {img.finish(), FOUR_GIB + 0x1000, std::move(high)};
}

// Block size 64. File 0x33000001 (`size` bytes) starts at 0xFFFFFFFF, a last
// block whose payload begins at 4 GiB + 3 and holds the alphabet.
ArchiveFile chain_at_top_of_range(std::uint32_t size) {
  ArchiveImage img(64);
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, 0xFFFFFFFF, size)}).bytes());
  return past_four_gib(img, {{FOUR_GIB + 3, text("abcdefghijklmnopqrstuvwxyz")}});
}

// Block size 64. File 0x33000001 (64 bytes): a low block of 60 digits whose
// link is 0xFFFFFFFE; that block's link straddles 4 GiB (two bytes each side,
// all zero: the last block) and its payload at 4 GiB + 2 reads "high".
ArchiveFile link_across_four_gib() {
  ArchiveImage img(64);
  const auto low = img.allocate(1);
  img.put_u32(low[0], 0xFFFFFFFE);
  Bytes digits;
  for (int i = 0; i < 60; ++i) digits.push_back(static_cast<std::byte>('0' + i % 10));
  img.put_bytes(low[0] + 4, digits);
  img.header.root_offset = img.add_chain(leaf({entry(0x33000001, low[0], 64)}).bytes());
  return past_four_gib(img, {{FOUR_GIB + 2, text("high")}});
}

// Block size 64: the header to 448, then the root as one last block at 448
// (0x1C0) ending at 2168, holding file 0x33000001 compressed, stored size
// 0xFFFFFFFF, at 448.
ArchiveFile stored_size_beyond_the_file() {
  ArchiveImage img(64);
  place_node(img, 448, leaf({entry(0x33000001, 448, 0xFFFFFFFF, 1)}));
  img.header.root_offset = 448;
  return file_of(img);
}

// File 0x33000001, compressed, whose stream declares 0xFFFFFFFF bytes and
// holds one literal and one back-reference.
ArchiveFile declared_size_beyond_the_stream() {
  Bytes stored = le32(0xFFFFFFFF);  // declared size
  for (const int b : {0x40,        // flags: literal, back-reference
                      0x61,        // literal 'a'
                      0x01, 0x0F}) // distance 1, length 17
    stored.push_back(static_cast<std::byte>(b));
  ArchiveImage img(64);
  const std::uint32_t at = img.add_chain(stored);
  img.header.root_offset =
      img.add_chain(leaf({entry(0x33000001, at, static_cast<std::uint32_t>(stored.size()), 1)}).bytes());
  return file_of(img);
}

}  // namespace

void write_archive_file(const ArchiveFile& file, const std::filesystem::path& path) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
  }
  if (file.length > file.bytes.size()) std::filesystem::resize_file(path, file.length);
  if (file.beyond.empty()) return;
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [offset, data] : file.beyond) {
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
}

std::vector<HostileArchive> hostile_archives() {
  const auto of = [](ArchiveImage img) { return file_of(img); };
  return {
      // Directory shape.
      {"DeepPathLoopsBackToAnAncestor", [] { return deep_path(HOSTILE_DEPTH / 2); }},
      {"DeepPathIndexesEveryLevel", [] { return deep_path(std::nullopt); }},
      {"SubtreeSharedByTwoBranches", shared_subtree},
      // Block sizes: 4 or less leaves no payload; 5 carries one byte per block.
      {"BlockSizeZero", [] { return claimed_block_size(0); }},
      {"BlockSizeOne", [] { return claimed_block_size(1); }},
      {"BlockSizeFour", [] { return claimed_block_size(4); }},
      {"BlockSizeFiveCarriesTreeAndContent", five_byte_blocks},
      {"BlockSizeFiveChainThatLoops", [] { return five_byte_loop("xy", 7); }},
      {"BlockSizeFiveBlockLinkedToItself", [] { return five_byte_loop("z", 1000); }},
      {"BlockSizeFiveBlockLinkedToItselfAsLongAsTheFile", [of] { return of(self_linked_block(1 << 16)); }},
      {"NodesWhoseChainsShareOneLoopingBlock",
       [of] { return of(nodes_sharing_a_looping_block(100, 100 * tarnwick_dat::DIRECTORY_NODE_SIZE)); }},
      {"NodesWhoseChainsShareOneLoopingBlockOneByteShort",
       [of] { return of(nodes_sharing_a_looping_block(100, 100 * tarnwick_dat::DIRECTORY_NODE_SIZE - 1)); }},
      {"DirectoryNodeChainThatLoops", [] { return looping_node_chain(true); }},
      {"LoopingChainLongerThanTheFile", [] { return looping_node_chain(false); }},
      // Offsets at the top of the 32-bit range, in a file longer than 4 GiB.
      {"ChainStartsAtTheLastOffset", [] { return chain_at_top_of_range(26); }},
      {"LinkStraddlesFourGiB", link_across_four_gib},
      {"LastBlockRunsOffTheEndPastFourGiB", [] { return chain_at_top_of_range(0x1100); }},
      // Sizes beyond what the input holds.
      {"StoredSizeBeyondTheFile", stored_size_beyond_the_file},
      {"DeclaredSizeBeyondTheStream", declared_size_beyond_the_stream},
      {"EntriesClaimingTheFileFromItsLastKiB", [of] { return of(failing_tail(40)); }},
  };
}

HostileArchive hostile_archive(std::string_view name) {
  for (HostileArchive& a : hostile_archives())
    if (a.name == name) return std::move(a);
  throw std::out_of_range("no hostile archive named " + std::string(name));
}

NodeImage leaf(std::vector<DatFileEntry> entries) {
  NodeImage node;
  node.entries = std::move(entries);
  return node;
}

void place_node(ArchiveImage& img, std::uint32_t offset, const NodeImage& node) {
  img.put_u32(offset, 0);
  img.put_bytes(std::uint64_t{offset} + 4, node.bytes());
}

}  // namespace tarnwick_tools
