// Compaction into the writer's file interface, so that tests can compact
// into a simulated disk; the source mapped with the bound of its image
// given, so that tests can take either path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "tarnwick_dat/compact.hpp"
#include "writer_file.hpp"

namespace tarnwick_dat {

// The same as write_compacted to a path, into `out`: an empty file that
// already holds the header area's first bytes or nothing. Every byte of the
// compacted archive is written through it, then it is synced.
std::expected<void, CompactFailure> write_compacted(const DatDatabase& source, writer::File& out);

// The same with the contents copied from `image`, the bytes `source` was
// opened from, where their chains can be followed there whole.
std::expected<void, CompactFailure> write_compacted(const DatDatabase& source,
                                                   std::optional<std::span<const std::byte>> image, writer::File& out);

// CompactSource::map, the archive held in memory when it is at most
// `image_bound` bytes long (ARCHIVE_IMAGE_BOUND for CompactSource::map).
std::expected<CompactSource, DatError> map_for_compacting(const std::filesystem::path& path, std::uint64_t image_bound);

}  // namespace tarnwick_dat
