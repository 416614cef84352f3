/*
 * Checks every entry of a database in parallel and gathers the problems into one list. The
 * library's prove_sound drives the pass, using the thread runner given here and handing each
 * entry's stored bytes to a callback that fills that entry's result slot. Overlaps are merged in
 * afterwards, on the calling thread.
 */
#include "integrity.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <span>
#include <thread>
#include <utility>

#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/integrity.hpp"
#include "tarnwick_dat/utils.hpp"

namespace tarnwick_python {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatFileEntry;

// Runs `work(i)` for i in [0, count) on `threads` threads, each taking the next index.
void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::jthread> pool;
  // Starts at 1 because the calling thread drains too: threads = 4 starts three more. The pool is
  // declared last, so its jthreads join before `next` and `drain` are destroyed.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(drain);
  drain();
}

}  // namespace

std::expected<std::vector<Problem>, DatError> test_archive(const DatDatabase& db, unsigned threads) {
  const std::span<const DatFileEntry> entries = db.entries();
  std::vector<tarnwick_dat::StoredCheck> results(entries.size());
  // 0 threads become 1, and 8 threads for 3 entries become 3. The inner max keeps the upper bound
  // at 1 for an empty archive, as clamp needs.
  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(std::max<std::size_t>(entries.size(), 1)));

  // An entry that shares blocks reports the overlap alone, whatever reading it found.
  const auto runner = [threads](std::size_t count, const std::function<void(std::size_t)>& work) {
    for_each_index(count, threads, work);
  };
  auto overlaps = tarnwick_dat::prove_sound(db, runner, [&](std::size_t i, std::expected<Bytes, DatError> stored) {
    results[i] = tarnwick_dat::check_stored(entries[i], std::move(stored));
  });
  if (!overlaps) return std::unexpected(std::move(overlaps).error());
  for (const tarnwick_dat::Overlap& o : *overlaps) {
    // The binary search relies on the entries being in ascending id order.
    const auto at = std::ranges::lower_bound(entries, o.id, {}, &DatFileEntry::id);
    if (at == entries.end() || at->id != o.id) continue;
    tarnwick_dat::StoredCheck& r = results[static_cast<std::size_t>(at - entries.begin())];
    r = tarnwick_dat::StoredCheck{};
    r.problems.push_back(tarnwick_dat::overlap_problem(o));
  }

  std::vector<Problem> problems;
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::string& text : results[i].problems) problems.push_back({entries[i].id, std::move(text)});
  return problems;
}

}  // namespace tarnwick_python
