// Counts the heap bytes in use, so a benchmark can measure what a structure holds.
#include "bench_alloc.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tarnwick_bench {
namespace {

// A function-local static exists from its first use, so allocations made during other files'
// static initialisation can be counted.
std::atomic<std::int64_t>& live() {
  static std::atomic<std::int64_t> bytes{0};
  return bytes;
}

void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which would look like a failure here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size, not the requested one, because counted_free has only the pointer to
  // measure; both sides then cancel exactly.
  live().fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  // The size must be read before the block is freed.
  live().fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

std::int64_t live_heap_bytes() { return live().load(std::memory_order_relaxed); }

}  // namespace tarnwick_bench

void* operator new(std::size_t size) { return tarnwick_bench::counted_alloc(size); }
void* operator new[](std::size_t size) { return tarnwick_bench::counted_alloc(size); }
void operator delete(void* p) noexcept { tarnwick_bench::counted_free(p); }
void operator delete[](void* p) noexcept { tarnwick_bench::counted_free(p); }
// The sized forms ignore the size passed in.
void operator delete(void* p, std::size_t) noexcept { tarnwick_bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tarnwick_bench::counted_free(p); }
