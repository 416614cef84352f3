// tarnwick cat ARCHIVE ID [--raw]: one file's content on standard output,
// never on a terminal.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_dat/lib.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::DatError;

struct CatOptions {
  std::filesystem::path archive;
  std::string id;
  bool raw = false;
};

int run_cat(const CatOptions& options) {
  const std::uint32_t id = id_or_throw("cat", options.id);
  // Checked before anything is read, as zstd does: binary on a terminal helps nobody.
  if (::isatty(STDOUT_FILENO)) {
    report("cat", "refusing to write binary content to a terminal (redirect standard output)");
    return EXIT_USAGE;
  }
  auto db = open_archive("cat", options.archive);
  if (!db) return db.error();
  const std::string what = "cat: " + id_text(id);
  const auto entry = db->entry(id);
  if (!entry) {
    report(what, DatError(DatError::NotFound{id}).plain_line());
    return EXIT_PROBLEMS;
  }
  // The stored bytes with --raw, otherwise what get_file returns.
  const auto content = options.raw ? db->read_file_data(entry->offset, entry->size) : db->get_file(*entry);
  if (!content) {
    report(what, content.error().plain_line());
    return EXIT_PROBLEMS;
  }
  if (const int error = write_all(STDOUT_FILENO, *content); error != 0) {
    report("cat: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

}  // namespace

Subcommand add_cat_command(CLI::App& app) {
  auto options = std::make_shared<CatOptions>();
  auto* cmd = app.add_subcommand("cat", "Write one file's content to standard output (never to a terminal)");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("ID", options->id, "the file id")->required();
  cmd->add_flag("--raw", options->raw, "the stored bytes, not decompressed");
  return {cmd, [options] { return run_cat(*options); }};
}

}  // namespace tarnwick_cli
