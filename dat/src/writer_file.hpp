// The one interface through which the archive writer touches its file: exact
// positioned reads and writes, a data sync, the length, and the two advisory
// locks (one writer at a time; whether any reader holds the archive open).
// Tests put a simulated disk behind it to replay crashes and inject errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "tarnwick_dat/error.hpp"

namespace tarnwick_dat::writer {

// The refusal of a write that would make the file longer than the header's
// 32-bit file_size and offsets can say.
inline DatError past_32_bit_offsets() {
  return DatError::Other{"the archive would grow past 4 GiB, beyond its 32-bit offsets"};
}

class File {
 public:
  virtual ~File() = default;

  // Fills `out` from `offset`; the file ending first fails with "failed to
  // fill whole buffer".
  virtual std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) = 0;
  // Writes all of `data` at `offset`, growing the file when it ends before.
  virtual std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::byte> data) = 0;
  // Makes every write so far durable (fdatasync). A failure is final: the
  // caller never calls it again to "retry" the same writes.
  virtual std::expected<void, IoError> sync() = 0;
  virtual std::expected<std::uint64_t, IoError> size() = 0;
  // Takes the one-writer lock for the life of the file: true when taken,
  // false when another writer holds it and `wait` is false.
  virtual std::expected<bool, IoError> lock_writer(bool wait) = 0;
  // Whether any reader that takes the reader lock holds the archive open now.
  virtual std::expected<bool, IoError> readers_present() = 0;
};

// The archive at `path` opened for reading and writing (close-on-exec).
std::expected<std::unique_ptr<File>, IoError> open_posix(const std::filesystem::path& path);

// A new archive at `path` holding `initial` bytes: written to a temporary
// file beside it, synced, renamed into place only if nothing is there yet
// (EEXIST otherwise), and the directory synced. The file comes back open.
std::expected<std::unique_ptr<File>, IoError> create_posix(const std::filesystem::path& path,
                                                           std::span<const std::byte> initial);

}  // namespace tarnwick_dat::writer
