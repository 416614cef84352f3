// Heap accounting for the benchmarks: the binary replaces the global operator new and
// delete with versions that count the bytes currently allocated.
#pragma once

#include <cstdint>

namespace tarnwick_bench {

// Bytes allocated through operator new and not yet freed, across all threads.
std::int64_t live_heap_bytes();

}  // namespace tarnwick_bench
