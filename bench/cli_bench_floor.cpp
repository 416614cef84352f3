// The I/O floor as a process, for tarnwick_cli_bench: opens the archive and
// reads every entry's stored bytes once through the library on N threads,
// then exits. Beside the tool's runs it shows what a process costs (start,
// loading, a fresh heap) before any of the tool's own work.
//   tarnwick_cli_bench_floor ARCHIVE THREADS
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick_dat/lib.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto db = tarnwick_dat::DatDatabase::open(argv[1]);
  if (!db) return 1;
  const auto entries = db->entries();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto drain = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++)
      if (!db->read_file_data(entries[i].offset, entries[i].size)) failed = true;
  };
  {
    std::vector<std::jthread> helpers;
    for (int t = 1; t < std::atoi(argv[2]); ++t) helpers.emplace_back(drain);
    drain();
  }
  return failed ? 1 : 0;
}
