// Fuzz target: arbitrary bytes as an archive file and as an archive in memory.
// Both ways in must end with the same archive or the same error value and find
// the same overlapping entries, and agree with the wire model's independent
// reading of the same bytes: the same ids, and for every one the same content or
// the same kind of failure. Opening and each fetch read the file a bounded number
// of times; every PhysicsScript that decodes encodes back to exactly the bytes it
// consumed; the heap held at once stays within a bound linear in the input, and
// so do all the bytes allocated over the input when no entries overlap.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "heap_count.hpp"
#include "properties.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "wire_model/archive.hpp"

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

// What this process has read so far: bytes and read calls, as the kernel counts
// them (rchar and syscr in /proc/self/io), so the library's reads are counted
// without any hook in it.
struct ReadCount {
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
};
ReadCount reads_so_far() {
  std::ifstream io("/proc/self/io");
  ReadCount count;
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") count.bytes = value;
    if (key == "syscr:") count.calls = value;
  }
  return count;
}

// The most one operation (opening, or fetching one file) may read of an archive
// of `length` bytes: every byte READ_PASSES times, in calls of READ_BYTES_PER_CALL
// bytes or more, plus what reading /proc/self/io costs and one read-ahead window.
// Fixed here, not taken from the library: a change that reads more fails.
constexpr std::uint64_t READ_PASSES = 4;
constexpr std::uint64_t READ_BYTES_PER_CALL = 4;
constexpr std::uint64_t READ_SLACK_BYTES = 1 << 20;
constexpr std::uint64_t READ_SLACK_CALLS = 64;

void check_reads(const ReadCount& before, std::uint64_t length) {
  const ReadCount after = reads_so_far();
  TW_FUZZ_CHECK(after.bytes - before.bytes <= READ_PASSES * length + READ_SLACK_BYTES);
  TW_FUZZ_CHECK(after.calls - before.calls <= length / READ_BYTES_PER_CALL + READ_SLACK_CALLS);
}

// The most heap one input may hold at once, for an input of `length` bytes. A stored
// byte decompresses to at most 8.5 bytes (17 from a two-byte back-reference), and the
// library sizes its output by that bound, so content fetched from the file and from
// memory each hold at most 8.5 bytes per stored byte; the wire model grows its own
// copy by doubling (17). A PhysicsScript decoded from that content holds a 40-byte
// entry per hook of at least 16 bytes (2.5 per byte, payloads included) and packs back
// to its own length (1): the costliest entry, a compressed script of all-zero hooks
// (the seed zero_hooks_at_full_expansion), stays under (8.5 + 8.5 + 17 + 2.5 * 8.5 +
// 8.5) = 64 bytes per byte, with one entry's content held at a time. The indexes, the
// overlap bitmap and the read windows are each bounded by the file's length; 96 per
// byte leaves them room. The slack is the fixed cost: stream buffers, the first read
// windows, the fuzzer's own allocations during a run. A reservation trusted to a count
// from the input, or a copy per hook or per block, goes far past it.
constexpr std::uint64_t HEAP_PER_INPUT_BYTE = 96;
constexpr std::uint64_t HEAP_SLACK_BYTES = 1 << 20;

// The most one input may allocate in all when no two of its entries overlap
// (so that no content is held twice and none is larger than the file), for an
// input of `length` bytes and `entries` indexed entries. Every fetch is made
// three ways (file, memory, wire model) and once more claiming, each entry's
// content decompressed (8.5 per byte) and decoded, so a few hundred bytes per
// byte of file; each fetch may also read ahead a window of up to 16 KiB. A read
// that makes room for the size an entry claims instead of for what its chain
// supplies (the seed failing_tail) costs the file's length per entry and goes
// far past it.
constexpr std::uint64_t ALLOCATED_PER_INPUT_BYTE = 512;
constexpr std::uint64_t ALLOCATED_PER_ENTRY = 32 << 10;
constexpr std::uint64_t ALLOCATED_SLACK_BYTES = 8 << 20;

// The library's failure in the wire model's terms.
tarnwick_wire::Failure kind_of(const tarnwick_dat::DatError& error) {
  using tarnwick_dat::DatError;
  if (std::holds_alternative<DatError::BinRead>(error.variant())) return tarnwick_wire::Failure::Record;
  if (std::holds_alternative<DatError::Io>(error.variant())) return tarnwick_wire::Failure::Missing;
  TW_FUZZ_CHECK(std::holds_alternative<DatError::Corruption>(error.variant()));
  return tarnwick_wire::Failure::Corrupt;
}

// Checks one input; returns the number of entries of an archive that opened
// with no two entries overlapping, or nothing.
std::optional<std::size_t> check_archive(const std::uint8_t* data, std::size_t size) {
  const int fd = archive_fd();
  TW_FUZZ_CHECK(fd >= 0);
  TW_FUZZ_CHECK(replace_contents(fd, data, size));

  const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(data), size};
  ReadCount before = reads_so_far();
  const auto db = DatDatabase::open("/proc/self/fd/" + std::to_string(fd));
  check_reads(before, size);
  // The same bytes opened from memory must give the same archive or the same error.
  const auto in_memory = DatDatabase::open_memory(bytes);
  TW_FUZZ_CHECK(db.has_value() == in_memory.has_value());
  const auto model = tarnwick_wire::read_archive(bytes);
  TW_FUZZ_CHECK(db.has_value() == model.has_value());
  if (!db) {
    TW_FUZZ_CHECK(!db.error().display().empty() && !db.error().debug().empty());
    TW_FUZZ_CHECK(db.error().debug() == in_memory.error().debug());
    TW_FUZZ_CHECK(db.error().plain_line().find('\n') == std::string::npos);
    TW_FUZZ_CHECK(kind_of(db.error()) == model.error());
    return std::nullopt;
  }
  TW_FUZZ_CHECK(db->header() == in_memory->header());
  TW_FUZZ_CHECK(std::ranges::equal(db->entries(), in_memory->entries()));
  // Overlaps are found the same way in; an archive without any cannot hold
  // readable contents larger than itself.
  const auto overlaps = db->find_overlaps();
  TW_FUZZ_CHECK(overlaps.has_value());
  const auto overlaps_in_memory = in_memory->find_overlaps();
  TW_FUZZ_CHECK(overlaps_in_memory.has_value() && *overlaps_in_memory == *overlaps);
  // Read in id order while claiming blocks, the reads stop where the overlaps are.
  tarnwick_dat::BlockClaims claims;
  std::vector<tarnwick_dat::Overlap> stopped;
  for (const tarnwick_dat::DatFileEntry& e : db->entries())
    if (const auto claimed = db->read_file_data_claiming(e.offset, e.size, claims); claimed && claimed->overlap_block)
      stopped.push_back({e.id, *claimed->overlap_block, 0});
  TW_FUZZ_CHECK(std::ranges::equal(stopped, *overlaps, [](const auto& a, const auto& b) { return a.id == b.id && a.block == b.block; }));
  std::uint64_t readable_bytes = 0;
  TW_FUZZ_CHECK(db->entries().size() == model->entries.size());
  for (std::size_t k = 0; k < model->entries.size(); ++k) {
    const tarnwick_dat::DatFileEntry& entry = db->entries()[k];
    const tarnwick_wire::ModelEntry& expected = model->entries[k];
    TW_FUZZ_CHECK(entry.id == expected.id && entry.offset == expected.offset && entry.size == expected.size &&
                  entry.bit_flags == expected.bit_flags);
    before = reads_so_far();
    const auto content = db->get_file(entry.id);
    check_reads(before, size);
    const auto content_in_memory = in_memory->get_file(entry.id);
    const auto modelled = tarnwick_wire::read_content(bytes, *model, expected);
    TW_FUZZ_CHECK(content.has_value() == content_in_memory.has_value());
    TW_FUZZ_CHECK(content.has_value() == modelled.has_value());
    if (!content) {
      TW_FUZZ_CHECK(content.error().debug() == content_in_memory.error().debug());
      TW_FUZZ_CHECK(kind_of(content.error()) == modelled.error());
      continue;
    }
    TW_FUZZ_CHECK(*content == *content_in_memory);
    readable_bytes += entry.size;
    TW_FUZZ_CHECK(*content == *modelled);
    if (tarnwick_dat::file_type_prefix(entry.id) == PHYSICS_SCRIPT_PREFIX)
      tarnwick_fuzz::check_script_round_trip(*content);
  }
  if (!overlaps->empty()) return std::nullopt;
  TW_FUZZ_CHECK(readable_bytes <= size);
  return db->entries().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarnwick_fuzz::HeapCount heap;
  const std::optional<std::size_t> sound_entries = check_archive(data, size);
  TW_FUZZ_CHECK(heap.peak() <= HEAP_PER_INPUT_BYTE * size + HEAP_SLACK_BYTES);
  if (sound_entries)
    TW_FUZZ_CHECK(heap.total() <=
                  ALLOCATED_PER_INPUT_BYTE * size + ALLOCATED_PER_ENTRY * *sound_entries + ALLOCATED_SLACK_BYTES);
  return 0;
}
