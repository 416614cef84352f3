// Pieces every subcommand of the tarnwick tool shares: exit statuses, the
// one-line error report, file-id parsing, opening an archive, whole writes,
// and running work on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick_dat/error.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_cli {

// Exit statuses: success, the archive has problems or an entry failed, and a
// bad command line or a path that cannot be used.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_PROBLEMS = 1;
inline constexpr int EXIT_USAGE = 2;

// Writes "tarnwick: <what>: <cause>" as one line on standard error. Control
// characters in either text (a path can hold any byte) are written escaped, so
// the report stays one line and sends nothing to the terminal.
void report(std::string_view what, std::string_view cause);

// The usage error for a value that is not a file id, naming the value.
inline constexpr std::string_view ID_FORMS = "expected a file id such as 0x330007DB or 330007DB";

// A file id written as 0x330007DB or 330007DB: one to eight hexadecimal
// digits, with or without 0x. Nothing else (signs, spaces, more digits).
std::optional<std::uint32_t> parse_id(std::string_view text);
// A type prefix written as 0x33 or 33: one or two hexadecimal digits.
std::optional<std::uint8_t> parse_prefix(std::string_view text);

// "0x" followed by eight upper-case hexadecimal digits.
std::string id_text(std::uint32_t id);
// Two upper-case hexadecimal digits.
std::string prefix_text(std::uint8_t prefix);

// Opens the archive at `path` for subcommand `command`. Refuses, before the
// library touches it, anything that is neither a regular file nor a block
// device (a directory, a FIFO that would block the open, a socket). On
// failure reports one line and returns the exit status: EXIT_USAGE when the
// path cannot be used, EXIT_PROBLEMS when the file is no readable archive.
std::expected<tarnwick_dat::DatDatabase, int> open_archive(std::string_view command,
                                                           const std::filesystem::path& path);

// The exit status a library error stands for: EXIT_USAGE for a path that
// cannot be opened, EXIT_PROBLEMS for everything the archive's bytes caused.
int status_of(const tarnwick_dat::DatError& error);

// True for a read error the operating system reported (not one the
// archive's bytes caused, such as a chain that runs past its end).
bool is_os_error(const tarnwick_dat::DatError& error);

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
// Returns the errno of the failure, or 0.
int write_all(int fd, std::span<const std::byte> bytes);

// The thread count to use: `requested` when given, else the machine's
// parallelism (at least 1), never more than `work_items` (at least 1).
unsigned thread_count(std::optional<unsigned> requested, std::size_t work_items);

// Calls `work(i)` once for every i in [0, count), on `threads` threads that
// take the next index as they become free. Returns when every call returned.
// When a thread cannot be created the remaining work runs on the calling
// thread. `work` must be safe to call concurrently for different indexes.
void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

}  // namespace tarnwick_cli
