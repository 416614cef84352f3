// tarnwick add-dir ARCHIVE DIR [entry options] [--dry-run]: the inverse of
// extract. Every DIR/<prefix>/<id>.bin goes into the archive in one
// transaction; anything else under DIR is refused before anything is written.
#include <map>
#include <memory>

#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

struct AddDirOptions {
  std::filesystem::path archive;
  std::filesystem::path dir;
  EntryOptions entry;
  bool dry_run = false;
};

// True for empty text, so callers must check the length first, as files_under does with 2 for a
// directory and 12 for a file name. Lower case fails: "3F" passes, "3f" does not.
bool upper_hex(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The files under `dir` by id, as extract lays them out: a directory of two
// upper-case hex digits per prefix, and in it files named by the id's eight
// hex digits and ".bin" whose prefix is the directory's. Fails with
// "<path>: <cause>" for anything else.
std::expected<std::map<std::uint32_t, std::filesystem::path>, std::string> files_under(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Ordered by id, so run_add_dir looks up, puts and lists files in ascending id order whatever
  // order the file system returns them in.
  std::map<std::uint32_t, fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(dir.string() + ": not a directory");
  fs::directory_iterator prefixes(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  for (const fs::directory_entry& p : prefixes) {
    const std::string prefix = p.path().filename().string();
    if (!p.is_directory(ec) || prefix.size() != 2 || !upper_hex(prefix))
      return std::unexpected(p.path().string() + ": not a prefix directory such as 33");
    fs::directory_iterator files(p.path(), ec);
    if (ec) return std::unexpected(p.path().string() + ": " + ec.message());
    for (const fs::directory_entry& f : files) {
      const std::string name = f.path().filename().string();
      // Eight digits and the four characters of ".bin" make 12, so 33000001.bin passes in
      // directory 33 and fails in directory 34. The size test comes first, which keeps both substr
      // calls in range.
      const bool named = name.size() == 12 && name.ends_with(".bin") && upper_hex(name.substr(0, 8)) &&
                         name.substr(0, 2) == prefix;
      if (!named || !f.is_regular_file(ec))
        return std::unexpected(f.path().string() + ": not a file named <id>.bin with the prefix " + prefix);
      // The name test leaves exactly eight hex digits, which fit 32 bits, so the result is
      // dereferenced unchecked. No id can come up twice: its first two digits fix the directory,
      // and a directory holds a name once.
      out.emplace(*parse_id(name.substr(0, 8)), f.path());
    }
    if (ec) return std::unexpected(p.path().string() + ": " + ec.message());
  }
  return out;
}

// Lists and checks the whole directory before opening the archive, so a stray file is reported
// without a writer ever being made. The puts then gather in that one writer, and each early return
// leaves before commit_changes, so none of them is committed.
int run_add_dir(const AddDirOptions& options) {
  const auto files = files_under(options.dir);
  if (!files) {
    report("add-dir", files.error());
    return EXIT_USAGE;
  }
  auto writer = open_writer("add-dir", options.archive);
  if (!writer) return writer.error();
  std::string plan;
  std::size_t added = 0;
  std::size_t replaced = 0;
  for (const auto& [id, path] : *files) {
    const auto old = writer->entry(id);
    // Tested before the content is read and in a dry run too, so --dry-run stops at the same
    // existing id as the real command would.
    if (old && !options.entry.replace) {
      report("add-dir: " + options.archive.string(), id_text(id) + " exists (use --replace to replace it)");
      return EXIT_PROBLEMS;
    }
    const auto content = read_content(path);
    if (!content) {
      report("add-dir: " + path.string(), content.error());
      return EXIT_USAGE;
    }
    (old ? replaced : added) += 1;
    // The content has been read by now even in a dry run: its size goes into the plan, and an
    // unreadable file fails here as it would for real. Skipping the put leaves the writer with
    // nothing staged.
    if (options.dry_run) {
      plan += "would " + change_word(old) + " " + id_text(id) + " (" + std::to_string(content->size()) + " bytes)\n";
      continue;
    }
    if (auto staged = writer->put(id, *content, put_options(options.entry, old)); !staged) {
      report("add-dir: " + options.archive.string(), staged.error().plain_line());
      return EXIT_PROBLEMS;
    }
  }
  // The plan is printed in one piece after the loop, so a dry run that fails halfway prints its
  // error and no partial plan.
  if (options.dry_run)
    return write_out("add-dir", plan + "would add " + std::to_string(added) + " and replace " +
                                    std::to_string(replaced) + " files\n")
               ? EXIT_OK
               : EXIT_USAGE;
  if (auto done = commit_changes("add-dir", options.archive, *writer); !done) return done.error();
  return EXIT_OK;
}

}  // namespace

// The parser fills the options through references after this function has returned, so they live
// in a shared_ptr. The lambda's copy keeps them alive until the command runs.
Subcommand add_add_dir_command(CLI::App& app) {
  auto options = std::make_shared<AddDirOptions>();
  auto* cmd = app.add_subcommand("add-dir",
                                 "Put every DIR/<prefix>/<id>.bin into the archive (the inverse of extract; one "
                                 "transaction)");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("DIR", options->dir, "the directory, laid out as extract writes it")->required();
  add_entry_options(*cmd, options->entry);
  cmd->add_flag("--dry-run", options->dry_run, "say what would change; write nothing");
  return {cmd, [options] { return run_add_dir(*options); }};
}

}  // namespace tarnwick_cli
