// The writer's in-memory directory B-tree (see writer_tree.hpp). Insertion
// splits full nodes on the way down; removal makes each node it descends into
// hold at least MIN_DEGREE entries first, by borrowing from a sibling or by
// merging two siblings with the separator between them (two nodes of at most
// 30 entries and their separator make at most one full node of 61).
#include "writer_tree.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick_dat::writer {
namespace {

// Binary search for the first entry whose id is not below `id`, or the entry count when there is
// none. The result is also the child to descend into on a miss: among ids 10, 20, 30, a search for
// 25 gives 2, and child 2 holds the ids between 20 and 30. The entries must ascend.
std::size_t lower(const std::vector<DatFileEntry>& entries, std::uint32_t id) {
  return static_cast<std::size_t>(
      std::lower_bound(entries.begin(), entries.end(), id,
                       [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; }) -
      entries.begin());
}

// Entries a tree of `height` levels above its leaves can hold.
std::uint64_t capacity(unsigned height) {
  std::uint64_t cap = MAX_ENTRIES;
  // A node with 61 entries has 62 children, and each child together with one separator accounts
  // for cap + 1 entries, less one separator at the end. Height 0 gives 61, height 1 gives 62 * 62
  // - 1 = 3843, height 2 gives 238327.
  for (unsigned h = 0; h < height; ++h) cap = (MAX_ENTRIES + 1) * (cap + 1) - 1;
  return cap;
}

}  // namespace

// Takes the lowest height whose capacity fits the input, then cuts the range recursively. Nothing
// here sorts or removes duplicates, so the input must already ascend with distinct ids. Empty
// input leaves the root at NONE.
Tree Tree::build(const std::vector<DatFileEntry>& sorted) {
  Tree t;
  if (sorted.empty()) return t;
  unsigned height = 0;
  while (capacity(height) < sorted.size()) ++height;
  t.root_ = t.build_range(sorted, 0, sorted.size(), height);
  t.count_ = sorted.size();
  return t;
}

std::uint32_t Tree::build_range(const std::vector<DatFileEntry>& sorted, std::size_t lo, std::size_t hi,
                                unsigned height) {
  // Held as a number, not a reference, because the recursive calls below add to nodes_ and may
  // move it.
  const std::uint32_t n = make_node();
  if (height == 0) {
    nodes_[n].entries.assign(sorted.begin() + static_cast<std::ptrdiff_t>(lo),
                             sorted.begin() + static_cast<std::ptrdiff_t>(hi));
    return n;
  }
  // As few children as can hold the entries, each as full as the others: a
  // child then holds at least half of what a subtree of its height can, which
  // is more than the minimum fill asks for.
  const std::uint64_t count = hi - lo;
  const std::uint64_t child_cap = capacity(height - 1);
  // Rounds (count + 1) / (child_cap + 1) up, since k children and their k - 1 separators hold at
  // most k * (child_cap + 1) - 1 entries. For 62 entries at height 1, k is 2, `below` is 61, and
  // the children take 31 and 30 with one separator between them.
  const std::uint64_t k = std::max<std::uint64_t>(2, (count + 1 + child_cap) / (child_cap + 1));
  const std::uint64_t below = count - (k - 1);
  std::size_t at = lo;
  for (std::uint64_t c = 0; c < k; ++c) {
    const std::size_t take = static_cast<std::size_t>(below / k + (c < below % k ? 1 : 0));
    // The child is built before nodes_[n] is indexed again; a reference taken earlier could dangle
    // once the recursion grows nodes_.
    const std::uint32_t child = build_range(sorted, at, at + take, height - 1);
    nodes_[n].children.push_back(child);
    at += take;
    // The entry just after a child's share becomes the separator, and `at` steps over it so that
    // the next child starts behind it. The last child has none.
    if (c + 1 < k) nodes_[n].entries.push_back(sorted[at++]);
  }
  return n;
}

Tree Tree::adopt(std::vector<TreeNode> nodes, std::uint32_t root) {
  Tree t;
  t.nodes_ = std::move(nodes);
  t.root_ = root;
  // Counts the entries of every node handed in, whether or not the root leads to it, so size() is
  // right only when all of them belong to the tree. Nothing is validated here; check does that.
  for (const TreeNode& n : t.nodes_) t.count_ += n.entries.size();
  return t;
}

// Reuses a released number before growing nodes_. Growing may move every node, so references into
// nodes_ must not be held across a call. The new node has offset 0 and thus counts as unwritten.
std::uint32_t Tree::make_node() {
  if (!spare_.empty()) {
    const std::uint32_t n = spare_.back();
    spare_.pop_back();
    nodes_[n] = TreeNode{};
    return n;
  }
  nodes_.emplace_back();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void Tree::release(std::uint32_t n) {
  // Must come before the reset, which would otherwise lose the committed blocks without listing
  // them as dropped.
  touch(n);
  nodes_[n] = TreeNode{};
  spare_.push_back(n);
}

// Affects this node alone; callers work downwards from the root, so the ancestors have been
// touched already. The test on offset makes repeated calls harmless: a node's blocks are listed
// once.
void Tree::touch(std::uint32_t n) {
  TreeNode& node = nodes_[n];
  if (node.offset == 0) return;
  dropped_.insert(dropped_.end(), node.blocks.begin(), node.blocks.end());
  node.blocks.clear();
  node.offset = 0;
}

std::vector<std::uint32_t> Tree::take_dropped_blocks() { return std::exchange(dropped_, {}); }

std::vector<std::uint32_t> Tree::take_all_blocks() {
  // Released nodes hold no blocks, and a touched one has given them up.
  for (TreeNode& node : nodes_) {
    dropped_.insert(dropped_.end(), node.blocks.begin(), node.blocks.end());
    node.blocks.clear();
    // With every offset at 0, the whole tree counts as unwritten afterwards.
    node.offset = 0;
  }
  return take_dropped_blocks();
}

std::optional<DatFileEntry> Tree::find(std::uint32_t id) const {
  std::uint32_t n = root_;
  while (n != NONE) {
    const TreeNode& node = nodes_[n];
    const std::size_t pos = lower(node.entries, id);
    if (pos < node.entries.size() && node.entries[pos].id == id) return node.entries[pos];
    if (node.children.empty()) return std::nullopt;
    n = node.children[pos];
  }
  return std::nullopt;
}

std::optional<DatFileEntry> Tree::put(const DatFileEntry& e) {
  // Looking first keeps a replacement from splitting full nodes it has no need to split, and
  // leaves count_ alone. It also guarantees that the loop below ends at the entry and never runs
  // off a leaf.
  if (find(e.id)) {
    // A replacement changes one node: copy the path down to it.
    for (std::uint32_t n = root_;;) {
      touch(n);
      TreeNode& node = nodes_[n];
      const std::size_t pos = lower(node.entries, e.id);
      if (pos < node.entries.size() && node.entries[pos].id == e.id) return std::exchange(node.entries[pos], e);
      n = node.children[pos];
    }
  }
  ++count_;
  if (root_ == NONE) {
    root_ = make_node();
    nodes_[root_].entries.push_back(e);
    return std::nullopt;
  }
  touch(root_);
  // The one place where an insertion makes the tree taller. The full root becomes the only child
  // of an empty new root, and the split then gives that root one entry and two children, which is
  // allowed because the minimum fill does not bind the root.
  if (nodes_[root_].entries.size() >= MAX_ENTRIES) {
    const std::uint32_t r = make_node();
    nodes_[r].children.push_back(root_);
    root_ = r;
    split_child(r, 0);
  }
  for (std::uint32_t n = root_;;) {
    std::size_t pos = lower(nodes_[n].entries, e.id);
    if (nodes_[n].children.empty()) {
      nodes_[n].entries.insert(nodes_[n].entries.begin() + static_cast<std::ptrdiff_t>(pos), e);
      return std::nullopt;
    }
    touch(nodes_[n].children[pos]);
    // Splitting before the descent means the node being left always has room for the median that a
    // split of its child pushes up, so no step has to go back up the tree.
    if (nodes_[nodes_[n].children[pos]].entries.size() >= MAX_ENTRIES) {
      split_child(n, pos);
      // The median now stands at `pos` with the new right half behind it. The ids cannot be equal,
      // as `e.id` is known to be absent.
      if (e.id > nodes_[n].entries[pos].id) ++pos;
    }
    n = nodes_[n].children[pos];
  }
}

void Tree::split_child(std::uint32_t parent, std::size_t i) {
  const std::uint32_t z = make_node();  // may move nodes_: no references held across it
  const std::uint32_t y = nodes_[parent].children[i];
  TreeNode& left = nodes_[y];
  TreeNode& right = nodes_[z];
  // For 61 entries mid is 30: entries 0 to 29 stay, entry 30 moves up, and 31 to 60 go right,
  // leaving both halves at the minimum of 30. Of 62 children, 31 go to each side.
  const std::size_t mid = left.entries.size() / 2;
  const DatFileEntry median = left.entries[mid];
  right.entries.assign(left.entries.begin() + static_cast<std::ptrdiff_t>(mid) + 1, left.entries.end());
  left.entries.resize(mid);
  if (!left.children.empty()) {
    right.children.assign(left.children.begin() + static_cast<std::ptrdiff_t>(mid) + 1, left.children.end());
    left.children.resize(mid + 1);
  }
  TreeNode& p = nodes_[parent];
  p.entries.insert(p.entries.begin() + static_cast<std::ptrdiff_t>(i), median);
  p.children.insert(p.children.begin() + static_cast<std::ptrdiff_t>(i) + 1, z);
}

std::optional<DatFileEntry> Tree::remove(std::uint32_t id) {
  // An absent id returns before anything is touched, so a failed removal causes no rewrites.
  if (!find(id)) return std::nullopt;
  --count_;
  touch(root_);
  std::optional<DatFileEntry> removed = remove_from(root_, id);
  // The root runs empty either when its last two children were merged, and the merged child takes
  // over one level lower, or when a leaf root lost its last entry, and the tree becomes empty.
  if (nodes_[root_].entries.empty()) {
    const std::uint32_t old = root_;
    root_ = nodes_[old].children.empty() ? NONE : nodes_[old].children[0];
    release(old);
  }
  return removed;
}

std::optional<DatFileEntry> Tree::remove_from(std::uint32_t n, std::uint32_t id) {
  // `n` is touched and, unless it is the root, holds at least MIN_DEGREE entries.
  const std::size_t pos = lower(nodes_[n].entries, id);
  const bool here = pos < nodes_[n].entries.size() && nodes_[n].entries[pos].id == id;
  if (nodes_[n].children.empty()) {
    if (!here) return std::nullopt;
    const DatFileEntry removed = nodes_[n].entries[pos];
    nodes_[n].entries.erase(nodes_[n].entries.begin() + static_cast<std::ptrdiff_t>(pos));
    return removed;
  }
  // The descent must use the number fill_child returns: a merge can absorb child `pos` into its
  // left sibling.
  if (!here) return remove_from(fill_child(n, pos), id);

  const DatFileEntry removed = nodes_[n].entries[pos];
  const std::uint32_t left = nodes_[n].children[pos];
  const std::uint32_t right = nodes_[n].children[pos + 1];
  if (nodes_[left].entries.size() >= MIN_DEGREE) {
    // The predecessor (the rightmost entry under the left child) takes its place.
    std::uint32_t m = left;
    while (!nodes_[m].children.empty()) m = nodes_[m].children.back();
    // Only the id is noted here. The removal below finds the entry again from the left child,
    // because the nodes on that way must be touched and filled as well.
    const std::uint32_t pred = nodes_[m].entries.back().id;
    touch(left);
    nodes_[n].entries[pos] = *remove_from(left, pred);
    return removed;
  }
  if (nodes_[right].entries.size() >= MIN_DEGREE) {
    std::uint32_t m = right;
    while (!nodes_[m].children.empty()) m = nodes_[m].children.front();
    const std::uint32_t succ = nodes_[m].entries.front().id;
    touch(right);
    nodes_[n].entries[pos] = *remove_from(right, succ);
    return removed;
  }
  // Neither child can spare an entry. The merge moves the wanted entry down into the joined child,
  // where the removal continues; 30 + 1 + 30 entries fit exactly.
  merge_children(n, pos);
  return remove_from(nodes_[n].children[pos], id);
}

// A borrow adds a single entry, so a thin child of 5 from an adopted tree continues with 6, still
// enough to give one up. A sibling always exists, since an inner node here has at least one entry
// and so two children.
std::uint32_t Tree::fill_child(std::uint32_t n, std::size_t i) {
  const std::uint32_t c = nodes_[n].children[i];
  touch(c);
  if (nodes_[c].entries.size() >= MIN_DEGREE) return c;
  const std::size_t last = nodes_[n].children.size() - 1;
  if (i > 0 && nodes_[nodes_[n].children[i - 1]].entries.size() >= MIN_DEGREE) {
    const std::uint32_t s = nodes_[n].children[i - 1];
    touch(s);
    TreeNode& child = nodes_[c];
    TreeNode& sib = nodes_[s];
    // Rotation through the parent: the separator comes down to the front of the child and the
    // sibling's largest entry replaces it, which keeps the ids in order. The sibling's last
    // subtree lies between those two entries, so it becomes the child's first.
    child.entries.insert(child.entries.begin(), nodes_[n].entries[i - 1]);
    nodes_[n].entries[i - 1] = sib.entries.back();
    sib.entries.pop_back();
    if (!sib.children.empty()) {
      child.children.insert(child.children.begin(), sib.children.back());
      sib.children.pop_back();
    }
    return c;
  }
  if (i < last && nodes_[nodes_[n].children[i + 1]].entries.size() >= MIN_DEGREE) {
    const std::uint32_t s = nodes_[n].children[i + 1];
    touch(s);
    TreeNode& child = nodes_[c];
    TreeNode& sib = nodes_[s];
    child.entries.push_back(nodes_[n].entries[i]);
    nodes_[n].entries[i] = sib.entries.front();
    sib.entries.erase(sib.entries.begin());
    if (!sib.children.empty()) {
      child.children.push_back(sib.children.front());
      sib.children.erase(sib.children.begin());
    }
    return c;
  }
  if (i > 0) {
    merge_children(n, i - 1);
    return nodes_[n].children[i - 1];
  }
  merge_children(n, i);
  return nodes_[n].children[i];
}

// Joins child i, separator i and child i + 1 into child i. `n` must be touched already, and both
// children must be below MIN_DEGREE or the result would overflow; sizes are not checked here.
// Releasing the right node hands over its committed blocks.
void Tree::merge_children(std::uint32_t n, std::size_t i) {
  const std::uint32_t l = nodes_[n].children[i];
  const std::uint32_t r = nodes_[n].children[i + 1];
  touch(l);
  TreeNode& left = nodes_[l];
  TreeNode& right = nodes_[r];
  left.entries.push_back(nodes_[n].entries[i]);
  left.entries.insert(left.entries.end(), right.entries.begin(), right.entries.end());
  left.children.insert(left.children.end(), right.children.begin(), right.children.end());
  nodes_[n].entries.erase(nodes_[n].entries.begin() + static_cast<std::ptrdiff_t>(i));
  nodes_[n].children.erase(nodes_[n].children.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  release(r);
}

std::vector<std::uint32_t> Tree::unwritten_bottom_up() const {
  std::vector<std::uint32_t> order;
  if (root_ == NONE || nodes_[root_].offset != 0) return order;
  // Post-order over the nodes to be written; a written node has no unwritten
  // descendant (touching copies the whole path).
  std::vector<std::pair<std::uint32_t, std::size_t>> stack{{root_, 0}};
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    const TreeNode& node = nodes_[n];
    if (next < node.children.size()) {
      // `next` is advanced before the push, which may move the stack and leave both bindings
      // dangling; hence the immediate `continue`.
      const std::uint32_t c = node.children[next++];
      if (nodes_[c].offset == 0) stack.push_back({c, 0});
      continue;
    }
    order.push_back(n);
    stack.pop_back();
  }
  return order;
}

std::vector<DatFileEntry> Tree::entries() const {
  std::vector<DatFileEntry> out;
  out.reserve(count_);
  if (root_ == NONE) return out;
  std::vector<std::pair<std::uint32_t, std::size_t>> stack{{root_, 0}};  // node, next step
  while (!stack.empty()) {
    auto& [n, step] = stack.back();
    const TreeNode& node = nodes_[n];
    // Even step 2k visits child k and odd step 2k + 1 emits entry k. A node of two entries goes
    // child 0, entry 0, child 1, entry 1, child 2, and is popped at step 5. In a leaf the even
    // steps do nothing.
    const std::size_t slot = step / 2;
    const bool child_step = step % 2 == 0;
    ++step;
    if (child_step) {
      if (slot < node.children.size()) stack.push_back({node.children[slot], 0});
      continue;
    }
    if (slot >= node.entries.size()) {
      stack.pop_back();
      continue;
    }
    out.push_back(node.entries[slot]);
  }
  return out;
}

std::string Tree::check(bool full_fill) const {
  if (root_ == NONE) return {};
  struct Frame {
    std::uint32_t node;
    std::uint64_t lo;  // ids must be >= lo
    std::uint64_t hi;  // and < hi
    unsigned depth;
  };
  // Bounds are 64-bit so that the exclusive upper limit 2^32 still admits the highest 32-bit id.
  std::vector<Frame> stack{{root_, 0, std::uint64_t{1} << 32, 0}};
  std::optional<unsigned> leaf_depth;
  std::size_t seen = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    // A proper tree of at least one entry per node is at most 33 levels deep.
    if (f.depth > 40) return "the tree is deeper than its entries allow";
    const TreeNode& node = nodes_[f.node];
    // More visits than nodes proves a repeat, and also stops the walk if children form a cycle.
    if (++seen > nodes_.size()) return "a node is reached twice";
    if (node.entries.size() > MAX_ENTRIES) return "a node holds more than 61 entries";
    if (f.node != root_ && node.entries.empty()) return "a node below the root holds no entry";
    if (full_fill && f.node != root_ && node.entries.size() < MIN_ENTRIES) return "a node holds fewer than 30 entries";
    std::uint64_t prev = f.lo;
    for (std::size_t k = 0; k < node.entries.size(); ++k) {
      const std::uint64_t id = node.entries[k].id;
      // The first id may equal the lower bound, which is inclusive; later ones must exceed their
      // predecessor.
      if (id < prev || id >= f.hi || (k > 0 && id == prev)) return "ids out of order";
      prev = id;
    }
    if (node.children.empty()) {
      if (leaf_depth && *leaf_depth != f.depth) return "leaves at different depths";
      leaf_depth = f.depth;
      continue;
    }
    if (node.children.size() != node.entries.size() + 1) return "an inner node lacks a child";
    for (std::size_t k = 0; k < node.children.size(); ++k) {
      // Between entries 10 and 20 a child gets the range from 11 up to but not including 20.
      // Widening before the addition avoids a wrap at the highest id.
      const std::uint64_t lo = k == 0 ? f.lo : std::uint64_t{node.entries[k - 1].id} + 1;
      const std::uint64_t hi = k == node.entries.size() ? f.hi : node.entries[k].id;
      if (node.children[k] == NONE) return "an inner node lacks a child";
      stack.push_back({node.children[k], lo, hi, f.depth + 1});
    }
  }
  return {};
}

}  // namespace tarnwick_dat::writer
