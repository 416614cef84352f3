// The hostile-archive table for the Python tests: `hostile_case --list` names
// the archives; `hostile_case NAME OUTPUT` writes one and prints what the C++
// library makes of it, one line each, for the tests to hold `tarnwick.Archive`
// to the same outcome:
//   open error <kind> <plain line>         or   open ok <entries>
//   file <id> error <kind> <plain line>    or   file <id> ok <size> <fnv-1a 64 of the content, hex>
//   overlaps <count>                       or   overlaps error <kind> <plain line>
// The file lines are for every entry in ascending id order.
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "archive_writer/hostile_archives.hpp"
#include "tarnwick_dat/lib.hpp"

namespace {

using tarnwick_dat::DatError;

constexpr std::array<std::string_view, std::variant_size_v<DatError::Variant>> KIND_NAMES = {
    "Io",           "BinRead",   "NotFound",   "DuplicateId",         "DuplicateNamespacedId", "InvalidMagic",
    "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed", "PathError", "Other"};

std::string error_text(const DatError& e) {
  return "error " + std::string(KIND_NAMES[e.variant().index()]) + " " + e.plain_line();
}

std::uint64_t fnv1a(std::span<const std::byte> bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (const std::byte b : bytes) h = (h ^ static_cast<std::uint8_t>(b)) * 0x100000001b3u;
  return h;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    for (const auto& a : tarnwick_tools::hostile_archives()) std::printf("%s\n", a.name.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: hostile_case --list | hostile_case NAME OUTPUT\n");
    return 2;
  }
  const std::filesystem::path output = argv[2];
  tarnwick_tools::write_archive_file(tarnwick_tools::hostile_archive(argv[1]).build(), output);
  const auto db = tarnwick_dat::DatDatabase::open(output);
  if (!db) {
    std::printf("open %s\n", error_text(db.error()).c_str());
    return 0;
  }
  std::printf("open ok %zu\n", db->entries().size());
  for (const auto& e : db->entries()) {
    const auto content = db->get_file(e.id);
    if (content)
      std::printf("file %u ok %zu %016llx\n", e.id, content->size(),
                  static_cast<unsigned long long>(fnv1a(*content)));
    else
      std::printf("file %u %s\n", e.id, error_text(content.error()).c_str());
  }
  const auto overlaps = db->find_overlaps();
  if (overlaps)
    std::printf("overlaps %zu\n", overlaps->size());
  else
    std::printf("overlaps %s\n", error_text(overlaps.error()).c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "hostile_case: %s\n", e.what());
  return 1;
}
