// tarnwick new ARCHIVE [--block-size N] [--like OTHER] [header fields]: a new
// empty archive, which appears whole or not at all and never replaces a file.
#include <memory>

#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

// Options parsed by CLI11 reach run_new through a shared NewOptions. run_new builds the creation
// settings in layers, each overriding the one before: the defaults, the header of the --like
// archive, then the fields given on the command line. It tries the settings in memory and checks
// that the path is unused before it looks at the dry-run flag, so a dry run meets those refusals
// too and skips just the creation.
struct NewOptions {
  std::filesystem::path archive;
  std::uint32_t block_size = 1024;
  std::filesystem::path like;
  // Optional, so that a field given as 0 still overrides, while one not given leaves the default
  // or the --like value.
  std::optional<std::uint32_t> magic, dataset, subset, master_map_id, engine_version, game_version, version_minor;
  bool dry_run = false;
};

int run_new(const NewOptions& options) {
  const std::string what = "new: " + options.archive.string();
  tarnwick_dat::CreateOptions create;
  create.block_size = options.block_size;
  create.kept.magic = 0x5442;  // the portal archives' magic
  if (!options.like.empty()) {
    auto like = open_archive("new", options.like);
    if (!like) return like.error();
    // Replaces the kept fields as a whole, the default magic included. The block size is not among
    // the things taken over: it stays at --block-size, or 1024.
    create.kept = like->header();
  }
  const auto set = [](std::uint32_t& field, const std::optional<std::uint32_t>& value) {
    if (value) field = *value;
  };
  set(create.kept.magic, options.magic);
  set(create.kept.dataset, options.dataset);
  set(create.kept.subset, options.subset);
  set(create.kept.master_map_id, options.master_map_id);
  set(create.kept.engine_version, options.engine_version);
  set(create.kept.game_version, options.game_version);
  set(create.kept.version_minor, options.version_minor);
  // The bytes are thrown away; what counts is whether these settings can make an archive. Bad
  // settings are thus reported before a path that exists.
  if (auto bytes = tarnwick_dat::DatWriter::empty_archive(create); !bytes) {
    report(what, bytes.error().plain_line());
    return EXIT_USAGE;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  if (std::filesystem::symlink_status(options.archive, ec).type() != std::filesystem::file_type::not_found) {
    report(what, "exists (new never replaces a file)");
    return EXIT_USAGE;
  }
  if (options.dry_run)
    return write_out("new", "would create " + options.archive.string() + " (block size " +
                                std::to_string(create.block_size) + ", no entries)\n")
               ? EXIT_OK
               : EXIT_USAGE;
  auto writer = tarnwick_dat::DatWriter::create(options.archive, create);
  if (!writer) {
    report(what, writer.error().plain_line());
    return status_of(writer.error());
  }
  return EXIT_OK;
}

}  // namespace

Subcommand add_new_command(CLI::App& app) {
  // CLI11 fills the options during the parse, after this function has returned. The returned
  // callback shares ownership, which keeps them alive until then and through the run.
  auto options = std::make_shared<NewOptions>();
  auto* cmd = app.add_subcommand("new", "Create a new empty archive (never replaces a file)");
  cmd->add_option("ARCHIVE", options->archive, "the archive to create")->required();
  // Accepts 5 to 16777216 (16 << 20), both included; anything else fails the parse, before run_new
  // is called.
  cmd->add_option("--block-size", options->block_size, "bytes per block, link included (default 1024)")
      ->check(CLI::Range(5u, 16u << 20));
  cmd->add_option("--like", options->like, "take the kept header fields from this archive");
  cmd->add_option("--magic", options->magic, "header field magic (default 0x5442)");
  cmd->add_option("--dataset", options->dataset, "header field dataset");
  cmd->add_option("--subset", options->subset, "header field subset");
  cmd->add_option("--master-map-id", options->master_map_id, "header field master_map_id");
  cmd->add_option("--engine-version", options->engine_version, "header field engine_version");
  cmd->add_option("--game-version", options->game_version, "header field game_version");
  cmd->add_option("--version-minor", options->version_minor, "header field version_minor");
  cmd->add_flag("--dry-run", options->dry_run, "say what would be created; write nothing");
  return {cmd, [options] { return run_new(*options); }};
}

}  // namespace tarnwick_cli
