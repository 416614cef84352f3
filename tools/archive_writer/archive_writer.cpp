// Archive writing: compression, block chains, directory nodes and whole archives.
#include "archive_writer.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tarnwick_tools {
namespace {

using tarnwick_dat::ByteWriter;

// Turns files into one archive image held in memory. Content is optionally compressed, then cut
// into fixed-size blocks that each start with the offset of the next one. The builder sorts the
// files by id, plans the directory tree as index ranges, reserves every block in one pool, and
// then writes contents before nodes and child nodes before parents, because each record stores the
// offset of something already placed. The header is written last, once the root offset and file
// size are known. The distance limit here is what 12 bits hold.
constexpr std::size_t MAX_DISTANCE = 4095;
constexpr std::size_t MIN_MATCH = 2;
// The length is stored as a 4-bit value above MIN_MATCH, so 15 + 2 = 17 is the longest match a
// token can express.
constexpr std::size_t MAX_MATCH = 17;
constexpr std::size_t HASH_BITS = 15;
// Bounds the search per position, so repetitive input with long hash chains costs some compression
// instead of quadratic time.
constexpr std::size_t MAX_CANDIDATES = 48;

// Reads s[p] to s[p + 2], so callers check p + 3 <= size first. The product wraps at 32 bits and
// its top 15 bits pick the bucket; different triples can share one, so matches are still compared
// byte by byte.
std::size_t hash3(std::span<const std::byte> s, std::size_t p) {
  const std::uint32_t v = static_cast<std::uint32_t>(s[p]) | (static_cast<std::uint32_t>(s[p + 1]) << 8) |
                          (static_cast<std::uint32_t>(s[p + 2]) << 16);
  return (v * 2654435761u) >> (32 - HASH_BITS);
}

// The directory tree's shape over entries [lo, hi) of the sorted file list.
struct Shape {
  std::vector<std::size_t> entries;  // indices into the file list
  std::vector<std::unique_ptr<Shape>> children;
};

// Five entries with max_entries 2 give 3 children and 2 separators: rest is 3, each child takes
// one, and the node keeps entries 1 and 3 between children [0,1), [2,3) and [4,5). Two entries
// with max_entries 1 leave rest at 1, so the second child is null.
std::unique_ptr<Shape> shape_tree(std::size_t lo, std::size_t hi, std::size_t max_entries) {
  auto node = std::make_unique<Shape>();
  const std::size_t n = hi - lo;
  if (n <= max_entries) {
    for (std::size_t i = lo; i < hi; ++i) node->entries.push_back(i);
    return node;
  }
  // k separators in the node and k + 1 child slots; slot 0 is never empty, a
  // later slot may be (its branch is then 0).
  const std::size_t children = std::max<std::size_t>(2, std::min(max_entries + 1, (n + 1) / 2));
  const std::size_t rest = n - (children - 1);
  std::size_t at = lo;
  for (std::size_t c = 0; c < children; ++c) {
    const std::size_t take = rest / children + (c < rest % children ? 1 : 0);
    node->children.push_back(take == 0 ? nullptr : shape_tree(at, at + take, max_entries));
    at += take;
    // The separator is taken from between two child ranges, which keeps an in-order walk of the
    // tree in ascending id order.
    if (c + 1 < children) node->entries.push_back(at++);
  }
  return node;
}

std::size_t count_nodes(const Shape& s) {
  std::size_t n = 1;
  for (const auto& c : s.children)
    if (c) n += count_nodes(*c);
  return n;
}

}  // namespace

Bytes compress_lrs(std::span<const std::byte> content) {
  Bytes out;
  ByteWriter w(out);
  w.put_le(static_cast<std::uint32_t>(content.size()));

  // head holds the newest position for each hash and prev links each position to the previous one
  // in its bucket; -1 ends a chain.
  std::vector<std::int64_t> head(std::size_t{1} << HASH_BITS, -1);
  std::vector<std::int64_t> prev(content.size(), -1);
  const auto insert = [&](std::size_t p) {
    if (p + 3 > content.size()) return;
    const std::size_t h = hash3(content, p);
    prev[p] = head[h];
    head[h] = static_cast<std::int64_t>(p);
  };

  std::size_t flag_at = 0;
  int tokens_in_group = 8;  // forces a flag byte before the first token
  // Reserves a flag byte when a group of eight is full, then sets bits in it as tokens arrive,
  // highest bit first. It must run before the token's own bytes are pushed, or the flag byte would
  // land after them. Empty content never gets here, so its output is just the four size bytes.
  const auto start_token = [&](bool back_reference) {
    if (tokens_in_group == 8) {
      flag_at = out.size();
      out.push_back(std::byte{0});
      tokens_in_group = 0;
    }
    if (back_reference) out[flag_at] |= static_cast<std::byte>(0x80u >> tokens_in_group);
    ++tokens_in_group;
  };

  std::size_t p = 0;
  while (p < content.size()) {
    std::size_t best_len = 0, best_dist = 0;
    if (p + 3 <= content.size()) {
      const std::size_t limit = std::min(MAX_MATCH, content.size() - p);
      std::int64_t cand = head[hash3(content, p)];
      for (std::size_t tries = 0; cand >= 0 && tries < MAX_CANDIDATES; ++tries) {
        const auto c = static_cast<std::size_t>(cand);
        // Chains run from newest to oldest, so once one candidate is too far away the rest are
        // too.
        if (p - c > MAX_DISTANCE) break;
        std::size_t len = 0;
        while (len < limit && content[c + len] == content[p + len]) ++len;
        // The strict comparison keeps the nearest of equally long matches. A match may run past p
        // into itself: "aaaaaa" becomes one literal and a reference of distance 1 and length 5.
        if (len > best_len) {
          best_len = len;
          best_dist = p - c;
          if (len == limit) break;
        }
        cand = prev[c];
      }
    }
    if (best_len >= MIN_MATCH + 1 || (best_len == MIN_MATCH && best_dist <= 255)) {
      start_token(true);
      out.push_back(static_cast<std::byte>(best_dist & 0xFF));
      // Distance 300 with length 5 is stored as 0x2C, then 0x13: the high nibble is 300 >> 8 and
      // the low nibble is 5 - 2.
      out.push_back(static_cast<std::byte>(((best_dist >> 8) << 4) | (best_len - MIN_MATCH)));
      // Positions inside the match are indexed too, so later matches can start in the middle of
      // it.
      for (std::size_t k = 0; k < best_len; ++k) insert(p + k);
      p += best_len;
    } else {
      start_token(false);
      out.push_back(content[p]);
      insert(p);
      ++p;
    }
  }
  return out;
}

DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size, std::uint32_t bit_flags) {
  return {.bit_flags = bit_flags, .id = id, .offset = offset, .size = size, .timestamp = 0x5EED, .version = 3};
}

Bytes NodeImage::bytes() const {
  const tarnwick_dat::DirectoryNode node{
      branches, entry_count.value_or(static_cast<std::uint32_t>(entries.size())), entries};
  Bytes out;
  out.reserve(tarnwick_dat::DIRECTORY_NODE_SIZE);
  ByteWriter w(out);
  node.write(w);
  return out;
}

ArchiveImage::ArchiveImage(std::uint32_t block_size) : block_size_(block_size) {
  // Four bytes of each block hold the link; a size of 4 would make the payload zero and blocks_for
  // divide by it.
  if (block_size < 5) throw std::invalid_argument("block size must leave payload room");
  header.block_size = block_size;
  header.version_string.assign(16, std::byte{0});
  // The first block starts at the first multiple of the block size past the header.
  const std::uint64_t header_end = tarnwick_dat::HEADER_OFFSET + DatHeader::SIZE;
  // Because the image never starts empty, no allocated block has offset 0, which leaves 0 free to
  // mean the end of a chain or an absent branch.
  image_.resize(static_cast<std::size_t>((header_end + block_size - 1) / block_size * block_size));
}

// With 1024-byte blocks the payload is 1020, so 1020 bytes need one block and 1021 need two.
std::size_t ArchiveImage::blocks_for(std::uint64_t size) const {
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (size + payload_per_block() - 1) / payload_per_block()));
}

std::vector<std::uint32_t> ArchiveImage::allocate(std::size_t count) {
  std::vector<std::uint32_t> blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (image_.size() + block_size_ > UINT32_MAX) throw std::length_error("archive exceeds 32-bit offsets");
    blocks.push_back(static_cast<std::uint32_t>(image_.size()));
    image_.resize(image_.size() + block_size_);
  }
  return blocks;
}

void ArchiveImage::write_chain(std::span<const std::uint32_t> blocks, std::span<const std::byte> content) {
  if (blocks.size() != blocks_for(content.size())) throw std::invalid_argument("wrong number of blocks for chain");
  const std::size_t chunk = payload_per_block();
  // For 2500 bytes in 1024-byte blocks the chunks are 1020, 1020 and 460. Empty content still gets
  // its one block, with a zero link and an untouched payload.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    put_u32(blocks[i], i + 1 < blocks.size() ? blocks[i + 1] : 0);
    const std::size_t from = i * chunk;
    const std::size_t take = std::min(chunk, content.size() - std::min(content.size(), from));
    if (take != 0) put_bytes(std::uint64_t{blocks[i]} + 4, content.subspan(from, take));
  }
}

std::uint32_t ArchiveImage::add_chain(std::span<const std::byte> content) {
  const auto blocks = allocate(blocks_for(content.size()));
  write_chain(blocks, content);
  return blocks.front();
}

void ArchiveImage::put_u32(std::uint64_t offset, std::uint32_t value) {
  std::array<std::byte, 4> raw{};
  tarnwick_dat::store_le<std::uint32_t>(raw, value);
  put_bytes(offset, raw);
}

void ArchiveImage::put_bytes(std::uint64_t offset, std::span<const std::byte> data) {
  // Growing may move the buffer, so data must not be a view into this image.
  if (offset + data.size() > image_.size()) image_.resize(static_cast<std::size_t>(offset + data.size()));
  std::copy(data.begin(), data.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
}

Bytes ArchiveImage::finish() const {
  Bytes out = image_;
  Bytes head;
  ByteWriter w(head);
  header.write(w);
  std::copy(head.begin(), head.end(), out.begin() + static_cast<std::ptrdiff_t>(tarnwick_dat::HEADER_OFFSET));
  return out;
}

void ArchiveBuilder::add_file(std::uint32_t id, Bytes content, bool compress, std::uint32_t timestamp,
                              std::uint32_t version) {
  File f{id, compress ? compress_lrs(content) : std::move(content), compress ? 1u : 0u, timestamp, version};
  // The index is files_.size() before the push, which is where a new file lands; a repeated id
  // keeps its old position.
  const auto [at, added] = index_.try_emplace(id, files_.size());
  if (added)
    files_.push_back(std::move(f));
  else
    files_[at->second] = std::move(f);
}

Bytes ArchiveBuilder::build() const {
  ArchiveImage image(options_.block_size);
  image.header.magic = options_.magic;
  image.header.engine_version = options_.engine_version;
  image.header.game_version = options_.game_version;
  image.header.version_minor = options_.version_minor;
  image.header.dataset = options_.dataset;
  image.header.subset = options_.subset;
  for (std::size_t i = 0; i < options_.version_string.size() && i < image.header.version_string.size(); ++i)
    image.header.version_string[i] = static_cast<std::byte>(options_.version_string[i]);
  if (options_.banner.size() > tarnwick_dat::HEADER_OFFSET) throw std::invalid_argument("banner reaches the header");
  image.put_bytes(0, std::as_bytes(std::span(options_.banner)));

  std::vector<const File*> sorted;
  for (const File& f : files_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const File* a, const File* b) { return a->id < b->id; });

  // A setting of 0 is raised to 1, and larger ones are capped at what a node can hold.
  const std::size_t per_node = std::clamp<std::size_t>(options_.max_entries_per_node, 1, tarnwick_dat::NODE_ENTRIES);
  const std::unique_ptr<Shape> root = sorted.empty() ? nullptr : shape_tree(0, sorted.size(), per_node);

  // Every block the archive needs, handed out in order or in a seeded shuffle.
  std::size_t total = 0;
  for (const File* f : sorted)
    if (!f->stored.empty()) total += image.blocks_for(f->stored.size());
  // This total must count exactly what place() later takes, since place() slices the pool without
  // a bounds check.
  if (root) total += count_nodes(*root) * image.blocks_for(tarnwick_dat::DIRECTORY_NODE_SIZE);
  std::vector<std::uint32_t> pool = image.allocate(total);
  if (options_.scatter_seed != 0) {
    Rng rng(options_.scatter_seed);
    // A Fisher-Yates shuffle: each step swaps the last unsettled slot with one drawn from those up
    // to and including it.
    for (std::size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[rng.below(i)]);
  }
  std::size_t next = 0;
  const auto place = [&](std::span<const std::byte> content) {
    const std::size_t n = image.blocks_for(content.size());
    const std::span<const std::uint32_t> blocks(pool.data() + next, n);
    next += n;
    image.write_chain(blocks, content);
    return blocks.front();
  };

  std::vector<DatFileEntry> entries;
  for (const File* f : sorted) {
    DatFileEntry e;
    e.bit_flags = f->bit_flags;
    e.id = f->id;
    e.size = static_cast<std::uint32_t>(f->stored.size());
    // An empty stored form takes no block and records offset 0, matching the total above. An empty
    // file added with compression still stores its size field, so it does get a block.
    e.offset = f->stored.empty() ? 0 : place(f->stored);
    e.timestamp = f->timestamp;
    e.version = f->version;
    entries.push_back(e);
  }

  // Children are placed before their parent, which records their offsets.
  const auto write_node = [&](const auto& self, const Shape& s) -> std::uint32_t {
    NodeImage node;
    for (std::size_t c = 0; c < s.children.size(); ++c)
      if (s.children[c]) node.branches[c] = self(self, *s.children[c]);
    for (std::size_t i : s.entries) node.entries.push_back(entries[i]);
    return place(node.bytes());
  };
  image.header.root_offset = root ? write_node(write_node, *root) : 0;
  image.header.file_size = static_cast<std::uint32_t>(image.size());
  return image.finish();
}

}  // namespace tarnwick_tools
