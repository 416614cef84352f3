// The directory walk: from the header's root, depth first and pre-order,
// every node read once through one BlockReader, its entries appended in the
// order met; and the walked tree's shape, from which a directory in key order
// (see DirectoryNode in lib.hpp) yields its index without a sort.
#include "walk.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick_dat {
namespace {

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

// The shape of the walked directory: each node's entries (a range of the
// visited entries) and its children (node numbers by slot, NONE where a slot
// is empty), in the order the nodes were read; node 0 is the root.
struct WalkedNodes {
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

// A node waiting to be walked: its offset and where its parent records its
// place (an index into WalkedNodes::children, or NONE).
struct PendingNode {
  std::uint32_t offset;
  std::uint32_t link;
};

// Reads the node `node` through `reader` into `bytes`, appends its entries
// and its place, and queues its children on `pending` (slot 0 on top).
std::expected<void, DatError> read_node(chain::BlockReader& reader, std::uint32_t block_size, PendingNode node,
                                        Bytes& bytes, std::vector<DatFileEntry>& visited, WalkedNodes& walked,
                                        std::vector<PendingNode>& pending) {
  TW_RETURN_IF_ERROR(chain::read_content(reader, block_size, node.offset, DIRECTORY_NODE_SIZE, bytes));
  const std::span<const std::byte, DirectoryNode::SIZE> node_bytes(bytes.data(), DirectoryNode::SIZE);
  const std::uint32_t entry_count = DirectoryNode::entry_count_in(node_bytes);
  if (entry_count > NODE_ENTRIES) {
    // More entries than the node has slots, which the record reader refuses,
    // naming the field it could not read.
    ByteReader r(bytes);
    TW_RETURN_IF_ERROR(DirectoryNode::read(r));
  }
  const std::uint32_t used = std::min(entry_count, NODE_ENTRIES);
  const bool leaf = DirectoryNode::branch_in(node_bytes, 0) == 0;
  // Children in slots 0 to entry_count; a leaf's slots are not looked at.
  const std::uint32_t child_count = leaf ? 0 : std::min(entry_count, NODE_BRANCHES - 1) + 1;

  const std::size_t number = walked.nodes.size();
  if (number >= WalkedNodes::NONE || walked.children.size() + child_count >= WalkedNodes::NONE) walked.complete = false;
  if (walked.complete) {
    if (node.link != WalkedNodes::NONE) walked.children[node.link] = static_cast<std::uint32_t>(number);
    walked.nodes.push_back({visited.size(), used, child_count, walked.children.size()});
    walked.children.resize(walked.children.size() + child_count, WalkedNodes::NONE);
  }

  // The slots in use lie within the node's bytes, so they are decoded in
  // place, without the record reader's checks.
  for (std::size_t k = 0; k < used; ++k) visited.push_back(DirectoryNode::entry_in(node_bytes, k));

  // Pushed in reverse, so that slot 0 is walked first and each subtree
  // finishes before the next slot.
  const std::size_t first_child = walked.complete ? walked.nodes.back().first_child : 0;
  for (std::uint32_t j = child_count; j-- > 0;)
    if (const std::uint32_t child = DirectoryNode::branch_in(node_bytes, j); child != 0)
      pending.push_back({child, walked.complete ? static_cast<std::uint32_t>(first_child + j) : WalkedNodes::NONE});
  return {};
}

}  // namespace

std::expected<WalkedDirectory, DatError> walk_directory(chain::BlockReader& reader, std::uint32_t block_size,
                                                        std::uint32_t root_offset) {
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
  const std::uint64_t node_bytes_bound = reader.length().value_or(UINT64_MAX);
  std::vector<DatFileEntry> visited_entries;
  WalkedNodes walked;
  std::vector<PendingNode> pending{{root_offset, WalkedNodes::NONE}};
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
    if (node_bytes_read > DIRECTORY_NODE_SIZE && node_bytes_read > node_bytes_bound)
      return std::unexpected(DatError::Corruption{"directory nodes need more than the archive's " +
                                                  std::to_string(node_bytes_bound) + " bytes"});
    TW_RETURN_IF_ERROR(read_node(reader, block_size, node, node_bytes, visited_entries, walked, pending));
  }
  std::optional<std::vector<DatFileEntry>> ordered = walked.in_key_order(visited_entries);
  return WalkedDirectory{std::move(visited_entries), std::move(ordered)};
}


}  // namespace tarnwick_dat
