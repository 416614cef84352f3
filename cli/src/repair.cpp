// tarnwick repair ARCHIVE [--dry-run]: rebuilds the free list from what the
// directory reaches (mark and sweep) in one transaction (two when the
// directory is rebuilt): every block nothing
// reaches goes on it, and a directory that is not a proper B-tree is written
// again balanced. An archive whose entries share blocks cannot be made sound
// and is refused with one line, before anything is written.
#include <memory>

#include "archive_space.hpp"
#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

struct RepairOptions {
  std::filesystem::path archive;
  bool dry_run = false;
};

int run_repair(const RepairOptions& options) {
  const std::string what = "repair: " + options.archive.string();
  const auto before = map_archive("repair", options.archive);
  if (!before) return before.error();
  if (before->overlapping) {
    report(what, "entries share blocks, which no repair can make sound (see tarnwick verify); nothing written");
    return EXIT_PROBLEMS;
  }
  if (before->sound() && before->unreachable_blocks == 0)
    return write_out("repair", "nothing to repair\n") ? EXIT_OK : EXIT_USAGE;
  if (options.dry_run) {
    std::string text;
    for (const std::string& problem : before->problems) text += "would repair: " + problem + "\n";
    text += "would put " + std::to_string(before->unreachable_blocks) +
            " unreachable blocks and the free list's own on a new free list\n";
    return write_out("repair", text) ? EXIT_OK : EXIT_USAGE;
  }
  // Opening finds every block nothing reaches (a free list that does not
  // check out included); a commit with no reader present links them all into
  // the free list, and writes a directory that is not a proper B-tree again.
  // The transaction changes no entry: it removes an id that is not there, the
  // one change that touches no node. The nodes a rebuilt directory leaves
  // are still reached until that commit is durable, so a second transaction
  // frees them.
  const auto transaction = [&]() -> int {
    auto writer = open_writer("repair", options.archive);
    if (!writer) return writer.error();
    std::uint32_t absent = UINT32_MAX;
    while (writer->entry(absent)) --absent;
    if (auto staged = writer->remove(absent); !staged) {
      report(what, staged.error().plain_line());
      return EXIT_PROBLEMS;
    }
    if (auto done = commit_changes("repair", options.archive, *writer); !done) return done.error();
    return EXIT_OK;
  };
  if (const int status = transaction(); status != EXIT_OK) return status;
  if (!before->sound()) {
    const auto between = map_archive("repair", options.archive);
    if (!between) return between.error();
    if (between->unreachable_blocks > 0)
      if (const int status = transaction(); status != EXIT_OK) return status;
  }
  const auto after = map_archive("repair", options.archive);
  if (!after) return after.error();
  if (!after->sound()) {
    report(what, "still unsound after repair: " + after->problems.front());
    return EXIT_PROBLEMS;
  }
  if (after->unreachable_blocks > 0) {
    report(what, std::to_string(after->unreachable_blocks) +
                     " blocks stay unreachable while a reader holds the archive open; run repair again when none does");
    return EXIT_PROBLEMS;
  }
  return write_out("repair", "repaired: " + std::to_string(after->free_blocks) + " blocks on the free list\n")
             ? EXIT_OK
             : EXIT_USAGE;
}

}  // namespace

Subcommand add_repair_command(CLI::App& app) {
  auto options = std::make_shared<RepairOptions>();
  auto* cmd = app.add_subcommand(
      "repair", "Rebuild the free list from what is reachable (one transaction); refuses archives whose entries "
                "share blocks");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_flag("--dry-run", options->dry_run, "say what would change; write nothing");
  return {cmd, [options] { return run_repair(*options); }};
}

}  // namespace tarnwick_cli
