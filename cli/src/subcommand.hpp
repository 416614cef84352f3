// The subcommands of the tarnwick tool: each file adds its own options and
// help text to the command line and says what runs when it is chosen. The
// table below is the one list of them: --help, `help SUBCOMMAND` and the
// suggestions for a mistyped name all come from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarnwick_cli {

// A subcommand on the command line and what runs when it is the one given;
// `run` returns the exit status.
struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

// A bad value on an otherwise well-formed command line: reported as
// "tarnwick: <command>: <cause>", exit 2.
struct UsageFault {
  std::string command;
  std::string cause;
};

// The file id `text` names, or a UsageFault for `command`.
std::uint32_t id_or_throw(const std::string& command, const std::string& text);
// The type prefix `text` names (none when empty), or a UsageFault.
std::optional<std::uint8_t> prefix_or_throw(const std::string& command, const std::string& text);
// A thread count from -j: 0 (not given) is none.
inline std::optional<unsigned> threads_of(unsigned value) {
  if (value == 0) return std::nullopt;
  return value;
}
// The range -j takes.
inline const CLI::Range THREAD_RANGE(1u, 1024u);

// Every subcommand, added to `app` in the order --help lists them.
std::vector<Subcommand> add_subcommands(CLI::App& app);

// One each, in files of their own.
Subcommand add_info_command(CLI::App& app);
Subcommand add_ls_command(CLI::App& app);
Subcommand add_cat_command(CLI::App& app);
Subcommand add_extract_command(CLI::App& app);
Subcommand add_test_command(CLI::App& app);
Subcommand add_dump_command(CLI::App& app);
Subcommand add_pack_command(CLI::App& app);
Subcommand add_refs_command(CLI::App& app);
Subcommand add_new_command(CLI::App& app);
Subcommand add_put_command(CLI::App& app);
Subcommand add_rm_command(CLI::App& app);
Subcommand add_add_dir_command(CLI::App& app);
Subcommand add_verify_command(CLI::App& app);
Subcommand add_repair_command(CLI::App& app);
Subcommand add_compact_command(CLI::App& app);
Subcommand add_diff_command(CLI::App& app);
Subcommand add_map_command(CLI::App& app);

}  // namespace tarnwick_cli
