// Pairs a benchmark with the baseline it is judged against, so that the table
// (bench/compare.py) can print both and their ratio from one run.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace tarnwick_bench {

// Names the baseline of the running benchmark: the benchmark registered as
// `baseline` with the same arguments. The table divides the baseline's time per
// iteration by this one's, so each pair must do the same work per iteration.
inline void compare_with(benchmark::State& state, const std::string& baseline) {
  state.SetLabel("vs " + baseline);
}

}  // namespace tarnwick_bench

// Registers `fn` under `name` (a "group/what" path the table groups by).
#define TW_BENCH(fn, name) BENCHMARK(fn)->Name(name)
