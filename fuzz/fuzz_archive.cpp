// Fuzz target: arbitrary bytes as an archive file and as an archive in memory.
// Both ways in must end with the same archive or the same error value and find
// the same overlapping entries; every indexed file is then fetched both ways
// with the same result, agrees with its stored bytes, and every PhysicsScript
// among them that decodes encodes back to exactly the bytes it consumed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "properties.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"

namespace {

using tarnwick_dat::DatDatabase;
using tarnwick_dat::file_type::physics_script::PHYSICS_SCRIPT_PREFIX;

// One memory-backed file per process, rewritten for each input, so the archive
// is read through the same open and positioned reads as a file on disk.
int archive_fd() {
  static const int fd = ::memfd_create("fuzz_archive", MFD_CLOEXEC);
  return fd;
}

bool replace_contents(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = archive_fd();
  TW_FUZZ_CHECK(fd >= 0);
  TW_FUZZ_CHECK(replace_contents(fd, data, size));

  const auto db = DatDatabase::open("/proc/self/fd/" + std::to_string(fd));
  // The same bytes opened from memory must give the same archive or the same error.
  const auto in_memory = DatDatabase::open_memory({reinterpret_cast<const std::byte*>(data), size});
  TW_FUZZ_CHECK(db.has_value() == in_memory.has_value());
  if (!db) {
    TW_FUZZ_CHECK(!db.error().display().empty() && !db.error().debug().empty());
    TW_FUZZ_CHECK(db.error().debug() == in_memory.error().debug());
    TW_FUZZ_CHECK(db.error().plain_line().find('\n') == std::string::npos);
    return 0;
  }
  TW_FUZZ_CHECK(db->header() == in_memory->header());
  TW_FUZZ_CHECK(std::ranges::equal(db->entries(), in_memory->entries()));
  // Overlaps are found the same way in; an archive without any cannot hold
  // readable contents larger than itself.
  const auto overlaps = db->find_overlaps();
  TW_FUZZ_CHECK(overlaps.has_value());
  const auto overlaps_in_memory = in_memory->find_overlaps();
  TW_FUZZ_CHECK(overlaps_in_memory.has_value() && *overlaps_in_memory == *overlaps);
  std::uint64_t readable_bytes = 0;
  for (const auto& [id, entry] : db->files()) {
    TW_FUZZ_CHECK(entry.id == id);
    const auto content = db->get_file(id);
    const auto stored = db->read_file_data(entry.offset, entry.size);
    TW_FUZZ_CHECK(content.has_value() == stored.has_value());
    const auto content_in_memory = in_memory->get_file(id);
    TW_FUZZ_CHECK(content.has_value() == content_in_memory.has_value());
    if (!content) {
      TW_FUZZ_CHECK(content.error().display() == stored.error().display());
      TW_FUZZ_CHECK(content.error().debug() == content_in_memory.error().debug());
      continue;
    }
    TW_FUZZ_CHECK(*content == *content_in_memory);
    TW_FUZZ_CHECK(stored->size() == entry.size);
    readable_bytes += entry.size;
    TW_FUZZ_CHECK(*content == (entry.is_compressed() ? tarnwick_dat::decompress_lrs(*stored) : *stored));
    if (tarnwick_dat::file_type_prefix(id) == PHYSICS_SCRIPT_PREFIX) tarnwick_fuzz::check_script_round_trip(*content);
  }
  if (overlaps->empty()) TW_FUZZ_CHECK(readable_bytes <= size);
  return 0;
}
