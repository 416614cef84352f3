// DatDatabase::open at 10,000 to 1,000,000 entries, beside the walk-only floors: the
// same directory nodes read and their branches followed, without decoding entries or
// building an index, with two preads per block (a link, then the payload) and with one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bench_alloc.hpp"
#include "bench_archive.hpp"
#include "bench_pairs.hpp"
#include "tarnwick_dat/lib.hpp"

namespace {

using tarnwick_dat::DIRECTORY_NODE_SIZE;
using tarnwick_dat::NODE_BRANCHES;

std::uint32_t u32_at(const std::byte* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Walks the directory as open does, reading each node's chain with one or two preads
// per block, and returns the number of entry slots the nodes claim.
template <bool TwoPreadsPerBlock>
std::uint64_t walk(int fd) {
  std::array<std::byte, tarnwick_dat::DatHeader::SIZE> header{};
  ::pread(fd, header.data(), header.size(), tarnwick_dat::HEADER_OFFSET);
  const std::uint32_t block_size = u32_at(header.data() + 4);
  const std::uint32_t payload = block_size - 4;
  std::vector<std::byte> node(DIRECTORY_NODE_SIZE);
  std::vector<std::byte> block(block_size + DIRECTORY_NODE_SIZE);
  std::vector<std::uint32_t> pending{u32_at(header.data() + 32)};
  std::uint64_t entries = 0;
  while (!pending.empty()) {
    std::uint64_t at = pending.back();
    pending.pop_back();
    if (at == 0) continue;
    for (std::size_t filled = 0; filled < node.size();) {
      std::uint32_t link = 0;
      std::size_t take = std::min<std::size_t>(payload, node.size() - filled);
      if constexpr (TwoPreadsPerBlock) {
        ::pread(fd, &link, 4, static_cast<off_t>(at));
        if (link == 0) take = node.size() - filled;
        ::pread(fd, node.data() + filled, take, static_cast<off_t>(at + 4));
      } else {
        ::pread(fd, block.data(), 4 + payload, static_cast<off_t>(at));
        link = u32_at(block.data());
        if (link == 0) {
          take = node.size() - filled;
          if (take > payload) ::pread(fd, block.data() + 4 + payload, take - payload, static_cast<off_t>(at + block_size));
        }
        std::memcpy(node.data() + filled, block.data() + 4, take);
      }
      filled += take;
      at = link;
    }
    const std::uint32_t count = u32_at(node.data() + 4 * NODE_BRANCHES);
    entries += count;
    if (u32_at(node.data()) == 0) continue;
    for (std::uint32_t j = std::min(count, NODE_BRANCHES - 1) + 1; j-- > 0;)
      if (const std::uint32_t child = u32_at(node.data() + 4 * j); child != 0) pending.push_back(child);
  }
  return entries;
}

std::filesystem::path archive_for(benchmark::State& state) {
  return tarnwick_bench::scaled_archive(static_cast<std::uint32_t>(state.range(0)));
}

void open(benchmark::State& state) {
  const std::filesystem::path path = archive_for(state);
  if (path.empty()) return state.SkipWithError("no archive of this size");
  {
    // The open archive's own heap: what is still allocated once open has returned.
    const std::int64_t before = tarnwick_bench::live_heap_bytes();
    const auto db = tarnwick_dat::DatDatabase::open(path);
    const std::int64_t held = tarnwick_bench::live_heap_bytes() - before;
    state.counters["index_bytes_per_entry"] =
        static_cast<double>(held) / static_cast<double>(db ? std::max<std::size_t>(db->entries().size(), 1) : 1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick_dat::DatDatabase::open(path));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  tarnwick_bench::compare_with(state, {"open/walk_two_preads_per_block", "open/walk_one_pread_per_block"});
}

template <bool TwoPreadsPerBlock>
void walk_floor(benchmark::State& state) {
  const std::filesystem::path path = archive_for(state);
  if (path.empty()) return state.SkipWithError("no archive of this size");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(walk<TwoPreadsPerBlock>(fd));
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Ids of the archive's entries in a scattered order, for lookups that miss the
// processor's caches as a caller's would.
std::vector<std::uint32_t> scattered_ids(const tarnwick_dat::DatDatabase& db) {
  std::vector<std::uint32_t> ids;
  const auto entries = db.entries();
  for (std::size_t k = 0; k < 4096 && !entries.empty(); ++k)
    ids.push_back(entries[(k * 2'654'435'761u) % entries.size()].id);
  return ids;
}

// One lookup by id in the open archive's index.
void lookup(benchmark::State& state) {
  const auto db = tarnwick_dat::DatDatabase::open(archive_for(state));
  if (!db) return state.SkipWithError("no archive of this size");
  const std::vector<std::uint32_t> ids = scattered_ids(*db);
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db->entry(ids[k++ % ids.size()]));
  tarnwick_bench::compare_with(state, {"open/lookup_in_hash_map"});
}

// Baseline: the same lookups in a hash map from id to entry, the index's former shape.
void lookup_in_hash_map(benchmark::State& state) {
  const auto db = tarnwick_dat::DatDatabase::open(archive_for(state));
  if (!db) return state.SkipWithError("no archive of this size");
  std::unordered_map<std::uint32_t, tarnwick_dat::DatFileEntry> index;
  for (const tarnwick_dat::DatFileEntry& e : db->entries()) index.emplace(e.id, e);
  const std::vector<std::uint32_t> ids = scattered_ids(*db);
  std::size_t k = 0;
  for (auto _ : state) {
    const auto found = index.find(ids[k++ % ids.size()]);
    benchmark::DoNotOptimize(found == index.end() ? std::optional<tarnwick_dat::DatFileEntry>() : found->second);
  }
}

#define TW_OPEN_SIZES ArgName("entries")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
TW_BENCH(open, "open/open")->TW_OPEN_SIZES;
TW_BENCH(walk_floor<true>, "open/walk_two_preads_per_block")->TW_OPEN_SIZES;
TW_BENCH(walk_floor<false>, "open/walk_one_pread_per_block")->TW_OPEN_SIZES;
#define TW_LOOKUP_SIZES ArgName("entries")->Arg(10'000)->Arg(100'000)->Arg(1'000'000)
TW_BENCH(lookup, "open/lookup")->TW_LOOKUP_SIZES;
TW_BENCH(lookup_in_hash_map, "open/lookup_in_hash_map")->TW_LOOKUP_SIZES;

}  // namespace
