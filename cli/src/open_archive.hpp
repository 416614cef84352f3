// Opening an archive for a subcommand, with one-line errors.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_dat/lib.hpp"

namespace tarnwick_cli {

// Which kinds of file an archive may be opened from: a regular file, and a
// block device unless refused (a writer works on regular files alone).
enum class BlockDevices { Accept, Refuse };

// Why an archive could not be opened, as open_archive reports it: the line
// "tarnwick: <what>: <cause>" and the exit status.
struct OpenFailure {
  int status = 0;
  std::string what;
  std::string cause;
};

// Why an archive cannot be opened from `path` for subcommand `command`, or
// nothing when it can be tried: the path cannot be looked at, is a
// directory, or is another kind of file than `devices` allows (a FIFO that
// would block the open, a socket). Always EXIT_USAGE.
std::optional<OpenFailure> archive_path_fault(std::string_view command, const std::filesystem::path& path,
                                              BlockDevices devices);

// archive_path_fault with its one line reported: false when there was one.
bool archive_path_usable(std::string_view command, const std::filesystem::path& path, BlockDevices devices);

// How a failure to open `path` that the library gave as `error` is reported:
// when the file's bytes are at fault (not the path, not the system), the
// cause begins with the plain words "not a portal archive: <path>" and the
// library's detail follows in parentheses; otherwise "<path>: <detail>".
OpenFailure unopenable(std::string_view command, const std::filesystem::path& path,
                       const tarnwick_dat::DatError& error);

// open_archive without the report: the failure comes back instead.
std::expected<tarnwick_dat::DatDatabase, OpenFailure> try_open_archive(std::string_view command,
                                                                       const std::filesystem::path& path);

// Opens the archive at `path` for subcommand `command`. Refuses, before the
// library touches it, anything that is neither a regular file nor a block
// device (a directory, a FIFO that would block the open, a socket). On
// failure reports one line and returns the exit status: EXIT_USAGE when the
// path cannot be used, EXIT_PROBLEMS when the file is no readable archive.
std::expected<tarnwick_dat::DatDatabase, int> open_archive(std::string_view command,
                                                           const std::filesystem::path& path);

// Whether a library error came from the operating system (it has an errno),
// rather than from the archive's bytes.
bool is_os_error(const tarnwick_dat::DatError& error);

}  // namespace tarnwick_cli
