// Running the reading subcommands' work on several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "tarnwick_dat/integrity.hpp"

namespace tarnwick_cli {

// The thread count to use: `requested` when given, else the machine's
// parallelism (at least 1), never more than `work_items` (at least 1).
inline constexpr std::size_t WORKER_STACK = std::size_t{1} << 20;

unsigned thread_count(std::optional<unsigned> requested, std::size_t work_items);

// Calls `work(i)` once for every i in [0, count), on `threads` threads that
// take the next index as they become free. Returns when every call returned.
// When a thread cannot be created the remaining work runs on the calling
// thread. `work` must be safe to call concurrently for different indexes.
// An exception thrown by `work` on any thread stops the others taking more
// indexes and is thrown again here once they have all returned. The helper
// threads get WORKER_STACK bytes of stack each, so that many of them fit in
// a small address space.
void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// for_each_index on `threads` threads, as the library's passes take their runner.
tarnwick_dat::IndexRunner runner_on(unsigned threads);

}  // namespace tarnwick_cli
