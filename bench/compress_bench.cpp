// compress_lrs at every level beside zlib's compress2 at levels 1, 6 and 9, on the
// compression corpus (tools/compression_corpus) and on the shapes hardest for a match
// finder. Each benchmark reports its speed (bytes of content per second) and two
// counters: `ratio`, stored bytes per content byte, and `of_min`, stored bytes per
// byte of the minimum (level 9). bench/compress_table.py prints them as the table in
// PERFORMANCE.md; bench/compare.py pairs level 1, 6 and 9 with zlib's same level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench_pairs.hpp"
#include "compression_corpus/corpus.hpp"
#include "tarnwick_dat/utils.hpp"

namespace {

using tarnwick_dat::Bytes;

struct Item {
  tarnwick_tools::CorpusItem item;
  std::size_t total = 0;  // content bytes
  std::size_t best = 0;   // stored bytes at level 9
};

// Arguments 0 to 3: the corpus (reference, text, binary, records); 4 to 7: the hard
// shapes (zeros, runs, near_matches, noise) of 256 KiB.
const std::vector<Item>& items() {
  static const std::vector<Item> all = [] {
    std::vector<Item> out;
    std::vector<tarnwick_tools::CorpusItem> corpus = tarnwick_tools::compression_corpus();
    for (auto& shape : tarnwick_tools::hard_shapes(256 * 1024)) corpus.push_back(std::move(shape));
    for (auto& c : corpus) {
      Item it{std::move(c)};
      for (const Bytes& content : it.item.contents) {
        it.total += content.size();
        it.best += tarnwick_dat::compress_lrs(content, tarnwick_dat::LRS_LEVEL_BEST).size();
      }
      out.push_back(std::move(it));
    }
    return out;
  }();
  return all;
}

void report(benchmark::State& state, const Item& it, std::size_t stored) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(it.total));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(it.total);
  state.counters["of_min"] = static_cast<double>(stored) / static_cast<double>(it.best);
}

void lrs(benchmark::State& state, int level) {
  const Item& it = items()[static_cast<std::size_t>(state.range(0))];
  std::size_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    for (const Bytes& content : it.item.contents) {
      const Bytes out = tarnwick_dat::compress_lrs(content, level);
      stored += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  if (level == 1 || level == 6 || level == 9)
    tarnwick_bench::compare_with(state, {"compress/zlib_level_" + std::to_string(level)});
  report(state, it, stored);
}

// Baseline: zlib's one-call compression into a buffer of compressBound's size.
void zlib(benchmark::State& state, int level) {
  const Item& it = items()[static_cast<std::size_t>(state.range(0))];
  std::size_t stored = 0;
  std::vector<Bytef> out;
  for (auto _ : state) {
    stored = 0;
    for (const Bytes& content : it.item.contents) {
      uLongf length = compressBound(static_cast<uLong>(content.size()));
      out.resize(length);
      compress2(out.data(), &length, reinterpret_cast<const Bytef*>(content.data()),
                static_cast<uLong>(content.size()), level);
      stored += length;
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, it, stored);
}

const int registered = [] {
  for (int level = 0; level <= 9; ++level) {
    const std::string name = "compress/lrs_level_" + std::to_string(level);
    benchmark::RegisterBenchmark(name.c_str(), [level](benchmark::State& state) { lrs(state, level); })
        ->ArgName("corpus")
        ->DenseRange(0, 7);
  }
  for (int level : {1, 6, 9}) {
    const std::string name = "compress/zlib_level_" + std::to_string(level);
    benchmark::RegisterBenchmark(name.c_str(), [level](benchmark::State& state) { zlib(state, level); })
        ->ArgName("corpus")
        ->DenseRange(0, 7);
  }
  return 0;
}();

}  // namespace
