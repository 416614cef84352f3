// tarnwick info ARCHIVE [--json]: the header's fields, the archive's length,
// its entry counts, its used, free and unreachable bytes, and a table per
// type prefix.
#include <array>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "archive_space.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "listing_text.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/block_map.hpp"
#include "tarnwick_dat/lib.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::DatFileEntry;

// CLI11 fills these fields while it parses, and run_info reads them afterwards.
struct InfoOptions {
  std::filesystem::path archive;
  bool json = false;
};

// The header's sixteen bytes of version text: lower-case hex, then the bytes
// as text with anything but printable ASCII shown as '.'.
std::string version_bytes(std::span<const std::byte> bytes) {
  std::string hex;
  std::string text;
  for (const std::byte b : bytes) {
    const auto u = std::to_integer<unsigned>(b);
    // The high four bits come first, so the digits read in the usual order. The next call passes
    // the whole byte, so hex_digit has to use just its low four bits.
    hex += tarnwick_common::hex_digit(u >> 4);
    hex += tarnwick_common::hex_digit(u);
    // 0x20 to 0x7E pass as they are: 0x41 gives 'A', while 0x00 and 0x7F give '.'.
    text += u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '.';
  }
  return hex + "  \"" + text + "\"";
}

// Sums for one type prefix, in 64 bits so that adding up many sizes does not wrap. An entry whose
// declared size cannot be had still counts in entries and stored, but adds nothing to declared.
struct PrefixTotals {
  std::uint64_t entries = 0;
  std::uint64_t stored = 0;
  std::uint64_t declared = 0;
};

// Walks the entries once to build the sums, then prints them either as JSON or as text. When the
// archive does not open, the error value is itself the exit status.
int run_info(const InfoOptions& options) {
  auto db = open_archive("info", options.archive);
  if (!db) return db.error();
  const auto& h = db->header();

  int status = EXIT_OK;
  // An ordered map, so both outputs list the prefixes in ascending order.
  std::map<std::uint8_t, PrefixTotals> prefixes;
  PrefixTotals all;
  std::uint64_t compressed = 0;
  for (const DatFileEntry& e : db->entries()) {
    // The first entry of a prefix creates its row with zero sums.
    PrefixTotals& totals = prefixes[tarnwick_dat::file_type_prefix(e.id)];
    ++totals.entries;
    totals.stored += e.size;
    if (e.is_compressed()) ++compressed;
    const auto declared = db->declared_size(e);
    // One bad entry does not end the run: it gets its own error line, the exit status becomes
    // EXIT_PROBLEMS, and the figures for the rest are still printed.
    if (!declared) {
      report("info: " + id_text(e.id), declared.error().plain_line());
      status = EXIT_PROBLEMS;
      continue;
    }
    totals.declared += *declared;
  }
  for (const auto& [prefix, totals] : prefixes) {
    all.entries += totals.entries;
    all.stored += totals.stored;
    all.declared += totals.declared;
  }
  // Both outputs loop over this table, so its order is the printed order. Two names are also
  // matched as text further down: master_map_id, written as a file id in JSON, and game_version,
  // after which the text output places version_string.
  const std::array<std::pair<std::string_view, std::uint32_t>, 16> fields = {{
      {"magic", h.magic},
      {"block_size", h.block_size},
      {"file_size", h.file_size},
      {"dataset", h.dataset},
      {"subset", h.subset},
      {"free_head", h.free_head},
      {"free_tail", h.free_tail},
      {"free_count", h.free_count},
      {"root_offset", h.root_offset},
      {"new_lru", h.new_lru},
      {"old_lru", h.old_lru},
      {"use_lru", h.use_lru},
      {"master_map_id", h.master_map_id},
      {"engine_version", h.engine_version},
      {"game_version", h.game_version},
      {"version_minor", h.version_minor},
  }};
  // A length that cannot be had is shown as null or "unknown" and leaves the exit status alone.
  const auto length = db->length();

  if (options.json) {
    using Json = nlohmann::ordered_json;
    // The ordered type prints keys in the order they are assigned here.
    Json j;
    j["archive"] = options.archive.string();
    j["length"] = length ? Json(*length) : Json(nullptr);
    j["block_size"] = h.block_size;
    j["entries"] = db->entries().size();
    j["compressed"] = compressed;
    Json header = Json::object();
    for (const auto& [name, value] : fields)
      header[std::string(name)] = name == "master_map_id" ? Json(id_text(value)) : Json(value);
    std::string version_hex;
    // hex8 gives eight digits and substr(6) keeps the last two: 0x0A becomes "0000000A", then
    // "0A".
    for (const std::byte b : h.version_string) version_hex += tarnwick_common::hex8(std::to_integer<std::uint8_t>(b)).substr(6);
    header["version_string"] = version_hex;
    j["header"] = header;
    // An explicit array makes an archive without entries print [] where a default Json would print
    // null.
    Json rows = Json::array();
    for (const auto& [prefix, totals] : prefixes)
      rows.push_back({{"prefix", "0x" + prefix_text(prefix)},
                      {"entries", totals.entries},
                      {"stored_bytes", totals.stored},
                      {"declared_bytes", totals.declared}});
    j["prefixes"] = rows;
    Json sums = {{"entries", all.entries}, {"stored_bytes", all.stored}, {"declared_bytes", all.declared}};
    // Used, free and unreachable bytes, as the text's lines; null when the
    // block map cannot be made.
    const auto layout = tarnwick_dat::archive_layout(options.archive);
    // pick runs only when the layout was made, so the totals are not touched after a failure.
    const auto space = [&](auto pick) { return layout ? Json(pick(layout->totals)) : Json(nullptr); };
    sums["used_bytes"] = space([](const auto& t) { return t.header + t.directory + t.content + t.shared; });
    sums["free_bytes"] = space([](const auto& t) { return t.free; });
    sums["unreachable_bytes"] = space([](const auto& t) { return t.unreachable; });
    j["totals"] = sums;
    // A path need not be UTF-8: bytes that are not come out as U+FFFD.
    put(j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    return finish_output("info", status);
  }

  std::string out = "archive         " + escaped(options.archive.string()) + "\n";
  out += "length          " + (length ? std::to_string(*length) + " bytes" : std::string("unknown")) + "\n";
  out += "block size      " + std::to_string(h.block_size) + "\n";
  out += "entries         " + std::to_string(db->entries().size()) + " (" + std::to_string(compressed) +
         " compressed)\n";
  out += space_lines(options.archive);  // used, free and unreachable bytes
  out += "\nheader\n";
  // A block_size of 1024 prints as 0x00000400 and then 1024.
  for (const auto& [name, value] : fields) {
    out += "  " + left(std::string(name), 16) + "0x" + tarnwick_common::hex8(value) + "  " +
           std::to_string(value) + "\n";
    if (name == "game_version")
      out += "  " + left("version_string", 16) + version_bytes(h.version_string) + "\n";
  }
  out += "\nprefix   entries    stored bytes  declared bytes\n";
  for (const auto& [prefix, totals] : prefixes) {
    out += "  0x" + prefix_text(prefix) + column(std::to_string(totals.entries), 10) +
           column(std::to_string(totals.stored), 16) + column(std::to_string(totals.declared), 16) + "\n";
  }
  put(out);
  return finish_output("info", status);
}

}  // namespace

Subcommand add_info_command(CLI::App& app) {
  // CLI11 keeps references to these fields and writes them after this function has returned. The
  // copy of the pointer in the returned lambda keeps them alive until the command runs.
  auto options = std::make_shared<InfoOptions>();
  auto* cmd = app.add_subcommand("info", "Header fields, length, entry counts and a table per type prefix");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_flag("--json", options->json,
                "one JSON object: the same figures, with totals (entries, stored, declared, used, free and "
                "unreachable bytes)");
  return {cmd, [options] { return run_info(*options); }};
}

}  // namespace tarnwick_cli
