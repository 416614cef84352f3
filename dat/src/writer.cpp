// The archive writer: opening (the directory read into a B-tree, every chain
// followed once to know which blocks are in use), staging and the commit.
//
// A put writes its content's chain at once (batched into large writes, see
// WriteBatch) into blocks the committed state does not reach, and keeps only
// the entry it will become; the directory changes at the commit. So a
// transaction holds memory in proportion to its entries, not their contents.
//
// Commit order, top to bottom, each step's failure beside it:
//   1. the copied directory nodes (or, for a transaction large beside the
//      directory, a whole new tree built bottom-up) go into blocks the
//      committed state does not reach (writer_space.hpp), batched, after
//      the contents the puts wrote;
//   2. fdatasync                      failure: nothing visible has changed;
//   3. the header, one 80-byte write at offset 320, inside the first sector
//                                     failure: the old header is written back;
//   4. fdatasync                      failure: the old header is written back.
// Any failure leaves the writer unusable: it must be reopened, and a failed
// sync is never retried (the kernel may have dropped the pages it could not
// write and would report the next sync as a success).
#include "tarnwick_dat/writer.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "tarnwick_common/try.hpp"
#include "tarnwick_dat/utils.hpp"
#include "writer_file.hpp"
#include "writer_space.hpp"
#include "writer_tree.hpp"

namespace tarnwick_dat {
namespace {

using writer::Tree;
using writer::TreeNode;

constexpr std::uint64_t HEADER_END = HEADER_OFFSET + DatHeader::SIZE;
// Larger blocks would make every fresh block a write of megabytes.
constexpr std::uint32_t MAX_BLOCK_SIZE = 16u << 20;

DatError must_reopen() {
  return DatError::Other{"the writer must be reopened after a failed write or sync"};
}

std::string block_text(std::uint64_t offset) { return "0x" + hex8(static_cast<std::uint32_t>(offset)); }

// The archive's block grid: offsets residue + k * block_size past the header.
struct GridShape {
  std::uint32_t block_size;
  std::uint32_t residue;

  bool on_grid(std::uint64_t offset) const {
    return offset >= HEADER_END && offset >= residue && (offset - residue) % block_size == 0;
  }
  // The first grid block at or past `offset`.
  std::uint64_t grid_at_or_after(std::uint64_t offset) const {
    offset = std::max(offset, HEADER_END);
    if (offset < residue) return residue;
    return residue + (offset - residue + block_size - 1) / block_size * block_size;
  }
};

// A mark per grid block of the file while the open follows every chain.
class Grid {
 public:
  enum Mark : std::uint8_t { UNUSED = 0, REACHED = 1, FREE = 2 };

  Grid(GridShape shape, std::uint64_t length)
      : shape_(shape), length_(length), marks_(static_cast<std::size_t>(length / shape.block_size + 2), UNUSED) {}

  const GridShape& shape() const { return shape_; }
  Mark& mark(std::uint64_t offset) { return marks_[index(offset)]; }

  // Every grid block inside the file that is neither reached nor free.
  std::vector<std::uint32_t> unused() const {
    std::vector<std::uint32_t> out;
    for (std::uint64_t at = shape_.grid_at_or_after(HEADER_END); at + shape_.block_size <= length_;
         at += shape_.block_size)
      if (marks_[index(at)] == UNUSED) out.push_back(static_cast<std::uint32_t>(at));
    return out;
  }

 private:
  std::size_t index(std::uint64_t offset) const {
    return static_cast<std::size_t>((offset - shape_.residue) / shape_.block_size);
  }
  GridShape shape_;
  std::uint64_t length_;
  std::vector<Mark> marks_;
};

// Follows the chain of `size` bytes at `offset` as a reader does, calling
// `on_block(block)` for every grid block it touches (a last block whose bytes
// run on past it touches the blocks after it too) and filling `out`, when
// given, with the content. Fails for a block off the grid or bytes past the end
// of the file; the number of blocks is bounded by the size.
//
// A block whose payload holds all that is missing is the last whatever its
// link says, so its link is not read: a one-block chain costs no read at all
// when only its blocks are wanted. When the content is wanted, the blocks the
// chain needs are read ahead at once, so a chain laid out in a row costs one
// read; a chain that leaves that span is read block by block from there on,
// so no layout makes it read more than its span and its blocks.
template <class OnBlock>
std::expected<void, DatError> follow_chain(writer::File& file, const GridShape& grid, std::uint64_t length,
                                           std::uint32_t offset, std::uint32_t size, Bytes* out, OnBlock on_block) {
  if (size == 0) return {};
  if (size > length)
    return std::unexpected(DatError::Corruption{"content of " + std::to_string(size) + " bytes at offset " +
                                                block_text(offset) + " exceeds the archive's " +
                                                std::to_string(length) + " bytes"});
  const std::uint32_t bs = grid.block_size;
  const std::uint64_t payload = bs - 4;
  std::uint64_t block = offset;
  std::uint64_t missing = size;
  if (out != nullptr) out->clear();
  // The file's bytes [window_at, window_at + window.size()), read ahead.
  Bytes window;
  std::uint64_t window_at = 0;
  // `n` bytes at `at`, from the window, or read: the first time with the
  // blocks the chain still needs, then exactly.
  const auto bytes_at = [&](std::uint64_t at, std::uint64_t n) -> std::expected<std::span<const std::byte>, DatError> {
    if (at > length || n > length - at) return std::unexpected(DatError(IoError::fill_whole_buffer()));
    if (window.empty() || at < window_at || at + n > window_at + window.size()) {
      const std::uint64_t ahead = window.empty() ? (missing + payload - 1) / payload * bs : 0;
      window.resize(static_cast<std::size_t>(std::min(std::max(n, ahead), length - at)));
      TW_RETURN_IF_ERROR(file.read_at(at, window));
      window_at = at;
    }
    return std::span<const std::byte>(window).subspan(static_cast<std::size_t>(at - window_at), static_cast<std::size_t>(n));
  };
  for (;;) {
    if (!grid.on_grid(block))
      return std::unexpected(DatError::Corruption{"block at offset " + block_text(block) +
                                                  " is not on the archive's block grid"});
    std::uint32_t link = 0;
    std::uint64_t take = missing;
    if (missing > payload) {
      std::array<std::byte, 4> raw{};
      if (out != nullptr) {
        TW_ASSIGN_OR_RETURN(const auto head, bytes_at(block, block + bs <= length ? bs : 4));
        std::copy_n(head.begin(), 4, raw.begin());
      } else {
        TW_RETURN_IF_ERROR(file.read_at(block, raw));
      }
      link = load_le<std::uint32_t>(raw);
      take = link == 0 ? missing : payload;
    }
    if (block + 4 + take > length) return std::unexpected(DatError(IoError::fill_whole_buffer()));
    for (std::uint64_t b = block; b < block + 4 + take; b += bs) TW_RETURN_IF_ERROR(on_block(b));
    if (out != nullptr) {
      TW_ASSIGN_OR_RETURN(const auto bytes, bytes_at(block + 4, take));
      out->insert(out->end(), bytes.begin(), bytes.end());
    }
    missing -= take;
    if (missing == 0) return {};
    block = link;
  }
}

// A staged change: the entry a put makes (its chain already written), or a
// removal; `seq` orders the changes of one id.
struct Staged {
  DatFileEntry entry;
  std::uint32_t seq;
  bool removed;
};

// A transaction this large beside the directory rewrites every node anyway:
// the tree is built anew from the merged entries instead.
bool rebuild_tree(std::size_t changes, std::size_t entries) { return changes * 16 >= entries; }

}  // namespace

struct TARNWICK_DAT_NO_EXPORT DatWriter::State {
  std::unique_ptr<writer::File> file;
  DatHeader header;
  std::uint64_t length = 0;
  std::uint32_t residue = 0;
  Tree tree;
  writer::Space space;
  // Blocks of a directory that was not a proper B-tree, dropped at the first commit.
  std::vector<std::uint32_t> replaced_nodes;
  // The transaction: its changes in the order made (the last of an id wins),
  // the chains of puts a later change of the same id superseded (first block,
  // size), and the writes of its chains not yet made.
  std::vector<Staged> staged;
  std::size_t staged_sorted = 0;  // staged[0, staged_sorted) ascend by id, one each
  std::vector<std::pair<std::uint32_t, std::uint32_t>> superseded;
  std::uint32_t next_seq = 0;
  std::unique_ptr<writer::WriteBatch> batch;
  bool in_transaction = false;
  bool broken = false;

  GridShape grid() const { return GridShape{header.block_size, residue}; }
  std::expected<std::vector<std::uint32_t>, DatError> chain_blocks(const DatFileEntry& e) {
    std::vector<std::uint32_t> blocks;
    TW_RETURN_IF_ERROR(follow_chain(*file, grid(), length, e.offset, e.size, nullptr,
                                    [&](std::uint64_t b) -> std::expected<void, DatError> {
                                      blocks.push_back(static_cast<std::uint32_t>(b));
                                      return {};
                                    }));
    return blocks;
  }
  // Starts the transaction at its first write: freed blocks are reused only
  // when no reader holds the archive open now (a reader opening later sees
  // the committed state, which reaches none of them).
  std::expected<void, DatError> begin() {
    if (in_transaction) return {};
    TW_ASSIGN_OR_RETURN(const bool readers, file->readers_present());
    space.begin(!readers);
    in_transaction = true;
    return {};
  }
  // Sorts the changes by id and keeps the last of each; the chains of the
  // others are superseded.
  void compact();
  std::expected<void, DatError> commit();
};

void DatWriter::State::compact() {
  if (staged_sorted == staged.size()) return;
  // Changes made in ascending id order (a build, a copy) need no sort.
  if (std::adjacent_find(staged.begin() + static_cast<std::ptrdiff_t>(staged_sorted > 0 ? staged_sorted - 1 : 0),
                         staged.end(), [](const Staged& a, const Staged& b) { return a.entry.id >= b.entry.id; }) ==
      staged.end()) {
    staged_sorted = staged.size();
    return;
  }
  std::sort(staged.begin(), staged.end(), [](const Staged& a, const Staged& b) {
    return a.entry.id != b.entry.id ? a.entry.id < b.entry.id : a.seq < b.seq;
  });
  std::size_t out = 0;
  for (std::size_t k = 0; k < staged.size(); ++k) {
    if (k + 1 < staged.size() && staged[k + 1].entry.id == staged[k].entry.id) {
      if (!staged[k].removed && staged[k].entry.size != 0)
        superseded.emplace_back(staged[k].entry.offset, staged[k].entry.size);
      continue;
    }
    staged[out++] = staged[k];
  }
  staged.resize(out);
  staged_sorted = out;
}

std::expected<std::unique_ptr<DatWriter::State>, DatError> DatWriter::load(std::unique_ptr<writer::File> file) {
  TW_ASSIGN_OR_RETURN(const std::uint64_t length, file->size());
  Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(length, HEADER_END)));
  TW_RETURN_IF_ERROR(file->read_at(0, head));
  ByteReader reader(head);
  reader.seek(HEADER_OFFSET);
  TW_ASSIGN_OR_RETURN(DatHeader header, DatHeader::read(reader));
  const std::uint32_t bs = header.block_size;
  if (bs <= 4)
    return std::unexpected(
        DatError::Corruption{"block size " + std::to_string(bs) + " leaves no room for block payload"});
  if (bs > MAX_BLOCK_SIZE)
    return std::unexpected(DatError::Other{"block size " + std::to_string(bs) + " is larger than the writer's " +
                                           std::to_string(MAX_BLOCK_SIZE)});
  if (length > UINT32_MAX)
    return std::unexpected(DatError::Other{"archive of " + std::to_string(length) +
                                           " bytes is longer than its 32-bit offsets address"});

  auto state = std::make_unique<DatWriter::State>(DatWriter::State{
      .file = std::move(file), .header = header, .length = length, .residue = header.root_offset % bs,
      .tree = {}, .space = writer::Space(bs, {}, {}, 0), .replaced_nodes = {}, .staged = {}, .superseded = {},
      .batch = {}});
  writer::File& f = *state->file;
  Grid grid(state->grid(), length);
  const GridShape& shape = grid.shape();
  const auto reach = [&grid](std::uint64_t b) -> std::expected<void, DatError> {
    Grid::Mark& m = grid.mark(b);
    if (m != Grid::UNUSED)
      return std::unexpected(DatError::Corruption{"block at offset " + block_text(b) + " is used twice"});
    m = Grid::REACHED;
    return {};
  };

  // The directory, depth first and pre-order as a reader walks it, with an
  // explicit stack; a node reached twice shares blocks and is refused above.
  std::vector<TreeNode> nodes;
  bool proper = true;
  struct Pending {
    std::uint32_t offset;
    std::uint32_t parent;
    std::uint32_t slot;
  };
  std::vector<Pending> pending;
  if (header.root_offset != 0) pending.push_back({header.root_offset, Tree::NONE, 0});
  Bytes bytes;
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    TreeNode node;
    node.offset = p.offset;
    const auto reach_node_block = [&](std::uint64_t b) -> std::expected<void, DatError> {
      TW_RETURN_IF_ERROR(reach(b));
      node.blocks.push_back(static_cast<std::uint32_t>(b));
      return {};
    };
    TW_RETURN_IF_ERROR(follow_chain(f, shape, length, p.offset, DIRECTORY_NODE_SIZE, &bytes, reach_node_block));
    ByteReader r(bytes);
    TW_ASSIGN_OR_RETURN(DirectoryNode read, DirectoryNode::read(r));
    node.entries = read.entries;
    const auto number = static_cast<std::uint32_t>(nodes.size());
    if (p.parent != Tree::NONE) nodes[p.parent].children[p.slot] = number;
    if (!read.is_leaf()) {
      const std::uint32_t children = std::min(read.entry_count, NODE_ENTRIES) + 1;
      node.children.assign(children, Tree::NONE);
      for (std::uint32_t j = children; j-- > 0;) {
        if (read.branches[j] == 0)
          proper = false;
        else
          pending.push_back({read.branches[j], number, j});
      }
    }
    nodes.push_back(std::move(node));
  }

  // The index as a reader builds it: of each id, the entry visited last. A
  // proper tree holds each id once, in order, so its entries are the index.
  Tree tree = Tree::adopt(nodes, nodes.empty() ? Tree::NONE : 0);
  const bool keep_tree = proper && tree.check(false).empty();
  std::vector<DatFileEntry> index;
  if (keep_tree) {
    index = tree.entries();
  } else {
    // Each sort key holds the id above the entry's place in the visit, which
    // fits in 32 bits (a node holds at most 61 entries in 1,716 bytes of a
    // file shorter than 4 GiB).
    std::vector<DatFileEntry> visited;
    for (const TreeNode& n : nodes) visited.insert(visited.end(), n.entries.begin(), n.entries.end());
    std::vector<std::uint64_t> keys(visited.size());
    for (std::size_t k = 0; k < keys.size(); ++k) keys[k] = std::uint64_t{visited[k].id} << 32 | k;
    std::sort(keys.begin(), keys.end());
    index.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (k + 1 == keys.size() || keys[k] >> 32 != keys[k + 1] >> 32)
        index.push_back(visited[static_cast<std::uint32_t>(keys[k])]);
  }
  for (const DatFileEntry& e : index)
    TW_RETURN_IF_ERROR(follow_chain(f, shape, length, e.offset, e.size, nullptr, reach));

  if (!keep_tree) {
    // Rebuilt from the index at the first commit; the old nodes' blocks are
    // dropped then.
    for (const TreeNode& n : nodes) state->replaced_nodes.insert(state->replaced_nodes.end(), n.blocks.begin(), n.blocks.end());
    tree = Tree::build(index);
  }
  state->tree = std::move(tree);

  // The free list, used only when it checks out: free_count blocks on the grid
  // inside the file, none reached or seen twice, ending at free_tail with a
  // link of 0. Otherwise its blocks are treated like any others nothing reaches.
  std::vector<std::uint32_t> free_list;
  bool free_ok = header.free_count != 0 || (header.free_head == 0 && header.free_tail == 0);
  std::uint64_t at = header.free_head;
  std::uint32_t link = 0;
  for (std::uint32_t k = 0; free_ok && k < header.free_count; ++k) {
    if (k > 0) at = link;
    if (!shape.on_grid(at) || at + bs > length || grid.mark(at) != Grid::UNUSED) {
      free_ok = false;
      break;
    }
    std::array<std::byte, 4> raw{};
    TW_RETURN_IF_ERROR(f.read_at(at, raw));
    link = load_le<std::uint32_t>(raw);
    grid.mark(at) = Grid::FREE;
    free_list.push_back(static_cast<std::uint32_t>(at));
  }
  if (free_ok && header.free_count != 0 && (at != header.free_tail || link != 0)) free_ok = false;
  if (!free_ok) {
    for (const std::uint32_t b : free_list) grid.mark(b) = Grid::UNUSED;
    free_list.clear();
  }
  state->space = writer::Space(bs, std::move(free_list), grid.unused(), shape.grid_at_or_after(length));
  state->batch = std::make_unique<writer::WriteBatch>(*state->file);
  return state;
}

DatWriter::DatWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
DatWriter::DatWriter(DatWriter&&) noexcept = default;
DatWriter& DatWriter::operator=(DatWriter&&) noexcept = default;
DatWriter::~DatWriter() = default;

std::expected<DatWriter, DatError> DatWriter::open_file(std::unique_ptr<writer::File> file, WriterOptions options) {
  TW_ASSIGN_OR_RETURN(const bool locked, file->lock_writer(options.wait_for_lock));
  if (!locked) return std::unexpected(DatError::Other{std::string(WRITER_BUSY)});
  TW_ASSIGN_OR_RETURN(auto state, load(std::move(file)));
  return DatWriter(std::move(state));
}

bool is_writer_busy(const DatError& error) {
  const auto* other = std::get_if<DatError::Other>(&error.variant());
  return other != nullptr && other->message == WRITER_BUSY;
}

std::expected<DatWriter, DatError> DatWriter::open(const std::filesystem::path& path, WriterOptions options) {
  auto file = writer::open_posix(path);
  if (!file) return std::unexpected(DatError::PathError{path, file.error()});
  return open_file(std::move(*file), options);
}

std::expected<Bytes, DatError> DatWriter::empty_archive(const CreateOptions& options) {
  if (options.block_size <= 4 || options.block_size > MAX_BLOCK_SIZE)
    return std::unexpected(DatError::Other{"block size " + std::to_string(options.block_size) +
                                           " is outside 5 to " + std::to_string(MAX_BLOCK_SIZE)});
  DatHeader h = options.kept;
  h.block_size = options.block_size;
  h.file_size = static_cast<std::uint32_t>(HEADER_END);
  h.free_head = h.free_tail = h.free_count = 0;
  h.root_offset = 0;
  Bytes out(HEADER_OFFSET, std::byte{0});
  ByteWriter w(out);
  h.write(w);
  return out;
}

std::expected<DatWriter, DatError> DatWriter::create(const std::filesystem::path& path, CreateOptions options) {
  TW_ASSIGN_OR_RETURN(const Bytes initial, empty_archive(options));
  auto file = writer::create_posix(path, initial);
  if (!file) return std::unexpected(DatError::PathError{path, file.error()});
  return open_file(std::move(*file), {});
}

std::expected<void, DatError> DatWriter::put(std::uint32_t id, std::span<const std::byte> content,
                                             const PutOptions& options) {
  State& st = *state_;
  if (st.broken) return std::unexpected(must_reopen());
  if (content.size() > UINT32_MAX)
    return std::unexpected(DatError::Other{"content of " + std::to_string(content.size()) +
                                           " bytes is larger than an entry's 32-bit size"});
  Staged s{.entry = {.bit_flags = options.flags & ~1u, .id = id, .offset = 0, .size = 0,
                     .timestamp = options.timestamp, .version = options.version},
           .seq = st.next_seq++, .removed = false};
  // Compressed only when that saves a block of the chain, unless the caller insists.
  std::optional<Bytes> compressed;
  if (options.force_compressed)
    compressed = compress_lrs(content, options.level);
  else if (options.level > 0)
    compressed = compress_lrs_if_smaller(content, options.level, st.header.block_size - 4);
  std::span<const std::byte> stored = content;
  if (compressed && compressed->size() <= UINT32_MAX) {
    stored = *compressed;
    s.entry.bit_flags |= 1u;
  }
  s.entry.size = static_cast<std::uint32_t>(stored.size());
  if (!stored.empty()) {
    TW_RETURN_IF_ERROR(st.begin());
    // A failed write leaves blocks nothing reaches; the writer must be reopened.
    auto first = st.space.write_chain(stored, *st.batch);
    if (!first) {
      st.broken = true;
      return std::unexpected(std::move(first.error()));
    }
    s.entry.offset = *first;
  }
  st.staged.push_back(s);
  // Repeated changes of the same ids are folded, so memory follows the
  // distinct ids the transaction changes.
  if (st.staged.size() >= 4096 && st.staged.size() >= 2 * st.staged_sorted) st.compact();
  return {};
}

std::expected<void, DatError> DatWriter::remove(std::uint32_t id) {
  State& st = *state_;
  if (st.broken) return std::unexpected(must_reopen());
  st.staged.push_back(Staged{.entry = {.bit_flags = 0, .id = id, .offset = 0, .size = 0, .timestamp = 0, .version = 0},
                             .seq = st.next_seq++, .removed = true});
  if (st.staged.size() >= 4096 && st.staged.size() >= 2 * st.staged_sorted) st.compact();
  return {};
}

void DatWriter::discard() {
  State& st = *state_;
  // What the puts wrote is reached by nothing; their blocks are unused again.
  // The file may have grown past the committed length: fresh blocks are then
  // taken from the committed length on, over what the puts left there.
  st.batch->drop();
  st.length = std::max(st.length, st.batch->written_end());
  st.space.abandon();
  st.staged.clear();
  st.staged_sorted = 0;
  st.superseded.clear();
  st.in_transaction = false;
}

std::expected<void, DatError> DatWriter::commit() {
  if (state_->broken) return std::unexpected(must_reopen());
  if (state_->staged.empty()) return {};
  // Whatever fails from here on, the in-memory tree and free space may be half
  // changed: the writer is unusable until reopened.
  state_->broken = true;
  TW_RETURN_IF_ERROR(state_->commit());
  state_->broken = false;
  return {};
}

std::expected<void, DatError> DatWriter::State::commit() {
  TW_RETURN_IF_ERROR(begin());
  compact();
  writer::WriteBatch& out = *batch;
  std::vector<std::uint32_t> dropped = std::exchange(replaced_nodes, {});
  const auto drop_chain = [&](const std::optional<DatFileEntry>& old) -> std::expected<void, DatError> {
    if (!old || old->size == 0) return {};
    TW_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> blocks, chain_blocks(*old));
    dropped.insert(dropped.end(), blocks.begin(), blocks.end());
    return {};
  };

  // 1. The directory, in blocks the committed state does not reach. Removals
  // of ids it does not hold change nothing, and rewrite no node.
  const auto changes = static_cast<std::size_t>(std::ranges::count_if(
      staged, [&](const Staged& s) { return !s.removed || tree.find(s.entry.id).has_value(); }));
  if (changes > 0 && rebuild_tree(changes, tree.size())) {
    // Merged with the committed entries, ascending, and built bottom-up.
    const std::vector<DatFileEntry> old = tree.entries();
    std::vector<DatFileEntry> merged;
    merged.reserve(old.size() + staged.size());
    std::size_t k = 0;
    for (const Staged& s : staged) {
      for (; k < old.size() && old[k].id < s.entry.id; ++k) merged.push_back(old[k]);
      if (k < old.size() && old[k].id == s.entry.id) TW_RETURN_IF_ERROR(drop_chain(old[k++]));
      if (!s.removed) merged.push_back(s.entry);
    }
    merged.insert(merged.end(), old.begin() + static_cast<std::ptrdiff_t>(k), old.end());
    const std::vector<std::uint32_t> old_nodes = tree.take_all_blocks();
    dropped.insert(dropped.end(), old_nodes.begin(), old_nodes.end());
    tree = Tree::build(merged);
  } else {
    for (const Staged& s : staged)
      TW_RETURN_IF_ERROR(drop_chain(s.removed ? tree.remove(s.entry.id) : tree.put(s.entry)));
  }
  const std::vector<std::uint32_t> dropped_nodes = tree.take_dropped_blocks();
  dropped.insert(dropped.end(), dropped_nodes.begin(), dropped_nodes.end());
  Bytes node_bytes;
  for (const std::uint32_t n : tree.unwritten_bottom_up()) {
    TreeNode& node = tree.node(n);
    DirectoryNode d;
    for (std::size_t j = 0; j < node.children.size(); ++j) d.branches[j] = tree.node(node.children[j]).offset;
    d.entry_count = static_cast<std::uint32_t>(node.entries.size());
    d.entries = node.entries;
    node_bytes.clear();
    ByteWriter w(node_bytes);
    d.write(w);
    TW_ASSIGN_OR_RETURN(node.offset, space.write_chain(node_bytes, out, &node.blocks));
  }
  DatHeader next = header;
  next.root_offset = tree.root() == Tree::NONE ? 0 : tree.node(tree.root()).offset;
  TW_RETURN_IF_ERROR(space.finish(out, next));
  TW_RETURN_IF_ERROR(out.flush());
  // A block reused at the end of a file that ended inside it is written
  // whole, so the file may now end past the blocks it had.
  const std::uint64_t next_length = std::max(space.length_after(length), out.written_end());
  if (next_length > UINT32_MAX)
    return std::unexpected(writer::past_32_bit_offsets());
  next.file_size = static_cast<std::uint32_t>(next_length);
  // Chains that a later put of the same id superseded are reached by nothing
  // once this commit is made: their blocks are freed like dropped ones.
  for (const auto& [offset, size] : superseded) {
    TW_RETURN_IF_ERROR(follow_chain(*file, grid(), next_length, offset, size, nullptr,
                                    [&](std::uint64_t b) -> std::expected<void, DatError> {
                                      dropped.push_back(static_cast<std::uint32_t>(b));
                                      return {};
                                    }));
  }
  // 2. The new blocks are durable before anything reaches them.
  TW_RETURN_IF_ERROR(file->sync());
  // 3. The header flips in one write inside the first sector.
  Bytes old_header;
  Bytes new_header;
  {
    ByteWriter w(old_header);
    header.write(w);
    ByteWriter v(new_header);
    next.write(v);
  }
  const auto put_back = [&](DatError e) -> std::expected<void, DatError> {
    static_cast<void>(file->write_at(HEADER_OFFSET, old_header));
    return std::unexpected(std::move(e));
  };
  if (auto w = file->write_at(HEADER_OFFSET, new_header); !w) return put_back(w.error());
  // 4. The header is durable; a failure is not retried.
  if (auto s = file->sync(); !s) return put_back(s.error());

  header = std::move(next);
  length = next_length;
  space.committed(std::move(dropped));
  staged.clear();
  staged_sorted = 0;
  superseded.clear();
  in_transaction = false;
  return {};
}

const DatHeader& DatWriter::header() const { return state_->header; }
std::optional<DatFileEntry> DatWriter::entry(std::uint32_t id) const { return state_->tree.find(id); }
std::size_t DatWriter::size() const { return state_->tree.size(); }
std::size_t DatWriter::staged() const {
  // Changes of ids changed before count once.
  State& st = *state_;
  st.compact();
  return st.staged.size();
}

}  // namespace tarnwick_dat
