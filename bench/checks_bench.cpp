// The checker's five checks end to end on the reference archive, each as the harness
// runs it (archive checks open their own copy), and all five one after another.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_pairs.hpp"
#include "check_harness/harness.hpp"
#include "checks.hpp"

namespace {

// Runs `check` with its output captured; a failure ends the benchmark with an error.
bool run_check(benchmark::State& state, const tarnwick_harness::Check& check) {
  std::string captured;
  tarnwick_harness::Output out(captured);
  try {
    check.run(out);
  } catch (const tarnwick_harness::CheckFailure&) {
    state.SkipWithError((std::string(check.name) + " failed on the reference archive").c_str());
    return false;
  }
  benchmark::DoNotOptimize(captured);
  return true;
}

void one_check(benchmark::State& state, std::size_t index) {
  const tarnwick_harness::Check& check = create_particle_hook_parity::check_table()[index];
  for (auto _ : state)
    if (!run_check(state, check)) return;
}

void all_checks(benchmark::State& state) {
  for (auto _ : state)
    for (const tarnwick_harness::Check& check : create_particle_hook_parity::check_table())
      if (!run_check(state, check)) return;
}

const bool REGISTERED = [] {
  const auto table = create_particle_hook_parity::check_table();
  for (std::size_t k = 0; k < table.size(); ++k)
    benchmark::RegisterBenchmark(("checker/" + std::string(table[k].name)).c_str(), one_check, k)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("checker/all_five_checks", all_checks)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
