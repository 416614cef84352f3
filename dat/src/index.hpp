// The index of an open archive (index.cpp): the walked entries sorted by id
// and the hash table of their positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick_dat/lib.hpp"
#include "walk.hpp"

namespace tarnwick_dat {

// A slot of the hash table that holds no position.
inline constexpr std::uint32_t EMPTY_SLOT = UINT32_MAX;

// The walked entries sorted by id, each id once: of the entries with one id,
// the one the walk met last. Holds no spare capacity.
std::vector<DatFileEntry> index_entries(WalkedDirectory walked);

// The hash table of positions of `entries` (sorted, each id once): 1.5 slots
// per entry, each a position or EMPTY_SLOT, probed linearly from an id's home
// slot. Empty when there are no entries or more than 32-bit positions hold.
std::vector<std::uint32_t> hash_positions(std::span<const DatFileEntry> entries);

// The entry of `id` in `entries`, found through `slots` (by binary search
// when `slots` is empty), or null.
const DatFileEntry* find_entry(std::span<const DatFileEntry> entries, std::span<const std::uint32_t> slots,
                               std::uint32_t id);

}  // namespace tarnwick_dat
