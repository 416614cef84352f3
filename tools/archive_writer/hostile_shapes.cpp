// Costly-but-legal archive shapes (see hostile_shapes.hpp).
#include "archive_writer/hostile_shapes.hpp"

#include <vector>

namespace tarnwick_tools {

ArchiveImage self_linked_block(std::uint32_t length) {
  ArchiveImage img(5);
  const std::uint32_t block = img.allocate(1)[0];
  img.put_u32(block, block);
  img.put_bytes(block + 4, Bytes{std::byte{'z'}});
  NodeImage root;
  root.entries = {entry(0x33000001, block, length)};
  img.header.root_offset = img.add_chain(root.bytes());
  // Growing the image comes last, once every block has its place. The zero becomes the final byte,
  // so `length` has to lie past the end of the root's chain of 1716 blocks, or it would land
  // inside them.
  img.put_bytes(std::uint64_t{length} - 1, Bytes{std::byte{0}});
  return img;
}

ArchiveImage nodes_sharing_a_looping_block(std::uint32_t nodes, std::uint64_t length) {
  ArchiveImage img(5);
  const std::uint32_t shared = img.allocate(1)[0];
  img.put_u32(shared, shared);
  img.header.root_offset = nodes_in_a_line(img, nodes, shared);
  img.put_bytes(length - 1, Bytes{std::byte{0}});
  return img;
}

std::uint32_t nodes_in_a_line(ArchiveImage& img, std::uint32_t nodes, std::uint32_t tail) {
  std::vector<std::vector<std::uint32_t>> own;
  // All nodes get their blocks before any is filled, because each node stores the offset of the
  // one after it.
  for (std::uint32_t n = 0; n < nodes; ++n) own.push_back(img.allocate(4));
  for (std::uint32_t n = 0; n < nodes; ++n) {
    // Each of the four blocks carries one byte of the next node's offset.
    const std::uint32_t next = n + 1 < nodes ? own[n + 1][0] : 0;
    // The offset goes out low byte first, so 0x1234 becomes 0x34, 0x12, 0, 0. The node's other
    // 1712 bytes come from the chain at `tail`.
    for (std::uint32_t i = 0; i < 4; ++i) {
      img.put_u32(own[n][i], i + 1 < 4 ? own[n][i + 1] : tail);
      img.put_bytes(own[n][i] + 4, Bytes{static_cast<std::byte>(next >> (8 * i))});
    }
  }
  return own.empty() ? 0 : own[0][0];
}

ArchiveImage failing_tail(std::uint32_t nodes) {
  constexpr std::uint32_t NODE_BLOCK = tarnwick_dat::DIRECTORY_NODE_SIZE + 4;
  ArchiveImage img(NODE_BLOCK);
  const std::vector<std::uint32_t> node_at = img.allocate(nodes);
  const std::uint32_t tail = img.allocate(1)[0];
  // Taken after the last allocation, so that it counts the tail block.
  const auto length = static_cast<std::uint32_t>(img.size());
  std::uint32_t id = 0x33000000;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    NodeImage node;
    node.branches[0] = n + 1 < nodes ? node_at[n + 1] : 0;
    // `id` runs on across nodes, so ids ascend along the line. Chain starts take 200 places 4
    // bytes apart: the first has 1024 bytes to the block's end, the last 228, link included.
    for (std::uint32_t k = 0; k < tarnwick_dat::NODE_ENTRIES; ++k, ++id)
      node.entries.push_back(entry(id, tail + NODE_BLOCK - 1024 + 4 * (id % 200), length - 1));
    img.put_u32(node_at[n], 0);
    img.put_bytes(std::uint64_t{node_at[n]} + 4, node.bytes());
  }
  img.header.root_offset = nodes == 0 ? 0 : node_at[0];
  return img;
}

}  // namespace tarnwick_tools
