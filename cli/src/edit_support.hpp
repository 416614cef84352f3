// What the editing subcommands share: opening the archive's writer with
// one-line errors, reading a file to put (refusing what an entry cannot
// hold), the put options, and committing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/utils.hpp"
#include "tarnwick_dat/writer.hpp"

namespace tarnwick_cli {

// Opens the writer of the archive at `path` for subcommand `command`, never
// waiting for another writer. Refuses, as open_archive does, a path that is
// not a regular file. On failure reports one line and returns the exit
// status: EXIT_USAGE for a path that cannot be used, EXIT_PROBLEMS for an
// archive the writer refuses (shared blocks, another writer holding it).
std::expected<tarnwick_dat::DatWriter, int> open_writer(std::string_view command, const std::filesystem::path& path);

// Commits the writer's staged changes; on failure reports one line and
// returns EXIT_PROBLEMS.
std::expected<void, int> commit_changes(std::string_view command, const std::filesystem::path& path,
                                        tarnwick_dat::DatWriter& writer);

// The whole content of `path` (or standard input for "-"): refused with one
// line naming the path when it cannot be read, is not a regular file or a
// stream, or holds more bytes than an entry's 32-bit size (checked before
// reading a regular file, and as standard input arrives). The error is the
// cause, for "<command>: <path>: <cause>".
std::expected<tarnwick_dat::Bytes, std::string> read_content(const std::filesystem::path& path);

// The options of an entry to put, as given on the command line.
struct EntryOptions {
  int level = tarnwick_dat::LRS_LEVEL_DEFAULT;
  bool store = false;
  std::optional<std::uint32_t> timestamp;
  std::optional<std::uint32_t> version;
  bool replace = false;
};

// Adds --level, --store, --timestamp, --version and --replace to `command`.
void add_entry_options(CLI::App& command, EntryOptions& options);

// The writer's options for `id`: the given ones, the replaced entry's
// timestamp, version and flags (bit 0 aside) for those not given, and for a
// new entry the current time and version 0.
tarnwick_dat::PutOptions put_options(const EntryOptions& options, const std::optional<tarnwick_dat::DatFileEntry>& old);

// "added" or "replaced" for a dry run's line.
std::string change_word(const std::optional<tarnwick_dat::DatFileEntry>& old);

// Writes `text` on standard output; false (with one line reported for
// `command`) when that fails.
bool write_out(std::string_view command, std::string_view text);

}  // namespace tarnwick_cli
