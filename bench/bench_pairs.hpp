// Pairs a benchmark with the baseline it is judged against, so that the table
// (bench/compare.py) can print both and their ratio from one run.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwick_bench {

// Names the baselines of the running benchmark: the benchmarks registered under
// those names with the same arguments. The table divides each baseline's time per
// iteration by this one's, so a benchmark and its baselines do the same work per
// iteration.
inline void compare_with(benchmark::State& state, std::initializer_list<std::string_view> baselines) {
  std::string label = "vs";
  for (const std::string_view b : baselines) (label += ' ') += b;
  state.SetLabel(label);
}

}  // namespace tarnwick_bench

// Registers `fn` under `name` (a "group/what" path the table groups by).
#define TW_BENCH(fn, name) BENCHMARK(fn)->Name(name)
