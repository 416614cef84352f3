// Whole-file writes: an unnamed file (O_TMPFILE) linked in once written, or,
// where the file system has none, a randomly named temporary file renamed.
#include "whole_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "interrupt.hpp"
#include "tarnwick_common/text.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

// Tries before giving up on finding an unused temporary name.
constexpr int NAME_TRIES = 16;

// ".tarnwick-" and sixteen random hexadecimal digits: names that neither a
// leftover of an earlier run nor another thread will hold.
std::string temporary_name() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
  return ".tarnwick-" + tarnwick_common::hex8(static_cast<std::uint32_t>(bits >> 32)) +
         tarnwick_common::hex8(static_cast<std::uint32_t>(bits));
}

// Gives the unnamed file open as `fd` the name `name` in `dir`; EEXIST when
// the name is taken.
int link_unnamed(int fd, int dir, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT) return error;
  // No /proc: the descriptor itself, which needs a capability most callers lack.
  return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Puts the finished temporary file `temp` in place as `name`. Without
// `replace` an existing `name` is left as it is and EEXIST comes back; the
// check and the rename are one step (or a link, where the file system cannot
// rename that way), so no file that appeared meanwhile is overwritten.
int place(int dir, const std::string& temp, const std::string& name, bool replace) {
  if (replace) return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

// A new file under a random temporary name in `dir`; fills `temp`.
int create_temporary(int dir, std::string& temp) {
  for (int tries = 0; tries < NAME_TRIES; ++tries) {
    temp = temporary_name();
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Sets the modification time of the file open as `fd` (the access time too);
// 0 or the errno.
int set_time(int fd, std::optional<std::time_t> mtime) {
  if (!mtime) return 0;
  const struct timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

// `bytes` into `fd`, its time set, then closed; 0 or the first errno.
int fill_and_close(int fd, std::span<const std::byte> bytes, std::optional<std::time_t> mtime) {
  int error = write_all(fd, bytes);
  if (error == 0) error = set_time(fd, mtime);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int write_whole_file(int dir, const std::string& name, std::span<const std::byte> bytes, bool replace,
                     std::optional<std::time_t> mtime) {
  const int unnamed = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (unnamed >= 0) {
    Descriptor file(unnamed);
    if (const int error = write_all(file.fd(), bytes); error != 0) return error;
    if (const int error = set_time(file.fd(), mtime); error != 0) return error;
    if (!replace) return link_unnamed(file.fd(), dir, name);
    // Replacing takes a rename, and a rename takes a name: linked under a
    // temporary one first, renamed over `name` at once.
    for (int tries = 0; tries < NAME_TRIES; ++tries) {
      const std::string temp = temporary_name();
      const int linked = link_unnamed(file.fd(), dir, temp);
      if (linked == EEXIST) continue;
      if (linked != 0) return linked;
      const int error = interrupted() != 0 ? EINTR : place(dir, temp, name, true);
      if (error != 0) ::unlinkat(dir, temp.c_str(), 0);
      return error;
    }
    return EEXIST;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
  // No unnamed files here: a named temporary file.
  std::string temp;
  const int fd = create_temporary(dir, temp);
  if (fd < 0) return errno;
  int error = fill_and_close(fd, bytes, mtime);
  if (error == 0 && interrupted() != 0) error = EINTR;
  if (error == 0) error = place(dir, temp, name, replace);
  if (error != 0) ::unlinkat(dir, temp.c_str(), 0);
  return error;
}

}  // namespace tarnwick_cli
