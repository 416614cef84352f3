// Content for measuring and testing LRS compression, from fixed seeds: what the
// archive holds (the reference archive's compressed entries), the usual kinds of
// content (text, binary tables, fixed records) and the shapes that are hardest for
// a match finder. Tests and benchmarks share it.
#pragma once

#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"

namespace tarnwick_tools {

struct CorpusItem {
  std::string name;
  std::vector<Bytes> contents;  // compressed one by one
};

// The corpus the compression levels are judged on, in this order:
//   reference  the reference archive's compressed entries (739 of them, 2.5 MB)
//   text       256 KiB of lines of words and numbers from a small vocabulary
//   binary     256 KiB of vertex tables: floats near a grid, 16-bit indices, small counts
//   records    256 KiB of 40-byte records whose fields change a little from one to the next
std::vector<CorpusItem> compression_corpus();

// Shapes that make a match finder search long (each about `size` bytes):
//   zeros         one byte value throughout
//   runs          runs of 1 to 300 equal bytes, values drawn from a few
//   near_matches  16 bytes repeated with a 17th byte that differs each time, so that
//                 thousands of 16-byte matches lie in the window and no 17-byte one
//   noise         random bytes, nothing to match
std::vector<CorpusItem> hard_shapes(std::size_t size);

}  // namespace tarnwick_tools
