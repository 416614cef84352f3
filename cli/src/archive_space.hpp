// The block map of an archive for the subcommands that look at its space
// (verify, repair, compact, map, info), opened with one-line errors.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tarnwick_dat/block_map.hpp"

namespace tarnwick_cli {

// The archive's block map for subcommand `command`: refuses, as open_archive
// does, a path that is no regular file or block device; on failure reports
// one line and returns the exit status.
std::expected<tarnwick_dat::ArchiveLayout, int> map_archive(std::string_view command, const std::filesystem::path& path);

// The lines info adds: used, free and unreachable bytes; empty when the map
// cannot be made.
std::string space_lines(const std::filesystem::path& path);

}  // namespace tarnwick_cli
