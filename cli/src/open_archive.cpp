// Opening an archive for a subcommand: the path checked, then the library's open.
#include "open_archive.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "error_line.hpp"
#include "exit_status.hpp"

namespace tarnwick_cli {

// Turns a path into an open database, or into a failure holding the exit status, the subject and
// the cause for an error line. try_open_archive checks the path first, then calls the library and
// has unopenable word its error; it prints nothing, so its caller decides what to do with the
// failure. open_archive prints it and passes on just the status.
std::optional<OpenFailure> archive_path_fault(std::string_view command, const std::filesystem::path& path,
                                              BlockDevices devices) {
  const std::string what = std::string(command) + ": " + path.string();
  struct stat st{};
  // stat follows links, so a link is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return OpenFailure{EXIT_USAGE, what, std::strerror(errno)};
  if (S_ISDIR(st.st_mode)) return OpenFailure{EXIT_USAGE, what, "is a directory, not an archive"};
  // A block device passes when the caller asks for it, as try_open_archive does; a FIFO, socket or
  // character device is refused either way.
  if (!S_ISREG(st.st_mode) && !(devices == BlockDevices::Accept && S_ISBLK(st.st_mode)))
    return OpenFailure{EXIT_USAGE, what, "not a regular file"};
  return std::nullopt;
}

bool archive_path_usable(std::string_view command, const std::filesystem::path& path, BlockDevices devices) {
  const auto fault = archive_path_fault(command, path, devices);
  if (fault) report(fault->what, fault->cause);
  return !fault;
}

bool is_os_error(const tarnwick_dat::DatError& error) {
  const auto* io = std::get_if<tarnwick_dat::DatError::Io>(&error.variant());
  // An Io error may carry no system code; then it does not count as the system's.
  return io != nullptr && io->error.os_code().has_value();
}

OpenFailure unopenable(std::string_view command, const std::filesystem::path& path,
                       const tarnwick_dat::DatError& error) {
  // A failure reported by the system says nothing about the contents, so it is not called "not a
  // portal archive" even when its status is EXIT_PROBLEMS. It falls through to the plain wording,
  // with the path in the subject instead of the cause.
  if (status_of(error) == EXIT_PROBLEMS && !is_os_error(error))
    return {EXIT_PROBLEMS, std::string(command), "not a portal archive: " + path.string() + " (" + error.plain_line() + ")"};
  return {status_of(error), std::string(command) + ": " + path.string(), error.plain_line()};
}

std::expected<tarnwick_dat::DatDatabase, OpenFailure> try_open_archive(std::string_view command,
                                                                       const std::filesystem::path& path) {
  if (auto fault = archive_path_fault(command, path, BlockDevices::Accept)) return std::unexpected(std::move(*fault));
  auto db = tarnwick_dat::DatDatabase::open(path);
  if (!db) return std::unexpected(unopenable(command, path, db.error()));
  return std::move(*db);
}

std::expected<tarnwick_dat::DatDatabase, int> open_archive(std::string_view command,
                                                           const std::filesystem::path& path) {
  auto db = try_open_archive(command, path);
  if (!db) {
    report(db.error().what, db.error().cause);
    return std::unexpected(db.error().status);
  }
  return std::move(*db);
}

}  // namespace tarnwick_cli
