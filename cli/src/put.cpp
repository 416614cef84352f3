// tarnwick put ARCHIVE ID FILE|- [--json] [--level N | --store] [--timestamp T]
// [--version V] [--replace] [--dry-run]: one file's content into the archive,
// in one transaction. With --json, FILE is a PhysicsScript as dump --json
// writes it, packed before anything is written.
#include <memory>

#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "script_json.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

// Puts one file's content into an archive under a given id. The id is parsed and the content read,
// and with --json packed, before the archive is opened for writing, so bad input ends the run
// without touching it. An existing entry then stops the run unless replacing was asked for, and a
// dry run ends with a line of text. Otherwise the content is staged on the writer and takes effect
// with the commit that follows.
struct PutCommandOptions {
  std::filesystem::path archive;
  std::string id;
  std::filesystem::path file;
  bool json = false;
  EntryOptions entry;
  bool dry_run = false;
};

// The content to put: the file's bytes, or the packed script it describes.
std::expected<tarnwick_dat::Bytes, std::string> content_of(const PutCommandOptions& options, std::uint32_t id) {
  auto bytes = read_content(options.file);
  // A failed read and raw content both leave here unchanged; only --json content goes on to be
  // packed.
  if (!bytes || !options.json) return bytes;
  // A view into bytes, not a copy, so bytes has to outlive the parsing.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto script = script_from_json(text);
  if (!script) return std::unexpected(script.error());
  // A script carries its own id and may go under no other: one with id 0x33000010 put as
  // 0x33000011 is refused.
  if (script->id != id)
    return std::unexpected("the script's id " + id_text(script->id) + " is not " + id_text(id));
  auto packed = script->pack();
  if (!packed) return std::unexpected(packed.error().plain_line());
  return std::move(*packed);
}

int run_put(const PutCommandOptions& options) {
  const auto id = parse_id(options.id);
  if (!id) {
    report("put", id_fault(options.id, options.id));
    return EXIT_USAGE;
  }
  const auto content = content_of(options, *id);
  if (!content) {
    report("put: " + (options.file == "-" ? std::string("standard input") : options.file.string()), content.error());
    return EXIT_USAGE;
  }
  auto writer = open_writer("put", options.archive);
  if (!writer) return writer.error();
  const auto old = writer->entry(*id);
  // Checked ahead of the dry run, so that a dry run refuses an existing id just as a real one
  // does.
  if (old && !options.entry.replace) {
    report("put: " + options.archive.string(), id_text(*id) + " exists (use --replace to replace it)");
    return EXIT_PROBLEMS;
  }
  if (options.dry_run)
    return write_out("put", "would " + change_word(old) + " " + id_text(*id) + " (" +
                                std::to_string(content->size()) + " bytes)\n")
               ? EXIT_OK
               : EXIT_USAGE;
  if (auto staged = writer->put(*id, *content, put_options(options.entry, old)); !staged) {
    report("put: " + options.archive.string(), staged.error().plain_line());
    return EXIT_PROBLEMS;
  }
  if (auto done = commit_changes("put", options.archive, *writer); !done) return done.error();
  return EXIT_OK;
}

}  // namespace

Subcommand add_put_command(CLI::App& app) {
  // The parser fills these fields after this function has returned; the callback's copy of the
  // shared pointer keeps them alive until then.
  auto options = std::make_shared<PutCommandOptions>();
  auto* cmd = app.add_subcommand("put", "Put one file into the archive (one transaction)");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("ID", options->id, "the file id")->required();
  cmd->add_option("FILE", options->file, "the content, or - for standard input")->required();
  cmd->add_flag("--json", options->json,
                "FILE is a PhysicsScript as dump --json writes it; it is packed, and refused before anything is "
                "written when it does not describe one");
  add_entry_options(*cmd, options->entry);
  cmd->add_flag("--dry-run", options->dry_run, "say what would change; write nothing");
  return {cmd, [options] { return run_put(*options); }};
}

}  // namespace tarnwick_cli
