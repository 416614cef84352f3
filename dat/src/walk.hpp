// The directory walk (walk.cpp): the tree read from its root into the
// entries it holds, in the order met and, for a tree in key order, sorted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "chain.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {

// The walked directory: every entry in the order the walk met it (a node's
// own entries before its children's, children in ascending slot order), and
// the same entries in ascending id order when the tree is in key order with
// every id once.
struct WalkedDirectory {
  std::vector<DatFileEntry> visited;
  std::optional<std::vector<DatFileEntry>> in_key_order;
};

// Walks the tree whose root node's chain starts at `root_offset` (0: empty).
// Fails with the first node read's error (read_file_data's errors; a count
// above 61 as DirectoryNode::read refuses it), and with Corruption when a
// node is reached a second time or the nodes need more bytes than the
// archive's length. Nodes are walked with an explicit stack: no depth
// exhausts the thread's stack.
std::expected<WalkedDirectory, DatError> walk_directory(chain::BlockReader& reader, std::uint32_t block_size,
                                                        std::uint32_t root_offset);

}  // namespace tarnwick_dat
