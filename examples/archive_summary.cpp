// archive_summary ARCHIVE [0xID]: opens a portal archive, counts its entries
// per type prefix, and prints the hooks of one PhysicsScript (the given id, or
// the archive's first PhysicsScript) with their type names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/version.hpp"

namespace {

using tarnwick_dat::DatDatabase;
using tarnwick_dat::file_type::physics_script::PHYSICS_SCRIPT_PREFIX;
using tarnwick_dat::file_type::physics_script::PhysicsScript;

int fail(const std::string& text) {
  std::fprintf(stderr, "archive_summary: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: archive_summary ARCHIVE [0xID]\n");
    return 2;
  }
  auto db = DatDatabase::open(argv[1]);
  if (!db) return fail(db.error().plain_line());

  std::printf("tarnwick %s: %zu entries\n", std::string(tarnwick_dat::VERSION_STRING).c_str(), db->entries().size());
  // entries() is in ascending id order, so each prefix's entries are adjacent.
  const auto entries = db->entries();
  for (std::size_t i = 0; i < entries.size();) {
    const std::uint8_t prefix = tarnwick_dat::file_type_prefix(entries[i].id);
    const std::size_t count = db->entries_with_prefix(prefix).size();
    std::printf("  prefix 0x%02X: %zu\n", static_cast<unsigned>(prefix), count);
    i += count;
  }

  std::uint32_t id = 0;
  if (argc == 3) {
    id = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  } else {
    const auto scripts = db->entries_with_prefix(PHYSICS_SCRIPT_PREFIX);
    if (scripts.empty()) return fail("no PhysicsScript in the archive");
    id = scripts.front().id;
  }
  auto bytes = db->get_file(id);
  if (!bytes) return fail(bytes.error().plain_line());
  auto script = PhysicsScript::unpack(*bytes);
  if (!script) return fail(script.error().plain_line());

  std::printf("PhysicsScript 0x%08X: %zu hooks\n", id, script->entries.size());
  for (const auto& entry : script->entries) {
    const std::string_view name = tarnwick_dat::file_type::setup_model::hook_type_name(entry.hook.hook_type);
    std::printf("  %10.4f  %.*s\n", entry.time, static_cast<int>(name.size()), name.data());
  }
  return 0;
}
