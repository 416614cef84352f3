// Test support for the archive writer: a simulated disk behind the writer's
// file interface (durable bytes, the writes since the last sync, injected
// errors, crash images), a std::map model of the directory, and an
// independent check of an archive's image: its contents against the model,
// the B-tree's shape, and that no block is reached twice or is both reached
// and free.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "support/bytes.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/writer.hpp"
#include "wire_model/archive.hpp"
#include "writer_file.hpp"

namespace tarnwick_test {

using tarnwick_dat::DatError;
using tarnwick_dat::IoError;

// One write or sync the writer made.
struct DiskOp {
  bool sync = false;
  std::uint64_t offset = 0;
  Bytes bytes;
};

// What the simulated disk holds, shared between the writer's file and the test.
struct DiskState {
  Bytes durable;             // survives a crash
  std::vector<DiskOp> log;   // every write and sync since the log was cleared
  std::size_t synced = 0;    // log entries made durable
  bool readers = false;      // what readers_present() answers
  bool locked = false;
  // Fails the write or sync whose number (from 0, counting both) is fail_at.
  std::optional<std::size_t> fail_at;
  int fail_errno = EIO;
  std::size_t ops = 0;

  Bytes current;  // what a reader sees now: the durable image with every write applied

  const Bytes& view() const { return current; }
  // Starts over from `image`, durable, with an empty log.
  void reset(Bytes image) {
    durable = image;
    current = std::move(image);
    log.clear();
    synced = 0;
  }
  static void apply(Bytes& image, std::uint64_t offset, std::span<const std::byte> bytes) {
    if (image.size() < offset + bytes.size()) image.resize(static_cast<std::size_t>(offset + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // The writes pending since the last sync.
  std::vector<const DiskOp*> pending() const {
    std::vector<const DiskOp*> out;
    for (std::size_t i = synced; i < log.size(); ++i)
      if (!log[i].sync) out.push_back(&log[i]);
    return out;
  }
  bool inject() {
    const bool fail = fail_at && ops == *fail_at;
    ++ops;
    return fail;
  }
};

class SimDisk final : public tarnwick_dat::writer::File {
 public:
  explicit SimDisk(std::shared_ptr<DiskState> s) : s_(std::move(s)) {}
  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) override {
    const Bytes& v = s_->view();
    if (offset > v.size() || out.size() > v.size() - offset) return std::unexpected(IoError::fill_whole_buffer());
    std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    if (s_->inject()) return std::unexpected(IoError::from_os(s_->fail_errno));
    s_->log.push_back({false, offset, Bytes(data.begin(), data.end())});
    DiskState::apply(s_->current, offset, data);
    return {};
  }
  std::expected<void, IoError> sync() override {
    if (s_->inject()) return std::unexpected(IoError::from_os(s_->fail_errno));
    s_->durable = s_->current;
    s_->log.push_back({true, 0, {}});
    s_->synced = s_->log.size();
    return {};
  }
  std::expected<std::uint64_t, IoError> size() override { return s_->view().size(); }
  std::expected<bool, IoError> lock_writer(bool) override {
    if (s_->locked) return false;
    s_->locked = true;
    return true;
  }
  std::expected<bool, IoError> readers_present() override { return s_->readers; }
  ~SimDisk() override { s_->locked = false; }

 private:
  std::shared_ptr<DiskState> s_;
};

// A file as the model holds it.
struct ModelFile {
  Bytes content;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
  std::uint32_t flags = 0;  // without bit 0
  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};
using Model = std::map<std::uint32_t, ModelFile>;

// Empty when the production reader and the independent reader both read
// `image` as exactly `model`; otherwise what differs.
inline std::string compare_with_model(std::span<const std::byte> image, const Model& model) {
  auto db = tarnwick_dat::DatDatabase::open_memory(image);
  if (!db) return "the reader fails: " + db.error().plain_line();
  if (db->files().size() != model.size())
    return "the reader lists " + std::to_string(db->files().size()) + " entries, the model " +
           std::to_string(model.size());
  auto wire = tarnwick_wire::read_archive(image);
  if (!wire) return "the independent reader fails";
  if (wire->entries.size() != model.size()) return "the independent reader lists another number of entries";
  std::size_t k = 0;
  for (const auto& [id, file] : model) {
    const auto e = db->entry(id);
    if (!e) return "entry " + std::to_string(id) + " is missing";
    if (e->timestamp != file.timestamp || e->version != file.version || (e->bit_flags & ~1u) != file.flags)
      return "entry " + std::to_string(id) + " has other fields";
    auto content = db->get_file(id);
    if (!content) return "entry " + std::to_string(id) + ": " + content.error().plain_line();
    if (*content != file.content) return "entry " + std::to_string(id) + " has other content";
    const tarnwick_wire::ModelEntry& w = wire->entries[k++];
    if (w.id != id) return "the independent reader lists other ids";
    auto wc = tarnwick_wire::read_content(image, *wire, w);
    if (!wc || *wc != file.content) return "the independent reader reads other content for " + std::to_string(id);
  }
  return {};
}

// Empty when no byte is touched by two chains (directory nodes and the
// contents the index holds), and no free-list block, walked free_count blocks
// from free_head or followed from free_head to a link of 0, is reached by the
// directory or met twice. Chains are followed as a reader follows them.
inline std::string check_blocks(std::span<const std::byte> image) {
  if (image.size() < 400) return "short image";
  const std::uint32_t bs = u32_at(image, 324);
  const std::uint32_t head = u32_at(image, 340);
  const std::uint32_t tail = u32_at(image, 344);
  const std::uint32_t count = u32_at(image, 348);
  const std::uint32_t root = u32_at(image, 352);
  std::vector<std::uint8_t> owner(image.size() + 1, 0);
  std::string problem;
  const auto touch_chain = [&](std::uint64_t block, std::uint64_t missing) {
    while (missing > 0 && problem.empty()) {
      if (block + 4 > image.size()) return void(problem = "chain past the end");
      const std::uint32_t link = u32_at(image, block);
      const std::uint64_t take = link == 0 ? missing : std::min<std::uint64_t>(missing, bs - 4);
      if (block + 4 + take > image.size()) return void(problem = "chain past the end");
      for (std::uint64_t b = block; b < block + 4 + take; ++b) {
        if (owner[b] != 0) return void(problem = "byte " + std::to_string(b) + " reached twice");
        owner[b] = 1;
      }
      missing -= take;
      block = link;
    }
  };
  std::vector<std::uint32_t> nodes{root};
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> index;  // id -> offset, size
  while (!nodes.empty() && problem.empty()) {
    const std::uint32_t at = nodes.back();
    nodes.pop_back();
    if (at == 0) continue;
    auto node = tarnwick_wire::read_chain(image, bs, at, 1716);
    if (!node) return "a node cannot be read";
    touch_chain(at, 1716);
    const std::uint32_t n = u32_at(*node, 248);
    for (std::uint32_t k = 0; k < n && k < 61; ++k)
      index[u32_at(*node, 252 + 24 * k + 4)] = {u32_at(*node, 252 + 24 * k + 8), u32_at(*node, 252 + 24 * k + 12)};
    if (u32_at(*node, 0) != 0)
      for (std::uint32_t j = 0; j <= n && j < 62; ++j) nodes.push_back(u32_at(*node, 4 * j));
  }
  for (const auto& [id, place] : index) touch_chain(place.first, place.second);
  if (!problem.empty()) return problem;
  const auto free_block_ok = [&](std::uint64_t b, std::set<std::uint64_t>& seen) -> bool {
    if (b + bs > image.size() || !seen.insert(b).second) return false;
    for (std::uint64_t i = b; i < b + bs; ++i)
      if (owner[i] != 0) return false;
    return true;
  };
  std::set<std::uint64_t> seen;
  std::uint64_t b = head;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (!free_block_ok(b, seen)) return "free block " + std::to_string(b) + " (walked by count) is reached or repeated";
    if (k + 1 == count && b != tail) return "free_tail is not the last of free_count blocks";
    b = u32_at(image, b);
  }
  seen.clear();
  for (b = head; b != 0;) {
    if (!free_block_ok(b, seen)) return "free block " + std::to_string(b) + " (followed to link 0) is reached or repeated";
    b = u32_at(image, b);
  }
  return {};
}

// The bytes of `image` that what its header reaches can depend on: the
// header's 400 bytes, every block of every chain a reader follows (the
// directory's nodes and the contents its index holds: the whole block, and
// past it where a last block's bytes run on), and the link field of every
// block on the free list, walked free_count blocks from free_head or followed
// to a link of 0. An image that agrees with `image` on all of them (and is at
// least as long) reads the same to any reader, and checks out the same.
inline std::vector<bool> reach_of(std::span<const std::byte> image) {
  std::vector<bool> reach(image.size(), false);
  const auto mark = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < std::min<std::uint64_t>(to, image.size()); ++i) reach[i] = true;
  };
  mark(0, 400);
  if (image.size() < 400) return reach;
  const std::uint32_t bs = u32_at(image, 324);
  if (bs <= 4) return reach;
  const auto chain = [&](std::uint64_t block, std::uint64_t missing) {
    for (std::uint64_t steps = 0; missing > 0 && block + 4 <= image.size() && steps <= image.size() / bs; ++steps) {
      const std::uint32_t link = u32_at(image, block);
      const std::uint64_t take = link == 0 ? missing : std::min<std::uint64_t>(missing, bs - 4);
      mark(block, std::max<std::uint64_t>(block + bs, block + 4 + take));
      missing -= take;
      block = link;
    }
  };
  std::vector<std::uint32_t> nodes{u32_at(image, 352)};
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> index;  // id -> offset, size
  for (std::size_t visited = 0; !nodes.empty() && visited <= image.size() / bs; ++visited) {
    const std::uint32_t at = nodes.back();
    nodes.pop_back();
    if (at == 0) continue;
    chain(at, 1716);
    auto node = tarnwick_wire::read_chain(image, bs, at, 1716);
    if (!node) continue;
    const std::uint32_t n = u32_at(*node, 248);
    for (std::uint32_t k = 0; k < n && k < 61; ++k)
      index[u32_at(*node, 252 + 24 * k + 4)] = {u32_at(*node, 252 + 24 * k + 8), u32_at(*node, 252 + 24 * k + 12)};
    if (u32_at(*node, 0) != 0)
      for (std::uint32_t j = 0; j <= n && j < 62; ++j) nodes.push_back(u32_at(*node, 4 * j));
  }
  for (const auto& [id, place] : index) chain(place.first, place.second);
  std::uint64_t b = u32_at(image, 340);
  for (std::uint32_t k = 0; k < u32_at(image, 348) && b != 0 && b + 4 <= image.size(); ++k, b = u32_at(image, b))
    mark(b, b + 4);
  b = u32_at(image, 340);
  for (std::uint64_t k = 0; b != 0 && b + 4 <= image.size() && k <= image.size() / bs; ++k, b = u32_at(image, b))
    mark(b, b + 4);
  return reach;
}

// Empty when the directory of `image` is a proper B-tree of minimum degree 31:
// ids ascending within and between nodes, at most 61 entries, n + 1 children
// for an inner node, every leaf at one depth, at least `min_fill` entries
// below the root (30; a tree another program wrote may hold fewer).
inline std::string check_btree(std::span<const std::byte> image, std::uint32_t min_fill = 30) {
  const std::uint32_t bs = u32_at(image, 324);
  struct Frame {
    std::uint32_t at;
    std::int64_t lo, hi;
    int depth;
  };
  std::vector<Frame> stack;
  if (u32_at(image, 352) != 0) stack.push_back({u32_at(image, 352), -1, std::int64_t{1} << 32, 0});
  int leaf_depth = -1;
  bool root = true;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    auto node = tarnwick_wire::read_chain(image, bs, f.at, 1716);
    if (!node) return "a node cannot be read";
    const std::uint32_t n = u32_at(*node, 248);
    if (n > 61) return "more than 61 entries";
    if (!root && n < min_fill) return "fewer than " + std::to_string(min_fill) + " entries below the root";
    root = false;
    std::int64_t prev = f.lo;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::int64_t id = u32_at(*node, 252 + 24 * k + 4);
      if (id <= prev || id >= f.hi) return "ids out of order";
      prev = id;
    }
    if (u32_at(*node, 0) == 0) {
      if (leaf_depth >= 0 && leaf_depth != f.depth) return "leaves at different depths";
      leaf_depth = f.depth;
      continue;
    }
    for (std::uint32_t j = 0; j <= n; ++j) {
      const std::uint32_t child = u32_at(*node, 4 * j);
      if (child == 0) return "an inner node lacks a child";
      stack.push_back({child, j == 0 ? f.lo : std::int64_t{u32_at(*node, 252 + 24 * (j - 1) + 4)},
                       j == n ? f.hi : std::int64_t{u32_at(*node, 252 + 24 * j + 4)}, f.depth + 1});
    }
  }
  return {};
}

// Seeded content that nothing parses: runs of a few repeated bytes and noise.
inline Bytes content_of(tarnwick_tools::Rng& rng, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::byte>(rng.chance(500) && i > 0 ? static_cast<unsigned>(out[i - 1]) : rng.below(256));
  return out;
}

}  // namespace tarnwick_test
