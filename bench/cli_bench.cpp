// The tarnwick tool's whole-archive subcommands against the I/O floor: the
// time to open the reference archive and read every entry's stored bytes once
// through the library, on as many threads as the tool is given, measured in
// the benchmark's own process and as a process of its own. Each tool run is a
// whole process (start, open, work, exit), as a user meets it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnwick_dat/lib.hpp"

namespace {

const std::filesystem::path ARCHIVE = TARNWICK_BENCH_REFERENCE_ARCHIVE;

// Runs `program` with `args`, output discarded; false when it failed.
bool run_program(const char* program, std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_tool(std::vector<std::string> args) { return run_program(TARNWICK_BENCH_TOOL, std::move(args)); }

std::uint64_t stored_bytes() {
  auto db = tarnwick_dat::DatDatabase::open(ARCHIVE);
  std::uint64_t total = 0;
  if (db)
    for (const auto& e : db->entries()) total += e.size;
  return total;
}

// Open, then read_file_data for every entry, shared out over the threads.
void BM_ReadEveryEntryFloor(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    auto db = tarnwick_dat::DatDatabase::open(ARCHIVE);
    if (!db) {
      state.SkipWithError("cannot open the reference archive");
      return;
    }
    const auto entries = db->entries();
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
      for (std::size_t i = next++; i < entries.size(); i = next++)
        benchmark::DoNotOptimize(db->read_file_data(entries[i].offset, entries[i].size));
    };
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(drain);
    drain();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored_bytes()));
}

// The same reads as a process of their own: start, open, read, exit.
void BM_ReadEveryEntryFloorProcess(benchmark::State& state) {
  const std::string threads = std::to_string(state.range(0));
  for (auto _ : state)
    if (!run_program(TARNWICK_BENCH_FLOOR, {ARCHIVE.string(), threads})) state.SkipWithError("the floor's reads failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored_bytes()));
}

void BM_TarnwickTest(benchmark::State& state) {
  const std::string threads = std::to_string(state.range(0));
  for (auto _ : state)
    if (!run_tool({"test", ARCHIVE.string(), "-j", threads})) state.SkipWithError("tarnwick test failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored_bytes()));
}

void BM_TarnwickExtractAll(benchmark::State& state) {
  const std::string threads = std::to_string(state.range(0));
  const std::filesystem::path out = std::filesystem::path(TARNWICK_BENCH_SCRATCH_DIR) / ("extract-" + threads);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
    if (!run_tool({"extract", ARCHIVE.string(), "-o", out.string(), "--all", "-q", "-j", threads}))
      state.SkipWithError("tarnwick extract failed");
  }
  std::filesystem::remove_all(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored_bytes()));
}

BENCHMARK(BM_ReadEveryEntryFloor)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryEntryFloorProcess)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarnwickTest)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarnwickExtractAll)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
