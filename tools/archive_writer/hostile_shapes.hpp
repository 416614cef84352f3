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

}  // namespace tarnwick_tools
