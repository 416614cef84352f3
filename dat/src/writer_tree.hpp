// The directory as the writer keeps it in memory: a B-tree of minimum degree
// 31 whose nodes are copied on write.
//
//   node: | child 0 | entry 0 | child 1 | entry 1 | ... | entry n-1 | child n |
//
// Invariants of a proper tree: ids strictly ascend within a node, and every id
// under child k lies between entry k-1 and entry k; a node holds at most 61
// entries, an inner node of n entries has n + 1 children, every leaf is at the
// same depth, and every node but the root holds at least 30 entries (a tree
// read from another program's archive may hold fewer; any fill of at least
// one entry is accepted and kept working).
//
// Copy on write: a node that still stands in its committed blocks has an
// offset; the first change in a transaction to it or below it "touches" it:
// its blocks go to the list of dropped blocks and its offset becomes 0, so the
// commit writes it anew. Each node on the path from a changed node to the root
// is touched once per transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat::writer {

inline constexpr std::size_t MIN_DEGREE = 31;
inline constexpr std::size_t MAX_ENTRIES = 2 * MIN_DEGREE - 1;  // 61, a node's slots
inline constexpr std::size_t MIN_ENTRIES = MIN_DEGREE - 1;      // 30, below the root

struct TreeNode {
  std::vector<DatFileEntry> entries;     // ascending ids
  std::vector<std::uint32_t> children;   // node numbers; empty for a leaf
  std::uint32_t offset = 0;              // first block of its committed chain; 0 = to be written
  std::vector<std::uint32_t> blocks;     // the blocks of that committed chain
};

class Tree {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  // A balanced tree of `sorted` (ascending, distinct ids), every node new.
  static Tree build(const std::vector<DatFileEntry>& sorted);
  // A tree of nodes read from an archive, rooted at node `root` (or NONE).
  static Tree adopt(std::vector<TreeNode> nodes, std::uint32_t root);

  std::optional<DatFileEntry> find(std::uint32_t id) const;
  // Inserts `e`, or replaces the entry of its id; returns the entry replaced.
  std::optional<DatFileEntry> put(const DatFileEntry& e);
  // Removes the entry of `id`; returns it, or nothing when absent.
  std::optional<DatFileEntry> remove(std::uint32_t id);

  std::uint32_t root() const { return root_; }
  TreeNode& node(std::uint32_t n) { return nodes_[n]; }
  const TreeNode& node(std::uint32_t n) const { return nodes_[n]; }
  // Node numbers with offset 0, children before their parents.
  std::vector<std::uint32_t> unwritten_bottom_up() const;
  // Blocks of committed nodes touched or dropped since the last call.
  std::vector<std::uint32_t> take_dropped_blocks();
  // Those and the blocks of every committed node still standing: all the
  // blocks the tree's committed form uses, for a tree about to be replaced.
  std::vector<std::uint32_t> take_all_blocks();
  // Every entry, ascending.
  std::vector<DatFileEntry> entries() const;
  std::size_t size() const { return count_; }

  // Empty when the tree is proper (see the top of this file, fill at least
  // one entry per node below the root); otherwise what is wrong.
  std::string check(bool full_fill) const;

 private:
  std::uint32_t make_node();
  void release(std::uint32_t n);
  void touch(std::uint32_t n);
  // Splits full child `i` of touched node `parent`.
  void split_child(std::uint32_t parent, std::size_t i);
  // Makes child `i` of touched node `n` hold at least MIN_DEGREE entries, by a
  // borrow from a sibling or a merge; returns the child to descend into.
  std::uint32_t fill_child(std::uint32_t n, std::size_t i);
  void merge_children(std::uint32_t n, std::size_t i);
  std::optional<DatFileEntry> remove_from(std::uint32_t n, std::uint32_t id);
  std::uint32_t build_range(const std::vector<DatFileEntry>& sorted, std::size_t lo, std::size_t hi, unsigned height);

  std::vector<TreeNode> nodes_;
  std::vector<std::uint32_t> spare_;  // released node numbers
  std::vector<std::uint32_t> dropped_;
  std::uint32_t root_ = NONE;
  std::size_t count_ = 0;
};

}  // namespace tarnwick_dat::writer
