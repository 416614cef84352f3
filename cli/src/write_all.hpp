// Whole writes to a descriptor.
#pragma once

#include <cstddef>
#include <span>

namespace tarnwick_cli {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
// Returns the errno of the failure, or 0.
int write_all(int fd, std::span<const std::byte> bytes);

}  // namespace tarnwick_cli
