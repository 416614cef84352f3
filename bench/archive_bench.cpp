// Benchmarks of opening an archive, assembling block chains, decompressing and
// the script codec, over archives and scripts built here.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive_writer/archive_writer.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"

namespace {

using tarnwick_dat::Bytes;
using tarnwick_tools::Rng;

// Content that compresses like real data: runs, repeats and noise.
Bytes sample_content(Rng& rng, std::size_t size) {
  // The first 8 bytes are random, so a copy has something behind it to read. Later ones copy a
  // byte from at most 512 positions back, capped by `i` so the index stays in range: at i = 8,
  // `below(8)` gives 0 to 7 and the source is out[7] down to out[0].
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = i < 8 || rng.chance(250) ? static_cast<std::byte>(rng.below(256))
                                      : out[i - 1 - rng.below(std::min<std::size_t>(i, 512))];
  return out;
}

// An archive of `files` files written to a temporary file, removed at exit.
class TempArchive {
 public:
  TempArchive(std::uint32_t files, std::size_t file_size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    // mkstemp creates the file and writes its name over the X's in `pattern`, so `path_` can only
    // be taken afterwards.
    const int fd = ::mkstemp(pattern.data());
    ::close(fd);
    path_ = pattern;
    // The fixed seed makes equal arguments give equal archives, which keeps runs comparable.
    Rng rng(1);
    tarnwick_tools::ArchiveBuilder builder;
    for (std::uint32_t i = 0; i < files; ++i)
      builder.add_file(0x06000000 + i * 7, sample_content(rng, file_size), i % 2 == 0);
    const Bytes image = builder.build();
    // The stream is a temporary, so it is flushed and closed when this statement ends, before a
    // benchmark opens the path.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                 static_cast<std::streamsize>(image.size()));
  }
  ~TempArchive() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_OpenArchive(benchmark::State& state) {
  // Building the archive stays outside the timed loop; the loop times the open and the destruction
  // of `db`.
  const TempArchive archive(static_cast<std::uint32_t>(state.range(0)), 64);
  for (auto _ : state) {
    auto db = tarnwick_dat::DatDatabase::open(archive.path());
    benchmark::DoNotOptimize(db);
  }
  // Items are archive entries: 50 iterations over 1000 files count as 50,000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenArchive)->Arg(1000)->Arg(20000);

void BM_GetFile(benchmark::State& state) {
  const TempArchive archive(64, static_cast<std::size_t>(state.range(0)));
  const auto db = tarnwick_dat::DatDatabase::open(archive.path());
  std::uint32_t i = 0;
  for (auto _ : state) {
    // Cycles through the 64 ids the constructor assigned, so i = 65 asks for 0x06000007. When `i`
    // wraps at 2^32, a multiple of 64, the cycle continues unbroken.
    auto bytes = db->get_file(0x06000000 + (i++ % 64) * 7);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetFile)->Arg(1 << 10)->Arg(256 << 10);

void BM_DecompressLrs(benchmark::State& state) {
  Rng rng(2);
  // Compressed once, untimed; the rate below counts decompressed bytes, not stored ones.
  const Bytes stored = tarnwick_tools::compress_lrs(sample_content(rng, static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    Bytes out = tarnwick_dat::decompress_lrs(stored);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecompressLrs)->Arg(64 << 10)->Arg(1 << 20);

void BM_PhysicsScriptRoundTrip(benchmark::State& state) {
  // A script of CreateParticle hooks (8 + 8 + 48 bytes per entry).
  tarnwick_dat::file_type::physics_script::PhysicsScript script;
  script.id = 0x330007DB;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    tarnwick_dat::file_type::physics_script::PhysicsScriptData entry;
    entry.time = static_cast<double>(i);
    entry.hook.hook_type = 13;
    entry.hook.payload.assign(40, std::byte{0x3F});
    script.entries.push_back(std::move(entry));
  }
  // Packed once to get the input; each iteration then decodes and re-encodes it, and its size is
  // counted once per round trip.
  const Bytes bytes = *script.pack();
  for (auto _ : state) {
    auto decoded = tarnwick_dat::file_type::physics_script::PhysicsScript::unpack(bytes);
    auto repacked = decoded->pack();
    benchmark::DoNotOptimize(repacked);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PhysicsScriptRoundTrip)->Arg(16)->Arg(4096);

}  // namespace
