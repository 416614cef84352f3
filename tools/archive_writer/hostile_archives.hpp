// The hostile-archive table's archives, by name: loops and deep trees in the
// directory, degenerate block sizes, chains that loop, offsets at the top of
// the 32-bit range (in files longer than 4 GiB), and sizes no file could
// hold. The library's table holds each to its outcome; the tool's tests run
// every subcommand over each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_writer/archive_writer.hpp"

namespace tarnwick_tools {

// Levels of the deep trees: a walk that recursed once per level, with a node's
// 1716 bytes in each frame, would need several times a thread's stack.
inline constexpr std::uint32_t HOSTILE_DEPTH = 30000;

// An archive file: its bytes, then, for a file longer than them, its length
// and the pieces written past them (the rest of the file reads as zeros and
// costs no disk when written sparse).
struct ArchiveFile {
  Bytes bytes;
  std::uint64_t length = 0;                                    // 0: bytes.size()
  std::vector<std::pair<std::uint64_t, Bytes>> beyond;         // (offset, bytes), each past `bytes`
};

// Writes `file` to `path`, replacing it; the length past the bytes is made
// by resizing, so the file is sparse there.
void write_archive_file(const ArchiveFile& file, const std::filesystem::path& path);

// A named archive of the table, built when asked for (the deep trees are
// about 50 MB each).
struct HostileArchive {
  std::string name;
  std::function<ArchiveFile()> build;
};

// Every archive of the table, in its order.
std::vector<HostileArchive> hostile_archives();
// The archive named `name`; throws std::out_of_range for a name not in the table.
HostileArchive hostile_archive(std::string_view name);

// A leaf directory node holding `entries`.
NodeImage leaf(std::vector<DatFileEntry> entries);
// Writes `node` at `offset` as a last block: link 0, then its 1716 bytes, which
// are read contiguously whatever the block size.
void place_node(ArchiveImage& img, std::uint32_t offset, const NodeImage& node);

}  // namespace tarnwick_tools
