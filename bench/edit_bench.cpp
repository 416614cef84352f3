// The upkeep commands' library paths beside copying and reading the same bytes:
//   edit/compact/<archive>      what `tarnwick compact` does in place: the writer
//                               lock, the block map (refusing shared blocks) and
//                               the index made from one read of the archive (a
//                               CompactSource), the compacted copy written and
//                               synced, the rename, the directory synced
//     vs edit/cp_reflink_never/<archive>   `cp --reflink=never` as a child process
//        edit/copy_and_sync/<archive>      read+write 1 MiB at a time, fdatasync
//   edit/verify/<archive>       archive_layout, what `tarnwick verify` reports
//     vs edit/read_every_block/<archive>   one pread per block of the file
//        edit/read_whole_file/<archive>    1 MiB preads over the whole file
// Archives: 0 the reference archive (its chains scattered through the file);
// 2 the same compacted (every chain contiguous); 1 an archive of about 1 GB with a quarter
// of its entries removed (made once into bench/archives/ of the build tree,
// and only when TARNWICK_BENCH_1GB=1: an ordinary run stays small).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer/archive_writer.hpp"
#include "bench_archive.hpp"
#include "bench_pairs.hpp"
#include "tarnwick_dat/block_map.hpp"
#include "tarnwick_dat/compact.hpp"
#include "tarnwick_dat/writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarnwick_dat::Bytes;

bool large_wanted() {
  const char* v = std::getenv("TARNWICK_BENCH_1GB");
  return v != nullptr && std::string(v) == "1";
}

// About 1 GB: 2,000 entries of 4 KiB to 1 MiB, every fourth removed, in a
// few transactions so that the writer's staging stays small.
fs::path gigabyte_archive() {
  const fs::path dir(TARNWICK_BENCH_ARCHIVE_DIR);
  const fs::path path = dir / "edit_1gb.dat";
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  const fs::path temp = dir / "edit_1gb.dat.part";
  fs::remove(temp);
  auto w = tarnwick_dat::DatWriter::create(temp);
  if (!w) throw std::runtime_error(w.error().plain_line());
  tarnwick_tools::Rng rng(31);
  Bytes noise(1 << 20);
  for (std::byte& b : noise) b = static_cast<std::byte>(rng.below(256));
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; total < (std::uint64_t{1330} << 20); ++k) {
    const std::size_t size = 4096 + rng.below(static_cast<std::uint32_t>(noise.size() - 4096));
    static_cast<void>(w->put(0x06000000 + k, std::span(noise).first(size), {.level = 0}));
    total += size;
    if (w->staged() == 100)
      if (auto c = w->commit(); !c) throw std::runtime_error(c.error().plain_line());
  }
  if (auto c = w->commit(); !c) throw std::runtime_error(c.error().plain_line());
  for (std::uint32_t k = 0; k < w->size(); k += 4) static_cast<void>(w->remove(0x06000000 + k));
  if (auto c = w->commit(); !c) throw std::runtime_error(c.error().plain_line());
  fs::rename(temp, path);
  return path;
}

// The reference archive compacted: the same entries, every chain contiguous.
fs::path compacted_reference() {
  const fs::path path = fs::path(TARNWICK_BENCH_ARCHIVE_DIR) / "edit_reference_compacted.dat";
  if (fs::exists(path)) return path;
  fs::create_directories(path.parent_path());
  const auto db = tarnwick_dat::DatDatabase::open(tarnwick_bench::reference_archive());
  if (!db) throw std::runtime_error(db.error().plain_line());
  const fs::path temp = path.string() + ".part";
  fs::remove(temp);
  if (auto done = tarnwick_dat::write_compacted(*db, temp); !done) throw std::runtime_error(done.error().error.plain_line());
  fs::rename(temp, path);
  return path;
}

fs::path archive_for(benchmark::State& state) {
  if (state.range(0) == 0) return tarnwick_bench::reference_archive();
  return state.range(0) == 1 ? gigabyte_archive() : compacted_reference();
}

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(TARNWICK_BENCH_ARCHIVE_DIR) / "scratch";
  fs::create_directories(dir);
  return dir / name;
}

// The archive copied to a scratch file, which the in-place compact rewrites.
fs::path scratch_copy(const fs::path& archive) {
  const fs::path path = scratch("compact.dat");
  fs::copy_file(archive, path, fs::copy_options::overwrite_existing);
  return path;
}

int sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = ::fsync(fd);
  ::close(fd);
  return rc;
}

void compact(benchmark::State& state) {
  const fs::path archive = archive_for(state);
  if (archive.empty()) return;
  tarnwick_bench::compare_with(state, {"edit/cp_reflink_never", "edit/copy_and_sync"});
  const fs::path path = scratch_copy(archive);
  const fs::path temp = scratch(".compact.dat.compact");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto lock = tarnwick_dat::WriterLock::take(path);
    if (!lock) return state.SkipWithError(lock.error().plain_line().c_str());
    const auto source = tarnwick_dat::CompactSource::map(path);
    if (!source || source->layout().overlapping) return state.SkipWithError("the archive cannot be compacted");
    const auto db = source->open();
    if (!db) return state.SkipWithError(db.error().plain_line().c_str());
    if (auto done = source->write(*db, temp); !done)
      return state.SkipWithError(done.error().error.plain_line().c_str());
    if (::rename(temp.c_str(), path.c_str()) != 0 || sync_directory(path.parent_path()) != 0)
      return state.SkipWithError("rename");
    bytes = fs::file_size(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  fs::remove(path);
}

void cp_reflink_never(benchmark::State& state) {
  const fs::path archive = archive_for(state);
  if (archive.empty()) return;
  const fs::path out = scratch("cp.dat");
  const std::string from = archive.string();
  const std::string to = out.string();
  for (auto _ : state) {
    fs::remove(out);
    std::vector<char*> argv{const_cast<char*>("cp"), const_cast<char*>("--reflink=never"), const_cast<char*>(from.c_str()),
                            const_cast<char*>(to.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        status != 0)
      return state.SkipWithError("cp failed");
  }
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(archive)));
}

void copy_and_sync(benchmark::State& state) {
  const fs::path archive = archive_for(state);
  if (archive.empty()) return;
  const fs::path out = scratch("copy.dat");
  Bytes buffer(1 << 20);
  bool ok = true;
  for (auto _ : state) {
    fs::remove(out);
    const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(in, buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      ok &= ::pwrite(fd, buffer.data(), static_cast<std::size_t>(n), at) == n;
      at += n;
    }
    ok &= ::fdatasync(fd) == 0;
    ::close(fd);
    ::close(in);
  }
  fs::remove(out);
  if (!ok) state.SkipWithError("a read, write or sync failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(archive)));
}

void verify(benchmark::State& state) {
  const fs::path archive = archive_for(state);
  if (archive.empty()) return;
  tarnwick_bench::compare_with(state, {"edit/read_every_block", "edit/read_whole_file"});
  for (auto _ : state) {
    const auto layout = tarnwick_dat::archive_layout(archive);
    if (!layout || !layout->sound()) return state.SkipWithError("not sound");
    benchmark::DoNotOptimize(layout->totals);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(archive)));
}

// Every block of the file read once, `chunk` bytes per pread (a block, or 1 MiB).
void read_file_in(benchmark::State& state, std::uint64_t chunk) {
  const fs::path archive = archive_for(state);
  if (archive.empty()) return;
  const auto db = tarnwick_dat::DatDatabase::open(archive);
  if (!db) return state.SkipWithError("open");
  if (chunk == 0) chunk = db->header().block_size;
  const std::uint64_t length = fs::file_size(archive);
  Bytes buffer(static_cast<std::size_t>(chunk));
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < length; at += chunk)
      sum += static_cast<std::uint64_t>(::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)));
    benchmark::DoNotOptimize(sum);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void read_every_block(benchmark::State& state) { read_file_in(state, 0); }
void read_whole_file(benchmark::State& state) { read_file_in(state, 1 << 20); }

// The reference archive always; the 1 GB one when asked for.
void archives(benchmark::internal::Benchmark* b) {
  b->Arg(0);
  b->Arg(2);
  if (large_wanted()) b->Arg(1);
}

}  // namespace

TW_BENCH(compact, "edit/compact")->Apply(archives)->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(cp_reflink_never, "edit/cp_reflink_never")->Apply(archives)->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(copy_and_sync, "edit/copy_and_sync")->Apply(archives)->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(verify, "edit/verify")->Apply(archives)->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(read_every_block, "edit/read_every_block")->Apply(archives)->Unit(benchmark::kMillisecond)->UseRealTime();
TW_BENCH(read_whole_file, "edit/read_whole_file")->Apply(archives)->Unit(benchmark::kMillisecond)->UseRealTime();
