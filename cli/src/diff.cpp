// tarnwick diff A B [--stored] [--content] [--json]: the ids added, removed
// and changed from A to B. Contents are compared as users see them (after
// decompression) unless --stored; flags (bit 0 aside, unless --stored),
// timestamp and version changes are shown unless --content. Exit 0 when the
// archives hold the same, 1 when they differ, 2 when one cannot be read.
#include <memory>

#include <nlohmann/json.hpp>

#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"

namespace tarnwick_cli {

namespace {

// Compares two archives by walking their entry lists in step, as a merge does, and turns each
// difference into one line of text or JSON. Both archives are opened and checked for shared blocks
// before any entry is read. An id found on one side only becomes an addition or removal, while an
// id on both sides has its metadata and bytes compared. Lines gather in a buffer that is written
// out as it fills, and the exit status follows from whether a line was produced.
struct DiffOptions {
  std::filesystem::path a;
  std::filesystem::path b;
  bool stored = false;
  bool content_only = false;
  bool json = false;
};

struct Change {
  std::uint32_t id;
  const char* kind;  // "added", "removed", "changed"
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;  // content sizes, when the content changed
  // Each name must be a string literal or otherwise outlive the change, since only its pointer is
  // kept.
  std::vector<std::pair<const char*, std::pair<std::uint32_t, std::uint32_t>>> fields;
};

std::string line_of(const Change& c, bool json) {
  if (json) {
    nlohmann::ordered_json j;
    j["id"] = id_text(c.id);
    j["change"] = c.kind;
    // The nested braces become a JSON object, not an array, because each inner pair starts with a
    // string.
    if (c.size) j["content"] = {{"from", c.size->first}, {"to", c.size->second}};
    for (const auto& [name, values] : c.fields) j[name] = {{"from", values.first}, {"to", values.second}};
    return j.dump() + "\n";
  }
  // The first letter of the kind picks the mark, so a new kind must not share one with these
  // three.
  const char mark = c.kind[0] == 'a' ? '+' : c.kind[0] == 'r' ? '-' : 'M';
  std::string out = std::string(1, mark) + " " + id_text(c.id);
  // Added entries carry {0, n} and removed ones {n, 0}, so the side that exists is printed: {0,
  // 120} gives "120 bytes".
  if (c.kind[0] != 'c' && c.size) out += "  " + std::to_string(c.kind[0] == 'a' ? c.size->second : c.size->first) + " bytes";
  if (c.kind[0] == 'c' && c.size)
    out += "  content " + std::to_string(c.size->first) + " -> " + std::to_string(c.size->second) + " bytes";
  for (const auto& [name, values] : c.fields)
    out += "  " + std::string(name) + " " + std::to_string(values.first) + " -> " + std::to_string(values.second);
  return out + "\n";
}

int run_diff(const DiffOptions& options) {
  auto a = open_archive("diff", options.a);
  if (!a) return a.error();
  auto b = open_archive("diff", options.b);
  if (!b) return b.error();
  // Entries over one chain (an archive bomb) would cost their count times
  // the chain to compare: such an archive is refused.
  for (const auto& [db, path] : {std::pair{&*a, &options.a}, std::pair{&*b, &options.b}}) {
    const auto overlaps = db->find_overlaps();
    if (!overlaps || !overlaps->empty()) {
      report("diff: " + path->string(), overlaps ? "entries share blocks (see tarnwick verify); nothing compared"
                                                 : overlaps.error().plain_line());
      return EXIT_USAGE;
    }
  }
  // Reports its own failure with the archive's path, so the caller only has to return on nullopt.
  const auto read = [&](const tarnwick_dat::DatDatabase& db, const std::filesystem::path& path,
                        const tarnwick_dat::DatFileEntry& e) -> std::optional<tarnwick_dat::Bytes> {
    auto bytes = options.stored ? db.read_file_data(e.offset, e.size) : db.get_file(e);
    if (!bytes) {
      report("diff: " + path.string(), id_text(e.id) + ": " + bytes.error().plain_line());
      return std::nullopt;
    }
    // The move hands over the buffer; without it the whole content would be copied into the
    // optional.
    return std::move(*bytes);
  };
  const auto ea = a->entries();
  const auto eb = b->entries();
  std::size_t i = 0;
  std::size_t j = 0;
  bool different = false;
  std::string out;
  const auto emit = [&](const Change& c) {
    different = true;
    out += line_of(c, options.json);
    // Past 64 KiB the text is written and cleared, so output memory stays small however many
    // entries differ.
    if (out.size() > (1u << 16)) {
      if (!write_out("diff", out)) return false;
      out.clear();
    }
    return true;
  };
  // Relies on both lists being in ascending id order. With ids 1, 3 in A and 2, 3 in B: 1 is
  // removed, 2 is added, then 3 is compared.
  while (i < ea.size() || j < eb.size()) {
    Change c{};
    // The end-of-list tests come first so that neither list is indexed past its end.
    if (j == eb.size() || (i < ea.size() && ea[i].id < eb[j].id)) {
      // When the declared size cannot be had, the stored size is shown instead and the run goes
      // on.
      const auto size = a->declared_size(ea[i]);
      c = {ea[i].id, "removed", std::pair<std::uint64_t, std::uint64_t>{size.value_or(ea[i].size), 0}, {}};
      ++i;
    } else if (i == ea.size() || eb[j].id < ea[i].id) {
      const auto size = b->declared_size(eb[j]);
      c = {eb[j].id, "added", std::pair<std::uint64_t, std::uint64_t>{0, size.value_or(eb[j].size)}, {}};
      ++j;
    } else {
      // Both indexes advance here, before the continue below, which would otherwise loop on the
      // same pair.
      const tarnwick_dat::DatFileEntry& x = ea[i++];
      const tarnwick_dat::DatFileEntry& y = eb[j++];
      c = {x.id, "changed", std::nullopt, {}};
      if (!options.content_only) {
        // Bit 0 is masked for the comparison only: flags 3 and 2 count as equal, while 3 and 4
        // differ and are printed whole.
        const std::uint32_t mask = options.stored ? ~0u : ~1u;
        if ((x.bit_flags & mask) != (y.bit_flags & mask)) c.fields.push_back({"bit_flags", {x.bit_flags, y.bit_flags}});
        if (x.timestamp != y.timestamp) c.fields.push_back({"timestamp", {x.timestamp, y.timestamp}});
        if (x.version != y.version) c.fields.push_back({"version", {x.version, y.version}});
      }
      const auto sx = read(*a, options.a, x);
      if (!sx) return EXIT_USAGE;
      const auto sy = read(*b, options.b, y);
      if (!sy) return EXIT_USAGE;
      // The bytes decide, not the lengths, so an edit that keeps the length still shows, as in
      // "content 40 -> 40 bytes".
      if (*sx != *sy) c.size = std::pair<std::uint64_t, std::uint64_t>{sx->size(), sy->size()};
      if (!c.size && c.fields.empty()) continue;
    }
    if (!emit(c)) return EXIT_USAGE;
  }
  if (!write_out("diff", out)) return EXIT_USAGE;
  return different ? EXIT_PROBLEMS : EXIT_OK;
}

}  // namespace

Subcommand add_diff_command(CLI::App& app) {
  // Shared ownership keeps the options alive after this function returns: the parser fills them in
  // later, and the returned callback reads them after that.
  auto options = std::make_shared<DiffOptions>();
  auto* cmd = app.add_subcommand("diff", "List ids added (+), removed (-) and changed (M) from A to B; exit 1 "
                                         "when they differ");
  cmd->add_option("A", options->a, "the first archive")->required();
  cmd->add_option("B", options->b, "the second archive")->required();
  cmd->add_flag("--stored", options->stored, "compare stored bytes and every flag bit, not decompressed contents");
  cmd->add_flag("--content", options->content_only, "compare contents only, not flags, timestamps or versions");
  cmd->add_flag("--json", options->json, "one JSON object per line: id, change, and what changed (from, to)");
  return {cmd, [options] { return run_diff(*options); }};
}

}  // namespace tarnwick_cli
