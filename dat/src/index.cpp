// The index of an open archive: its entries sorted by id, each id once (the
// entry the walk met last), and a hash table of their positions by id, which
// FileIndex and DatDatabase look ids up in.
#include "index.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace tarnwick_dat {
namespace {

// Keeps, of each run of entries with one id, the one visited last, sorted by
// id. A stable radix sort by id (a pass per id byte that varies) keeps each
// id's entries in visiting order, so the last of each run is the entry that
// replaced the others. The result holds no spare capacity.
std::vector<DatFileEntry> keep_last_by_id(std::vector<DatFileEntry> visited) {
  std::vector<DatFileEntry> spare(visited.size());
  std::array<std::size_t, 256> starts{};
  for (unsigned shift = 0; shift < 32; shift += 8) {
    std::array<std::size_t, 256> counts{};
    for (const DatFileEntry& e : visited) ++counts[(e.id >> shift) & 0xFF];
    if (std::find(counts.begin(), counts.end(), visited.size()) != counts.end()) continue;  // one value: no pass
    std::size_t at = 0;
    for (std::size_t b = 0; b < 256; ++b) {
      starts[b] = at;
      at += counts[b];
    }
    for (const DatFileEntry& e : visited) spare[starts[(e.id >> shift) & 0xFF]++] = e;
    visited.swap(spare);
  }
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < visited.size(); ++k)
    if (k + 1 == visited.size() || visited[k].id != visited[k + 1].id) ++distinct;
  std::vector<DatFileEntry> sorted;
  sorted.reserve(distinct);
  for (std::size_t k = 0; k < visited.size(); ++k)
    if (k + 1 == visited.size() || visited[k].id != visited[k + 1].id) sorted.push_back(visited[k]);
  return sorted;
}

}  // namespace

std::vector<DatFileEntry> index_entries(WalkedDirectory walked) {
  if (walked.in_key_order) return std::move(*walked.in_key_order);
  return keep_last_by_id(std::move(walked.visited));
}

// The hash table of positions: 1.5 slots per entry, each the position of an
// entry in the sorted vector or EMPTY_SLOT, found by probing linearly from the
// id's home slot. At two thirds full a lookup looks at about two entries.

std::size_t home_slot(std::uint32_t id, std::size_t slots) {
  // Multiplicative hashing spreads ids that differ only in a few bits; the
  // product's high half picks a slot without a division.
  return static_cast<std::size_t>((std::uint64_t{id * 0x9E3779B1u} * slots) >> 32);
}

std::vector<std::uint32_t> hash_positions(std::span<const DatFileEntry> entries) {
  // Without a table (no entries, or more than 32-bit positions hold) lookups
  // fall back to a binary search.
  if (entries.empty() || entries.size() >= EMPTY_SLOT) return {};
  std::vector<std::uint32_t> slots(entries.size() + entries.size() / 2 + 1, EMPTY_SLOT);
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    std::size_t at = home_slot(entries[pos].id, slots.size());
    while (slots[at] != EMPTY_SLOT) at = at + 1 == slots.size() ? 0 : at + 1;
    slots[at] = static_cast<std::uint32_t>(pos);
  }
  return slots;
}

const DatFileEntry* find_entry(std::span<const DatFileEntry> entries, std::span<const std::uint32_t> slots,
                               std::uint32_t id) {
  if (slots.empty()) {
    const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const DatFileEntry& e, std::uint32_t key) { return e.id < key; });
    return it != entries.end() && it->id == id ? &*it : nullptr;
  }
  for (std::size_t at = home_slot(id, slots.size());; at = at + 1 == slots.size() ? 0 : at + 1) {
    const std::uint32_t pos = slots[at];
    if (pos == EMPTY_SLOT) return nullptr;
    if (entries[pos].id == id) return &entries[pos];
  }
}

FileIndex::iterator FileIndex::find(std::uint32_t id) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  return found != nullptr ? iterator(found) : end();
}

const DatFileEntry& FileIndex::at(std::uint32_t id) const {
  const DatFileEntry* found = find_entry(entries_, slots_, id);
  if (found == nullptr) throw std::out_of_range("file id " + hex8(id) + " is not indexed");
  return *found;
}

}  // namespace tarnwick_dat
