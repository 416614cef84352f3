// Runs the tarnwick executable as a child process for the tool's tests: with
// its output captured, or on a pseudo-terminal, always under a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick_test {

struct ToolRun {
  int status = -1;       // exit status; 128 + signal when killed by one
  bool timed_out = false;
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs the tool with `args`, standard input from `input` (or /dev/null when
// empty), standard output and error captured. The child is killed after
// `limit`; timed_out then says so.
ToolRun run_tool(const std::vector<std::string>& args, const std::filesystem::path& input = {},
                 std::chrono::seconds limit = std::chrono::seconds(60));

// Whether this system can give a process a pseudo-terminal (a container or
// chroot without /dev/pts cannot); the terminal runs skip where it cannot.
bool pseudo_terminals_available();

// Runs the tool with standard input, output and error on one pseudo-terminal;
// `out` holds everything the terminal received, `err` stays empty.
ToolRun run_tool_on_terminal(const std::vector<std::string>& args,
                             std::chrono::seconds limit = std::chrono::seconds(60));

// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tarnwick_test
