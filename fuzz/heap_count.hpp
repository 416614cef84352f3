// Counting the heap a fuzz input costs: the most bytes held at once while it ran,
// and all the bytes it allocated.
#pragma once

#include <cstdint>

namespace tarnwick_fuzz {

// Counts heap bytes from its construction on: peak() is the most the process held at
// once beyond what it held when the count began (allocations made before and freed
// during the count lower the figure, so it never overstates). Under AddressSanitizer
// the sanitizer's allocation hooks count every malloc and operator new; elsewhere the
// target's own replacement of the global operator new and delete counts what C++
// allocates. One count at a time, on one thread; the counters are the fuzz binary's
// own and nothing in the library sees them.
class HeapCount {
 public:
  HeapCount();
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

  std::uint64_t peak() const;
  // Every byte allocated since the count began, freed or not.
  std::uint64_t total() const;
};

}  // namespace tarnwick_fuzz
