// tarnwick ls ARCHIVE [--prefix P] [-l] [--json]: the entries in ascending id
// order; -l adds their fields, a date for the timestamp and a totals row.
#include <ctime>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "listing_text.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/lib.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::DatFileEntry;

struct LsOptions {
  std::filesystem::path archive;
  std::string prefix;
  bool long_format = false;
  bool json = false;
};

// Width of the date column: two spaces and "2010-12-06 08:30:04".
constexpr std::size_t DATE_WIDTH = 21;

// An entry's timestamp as a date: seconds since 1970-01-01 UTC (what the
// writer stores for a new entry); "-" for 0, which no writer gives a file.
std::string date_of(std::uint32_t timestamp) {
  if (timestamp == 0) return "-";
  const std::time_t t = timestamp;
  std::tm utc{};
  if (::gmtime_r(&t, &utc) == nullptr) return "?";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) return "?";
  return text;
}

int run_ls(const LsOptions& options) {
  const auto prefix = prefix_or_throw("ls", options.prefix);
  auto db = open_archive("ls", options.archive);
  if (!db) return db.error();
  const std::span<const DatFileEntry> entries = prefix ? db->entries_with_prefix(*prefix) : db->entries();

  int status = EXIT_OK;
  // The declared size of a compressed entry takes a read; -l and --json show it.
  const auto declared_of = [&](const DatFileEntry& e) -> std::optional<std::uint32_t> {
    auto declared = db->declared_size(e);
    if (declared) return *declared;
    report("ls: " + id_text(e.id), declared.error().plain_line());
    status = EXIT_PROBLEMS;
    return std::nullopt;
  };

  std::string out;
  if (options.long_format && !options.json)
    out += "id          flags       offset          size    declared" + left("  date (UTC)", DATE_WIDTH) +
           "   timestamp   version\n";
  std::uint64_t stored_total = 0;
  std::uint64_t declared_total = 0;
  for (const DatFileEntry& e : entries) {
    if (options.json) {
      nlohmann::ordered_json line = {{"id", id_text(e.id)}, {"bit_flags", e.bit_flags}, {"offset", e.offset},
                                     {"size", e.size},      {"timestamp", e.timestamp}, {"version", e.version}};
      const auto declared = declared_of(e);
      line["declared_size"] = declared ? nlohmann::ordered_json(*declared) : nlohmann::ordered_json(nullptr);
      out += line.dump() + "\n";
    } else if (options.long_format) {
      std::string declared = "-";
      stored_total += e.size;
      if (e.is_compressed()) {
        const auto value = declared_of(e);
        declared = value ? std::to_string(*value) : "?";
        declared_total += value.value_or(0);
      } else {
        declared_total += e.size;
      }
      out += id_text(e.id) + "  0x" + tarnwick_common::hex8(e.bit_flags) + "  0x" +
             tarnwick_common::hex8(e.offset) + column(std::to_string(e.size), 10) + column(declared, 12) +
             right(date_of(e.timestamp), DATE_WIDTH) + column(std::to_string(e.timestamp), 12) +
             column(std::to_string(e.version), 10) + "\n";
    } else {
      out += id_text(e.id) + "\n";
    }
    if (out.size() >= (1u << 16)) {
      put(out);
      out.clear();
    }
  }
  // The totals row: entries listed, their stored bytes, and the bytes they
  // hold once decompressed (an uncompressed entry's stored size).
  if (options.long_format && !options.json)
    out += left("total", 12) + left(std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries"), 22) +
           column(std::to_string(stored_total), 10) + column(std::to_string(declared_total), 12) + "\n";
  put(out);
  return finish_output("ls", status);
}

}  // namespace

Subcommand add_ls_command(CLI::App& app) {
  auto options = std::make_shared<LsOptions>();
  auto* cmd = app.add_subcommand("ls", "List the entries in ascending id order");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("--prefix", options->prefix, "only ids with this type prefix (high byte), e.g. 0x33");
  cmd->add_flag("-l", options->long_format,
                "also flags, offset, stored size, declared size, date (UTC), timestamp, version; a totals row");
  cmd->add_flag("--json", options->json,
                "one JSON object per line: id (\"0x330007DB\"), bit_flags, offset, size, timestamp, version, "
                "declared_size");
  return {cmd, [options] { return run_ls(*options); }};
}

}  // namespace tarnwick_cli
