// Runs the tarnwick executable as a child process for the tool's tests: with
// its output captured, or on a pseudo-terminal, always under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick_test {

// An id as the tool prints it: "0x" and eight upper-case hex digits.
std::string hex_id(std::uint32_t id);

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

// What the child's process gets before the tool starts: resource limits and
// a small file system of its own.
struct ChildSetup {
  std::uint64_t address_space = 0;  // RLIMIT_AS in bytes, 0 for none
  std::uint64_t open_files = 0;     // RLIMIT_NOFILE, 0 for none
  // A tmpfs of `tmpfs_bytes` mounted at this directory, seen by the child
  // alone (a mount namespace of its own); empty for none.
  std::filesystem::path tmpfs_at;
  std::uint64_t tmpfs_bytes = 0;
  // Runs in the child before the tool starts; false makes the run SETUP_FAILED.
  std::function<bool()> in_child;
};

// The status run_tool_with gives when the child could not be set up as
// asked (no permission to mount, say): the test then skips.
inline constexpr int SETUP_FAILED = 125;

// run_tool with the child set up as `setup` says.
ToolRun run_tool_with(const std::vector<std::string>& args, const ChildSetup& setup,
                      std::chrono::seconds limit = std::chrono::seconds(60));

// Whether the tool was built with AddressSanitizer, which reserves far more
// address space than any limit worth testing allows.
bool under_address_sanitizer();

// Whether this system can give a process a pseudo-terminal (a container or
// chroot without /dev/pts cannot); the terminal runs skip where it cannot.
bool pseudo_terminals_available();

// Runs the tool with standard input, output and error on one pseudo-terminal;
// `out` holds everything the terminal received, `err` stays empty.
ToolRun run_tool_on_terminal(const std::vector<std::string>& args,
                             std::chrono::seconds limit = std::chrono::seconds(60));

// The lines of `text`, each without its line feed.
std::vector<std::string> lines_of(const std::string& text);

// A failing run's status and both streams, for a failure message.
std::string shown(const ToolRun& run);
// The run wrote exactly one line "tarnwick: ..." on standard error, with no
// escape character in it.
void expect_one_error_line(const ToolRun& run);

}  // namespace tarnwick_test
