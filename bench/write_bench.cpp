// The archive writer beside the bare system calls it cannot do without:
//   write/replace_one_entry      one put and commit in a 1,000,000-entry archive
//     vs write/two_syncs_and_the_same_writes  the same bytes written, fdatasync,
//                                             80 header bytes, fdatasync
//   write/put_command_one_entry  the same as `tarnwick put --replace` does it:
//                                the writer opened (whole directory, every chain)
//     vs write/two_syncs_and_the_same_writes
//   write/build_in_one_commit    a 100,000-entry archive made in one transaction
//     vs write/sequential_write_of_the_file   one write stream of the final file's
//                                             size, then fdatasync
// The build also reports the heap its transaction holds just before the
// commit, per entry (the contents are on their way to the file by then).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "bench_alloc.hpp"
#include "bench_pairs.hpp"
#include "tarnwick_dat/writer.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick_dat::Bytes;
using tarnwick_dat::DatWriter;

constexpr std::uint32_t BLOCK_SIZE = 256;
constexpr std::size_t SMALL_FILE = 100;  // one block each

Bytes filler(std::size_t n, std::uint64_t seed) {
  tarnwick_tools::Rng rng(seed);
  Bytes out(n);
  for (std::byte& b : out) b = static_cast<std::byte>(rng.below(256));
  return out;
}

// A 1,000,000-entry archive made by the writer, kept between runs.
fs::path million_archive() {
  const fs::path dir(TARNWICK_BENCH_ARCHIVE_DIR);
  const fs::path path = dir / "writer_1000000.dat";
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  const fs::path temp = dir / "writer_1000000.dat.part";
  fs::remove(temp);
  auto w = DatWriter::create(temp, {.block_size = BLOCK_SIZE, .kept = {}});
  if (!w) throw std::runtime_error(w.error().plain_line());
  const Bytes content = filler(SMALL_FILE, 1);
  for (std::uint32_t k = 0; k < 1'000'000; ++k) static_cast<void>(w->put(0x06000000 + 7 * k, content, {.level = 0}));
  if (auto c = w->commit(); !c) throw std::runtime_error(c.error().plain_line());
  fs::rename(temp, path);
  return path;
}

void replace_one_entry(benchmark::State& state) {
  auto w = DatWriter::open(million_archive());
  if (!w) return state.SkipWithError(w.error().plain_line().c_str());
  tarnwick_bench::compare_with(state, {"write/two_syncs_and_the_same_writes"});
  tarnwick_tools::Rng rng(2);
  const Bytes content = filler(SMALL_FILE, 3);
  for (auto _ : state) {
    const auto id = static_cast<std::uint32_t>(0x06000000 + 7 * rng.below(1'000'000));
    static_cast<void>(w->put(id, content, {.level = 0}));
    if (auto c = w->commit(); !c) return state.SkipWithError(c.error().plain_line().c_str());
  }
}

// What `tarnwick put --replace` does in a process of its own: open the writer
// (the whole directory read, every chain followed), look the id up, put,
// commit, close.
void put_command_one_entry(benchmark::State& state) {
  const fs::path archive = million_archive();
  tarnwick_bench::compare_with(state, {"write/two_syncs_and_the_same_writes"});
  tarnwick_tools::Rng rng(12);
  const Bytes content = filler(SMALL_FILE, 13);
  for (auto _ : state) {
    auto w = DatWriter::open(archive);
    if (!w) return state.SkipWithError(w.error().plain_line().c_str());
    const auto id = static_cast<std::uint32_t>(0x06000000 + 7 * rng.below(1'000'000));
    const auto old = w->entry(id);
    benchmark::DoNotOptimize(old);
    static_cast<void>(w->put(id, content, {.level = 0}));
    if (auto c = w->commit(); !c) return state.SkipWithError(c.error().plain_line().c_str());
  }
}

// What the replace cannot avoid: one content block and the path's four nodes
// (seven 256-byte blocks each) written apart from one another, fdatasync, the
// header, fdatasync; in a scratch file of the archive's order of size.
void two_syncs_and_the_same_writes(benchmark::State& state) {
  const fs::path path = fs::path(TARNWICK_BENCH_ARCHIVE_DIR) / "writer_scratch.dat";
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return state.SkipWithError("cannot open the scratch file");
  const std::uint64_t span = std::uint64_t{300} << 20;
  if (::ftruncate(fd, static_cast<off_t>(span)) != 0) return state.SkipWithError("ftruncate");
  const Bytes block = filler(BLOCK_SIZE, 4);
  const Bytes node = filler(7 * BLOCK_SIZE, 5);
  const Bytes header = filler(80, 6);
  tarnwick_tools::Rng rng(7);
  bool ok = true;
  for (auto _ : state) {
    ok &= ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(rng.below(span / BLOCK_SIZE) * BLOCK_SIZE)) > 0;
    for (int n = 0; n < 4; ++n)
      ok &= ::pwrite(fd, node.data(), node.size(), static_cast<off_t>(rng.below(span / BLOCK_SIZE - 7) * BLOCK_SIZE)) > 0;
    ok &= ::fdatasync(fd) == 0;
    ok &= ::pwrite(fd, header.data(), header.size(), 320) > 0;
    ok &= ::fdatasync(fd) == 0;
  }
  ::close(fd);
  fs::remove(path);
  if (!ok) state.SkipWithError("a write or sync failed");
}

constexpr std::uint32_t BUILD_FILES = 100'000;
constexpr std::size_t BUILD_FILE_SIZE = 1000;  // one 1,024-byte block each

// 64 distinct contents, put in turn.
const std::vector<Bytes>& build_contents() {
  static const std::vector<Bytes> contents = [] {
    std::vector<Bytes> out;
    for (std::uint32_t k = 0; k < 64; ++k) out.push_back(filler(BUILD_FILE_SIZE, 10 + k));
    return out;
  }();
  return contents;
}

struct Built {
  std::uint64_t file_bytes = 0;
  std::int64_t staged_heap = 0;  // held by the writer after the puts, before the commit
};

std::expected<Built, std::string> build_archive(const fs::path& path) {
  const std::vector<Bytes>& contents = build_contents();
  fs::remove(path);
  const std::int64_t before = tarnwick_bench::live_heap_bytes();
  auto w = DatWriter::create(path);
  if (!w) return std::unexpected(w.error().plain_line());
  for (std::uint32_t k = 0; k < BUILD_FILES; ++k)
    if (auto p = w->put(0x06000000 + k, contents[k % 64], {.level = 0}); !p) return std::unexpected(p.error().plain_line());
  Built out;
  out.staged_heap = tarnwick_bench::live_heap_bytes() - before;
  if (auto c = w->commit(); !c) return std::unexpected(c.error().plain_line());
  out.file_bytes = fs::file_size(path);
  return out;
}

void build_in_one_commit(benchmark::State& state) {
  const fs::path path = fs::path(TARNWICK_BENCH_ARCHIVE_DIR) / "writer_build.dat";
  fs::create_directories(path.parent_path());
  tarnwick_bench::compare_with(state, {"write/sequential_write_of_the_file"});
  build_contents();
  Built built;
  for (auto _ : state) {
    auto b = build_archive(path);
    if (!b) return state.SkipWithError(b.error().c_str());
    built = *b;
  }
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * built.file_bytes));
  state.counters["file_bytes"] = static_cast<double>(built.file_bytes);
  state.counters["staged_heap_bytes_per_entry"] = static_cast<double>(built.staged_heap) / BUILD_FILES;
}

// The length of build_in_one_commit's archive, from one build made once.
std::uint64_t built_file_bytes() {
  static const std::uint64_t bytes = [] {
    const fs::path path = fs::path(TARNWICK_BENCH_ARCHIVE_DIR) / "writer_build_size.dat";
    fs::create_directories(path.parent_path());
    auto b = build_archive(path);
    fs::remove(path);
    return b ? b->file_bytes : 0;
  }();
  return bytes;
}

void sequential_write_of_the_file(benchmark::State& state) {
  // The size build_in_one_commit's archive comes to: blocks and nodes.
  const std::uint64_t size = built_file_bytes();
  if (size == 0) return state.SkipWithError("the archive to measure could not be built");
  const fs::path path = fs::path(TARNWICK_BENCH_ARCHIVE_DIR) / "writer_sequential.dat";
  fs::create_directories(path.parent_path());
  const Bytes chunk = filler(1 << 20, 8);
  bool ok = true;
  for (auto _ : state) {
    fs::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("cannot open the scratch file");
    for (std::uint64_t at = 0; at < size; at += chunk.size())
      ok &= ::write(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), size - at)) > 0;
    ok &= ::fdatasync(fd) == 0;
    ::close(fd);
  }
  fs::remove(path);
  if (!ok) state.SkipWithError("a write or sync failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

TW_BENCH(replace_one_entry, "write/replace_one_entry")->Unit(benchmark::kMicrosecond)->UseRealTime();
TW_BENCH(put_command_one_entry, "write/put_command_one_entry")->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(two_syncs_and_the_same_writes, "write/two_syncs_and_the_same_writes")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
TW_BENCH(build_in_one_commit, "write/build_in_one_commit")->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(sequential_write_of_the_file, "write/sequential_write_of_the_file")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
