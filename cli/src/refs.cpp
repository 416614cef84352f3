// tarnwick refs ARCHIVE ID [--json] [-j N]: the PhysicsScripts whose hooks name
// the file ID. A CreateParticle hook (types 13 and 26) names its emitter-info
// file (emitter_info_id); no other hook field is a file id. Every script of
// the archive is fetched and decoded, on several threads.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/lib.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::DatFileEntry;
using tarnwick_dat::file_type::physics_script::PhysicsScript;

// Finds the scripts whose particle hooks name a given id. Scripts are fetched and decoded on
// several threads, each result going into a slot of its own, and one thread then walks the slots
// in the archive's order, so the output does not depend on which thread finished first. A script
// that cannot be read is reported and skipped, and the run ends with EXIT_PROBLEMS after printing
// what the others gave.
struct RefsOptions {
  std::filesystem::path archive;
  std::string id;
  bool json = false;
  unsigned threads = 0;
};

// What one script gave: the indexes of the hooks naming the id, or why it
// could not be read.
struct ScriptRefs {
  std::vector<std::size_t> hooks;
  // Empty when the script was read; run_refs tells failure from success by this alone, so a script
  // with no matching hook leaves both fields empty.
  std::string problem;
};

ScriptRefs refs_in(const tarnwick_dat::DatDatabase& db, const DatFileEntry& entry, std::uint32_t id) {
  ScriptRefs out;
  const auto content = db.get_file(entry.id);
  if (!content) {
    out.problem = content.error().plain_line();
    return out;
  }
  const auto script = PhysicsScript::unpack(*content);
  if (!script) {
    out.problem = "not a PhysicsScript: " + script.error().plain_line();
    return out;
  }
  for (std::size_t i = 0; i < script->entries.size(); ++i) {
    // Empty for a hook that is not a CreateParticle, which therefore cannot match.
    const auto particle = script->entries[i].hook.as_create_particle();
    if (particle && particle->emitter_info_id == id) out.hooks.push_back(i);
  }
  return out;
}

int run_refs(const RefsOptions& options) {
  const std::uint32_t id = id_or_throw("refs", options.id);
  auto db = open_archive("refs", options.archive);
  if (!db) return db.error();
  const std::span<const DatFileEntry> scripts = db->entries_with_prefix(0x33);
  // Sized before the threads start and never resized while they run: each index writes its own
  // element, so no lock is needed.
  std::vector<ScriptRefs> found(scripts.size());
  for_each_index(scripts.size(), thread_count(threads_of(options.threads), scripts.size()),
                 [&](std::size_t i) { found[i] = refs_in(*db, scripts[i], id); });

  int status = EXIT_OK;
  std::string out;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    if (!found[i].problem.empty()) {
      report("refs: " + id_text(scripts[i].id), found[i].problem);
      status = EXIT_PROBLEMS;
      continue;
    }
    // A script without a match prints nothing, so a run that finds none succeeds with empty
    // output.
    if (found[i].hooks.empty()) continue;
    if (options.json) {
      // One object on each line, with id before hooks because ordered_json keeps the order of
      // insertion.
      out += nlohmann::ordered_json{{"id", id_text(scripts[i].id)}, {"hooks", found[i].hooks}}.dump() + "\n";
    } else {
      // Hooks 0 and 3 print as "hooks 0, 3", a single one as "hook 4".
      out += id_text(scripts[i].id) + "  hook" + (found[i].hooks.size() == 1 ? " " : "s ");
      for (std::size_t k = 0; k < found[i].hooks.size(); ++k)
        out += (k == 0 ? "" : ", ") + std::to_string(found[i].hooks[k]);
      out += "\n";
    }
  }
  // A failed write outranks unreadable scripts: EXIT_USAGE is returned even when status already
  // holds EXIT_PROBLEMS.
  if (const int error = write_all(STDOUT_FILENO, std::as_bytes(std::span(out.data(), out.size()))); error != 0) {
    report("refs: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return status;
}

}  // namespace

Subcommand add_refs_command(CLI::App& app) {
  auto options = std::make_shared<RefsOptions>();
  auto* cmd = app.add_subcommand(
      "refs", "List the PhysicsScripts whose hooks name a file id (a CreateParticle hook's emitter info)");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("ID", options->id, "the file id, e.g. an emitter-info file 0x3200024C")->required();
  cmd->add_flag("--json", options->json, "one JSON object per script: id, hooks (their indexes)");
  cmd->add_option("-j,--jobs", options->threads, "threads decoding (default: the machine's parallelism)")
      ->check(THREAD_RANGE);
  return {cmd, [options] { return run_refs(*options); }};
}

}  // namespace tarnwick_cli
