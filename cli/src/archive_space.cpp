// Block maps for the subcommands that look at an archive's space.
#include "archive_space.hpp"

#include "error_line.hpp"
#include "exit_status.hpp"
#include "open_archive.hpp"

namespace tarnwick_cli {

std::expected<tarnwick_dat::ArchiveLayout, int> map_archive(std::string_view command, const std::filesystem::path& path) {
  if (!archive_path_usable(command, path, BlockDevices::Accept)) return std::unexpected(EXIT_USAGE);
  const std::string what = std::string(command) + ": " + path.string();
  auto layout = tarnwick_dat::archive_layout(path);
  if (!layout) {
    // The library's error becomes a one-line cause and an exit status here, so callers only pass
    // the int on.
    const OpenFailure failure = unopenable(command, path, layout.error());
    report(failure.what, failure.cause);
    return std::unexpected(failure.status);
  }
  // The layout is moved out and wrapped anew because the two expected types differ in their error:
  // a library error there, an exit status here.
  return std::move(*layout);
}

// Stays silent on failure, unlike map_archive: the caller's output merely lacks these lines.
std::string space_lines(const std::filesystem::path& path) {
  const auto layout = tarnwick_dat::archive_layout(path);
  if (!layout) return "";
  const tarnwick_dat::BlockTotals& t = layout->totals;
  // Used is the sum of four totals; free and unreachable bytes are left out of it and get lines of
  // their own.
  return "used bytes      " + std::to_string(t.header + t.directory + t.content + t.shared) +
         "\nfree bytes      " + std::to_string(t.free) + "\nunreachable     " + std::to_string(t.unreachable) +
         " bytes\n";
}

}  // namespace tarnwick_cli
