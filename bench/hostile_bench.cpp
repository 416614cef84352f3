// Hostile archive shapes at full size: small files whose chains are tiny,
// looping or shared, each beside the floor of reading the archive's bytes
// once. A shape that cost reads per block visited shows here as a ratio far
// above 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_writer/hostile_shapes.hpp"
#include "bench_pairs.hpp"
#include "tarnwick_dat/lib.hpp"

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DIRECTORY_NODE_SIZE;

// `image` written to a temporary file, removed when this goes.
class TempFile {
 public:
  explicit TempFile(const Bytes& image) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-hostile-XXXXXX").string();
    ::close(::mkstemp(pattern.data()));
    path_ = pattern;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// 3.4 MB, block size 5: as many directory nodes as fit, each chain ending in
// one shared block that links to itself.
Bytes shared_looping_nodes_archive() {
  constexpr std::uint32_t LENGTH = 3400000;
  return tarnwick_tools::nodes_sharing_a_looping_block(LENGTH / DIRECTORY_NODE_SIZE, LENGTH).finish();
}

// The floor: the archive's bytes read once, in 1 MiB reads.
void read_whole_file(benchmark::State& state, const std::filesystem::path& path) {
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}

// 16 MiB, block size 5, one block linked to itself: one get_file of the whole length.
void BM_SelfLinkedBlockGetFile(benchmark::State& state) {
  const TempFile file(tarnwick_tools::self_linked_block(16u << 20).finish());
  const auto db = tarnwick_dat::DatDatabase::open(file.path());
  if (!db) return state.SkipWithError(db.error().plain_line().c_str());
  tarnwick_bench::compare_with(state, {"hostile/self_linked_block_read_file_once"});
  for (auto _ : state) {
    auto content = db->get_file(0x33000001);
    if (!content || content->size() != (16u << 20)) return state.SkipWithError("get_file failed");
    benchmark::DoNotOptimize(content->data());
  }
}
TW_BENCH(BM_SelfLinkedBlockGetFile, "hostile/self_linked_block_get_file")->Unit(benchmark::kMillisecond);

void BM_SelfLinkedBlockReadFileOnce(benchmark::State& state) {
  const TempFile file(tarnwick_tools::self_linked_block(16u << 20).finish());
  read_whole_file(state, file.path());
}
TW_BENCH(BM_SelfLinkedBlockReadFileOnce, "hostile/self_linked_block_read_file_once")->Unit(benchmark::kMillisecond);

// 3.4 MB, block size 5, about 2,000 nodes whose chains share one looping block: open.
void BM_SharedLoopingNodesOpen(benchmark::State& state) {
  const TempFile file(shared_looping_nodes_archive());
  tarnwick_bench::compare_with(state, {"hostile/shared_looping_nodes_read_file_once"});
  for (auto _ : state) {
    auto db = tarnwick_dat::DatDatabase::open(file.path());
    if (!db) return state.SkipWithError(db.error().plain_line().c_str());
    benchmark::DoNotOptimize(db->entries().data());
  }
}
TW_BENCH(BM_SharedLoopingNodesOpen, "hostile/shared_looping_nodes_open")->Unit(benchmark::kMillisecond);

void BM_SharedLoopingNodesReadFileOnce(benchmark::State& state) {
  const TempFile file(shared_looping_nodes_archive());
  read_whole_file(state, file.path());
}
TW_BENCH(BM_SharedLoopingNodesReadFileOnce, "hostile/shared_looping_nodes_read_file_once")
    ->Unit(benchmark::kMillisecond);

}  // namespace
