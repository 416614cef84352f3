// Owns prove_sound: the claiming pass over every entry, and the fallback to
// the exact overlap pass; and check_stored, the test of one entry's bytes.
#include "tarnwick_dat/integrity.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/utils.hpp"

namespace tarnwick_dat {

namespace {

// Entries a runner's work item reads in turn: neighbours in the index lie
// near one another in the file, so threads seldom claim the same words.
constexpr std::size_t RUN = 64;

// A read error the operating system reported: the claiming pass cannot tell
// from it whether the blocks it did not reach are shared.
bool is_os_error(const DatError& error) {
  const auto* io = std::get_if<DatError::Io>(&error.variant());
  return io != nullptr && io->error.os_code().has_value();
}

}  // namespace

void run_in_order(std::size_t count, const std::function<void(std::size_t)>& work) {
  for (std::size_t i = 0; i < count; ++i) work(i);
}

std::expected<std::vector<Overlap>, DatError> prove_sound(const DatDatabase& db, const IndexRunner& run,
                                                          const StoredVisitor& visit) {
  const std::span<const DatFileEntry> entries = db.entries();
  // Entries whose claiming read stopped at a claimed block (or that no pass read).
  std::vector<std::uint8_t> stopped(entries.size(), db.length() ? 0 : 1);
  if (db.length()) {
    BlockClaims claims;
    std::atomic<bool> unsure{false};
    run((entries.size() + RUN - 1) / RUN, [&](std::size_t r) {
      for (std::size_t i = r * RUN; i < std::min(entries.size(), (r + 1) * RUN); ++i) {
        if (!visit && unsure) return;
        const DatFileEntry& e = entries[i];
        auto claimed = db.read_file_data_claiming(e.offset, e.size, claims);
        if (claimed && claimed->overlap_block) {
          stopped[i] = 1;
          unsure = true;
          continue;
        }
        if (!claimed && is_os_error(claimed.error())) unsure = true;
        if (!visit) continue;
        if (claimed)
          visit(i, std::move(claimed->bytes));
        else
          visit(i, std::unexpected(std::move(claimed).error()));
      }
    });
    if (!unsure) return std::vector<Overlap>{};
  }
  auto overlaps = db.find_overlaps();
  if (!overlaps || !visit) return overlaps;
  // find_overlaps lists entries in ascending id order, as entries() holds them.
  run(entries.size(), [&](std::size_t i) {
    if (stopped[i] && !std::ranges::binary_search(*overlaps, entries[i].id, {}, &Overlap::id))
      visit(i, db.read_file_data(entries[i].offset, entries[i].size));
  });
  return overlaps;
}

std::string overlap_problem(const Overlap& overlap) {
  const std::string block = "block 0x" + tarnwick_common::hex8(overlap.block);
  if (overlap.claimed_by == overlap.id) return "chain comes back to its own bytes at " + block;
  return "content shares blocks with 0x" + tarnwick_common::hex8(overlap.claimed_by) + " from " + block;
}

StoredCheck check_stored(const DatFileEntry& entry, std::expected<Bytes, DatError> stored) {
  using file_type::physics_script::PhysicsScript;
  StoredCheck result;
  if (!stored) {
    result.problems.push_back("cannot read: " + stored.error().plain_line());
    return result;
  }
  result.read = true;
  result.bytes = stored->size();
  const std::uint32_t declared = lrs_declared_size(*stored);
  const Bytes content = content_from_stored(entry, std::move(*stored));
  if (entry.is_compressed() && content.size() < declared)
    result.problems.push_back("decompresses to " + std::to_string(content.size()) + " bytes, " +
                              std::to_string(declared) + " declared");
  if (file_type_prefix(entry.id) != file_type::physics_script::PHYSICS_SCRIPT_PREFIX) return result;
  result.script = true;
  const auto script = PhysicsScript::unpack(content);
  if (!script) {
    result.problems.push_back("PhysicsScript does not decode: " + script.error().plain_line());
    return result;
  }
  const auto packed = script->pack();
  if (!packed) {
    result.problems.push_back("PhysicsScript does not re-encode: " + packed.error().plain_line());
  } else if (packed->size() != content.size()) {
    result.problems.push_back("PhysicsScript re-encodes to " + std::to_string(packed->size()) + " bytes, not its " +
                              std::to_string(content.size()));
  } else if (const auto [a, b] = std::mismatch(packed->begin(), packed->end(), content.begin());
             a != packed->end()) {
    result.problems.push_back("PhysicsScript re-encodes differently from byte " +
                              std::to_string(a - packed->begin()));
  }
  return result;
}

}  // namespace tarnwick_dat
