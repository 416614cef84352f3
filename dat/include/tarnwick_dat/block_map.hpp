// Where an archive's bytes go: every block owned by exactly one of the header
// area, a directory node, one entry's content, the free list, or nothing
// (unreachable), with what keeps the archive from being sound: blocks that two
// owners claim, a directory that is not a proper B-tree, a free list that
// does not check out, chains that cannot be read. Read-only: the archive is
// opened as a reader opens it and nothing is written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {

enum class BlockOwner : std::uint8_t {
  Header,       // the bytes before the first block: the 320 unread bytes and the header
  Directory,    // a directory node's chain
  Content,      // one entry's chain
  Free,         // on the free list
  Unreachable,  // reached by nothing: leaked, or left for a later commit to reuse
  Shared,       // claimed by two owners (the second is the one named)
};

// A run of the archive's bytes with one owner. For Content and Shared, `id`
// is the entry's id; for Directory, the node's number (the order of the walk,
// the root 0). `piece` counts the runs of one chain before this one: a run
// with piece > 0 is where its chain jumped to from somewhere else.
struct TARNWICK_DAT_EXPORT BlockRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  BlockOwner owner = BlockOwner::Unreachable;
  std::uint32_t id = 0;
  std::uint32_t piece = 0;
  friend bool operator==(const BlockRun&, const BlockRun&) = default;
};

// The bytes of each owner; they add up to the archive's length.
struct TARNWICK_DAT_EXPORT BlockTotals {
  std::uint64_t header = 0;
  std::uint64_t directory = 0;
  std::uint64_t content = 0;
  std::uint64_t free = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t shared = 0;
};

struct TARNWICK_DAT_EXPORT ArchiveLayout {
  DatHeader header;
  std::uint64_t length = 0;
  // The first block of the archive's block grid (offsets grid_start + k *
  // block_size, in line with root_offset); the bytes before it are the header area.
  std::uint64_t grid_start = 0;
  // Ascending, adjacent runs of one owner, id and piece joined; together they
  // cover [0, length) exactly once.
  std::vector<BlockRun> runs;
  BlockTotals totals;

  std::uint64_t nodes = 0;            // directory nodes read
  std::uint32_t depth = 0;            // levels of the tree (0: empty)
  std::uint64_t entries = 0;          // entries of the index as a reader builds it
  std::uint64_t free_blocks = 0;      // blocks walked on the free list
  std::uint64_t unreachable_blocks = 0;

  // What makes the archive unsound, one plain line each (at most a few
  // hundred; `more_problems` counts the rest): shared blocks, a directory that
  // is not a proper B-tree (ids out of order or twice, a count above 61, an
  // empty branch, leaves at different depths), a free list that does not check
  // out walked free_count blocks from free_head or followed by its links, a
  // chain that runs off the end of the file or off the block grid.
  std::vector<std::string> problems;
  std::uint64_t more_problems = 0;
  // Entries whose chains share blocks with another owner's (or their own):
  // an archive a writer must refuse.
  bool overlapping = false;
  // Remarks that are no problem: unreachable blocks, file_size differing from
  // the length.
  std::vector<std::string> notes;

  bool sound() const { return problems.empty(); }
};

// Maps the archive at `path`. Fails only as opening does (PathError for a
// path that cannot be opened, a header that cannot be read, a file whose
// length cannot be known) or with an operating-system read error; whatever
// the archive's bytes hold comes back as problems. Every chain is followed as
// a reader follows it, and stops at the first block already claimed, so the
// work is bounded by the archive's blocks plus one per entry and node; memory
// is BlockClaims's and one run per piece of a chain. An archive of at most
// 256 MiB is first read whole into memory, a megabyte per positioned read, and
// its chains followed there (the same map; Other when the file changes length
// while it is read): one pass over the file however its blocks are scattered.
TARNWICK_DAT_EXPORT std::expected<ArchiveLayout, DatError> archive_layout(const std::filesystem::path& path);

// "header", "directory", "content", "free", "unreachable", "shared".
TARNWICK_DAT_EXPORT const char* owner_name(BlockOwner owner);

}  // namespace tarnwick_dat
