// Proving an archive sound: every entry's chain read once while its blocks
// are claimed, and the exact overlap pass (find_overlaps) only when that read
// cannot prove that no two entries share a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/block_claims.hpp"
#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/export.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_dat {

// Calls work(i) once for every i in [0, count), on as many threads as it
// chooses, and returns when every call has returned.
using IndexRunner = std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;

// The runner that calls work(0), work(1), ... in turn on the calling thread.
TARNWICK_DAT_EXPORT void run_in_order(std::size_t count, const std::function<void(std::size_t)>& work);

// Receives the entry at `index` in entries() with its stored bytes as
// read_file_data gives them (or its read's error). Called concurrently for
// different indexes when the runner uses several threads.
using StoredVisitor = std::function<void(std::size_t index, std::expected<Bytes, DatError> stored)>;

// The entries of `db` whose contents share blocks, exactly as find_overlaps
// gives them (empty for a sound archive), at the cost of one read of every
// chain when the archive is sound. One pass reads every entry through one
// BlockClaims, in runs of neighbouring entries handed to `run`; when no read
// stops at a claimed block and none fails in the operating system, no two
// entries share a block and find_overlaps is never run. Otherwise, or when
// the archive's length is unknown, find_overlaps decides.
//
// With `visit`, the pass also hands over every entry's stored bytes: each
// entry the result does not name is visited exactly once (an entry whose
// claiming read stopped is read again, unclaimed, after the overlap pass; all
// of them hold together at most the archive's length); an entry the result
// names may have been visited before its overlap was known, and should be
// reported for the overlap alone. Without `visit` the pass stops at its first
// doubt. Fails only as find_overlaps fails.
TARNWICK_DAT_EXPORT std::expected<std::vector<Overlap>, DatError> prove_sound(const DatDatabase& db, const IndexRunner& run,
                                                          const StoredVisitor& visit = {});

// The problem an overlapping entry reports, in one line: "chain comes back to
// its own bytes at block 0x0000C000" or "content shares blocks with
// 0x06000000 from block 0x0000C000".
TARNWICK_DAT_EXPORT std::string overlap_problem(const Overlap& overlap);

// What testing one entry's stored bytes found.
struct TARNWICK_DAT_EXPORT StoredCheck {
  bool read = false;        // the stored bytes were read
  std::uint64_t bytes = 0;  // how many
  bool script = false;      // the entry is a PhysicsScript and was decoded
  std::vector<std::string> problems;  // one line each, as `tarnwick test` words them
};

// Tests an entry's stored bytes as read_file_data gave them (or its read's
// error): a compressed entry must decompress to at least the size its stream
// declares, and a PhysicsScript must decode and re-encode to the same bytes.
TARNWICK_DAT_EXPORT StoredCheck check_stored(const DatFileEntry& entry, std::expected<Bytes, DatError> stored);

}  // namespace tarnwick_dat
