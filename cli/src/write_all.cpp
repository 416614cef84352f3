// Whole writes to a descriptor, retried where the system stops short.
#include "write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnwick_cli {

int write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace tarnwick_cli
