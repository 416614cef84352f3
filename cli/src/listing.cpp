// info and ls: what an archive holds, from its header and directory index.
#include <array>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tool.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatFileEntry;

// `text` padded on the left to `width` characters.
std::string right(const std::string& text, std::size_t width) {
  // The size test comes first because the subtraction is unsigned and would wrap for longer text.
  // "42" at width 5 gets three spaces.
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
// `text` padded on the right to `width` characters.
std::string left(const std::string& text, std::size_t width) {
  // At width 16 "magic" gets eleven spaces, and the longest header names, at 14 characters, still
  // keep two.
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The result of fwrite is not looked at here: stdio remembers a failure on the stream, and
// finish_output asks for it at the end.
void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Ends a listing: an error on standard output (a closed pipe, a full disk)
// turns into one line and exit status 2.
int finish_output(std::string_view command, int status) {
  // The flush has to come first, since buffered bytes may fail only when they are really written;
  // ferror then catches a failure from an earlier put. Either one replaces the status passed in,
  // even EXIT_PROBLEMS.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report(std::string(command) + ": standard output", "write failed");
    return EXIT_USAGE;
  }
  return status;
}

// The header's sixteen bytes of version text: lower-case hex, then the bytes
// as text with anything but printable ASCII shown as '.'.
std::string version_bytes(std::span<const std::byte> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  std::string text;
  for (const std::byte b : bytes) {
    const auto u = std::to_integer<unsigned>(b);
    // Byte 0x4A splits into 4 and 10, which index the digits '4' and 'a'.
    hex += DIGITS[u >> 4];
    hex += DIGITS[u & 0xF];
    text += u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '.';
  }
  return hex + "  \"" + text + "\"";
}

// Sums for one row of the prefix table. The two byte counts differ where entries are compressed:
// stored adds up e.size, declared adds up what declared_size returns.
struct PrefixTotals {
  std::uint64_t entries = 0;
  std::uint64_t stored = 0;
  std::uint64_t declared = 0;
};

}  // namespace

// Gathers the sums in one pass over the entries, reporting bad ones as it meets them, and writes
// the whole text with a single put at the end.
int run_info(const InfoOptions& options) {
  auto db = open_archive("info", options.archive);
  if (!db) return db.error();
  const auto& h = db->header();

  int status = EXIT_OK;
  std::map<std::uint8_t, PrefixTotals> prefixes;
  std::uint64_t compressed = 0;
  for (const DatFileEntry& e : db->entries()) {
    // The reference stays valid through this pass, as a map does not move its elements when others
    // are added.
    PrefixTotals& totals = prefixes[tarnwick_dat::file_type_prefix(e.id)];
    ++totals.entries;
    totals.stored += e.size;
    if (e.is_compressed()) ++compressed;
    const auto declared = db->declared_size(e);
    // The entry was counted and its stored size added before this test, so only the declared
    // column lacks it.
    if (!declared) {
      report("info: " + id_text(e.id), declared.error().plain_line());
      status = EXIT_PROBLEMS;
      continue;
    }
    totals.declared += *declared;
  }

  std::string out = "archive         " + options.archive.string() + "\n";
  const auto length = db->length();
  out += "length          " + (length ? std::to_string(*length) + " bytes" : std::string("unknown")) + "\n";
  out += "block size      " + std::to_string(h.block_size) + "\n";
  out += "entries         " + std::to_string(db->entries().size()) + " (" + std::to_string(compressed) +
         " compressed)\n";
  out += "\nheader\n";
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
  for (const auto& [name, value] : fields) {
    out += "  " + left(std::string(name), 16) + "0x" + tarnwick_common::hex8(value) + "  " +
           std::to_string(value) + "\n";
    // version_string is raw bytes, not a 32-bit number, so it cannot sit in the table and is
    // slipped in after this row.
    if (name == "game_version")
      out += "  " + left("version_string", 16) + version_bytes(h.version_string) + "\n";
  }
  out += "\nprefix   entries    stored bytes  declared bytes\n";
  for (const auto& [prefix, totals] : prefixes) {
    out += "  0x" + prefix_text(prefix) + right(std::to_string(totals.entries), 10) +
           right(std::to_string(totals.stored), 16) + right(std::to_string(totals.declared), 16) + "\n";
  }
  put(out);
  return finish_output("info", status);
}

// Lists the whole archive or one prefix, in one of three forms; when both are set, json wins over
// long_format.
int run_ls(const LsOptions& options) {
  auto db = open_archive("ls", options.archive);
  if (!db) return db.error();
  // The span owns nothing, so db has to outlive the loop below.
  const std::span<const DatFileEntry> entries =
      options.prefix ? db->entries_with_prefix(*options.prefix) : db->entries();

  int status = EXIT_OK;
  // The declared size of a compressed entry takes a read; -l and --json show it.
  const auto declared_of = [&](const DatFileEntry& e) -> std::optional<std::uint32_t> {
    // A failure is reported here and recorded in status, which the lambda captures by reference;
    // the caller only has to choose what to show for the empty result.
    auto declared = db->declared_size(e);
    if (declared) return *declared;
    report("ls: " + id_text(e.id), declared.error().plain_line());
    status = EXIT_PROBLEMS;
    return std::nullopt;
  };

  std::string out;
  // JSON output gets no heading, so that each line parses by itself.
  if (options.long_format && !options.json)
    out += "id          flags       offset          size    declared   timestamp   version\n";
  for (const DatFileEntry& e : entries) {
    if (options.json) {
      // The id goes out as a plain number here: 0x330007DB is written as 855640027.
      nlohmann::ordered_json line = {{"id", e.id},       {"bit_flags", e.bit_flags}, {"offset", e.offset},
                             {"size", e.size},   {"timestamp", e.timestamp}, {"version", e.version}};
      const auto declared = declared_of(e);
      line["declared_size"] = declared ? nlohmann::ordered_json(*declared) : nlohmann::ordered_json(nullptr);
      out += line.dump() + "\n";
    } else if (options.long_format) {
      std::string declared = "-";
      // Only compressed entries are asked for a declared size, which spares the others the call.
      // "-" therefore means not compressed, and "?" means the size could not be had.
      if (e.is_compressed()) {
        const auto value = declared_of(e);
        declared = value ? std::to_string(*value) : "?";
      }
      out += id_text(e.id) + "  0x" + tarnwick_common::hex8(e.bit_flags) + "  0x" +
             tarnwick_common::hex8(e.offset) + right(std::to_string(e.size), 10) + right(declared, 12) +
             right(std::to_string(e.timestamp), 12) + right(std::to_string(e.version), 10) + "\n";
    } else {
      out += id_text(e.id) + "\n";
    }
    // Text is handed on once 65536 bytes have gathered, so a long listing does not build up in
    // memory. The check follows a complete entry, so no line is split between two puts.
    if (out.size() >= (1u << 16)) {
      put(out);
      out.clear();
    }
  }
  // Writes what is left below that limit; for an empty listing this is nothing, or just the
  // heading.
  put(out);
  return finish_output("ls", status);
}

}  // namespace tarnwick_cli
