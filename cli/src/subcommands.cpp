// The table of subcommands, in the order --help lists them, and the parsing
// of the values they share.
#include "subcommand.hpp"

#include "excerpt.hpp"
#include "file_id.hpp"

namespace tarnwick_cli {

// UsageFault does not derive from std::exception, so a catch of that type misses it and a caller
// has to catch UsageFault itself.
std::uint32_t id_or_throw(const std::string& command, const std::string& text) {
  const auto id = parse_id(text);
  if (!id) throw UsageFault{command, id_fault(text, excerpt(text))};
  return *id;
}

std::optional<std::uint8_t> prefix_or_throw(const std::string& command, const std::string& text) {
  // Comes before the parse because parse_prefix rejects empty text too, which would turn an option
  // left out into a fault.
  if (text.empty()) return std::nullopt;
  const auto prefix = parse_prefix(text);
  if (!prefix)
    throw UsageFault{command, "'" + excerpt(text) + "' is not a type prefix (expected one byte such as 0x33 or 33)"};
  return prefix;
}

std::vector<Subcommand> add_subcommands(CLI::App& app) {
  // A braced list is evaluated left to right, so its order is both the order of registration on
  // app and that of the returned vector.
  return {add_info_command(app),    add_ls_command(app),     add_cat_command(app),     add_extract_command(app),
          add_test_command(app),    add_dump_command(app),   add_pack_command(app),    add_refs_command(app),
          add_new_command(app),     add_put_command(app),    add_rm_command(app),      add_add_dir_command(app),
          add_verify_command(app),  add_repair_command(app), add_compact_command(app), add_diff_command(app),
          add_map_command(app)};
}

}  // namespace tarnwick_cli
