// Archives for the benchmarks, cached in the build tree.
#include "bench_archive.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "archive_writer/archive_writer.hpp"

namespace tarnwick_bench {

std::filesystem::path uniform_archive(std::uint32_t files, std::size_t file_size) {
  const std::filesystem::path dir = std::filesystem::path(TARNWICK_BENCH_ARCHIVE_DIR);
  // Both arguments are in the name, as in uniform_1000x64.dat, so different shapes never share a
  // cached file.
  const std::filesystem::path path =
      dir / ("uniform_" + std::to_string(files) + "x" + std::to_string(file_size) + ".dat");
  // A cached file is returned unchecked, so after a change to the generation below, old files must
  // be deleted to take effect.
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(dir);
  tarnwick_tools::Rng rng(1);
  tarnwick_tools::ArchiveBuilder builder;
  for (std::uint32_t i = 0; i < files; ++i) {
    tarnwick_dat::Bytes content(file_size);
    for (std::byte& b : content) b = static_cast<std::byte>(rng.next() & 0xFF);
    builder.add_file(0x06000000 + i * 7, std::move(content));
  }
  const tarnwick_dat::Bytes image = builder.build();
  // Written under another name and renamed once closed, so an interrupted write is not taken for a
  // finished archive by the exists test above.
  const std::filesystem::path partial = path.string() + ".partial";
  std::ofstream(partial, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  std::filesystem::rename(partial, path);
  return path;
}

std::filesystem::path scaled_archive(std::uint32_t entries) {
  const std::filesystem::path dir = std::filesystem::path(TARNWICK_BENCH_ARCHIVE_DIR);
  const std::filesystem::path path = dir / ("files_" + std::to_string(entries) + ".dat");
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(dir);
  // The quotes keep paths containing spaces as single shell arguments.
  const std::string command = std::string("'") + TARNWICK_BENCH_GENERATOR + "' '" + path.string() + "' --files " +
                              std::to_string(entries) + " > /dev/null 2>&1";
  if (std::system(command.c_str()) == 0 && std::filesystem::exists(path)) return path;
  // The fallback is cached under its uniform_ name, so the next call tries the generator again.
  if (entries <= 100'000) return uniform_archive(entries, 64);
  // Above 100,000 entries there is no fallback, and callers must test for an empty path.
  return {};
}

std::filesystem::path reference_archive() { return TARNWICK_BENCH_REFERENCE_ARCHIVE; }

}  // namespace tarnwick_bench
