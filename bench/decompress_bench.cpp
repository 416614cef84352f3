// decompress_lrs beside zlib's inflate (level 6) on the same content: the reference
// archive's compressed entries, and a 1 MiB text-like buffer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "bench_pairs.hpp"
#include "reference_archive/reference_archive.hpp"
#include "tarnwick_dat/utils.hpp"

namespace {

using tarnwick_dat::Bytes;

// One corpus: each content in both stored forms.
struct Corpus {
  std::vector<Bytes> lrs;                   // as decompress_lrs reads it
  std::vector<std::vector<Bytef>> deflated;  // zlib, level 6
  std::vector<std::size_t> sizes;           // decompressed sizes
  std::size_t total = 0;
};

Corpus make_corpus(const std::vector<Bytes>& contents) {
  Corpus c;
  for (const Bytes& content : contents) {
    c.lrs.push_back(tarnwick_tools::compress_lrs(content));
    uLongf length = compressBound(static_cast<uLong>(content.size()));
    std::vector<Bytef> deflated(length);
    compress2(deflated.data(), &length, reinterpret_cast<const Bytef*>(content.data()),
              static_cast<uLong>(content.size()), 6);
    deflated.resize(length);
    c.deflated.push_back(std::move(deflated));
    c.sizes.push_back(content.size());
    c.total += content.size();
  }
  return c;
}

// The reference archive's compressed entries.
const Corpus& reference_corpus() {
  static const Corpus corpus = [] {
    std::vector<Bytes> contents;
    for (tarnwick_tools::ReferenceFile& f : tarnwick_tools::reference_files({}))
      if (f.compressed) contents.push_back(std::move(f.content));
    return make_corpus(contents);
  }();
  return corpus;
}

// 1 MiB of words from a small vocabulary, in lines: repeats at every distance, like text.
const Corpus& text_corpus() {
  static const Corpus corpus = [] {
    static constexpr std::string_view WORDS[] = {
        "the",    "archive", "block", "of",     "chain", "entry",  "node",     "script", "hook",
        "create", "particle", "and",  "a",      "to",    "size",   "offset",   "file",   "read",
        "when",   "which",   "every", "after",  "first", "length", "directory", "table", "value"};
    tarnwick_tools::Rng rng(3);
    std::string text;
    while (text.size() < (1u << 20)) {
      text += WORDS[rng.below(std::size(WORDS))];
      text += rng.chance(80) ? "\n" : rng.chance(60) ? ", " : " ";
      if (rng.chance(30)) text += std::to_string(rng.below(100000));
    }
    text.resize(1u << 20);
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return make_corpus({Bytes(begin, begin + text.size())});
  }();
  return corpus;
}

const Corpus& corpus_for(const benchmark::State& state) {
  return state.range(0) == 0 ? reference_corpus() : text_corpus();
}

void decompress_lrs(benchmark::State& state) {
  const Corpus& c = corpus_for(state);
  for (auto _ : state)
    for (const Bytes& stored : c.lrs) benchmark::DoNotOptimize(tarnwick_dat::decompress_lrs(stored));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.total));
  state.counters["entries"] = static_cast<double>(c.lrs.size());
  tarnwick_bench::compare_with(state, {"decompress/zlib_inflate"});
}
// Argument 0: the reference archive's compressed entries; 1: the text-like buffer.
TW_BENCH(decompress_lrs, "decompress/decompress_lrs")->ArgName("text")->Arg(0)->Arg(1);

// Baseline: zlib's inflate of the same content into a buffer of the known size.
void zlib_inflate(benchmark::State& state) {
  const Corpus& c = corpus_for(state);
  for (auto _ : state) {
    for (std::size_t k = 0; k < c.deflated.size(); ++k) {
      auto out = std::make_unique_for_overwrite<Bytef[]>(c.sizes[k] + 1);
      uLongf length = static_cast<uLongf>(c.sizes[k]);
      uncompress(out.get(), &length, c.deflated[k].data(), static_cast<uLong>(c.deflated[k].size()));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.total));
}
TW_BENCH(zlib_inflate, "decompress/zlib_inflate")->ArgName("text")->Arg(0)->Arg(1);

}  // namespace
