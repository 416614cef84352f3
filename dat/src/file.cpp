// File services for the archive (see file.hpp).
#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tarnwick_dat::file {

std::expected<int, IoError> open_read_only(const std::filesystem::path& path) {
  for (;;) {
    // O_NONBLOCK: opening a FIFO that has no writer must not wait. It changes
    // nothing for a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      // The reader lock tells a writer that this snapshot may still be read,
      // so it does not reuse the blocks later commits free. Held until close.
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = static_cast<off_t>(READER_LOCK_AT);
      lock.l_len = 1;
      static_cast<void>(::fcntl(fd, F_OFD_SETLK, &lock));
      return fd;
    }
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

std::optional<std::uint64_t> length_of(unsigned mode, std::int64_t stat_size, std::int64_t (*seek_end)(int), int fd) {
  if (S_ISREG(mode)) return static_cast<std::uint64_t>(stat_size);
  // A block device reports no size in its metadata, but its end can be sought.
  if (S_ISBLK(mode)) {
    const std::int64_t end = seek_end(fd);
    if (end >= 0) return static_cast<std::uint64_t>(end);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> archive_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return length_of(st.st_mode, st.st_size, [](int f) -> std::int64_t { return ::lseek(f, 0, SEEK_END); }, fd);
}

std::expected<void, IoError> pread_exact(int fd, std::uint64_t offset, std::span<std::byte> out) {
  while (!out.empty()) {
    // An offset past what off_t can express cannot be inside the file.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(IoError::fill_whole_buffer());
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0) return std::unexpected(IoError::fill_whole_buffer());
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> copy_exact(std::span<const std::byte> bytes, std::uint64_t offset,
                                        std::span<std::byte> out) {
  if (out.empty()) return {};
  if (offset > bytes.size() || out.size() > bytes.size() - offset)
    return std::unexpected(IoError::fill_whole_buffer());
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

std::expected<std::uint64_t, IoError> SequentialReader::position() const {
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(IoError::from_os(errno));
  return static_cast<std::uint64_t>(pos);
}

std::expected<void, IoError> SequentialReader::seek(std::uint64_t pos) const {
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(IoError::from_os(EINVAL));
  if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0) return std::unexpected(IoError::from_os(errno));
  return {};
}

std::expected<void, IoError> SequentialReader::read_exact(std::span<std::byte> out, const IoError& eof) const {
  while (!out.empty()) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0) return std::unexpected(eof);
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarnwick_dat::file
