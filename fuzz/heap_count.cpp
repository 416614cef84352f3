// The heap counters of the fuzz binaries that link this file (see heap_count.hpp).
#include "heap_count.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TW_FUZZ_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_FUZZ_HEAP_HOOKS 1
#endif
#endif

#if !defined(TW_FUZZ_HEAP_HOOKS)
#include <malloc.h>
#elif __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's allocator interface, for compilers that ship the runtime
// without this header (g++ 12).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace tarnwick_fuzz {
namespace {

// Bytes held now and the most held at once, both relative to the start of the count.
// Signed: frees of blocks allocated before the count take `live` below zero.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> most{0};
std::atomic<std::uint64_t> all{0};  // every byte allocated

void allocated(std::size_t size) {
  all.fetch_add(size, std::memory_order_relaxed);
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(size);
  std::int64_t seen = most.load(std::memory_order_relaxed);
  while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void released(std::size_t size) { live.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed); }

#if defined(TW_FUZZ_HEAP_HOOKS)
// The sanitizer runs these around every allocation and release, a release while the
// block is still allocated (so its size can be asked for).
void on_malloc(const volatile void*, std::size_t size) { allocated(size); }
void on_free(const volatile void* block) {
  if (block != nullptr && __sanitizer_get_ownership(block) != 0) released(__sanitizer_get_allocated_size(block));
}

bool install_hooks() { return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0; }
#endif

}  // namespace

HeapCount::HeapCount() {
#if defined(TW_FUZZ_HEAP_HOOKS)
  static const bool installed = install_hooks();
  if (!installed) std::abort();
#endif
  live.store(0, std::memory_order_relaxed);
  most.store(0, std::memory_order_relaxed);
  all.store(0, std::memory_order_relaxed);
}

std::uint64_t HeapCount::peak() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, most.load(std::memory_order_relaxed)));
}

std::uint64_t HeapCount::total() const { return all.load(std::memory_order_relaxed); }

}  // namespace tarnwick_fuzz

#if !defined(TW_FUZZ_HEAP_HOOKS)
// Without the sanitizer's hooks, the global operator new and delete of the fuzz binary
// count what they hand out: the block's usable size on allocation and on release, so a
// release needs no size of its own. The array and nothrow forms of the standard library
// forward to these.
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  tarnwick_fuzz::allocated(::malloc_usable_size(block));
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  tarnwick_fuzz::released(::malloc_usable_size(block));
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
#endif
