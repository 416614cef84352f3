// get_file on uncompressed files of one block, 64 KiB and 512 KiB whose chains are
// contiguous, beside the floors for fetching the same bytes: two preads per block (a
// link, then the payload), one pread per block, one pread per window of contiguous
// blocks, and copying the payloads out of a memory mapping.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_archive.hpp"
#include "bench_pairs.hpp"
#include "tarnwick_dat/lib.hpp"

namespace {

using tarnwick_dat::Bytes;

constexpr std::uint32_t FILES = 64;
constexpr std::uint32_t first_id(std::uint32_t k) { return 0x06000000 + k * 7; }

// One block of a chain: where it is and how many payload bytes it gives.
struct Block {
  std::uint64_t offset;
  std::size_t take;
};

// An open archive of FILES files of one size, with each file's chain worked out once.
struct Fixture {
  explicit Fixture(std::size_t file_size)
      : path(tarnwick_bench::uniform_archive(FILES, file_size)),
        db(*tarnwick_dat::DatDatabase::open(path)),
        fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
        size(file_size),
        block_size(db.header().block_size) {
    for (std::uint32_t k = 0; k < FILES; ++k) {
      const tarnwick_dat::DatFileEntry e = *db.entry(first_id(k));
      std::vector<Block> chain;
      std::uint64_t block = e.offset;
      std::size_t missing = e.size;
      while (missing > 0) {
        std::uint32_t link = 0;
        ::pread(fd, &link, 4, static_cast<off_t>(block));
        const std::size_t take = link == 0 ? missing : std::min<std::size_t>(missing, block_size - 4);
        chain.push_back({block, take});
        missing -= take;
        block = link;
      }
      chains.push_back(std::move(chain));
    }
  }
  ~Fixture() { ::close(fd); }

  std::filesystem::path path;
  tarnwick_dat::DatDatabase db;
  int fd;
  std::size_t size;
  std::uint32_t block_size;
  std::vector<std::vector<Block>> chains;
};

Fixture& fixture(std::int64_t file_size) {
  // One fixture per size, kept for the whole run: building the archive is not measured.
  static std::vector<std::unique_ptr<Fixture>> all;
  for (const auto& f : all)
    if (f->size == static_cast<std::size_t>(file_size)) return *f;
  all.push_back(std::make_unique<Fixture>(static_cast<std::size_t>(file_size)));
  return *all.back();
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void get_file(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  std::uint32_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.db.get_file(first_id(k++ % FILES)));
  finish(state);
  tarnwick_bench::compare_with(state, {"read/two_preads_per_block", "read/one_pread_per_block",
                                       "read/one_pread_per_window", "read/mapped_copy"});
}

// Floor: what get_file did before, a pread for each block's link and one for its payload.
void two_preads_per_block(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  std::uint32_t k = 0;
  for (auto _ : state) {
    Bytes out(f.size);
    std::size_t at = 0;
    for (const Block& b : f.chains[k++ % FILES]) {
      std::uint32_t link = 0;
      ::pread(f.fd, &link, 4, static_cast<off_t>(b.offset));
      ::pread(f.fd, out.data() + at, b.take, static_cast<off_t>(b.offset + 4));
      at += b.take;
    }
    benchmark::DoNotOptimize(out);
  }
  finish(state);
}

// Floor: one pread of each whole block (link and payload), the payload then copied out.
void one_pread_per_block(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  std::vector<std::byte> block(f.block_size + f.size);
  std::uint32_t k = 0;
  for (auto _ : state) {
    Bytes out(f.size);
    std::size_t at = 0;
    for (const Block& b : f.chains[k++ % FILES]) {
      ::pread(f.fd, block.data(), 4 + b.take, static_cast<off_t>(b.offset));
      std::memcpy(out.data() + at, block.data() + 4, b.take);
      at += b.take;
    }
    benchmark::DoNotOptimize(out);
  }
  finish(state);
}

// Floor: one pread per run of blocks that follow one another in the file (at most 1 MiB),
// the payloads then copied out around the links.
void one_pread_per_window(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  constexpr std::size_t WINDOW = 1 << 20;
  std::vector<std::byte> window(WINDOW + f.block_size + f.size);
  std::uint32_t k = 0;
  for (auto _ : state) {
    Bytes out(f.size);
    std::size_t at = 0;
    const std::vector<Block>& chain = f.chains[k++ % FILES];
    for (std::size_t first = 0; first < chain.size();) {
      std::size_t last = first;
      while (last + 1 < chain.size() && chain[last + 1].offset == chain[last].offset + f.block_size &&
             chain[last + 1].offset + f.block_size - chain[first].offset <= WINDOW)
        ++last;
      const std::uint64_t begin = chain[first].offset;
      ::pread(f.fd, window.data(), chain[last].offset + 4 + chain[last].take - begin, static_cast<off_t>(begin));
      for (std::size_t b = first; b <= last; ++b) {
        std::memcpy(out.data() + at, window.data() + (chain[b].offset - begin) + 4, chain[b].take);
        at += chain[b].take;
      }
      first = last + 1;
    }
    benchmark::DoNotOptimize(out);
  }
  finish(state);
}

// Floor: the payloads copied out of a read-only mapping of the whole archive.
void mapped_copy(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::size_t length = std::filesystem::file_size(f.path);
  void* mapping = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, f.fd, 0);
  const auto* base = static_cast<const std::byte*>(mapping);
  std::uint32_t k = 0;
  for (auto _ : state) {
    Bytes out(f.size);
    std::size_t at = 0;
    for (const Block& b : f.chains[k++ % FILES]) {
      std::memcpy(out.data() + at, base + b.offset + 4, b.take);
      at += b.take;
    }
    benchmark::DoNotOptimize(out);
  }
  ::munmap(mapping, length);
  finish(state);
}

// One block holds 1020 payload bytes: 512 is a one-block file.
#define TW_READ_SIZES ArgName("bytes")->Arg(512)->Arg(64 << 10)->Arg(512 << 10)
TW_BENCH(get_file, "read/get_file")->TW_READ_SIZES;
TW_BENCH(two_preads_per_block, "read/two_preads_per_block")->TW_READ_SIZES;
TW_BENCH(one_pread_per_block, "read/one_pread_per_block")->TW_READ_SIZES;
TW_BENCH(one_pread_per_window, "read/one_pread_per_window")->TW_READ_SIZES;
TW_BENCH(mapped_copy, "read/mapped_copy")->TW_READ_SIZES;

}  // namespace
