// tarnwick rm ARCHIVE ID... [--dry-run]: removes files in one transaction; an
// id the archive does not hold is an error, and then nothing is removed.
#include <memory>
#include <set>

#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

// Removes a set of files from an archive, all or none. Every id is parsed before the archive is
// opened and looked up before the first removal is staged, so one bad or absent id ends the run
// with nothing changed. The removals are staged on one writer and take effect together in the
// single commit at the end.
struct RmOptions {
  std::filesystem::path archive;
  std::vector<std::string> ids;
  bool dry_run = false;
};

int run_rm(const RmOptions& options) {
  // The set drops repeated ids, so one given twice is removed once, and puts the dry run's lines
  // in ascending order.
  std::set<std::uint32_t> ids;
  for (const std::string& text : options.ids) {
    const auto id = parse_id(text);
    if (!id) {
      report("rm", id_fault(text, text));
      return EXIT_USAGE;
    }
    ids.insert(*id);
  }
  auto writer = open_writer("rm", options.archive);
  if (!writer) return writer.error();
  // Absence has to be caught here: the writer accepts the removal of an id that is not there,
  // which repair relies on.
  for (const std::uint32_t id : ids) {
    if (!writer->entry(id)) {
      report("rm: " + options.archive.string(), id_text(id) + ": no such file (nothing removed)");
      return EXIT_PROBLEMS;
    }
  }
  if (options.dry_run) {
    std::string text;
    for (const std::uint32_t id : ids) text += "would remove " + id_text(id) + "\n";
    return write_out("rm", text) ? EXIT_OK : EXIT_USAGE;
  }
  for (const std::uint32_t id : ids) {
    if (auto staged = writer->remove(id); !staged) {
      report("rm: " + options.archive.string(), staged.error().plain_line());
      return EXIT_PROBLEMS;
    }
  }
  if (auto done = commit_changes("rm", options.archive, *writer); !done) return done.error();
  return EXIT_OK;
}

}  // namespace

Subcommand add_rm_command(CLI::App& app) {
  auto options = std::make_shared<RmOptions>();
  auto* cmd = app.add_subcommand("rm", "Remove files from the archive (one transaction; all or none)");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("ID", options->ids, "the file ids to remove")->required();
  cmd->add_flag("--dry-run", options->dry_run, "say what would change; write nothing");
  return {cmd, [options] { return run_rm(*options); }};
}

}  // namespace tarnwick_cli
