// Files written whole or not at all: the content goes to a file no name
// refers to (or to a random temporary name where the system has no such
// files), and only a finished file gets its name.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tarnwick_cli {

// An open descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes `bytes` as the file `name` in the directory open as `dir`. Without
// `replace` an existing `name` (of any kind) is left as it is and EEXIST
// comes back; with it, whatever `name` is (a file, a symbolic link) is
// replaced by the new file, and nothing is ever written through it. Returns
// 0 or the errno of the failing step; a failure leaves no file behind, and a
// process killed meanwhile leaves at most a temporary name beginning with
// ".tarnwick-", which no later run ever needs. The temporary name does not
// grow with `name`, so any name the system allows can be written.
// With `mtime`, the file's modification time is set to it (seconds since
// the epoch) before it gets its name. While an interrupt is pending (see
// interrupt.hpp) a file under a temporary name is removed, not named, and
// EINTR comes back.
int write_whole_file(int dir, const std::string& name, std::span<const std::byte> bytes, bool replace,
                     std::optional<std::time_t> mtime = std::nullopt);

}  // namespace tarnwick_cli
