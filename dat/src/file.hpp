// File services for the archive: a read-only, non-blocking, close-on-exec
// open; a sequential reader for the header (with position query and restore);
// and exact positioned reads at 64-bit offsets. Interrupted calls are retried.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/error.hpp"

namespace tarnwick_dat::file {

// Bytes far past any archive data that the advisory locks cover: a reader
// holds a shared lock on READER_LOCK_AT while open; the one writer an
// exclusive lock on WRITER_LOCK_AT (open-file-description locks, one byte each).
inline constexpr std::uint64_t READER_LOCK_AT = std::uint64_t{1} << 62;
inline constexpr std::uint64_t WRITER_LOCK_AT = READER_LOCK_AT + 1;

// Opens `path` for reading only. The open never waits (a FIFO without a writer
// opens at once) and the descriptor is not inherited by child processes. It
// takes the shared reader lock without waiting (a writer only asks about it and
// never holds it); where locks are not supported the open goes on without one.
std::expected<int, IoError> open_read_only(const std::filesystem::path& path);

// The length of the file behind `fd` when it can be known: a regular file's
// size, or a block device's end found by seeking there. Nothing for a FIFO, a
// socket or a character device, or when the query fails.
std::optional<std::uint64_t> archive_length(int fd);

// The length rule of archive_length, given the file's type bits, its stat
// size, and a way to seek to its end (a negative result is a failure).
std::optional<std::uint64_t> length_of(unsigned mode, std::int64_t stat_size, std::int64_t (*seek_end)(int), int fd);

// Fills `out` from absolute offset `offset` without moving the file position.
// Reaching the end of the file first fails with "failed to fill whole buffer".
std::expected<void, IoError> pread_exact(int fd, std::uint64_t offset, std::span<std::byte> out);

// Fills `out` from `bytes` at `offset`, with the result pread_exact gives for
// a file holding `bytes`: "failed to fill whole buffer" when they end first.
std::expected<void, IoError> copy_exact(std::span<const std::byte> bytes, std::uint64_t offset,
                                        std::span<std::byte> out);

// Sequential reads at the file position, for the header.
class SequentialReader {
 public:
  explicit SequentialReader(int fd) : fd_(fd) {}

  std::expected<std::uint64_t, IoError> position() const;
  std::expected<void, IoError> seek(std::uint64_t pos) const;
  // Fills `out` from the file position, advancing it. A short stream fails with
  // Io `eof` (the bytes that did arrive are consumed).
  std::expected<void, IoError> read_exact(std::span<std::byte> out, const IoError& eof) const;

 private:
  int fd_;
};

}  // namespace tarnwick_dat::file
