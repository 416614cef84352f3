// The checker's five checks end to end on the reference archive, each as the harness
// runs it (archive checks open their own copy), and all five one after another; and the
// harness reporting a byte-equality failure of a 64 MiB byte list.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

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

// Counts what the report would print.
class CountingSink final : public tarnwick_harness::TextSink {
 public:
  void write(std::string_view text) override { written += text.size(); }
  std::size_t written = 0;
};

void byte_list_mismatch(tarnwick_harness::Output&) {
  static const std::vector<std::byte> zeros(64u << 20);
  tarnwick_harness::assert_eq(std::vector<std::byte>(8), zeros, "round-trip");
}

// The whole report of one check whose byte-equality failure lists 64 MiB of bytes
// (192 MiB of text).
void byte_list_failure(benchmark::State& state) {
  constexpr tarnwick_harness::Check TABLE[] = {{"byte_list_mismatch", byte_list_mismatch}};
  std::size_t written = 0;
  for (auto _ : state) {
    CountingSink out;
    CountingSink err;
    tarnwick_harness::run(TABLE, {}, out, err);
    written = out.written;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written));
}
BENCHMARK(byte_list_failure)->Name("checker/report_64MiB_byte_list_failure")->UseRealTime()->Unit(benchmark::kMillisecond);

const bool REGISTERED = [] {
  const auto table = create_particle_hook_parity::check_table();
  for (std::size_t k = 0; k < table.size(); ++k)
    benchmark::RegisterBenchmark(("checker/" + std::string(table[k].name)).c_str(), one_check, k)
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("checker/all_five_checks", all_checks)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
