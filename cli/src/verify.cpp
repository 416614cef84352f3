// tarnwick verify ARCHIVE [--json]: accounts for every block (header area,
// directory node, content of one entry, free, unreachable), checks the
// directory is a proper B-tree and the free list checks out both ways it can
// be read. Exit 0 when sound, 1 when problems were found.
#include <memory>

#include <nlohmann/json.hpp>

#include "archive_space.hpp"
#include "edit_support.hpp"
#include "exit_status.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

struct VerifyOptions {
  std::filesystem::path archive;
  bool json = false;
};

std::string report_text(const std::filesystem::path& path, const tarnwick_dat::ArchiveLayout& layout) {
  const tarnwick_dat::BlockTotals& t = layout.totals;
  std::string out = "archive      " + path.string() + "\n";
  out += "length       " + std::to_string(layout.length) + " bytes, block size " +
         std::to_string(layout.header.block_size) + ", first block at " + std::to_string(layout.grid_start) + "\n";
  out += "directory    " + std::to_string(layout.nodes) + " nodes, depth " + std::to_string(layout.depth) + ", " +
         std::to_string(layout.entries) + " entries\n";
  out += "bytes        header " + std::to_string(t.header) + ", directory " + std::to_string(t.directory) +
         ", content " + std::to_string(t.content) + ", free " + std::to_string(t.free) + " (" +
         std::to_string(layout.free_blocks) + " blocks), unreachable " + std::to_string(t.unreachable) + " (" +
         std::to_string(layout.unreachable_blocks) + " blocks), shared " + std::to_string(t.shared) + "\n";
  // Notes are printed but not counted, so an archive with notes alone still ends in "sound".
  for (const std::string& note : layout.notes) out += "note: " + note + "\n";
  for (const std::string& problem : layout.problems) out += "problem: " + problem + "\n";
  // layout.problems need not hold them all; more_problems counts those left out. With 100 listed
  // and 5 more, the text says "... and 5 more" and ends in "105 problems".
  const std::uint64_t problems = layout.problems.size() + layout.more_problems;
  if (layout.more_problems > 0) out += "problem: ... and " + std::to_string(layout.more_problems) + " more\n";
  // The last line follows from the count, while the exit status and the JSON field come from
  // layout.sound(); a change to either has to keep them in agreement.
  out += problems == 0 ? std::string("sound\n") : std::to_string(problems) + (problems == 1 ? " problem\n" : " problems\n");
  return out;
}

std::string report_json(const std::filesystem::path& path, const tarnwick_dat::ArchiveLayout& layout) {
  const tarnwick_dat::BlockTotals& t = layout.totals;
  // ordered_json keeps the keys in the order they are set here, where the plain json type would
  // sort them.
  nlohmann::ordered_json j;
  j["archive"] = path.string();
  j["length"] = layout.length;
  j["block_size"] = layout.header.block_size;
  j["first_block"] = layout.grid_start;
  j["nodes"] = layout.nodes;
  j["depth"] = layout.depth;
  j["entries"] = layout.entries;
  j["bytes"] = {{"header", t.header},          {"directory", t.directory},     {"content", t.content},
                {"free", t.free},              {"unreachable", t.unreachable}, {"shared", t.shared}};
  j["free_blocks"] = layout.free_blocks;
  j["unreachable_blocks"] = layout.unreachable_blocks;
  j["overlapping"] = layout.overlapping;
  j["notes"] = layout.notes;
  // Only the listed problems; a reader of the JSON adds more_problems for the total.
  j["problems"] = layout.problems;
  j["more_problems"] = layout.more_problems;
  j["sound"] = layout.sound();
  // An indent of -1 keeps the object on one line. The default error handler throws on invalid
  // UTF-8, which a path may contain; replace writes U+FFFD in its place.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int run_verify(const VerifyOptions& options) {
  const auto layout = map_archive("verify", options.archive);
  // The error is already an exit status and is passed on as it is.
  if (!layout) return layout.error();
  const std::string text = options.json ? report_json(options.archive, *layout) : report_text(options.archive, *layout);
  // A report that could not be written gives EXIT_USAGE whatever the archive's state, so 0 or 1 is
  // returned only after the report went out.
  if (!write_out("verify", text)) return EXIT_USAGE;
  return layout->sound() ? EXIT_OK : EXIT_PROBLEMS;
}

}  // namespace

Subcommand add_verify_command(CLI::App& app) {
  // CLI11 keeps references to these fields and fills them when the command line is parsed, after
  // this function has returned. The lambda's copy of the pointer keeps them alive, so the returned
  // Subcommand has to outlive the parse. It is shared, not unique, because std::function needs a
  // callable that can be copied.
  auto options = std::make_shared<VerifyOptions>();
  auto* cmd = app.add_subcommand(
      "verify", "Account for every block and check the directory and free list; exit 1 on problems");
  // Being required, a missing path fails the parse, so run_verify does not see an archive left
  // unset.
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_flag("--json", options->json, "the report as one JSON object");
  return {cmd, [options] { return run_verify(*options); }};
}

}  // namespace tarnwick_cli
