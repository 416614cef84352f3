// Archives that are legal entry by entry but cost a reader that pays per block
// visited far more than their size: the same shapes serve the tests (small)
// and the benchmarks (full size).
#pragma once

#include <cstdint>

#include "archive_writer/archive_writer.hpp"

namespace tarnwick_tools {

// Block size 5: one block holding "z" whose link is itself, and file
// 0x33000001 of `length` bytes starting there. The file is padded to `length`
// bytes, so the size is one the archive's length allows.
ArchiveImage self_linked_block(std::uint32_t length);

// Block size 5: `nodes` directory nodes in a line, each one's chain four blocks
// of its own (the offset of the next node, in slot 0) that end in one zero
// block shared by all, which links to itself. The file is padded to `length`
// bytes.
ArchiveImage nodes_sharing_a_looping_block(std::uint32_t nodes, std::uint64_t length);

// In `img` (block size 5): `nodes` directory nodes in a line, each one's chain
// four blocks of its own (the offset of the next node, in slot 0; 0 in the
// last) that go on into the chain at `tail`, shared by all. Returns the first
// node's offset.
std::uint32_t nodes_in_a_line(ArchiveImage& img, std::uint32_t nodes, std::uint32_t tail);

// Block size 1720, a directory node to a block: `nodes` nodes in a line (slot
// 0 the next), 61 entries each, then one zero block that ends the file. Every
// entry is a PhysicsScript (0x33000000 on) whose chain is a last block (link
// 0) in that final block's last KiB and whose size is the file's length less
// one byte: each passes the size bound, its block holds a few hundred bytes
// of the size, and its read fails "failed to fill whole buffer". A reader that
// made room for the size it claims pays the file's length per entry.
ArchiveImage failing_tail(std::uint32_t nodes);

}  // namespace tarnwick_tools
