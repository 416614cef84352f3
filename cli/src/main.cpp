// tarnwick: look inside, extract, test and edit a portal archive. Parses the
// command line (CLI11) and hands each subcommand its options.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "extract_bound.hpp"
#include "tarnwick_dat/version.hpp"
#include "tool.hpp"

namespace {

using namespace tarnwick_cli;

// A bad value on an otherwise well-formed command line.
struct UsageFault {
  std::string command;
  std::string cause;
};

std::uint32_t id_or_throw(const std::string& command, const std::string& text) {
  const auto id = parse_id(text);
  if (!id) throw UsageFault{command, "'" + text + "' is not a file id (" + std::string(ID_FORMS) + ")"};
  return *id;
}

std::optional<std::uint8_t> prefix_or_throw(const std::string& command, const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto prefix = parse_prefix(text);
  if (!prefix) throw UsageFault{command, "'" + text + "' is not a type prefix (expected one byte such as 0x33 or 33)"};
  return prefix;
}

std::optional<unsigned> threads_of(unsigned value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarnwick: look inside, extract, test and edit a portal archive (client_portal.dat)", "tarnwick"};
  app.set_version_flag("--version", "tarnwick " + std::string(tarnwick_dat::VERSION_STRING));
  app.require_subcommand(1);
  app.footer(
      "An ID is a file id written 0x330007DB or 330007DB; a prefix is its high byte (0x33 for PhysicsScripts).\n"
      "Exit status: 0 success, 1 the archive has problems or an entry failed, 2 bad command line or unusable path.");

  const CLI::Range thread_range(1u, 1024u);

  InfoOptions info;
  auto* info_cmd = app.add_subcommand("info", "Header fields, length, entry counts and a table per type prefix");
  info_cmd->add_option("ARCHIVE", info.archive, "the archive")->required();

  LsOptions ls;
  std::string ls_prefix;
  auto* ls_cmd = app.add_subcommand("ls", "List the entries in ascending id order");
  ls_cmd->add_option("ARCHIVE", ls.archive, "the archive")->required();
  ls_cmd->add_option("--prefix", ls_prefix, "only ids with this type prefix (high byte), e.g. 0x33");
  ls_cmd->add_flag("-l", ls.long_format, "also flags, offset, stored size, declared size, timestamp, version");
  ls_cmd->add_flag("--json", ls.json,
                   "one JSON object per line: id, bit_flags, offset, size, timestamp, version, declared_size");

  CatOptions cat;
  std::string cat_id;
  auto* cat_cmd = app.add_subcommand("cat", "Write one file's content to standard output (never to a terminal)");
  cat_cmd->add_option("ARCHIVE", cat.archive, "the archive")->required();
  cat_cmd->add_option("ID", cat_id, "the file id")->required();
  cat_cmd->add_flag("--raw", cat.raw, "the stored bytes, not decompressed");

  ExtractOptions extract;
  std::vector<std::string> extract_ids;
  std::string extract_prefix;
  unsigned extract_threads = 0;
  auto* extract_cmd = app.add_subcommand("extract", "Write files as DIR/<prefix>/<id>.bin (e.g. 33/330007DB.bin)");
  extract_cmd->add_option("ARCHIVE", extract.archive, "the archive")->required();
  extract_cmd->add_option("ID", extract_ids, "the file ids to extract");
  extract_cmd->add_option("-o,--output", extract.output, "the directory to write into (created if missing)")
      ->required();
  extract_cmd->add_option("--prefix", extract_prefix, "every file with this type prefix, e.g. 0x33");
  extract_cmd->add_flag("--all", extract.all, "every file of the archive");
  extract_cmd->add_flag("--raw", extract.raw, "the stored bytes, not decompressed");
  extract_cmd->add_flag("--force", extract.force, "overwrite files that exist");
  extract_cmd->add_flag("-q,--quiet", extract.quiet, "no progress bar");
  extract_cmd->add_flag("--allow-overlap", extract.allow_overlap, EXTRACT_OVERLAP_HELP);
  extract_cmd->add_option("-j,--jobs", extract_threads, "threads reading (default: the machine's parallelism)")
      ->check(thread_range);

  TestOptions test;
  unsigned test_threads = 0;
  auto* test_cmd = app.add_subcommand(
      "test", "Read every entry, check decompressed sizes and PhysicsScript round trips; exit 1 on problems");
  test_cmd->add_option("ARCHIVE", test.archive, "the archive")->required();
  test_cmd->add_option("-j,--jobs", test_threads, "threads reading (default: the machine's parallelism)")
      ->check(thread_range);
  test_cmd->add_flag("--json", test.json, "the report as one JSON object");

  DumpOptions dump;
  std::string dump_id;
  auto* dump_cmd = app.add_subcommand("dump", "Show a PhysicsScript as text, or as JSON that pack reads back");
  dump_cmd->add_option("ARCHIVE", dump.archive, "the archive")->required();
  dump_cmd->add_option("ID", dump_id, "the PhysicsScript's file id")->required();
  dump_cmd->add_flag("--json", dump.json, "JSON that keeps every bit (see pack)");

  PackOptions pack;
  auto* pack_cmd = app.add_subcommand(
      "pack", "Encode a PhysicsScript from the JSON that dump --json writes; the stored bytes come back exactly");
  pack_cmd->add_option("SCRIPT", pack.script, "the JSON file, or - for standard input")->required();
  pack_cmd->add_option("-o,--output", pack.output, "the file to write (replaced whole, or not at all)")
      ->required();

  CLI::App* current = &app;
  try {
    app.parse(argc, argv);
    for (CLI::App* sub : app.get_subcommands()) current = sub;
    if (*info_cmd) return run_info(info);
    if (*ls_cmd) {
      ls.prefix = prefix_or_throw("ls", ls_prefix);
      return run_ls(ls);
    }
    if (*cat_cmd) {
      cat.id = id_or_throw("cat", cat_id);
      return run_cat(cat);
    }
    if (*extract_cmd) {
      for (const std::string& text : extract_ids) extract.ids.push_back(id_or_throw("extract", text));
      extract.prefix = prefix_or_throw("extract", extract_prefix);
      extract.threads = threads_of(extract_threads);
      const int selections = (extract.ids.empty() ? 0 : 1) + (extract.prefix ? 1 : 0) + (extract.all ? 1 : 0);
      if (selections != 1) throw UsageFault{"extract", "name what to extract: IDs, --prefix P or --all (one of them)"};
      return run_extract(extract);
    }
    if (*test_cmd) {
      test.threads = threads_of(test_threads);
      return run_test(test);
    }
    if (*dump_cmd) {
      dump.id = id_or_throw("dump", dump_id);
      return run_dump(dump);
    }
    if (*pack_cmd) return run_pack(pack);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    for (CLI::App* sub : app.get_subcommands()) current = sub;
    const std::string command = current == &app ? "usage" : current->get_name();
    const std::string see = current == &app ? "tarnwick --help" : "tarnwick " + command + " --help";
    report(command, std::string(e.what()) + " (see " + see + ")");
    return EXIT_USAGE;
  } catch (const UsageFault& fault) {
    report(fault.command, fault.cause);
    return EXIT_USAGE;
  }
  return EXIT_USAGE;
}
