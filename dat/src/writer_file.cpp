// The writer's file on a POSIX file system (see writer_file.hpp). The locks
// are open-file-description locks on single bytes far past any archive data,
// so they never cover bytes anyone reads, and two descriptors of one process
// see each other's locks.
#include "writer_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>
#include <string>

#include "file.hpp"
#include "tarnwick_common/try.hpp"

namespace tarnwick_dat::writer {
namespace {

struct flock lock_request(short type, std::uint64_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(at);
  lock.l_len = 1;
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override { ::close(fd_); }

  std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) override {
    return file::pread_exact(fd_, offset, out);
  }

  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::byte> data) override {
    while (!data.empty()) {
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected(IoError::from_os(EFBIG));
      const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_os(errno));
      }
      if (n == 0) return std::unexpected(IoError::write_whole_buffer());
      data = data.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  std::expected<void, IoError> sync() override {
    // Not retried on EINTR either: the kernel may have dropped the pages it
    // failed to write, and a second call would report a success that is not one.
    if (::fdatasync(fd_) != 0) return std::unexpected(IoError::from_os(errno));
    return {};
  }

  std::expected<std::uint64_t, IoError> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_os(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  std::expected<bool, IoError> lock_writer(bool wait) override {
    struct flock lock = lock_request(F_WRLCK, file::WRITER_LOCK_AT);
    for (;;) {
      if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
      return std::unexpected(IoError::from_os(errno));
    }
  }

  std::expected<bool, IoError> readers_present() override {
    // Asks whether an exclusive lock would conflict, without taking it: a
    // reader opening at this moment is never refused its shared lock.
    struct flock lock = lock_request(F_WRLCK, file::READER_LOCK_AT);
    if (::fcntl(fd_, F_OFD_GETLK, &lock) != 0) return std::unexpected(IoError::from_os(errno));
    return lock.l_type != F_UNLCK;
  }

 private:
  int fd_;
};

std::expected<int, IoError> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(IoError::from_os(errno));
  }
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  TW_ASSIGN_OR_RETURN(const int fd, open_fd(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(IoError::from_os(err));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<File>, IoError> open_posix(const std::filesystem::path& path) {
  TW_ASSIGN_OR_RETURN(const int fd, open_fd(path, O_RDWR));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno == 0 || S_ISREG(st.st_mode) ? EINVAL : errno;
    ::close(fd);
    return std::unexpected(IoError::from_os(S_ISDIR(st.st_mode) ? EISDIR : err));
  }
  return std::make_unique<PosixFile>(fd);
}

std::expected<std::unique_ptr<File>, IoError> create_posix(const std::filesystem::path& path,
                                                           std::span<const std::byte> initial) {
  const std::filesystem::path dir = path.parent_path();
  std::random_device entropy;
  const std::filesystem::path temp =
      path.string() + ".tmp-" + std::to_string(entropy()) + "-" + std::to_string(::getpid());
  TW_ASSIGN_OR_RETURN(const int fd, open_fd(temp, O_RDWR | O_CREAT | O_EXCL, 0644));
  auto file = std::make_unique<PosixFile>(fd);
  const auto fail = [&temp](IoError e) -> std::expected<std::unique_ptr<File>, IoError> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = file->write_at(0, initial); !w) return fail(w.error());
  if (auto s = file->sync(); !s) return fail(s.error());
  // Renamed only if nothing has that name: an existing archive is never replaced.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    return fail(IoError::from_os(errno));
  TW_RETURN_IF_ERROR(sync_directory(dir));
  return file;
}

}  // namespace tarnwick_dat::writer
