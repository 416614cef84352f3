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
#include <variant>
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
using tarnwick_dat::BlockClaims;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatFileEntry;
using tarnwick_dat::file_type::physics_script::PhysicsScript;

// Entries a thread tests at a time in the claiming pass.
constexpr std::size_t RUN = 64;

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
  bool stopped = false;  // the read stopped at a block another read had claimed: not tested yet
};

// The size a compressed stream declares: its first four bytes, little-endian,
// or the stored size when there are fewer.
std::uint64_t declared_of(std::span<const std::byte> stored) {
  if (stored.size() < 4) return stored.size();
  return tarnwick_dat::load_le<std::uint32_t>(stored.first<4>());
}

// Tests an entry's stored bytes, or reports why they could not be read. The
// stored bytes are decompressed here rather than fetched through get_file,
// which would read the chain again.
EntryResult test_stored(const DatFileEntry& entry, const std::expected<Bytes, DatError>& stored) {
  EntryResult result;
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

EntryResult test_entry(const DatDatabase& db, const DatFileEntry& entry) {
  return test_stored(entry, db.read_file_data(entry.offset, entry.size));
}

}  // namespace

int run_test(const TestOptions& options) {
  auto db = open_archive("test", options.archive);
  if (!db) return db.error();

  const std::span<const DatFileEntry> entries = db->entries();
  std::vector<EntryResult> results(entries.size());
  const unsigned threads = thread_count(options.threads, entries.size());

  // One pass reads each entry's chain once while claiming its blocks: a
  // block already claimed (entries that share blocks, or a chain that comes
  // back to itself) stops that entry's read, so an archive bomb costs no more
  // than its length. When no read stops, no entries overlap and the pass is
  // the whole test. Otherwise, which of two overlapping entries stopped
  // depends on the threads' timing, so the report comes from the exact
  // overlap pass: the entries it names report the overlap alone, and the
  // others that stopped are read now. An archive of unknown length, or an
  // operating-system read error, takes the exact pass too.
  bool exact = !db->length().has_value();
  if (!exact) {
    BlockClaims claims;
    std::atomic<bool> unsure{false};
    // Threads take runs of neighbouring entries, which lie near one another
    // in the file, so that their claims seldom touch the same words.
    const std::size_t runs = (entries.size() + RUN - 1) / RUN;
    for_each_index(runs, threads, [&](std::size_t run) {
      for (std::size_t i = run * RUN; i < std::min(entries.size(), (run + 1) * RUN); ++i) {
        const DatFileEntry& e = entries[i];
        auto claimed = db->read_file_data_claiming(e.offset, e.size, claims);
        if (claimed && claimed->overlap_block) {
          results[i].stopped = true;
          unsure = true;
          continue;
        }
        if (!claimed && is_os_error(claimed.error())) unsure = true;
        results[i] = claimed ? test_stored(e, std::move(claimed->bytes))
                             : test_stored(e, std::unexpected(std::move(claimed).error()));
      }
    });
    exact = unsure;
  } else {
    for (EntryResult& r : results) r.stopped = true;
  }
  if (exact) {
    const auto overlaps = db->find_overlaps();
    if (!overlaps) {
      report("test: " + options.archive.string(), overlaps.error().plain_line());
      return EXIT_PROBLEMS;
    }
    for (const tarnwick_dat::Overlap& o : *overlaps) {
      const auto at = std::lower_bound(entries.begin(), entries.end(), o.id,
                                       [](const DatFileEntry& e, std::uint32_t id) { return e.id < id; });
      if (at == entries.end() || at->id != o.id) continue;
      EntryResult& r = results[static_cast<std::size_t>(at - entries.begin())];
      // Whatever reading it found, an overlapping entry reports the overlap alone.
      r = EntryResult{};
      r.problems.push_back(o.claimed_by == o.id ? "chain comes back to its own bytes at block 0x" +
                                                      tarnwick_common::hex8(o.block)
                                                : "content shares blocks with " + id_text(o.claimed_by) +
                                                      " from block 0x" + tarnwick_common::hex8(o.block));
    }
    // Entries that share no blocks hold together at most the archive's length.
    for_each_index(entries.size(), threads, [&](std::size_t i) {
      if (results[i].stopped) results[i] = test_entry(*db, entries[i]);
    });
  }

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
