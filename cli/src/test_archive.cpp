// test: reads every entry's chain once, decompresses what is compressed and
// round-trips every PhysicsScript, reporting each problem on its own line.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"
#include "tool.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatFileEntry;
using tarnwick_dat::file_type::physics_script::PhysicsScript;

struct Problem {
  std::uint32_t id = 0;
  std::string text;
};

// What testing one entry found.
struct EntryResult {
  bool read = false;
  std::uint64_t bytes = 0;
  bool script = false;
  std::vector<std::string> problems;
};

// The size a compressed stream declares: its first four bytes, little-endian,
// or the stored size when there are fewer.
std::uint64_t declared_of(std::span<const std::byte> stored) {
  if (stored.size() < 4) return stored.size();
  return tarnwick_dat::load_le<std::uint32_t>(stored.first<4>());
}

EntryResult test_entry(const DatDatabase& db, const DatFileEntry& entry) {
  EntryResult result;
  // One chain read per entry: the stored bytes are decompressed here rather
  // than through get_file, which would read the chain again.
  const auto stored = db.read_file_data(entry.offset, entry.size);
  if (!stored) {
    result.problems.push_back("cannot read: " + stored.error().plain_line());
    return result;
  }
  result.read = true;
  result.bytes = stored->size();
  Bytes decompressed;
  if (entry.is_compressed()) {
    decompressed = tarnwick_dat::decompress_lrs(*stored);
    const std::uint64_t declared = declared_of(*stored);
    if (decompressed.size() < declared)
      result.problems.push_back("decompresses to " + std::to_string(decompressed.size()) + " bytes, " +
                                std::to_string(declared) + " declared");
  }
  const std::span<const std::byte> content = entry.is_compressed() ? std::span<const std::byte>(decompressed)
                                                                   : std::span<const std::byte>(*stored);
  if (tarnwick_dat::file_type_prefix(entry.id) != tarnwick_dat::file_type::physics_script::PHYSICS_SCRIPT_PREFIX)
    return result;
  result.script = true;
  const auto script = PhysicsScript::unpack(content);
  if (!script) {
    result.problems.push_back("PhysicsScript does not decode: " + script.error().plain_line());
    return result;
  }
  const auto packed = script->pack();
  if (!packed) {
    result.problems.push_back("PhysicsScript does not re-encode: " + packed.error().plain_line());
    return result;
  }
  if (packed->size() != content.size()) {
    result.problems.push_back("PhysicsScript re-encodes to " + std::to_string(packed->size()) + " bytes, not its " +
                              std::to_string(content.size()));
  } else if (const auto [a, b] = std::mismatch(packed->begin(), packed->end(), content.begin());
             a != packed->end()) {
    result.problems.push_back("PhysicsScript re-encodes differently from byte " +
                              std::to_string(a - packed->begin()));
  }
  return result;
}

}  // namespace

int run_test(const TestOptions& options) {
  auto db = open_archive("test", options.archive);
  if (!db) return db.error();

  const std::span<const DatFileEntry> entries = db->entries();
  std::vector<EntryResult> results(entries.size());
  const unsigned threads = thread_count(options.threads, entries.size());
  const auto read_entries = [&](const std::vector<bool>& skip) {
    for_each_index(entries.size(), threads, [&](std::size_t i) {
      if (!skip[i]) results[i] = test_entry(*db, entries[i]);
    });
  };

  // An entry whose content shares blocks with another's is a problem in
  // itself and is not read: reading every one of them is what makes an
  // archive bomb cost far more than its length. When the stored sizes
  // together fit in the archive, reading everything costs at most its length
  // anyway, so the reads run while the overlap pass does.
  std::uint64_t stored = 0;
  for (const DatFileEntry& e : entries) stored += e.size;
  const bool bounded = db->length() && stored <= *db->length();
  std::expected<std::vector<tarnwick_dat::Overlap>, tarnwick_dat::DatError> overlaps{};
  if (bounded) {
    std::jthread reader;
    try {
      reader = std::jthread([&] { read_entries(std::vector<bool>(entries.size(), false)); });
    } catch (const std::system_error&) {
      read_entries(std::vector<bool>(entries.size(), false));
    }
    overlaps = db->find_overlaps();
  } else {
    overlaps = db->find_overlaps();
  }
  if (!overlaps) {
    report("test: " + options.archive.string(), overlaps.error().plain_line());
    return EXIT_PROBLEMS;
  }
  std::vector<bool> shared(entries.size(), false);
  for (const tarnwick_dat::Overlap& o : *overlaps) {
    const auto at = std::lower_bound(entries.begin(), entries.end(), o.id,
                                     [](const DatFileEntry& e, std::uint32_t id) { return e.id < id; });
    if (at == entries.end() || at->id != o.id) continue;
    const auto i = static_cast<std::size_t>(at - entries.begin());
    shared[i] = true;
    // Whatever reading it found, an overlapping entry reports the overlap alone.
    results[i] = EntryResult{};
    results[i].problems.push_back(
        o.claimed_by == o.id
            ? "chain comes back to its own bytes at block 0x" + tarnwick_common::hex8(o.block)
            : "content shares blocks with " + id_text(o.claimed_by) + " from block 0x" + tarnwick_common::hex8(o.block));
  }
  if (!bounded) read_entries(shared);

  std::vector<Problem> problems;
  std::uint64_t read = 0;
  std::uint64_t bytes = 0;
  std::uint64_t scripts = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    read += results[i].read ? 1 : 0;
    bytes += results[i].bytes;
    scripts += results[i].script && results[i].problems.empty() ? 1 : 0;
    for (std::string& text : results[i].problems) problems.push_back({entries[i].id, std::move(text)});
  }

  std::string out;
  if (options.json) {
    nlohmann::ordered_json report_json = {{"archive", options.archive.string()},
                                  {"entries", entries.size()},
                                  {"entries_read", read},
                                  {"bytes_read", bytes},
                                  {"scripts_round_tripped", scripts},
                                  {"problems", nlohmann::ordered_json::array()}};
    for (const Problem& p : problems) report_json["problems"].push_back({{"id", p.id}, {"problem", p.text}});
    out = report_json.dump() + "\n";
  } else {
    for (const Problem& p : problems) out += id_text(p.id) + ": " + p.text + "\n";
    out += "tested " + std::to_string(entries.size()) + " entries: " + std::to_string(read) + " read, " +
           std::to_string(bytes) + " bytes, " + std::to_string(scripts) + " PhysicsScripts round-tripped, " +
           std::to_string(problems.size()) + (problems.size() == 1 ? " problem\n" : " problems\n");
  }
  if (const int error = write_all(STDOUT_FILENO, std::as_bytes(std::span(out.data(), out.size()))); error != 0) {
    report("test: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return problems.empty() ? EXIT_OK : EXIT_PROBLEMS;
}

}  // namespace tarnwick_cli
