// tarnwick compact ARCHIVE [-o OUT] [--dry-run]: a fresh archive with every
// entry's stored bytes, flags, timestamp and version, its chains
// contiguous, its directory a balanced B-tree and no free or unreachable
// block. Written to a temporary file beside the target, synced, renamed over
// it, and the directory synced: a crash at any moment leaves the old archive
// or the new one under the name, never neither.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "edit_support.hpp"
#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_dat/compact.hpp"
#include "whole_file.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

struct CompactOptions {
  std::filesystem::path archive;
  std::filesystem::path output;
  bool dry_run = false;
};

// Syncs the directory holding `path`, so that a rename into it is durable.
int sync_directory_of(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Writes the compacted archive to `temp`, one content at a time.
int write_compacted(const CompactOptions& options, const tarnwick_dat::CompactSource& source,
                    const std::filesystem::path& temp) {
  auto db = source.open();
  if (!db) {
    const OpenFailure failure = unopenable("compact", options.archive, db.error());
    report(failure.what, failure.cause);
    return failure.status;
  }
  const auto done = source.write(*db, temp);
  if (done) return EXIT_OK;
  const tarnwick_dat::CompactFailure& f = done.error();
  if (f.id) {
    report("compact: " + options.archive.string(), id_text(*f.id) + ": " + f.error.plain_line());
    return EXIT_PROBLEMS;
  }
  report("compact: " + temp.string(), f.error.plain_line());
  return status_of(f.error);
}

// -o -: the compacted archive is written to a temporary file (the writer
// needs one), which is then copied to standard output and removed.
int compact_to_standard_output(const CompactOptions& options, const tarnwick_dat::CompactSource& source) {
  if (::isatty(STDOUT_FILENO)) {
    report("compact", "refusing to write binary content to a terminal (redirect standard output)");
    return EXIT_USAGE;
  }
  // A directory of our own (mode 0700, a fresh random name) holds the file,
  // so that nobody else can plant a link or a file under its name.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string dir_name = (base / ".tarnwick-compact-XXXXXX").string();
  if (::mkdtemp(dir_name.data()) == nullptr) {
    report("compact: " + base.string(), std::strerror(errno));
    return EXIT_USAGE;
  }
  const std::filesystem::path dir = dir_name;
  const std::filesystem::path temp = dir / "archive";
  if (const int status = write_compacted(options, source, temp); status != EXIT_OK) {
    std::filesystem::remove_all(dir, ec);
    return status;
  }
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  std::filesystem::remove_all(dir, ec);
  if (fd < 0) {
    report("compact: " + temp.string(), std::strerror(errno));
    return EXIT_USAGE;
  }
  const Descriptor file(fd);
  std::vector<std::byte> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report("compact: " + temp.string(), std::strerror(errno));
      return EXIT_USAGE;
    }
    if (n == 0) return EXIT_OK;
    if (const int error = write_all(STDOUT_FILENO, std::span(buffer.data(), static_cast<std::size_t>(n))); error != 0) {
      report("compact: standard output", std::strerror(error));
      return EXIT_USAGE;
    }
  }
}

int run_compact(const CompactOptions& options) {
  const std::string what = "compact: " + options.archive.string();
  if (!archive_path_usable("compact", options.archive, BlockDevices::Accept)) return EXIT_USAGE;
  // In place, the writer lock keeps another writer from committing while the
  // copy is made (its commit would be lost by the rename); the archive is not
  // read for it, as a writer would read it all. It is taken before the
  // archive is read, as the copy is made from the bytes read then; failing
  // to take it is reported after the archive's own faults, as ever.
  const bool in_place = options.output.empty() && !options.dry_run;
  struct stat st{};
  const bool regular = !(::stat(options.archive.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
  std::optional<std::expected<tarnwick_dat::WriterLock, tarnwick_dat::DatError>> lock;
  if (in_place && regular) lock.emplace(tarnwick_dat::WriterLock::take(options.archive));
  auto source = tarnwick_dat::CompactSource::map(options.archive);
  if (!source) {
    const OpenFailure failure = unopenable("compact", options.archive, source.error());
    report(failure.what, failure.cause);
    return failure.status;
  }
  const tarnwick_dat::ArchiveLayout& layout = source->layout();
  if (layout.overlapping) {
    report(what, "entries share blocks (see tarnwick verify); nothing written");
    return EXIT_PROBLEMS;
  }
  const std::filesystem::path target = options.output.empty() ? options.archive : options.output;
  std::error_code ec;
  if (!options.output.empty() && options.output != "-" &&
      std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) {
    report("compact: " + target.string(), "exists (compact -o never replaces a file)");
    return EXIT_USAGE;
  }
  const tarnwick_dat::BlockTotals& t = layout.totals;
  if (options.dry_run)
    return write_out("compact", "would write " + target.string() + ": " + std::to_string(layout.entries) +
                                    " entries; now " + std::to_string(t.free + t.unreachable) +
                                    " bytes free or unreachable of " + std::to_string(layout.length) + "\n")
               ? EXIT_OK
               : EXIT_USAGE;
  if (options.output == "-") return compact_to_standard_output(options, *source);
  if (in_place) {
    if (!regular) {
      report(what, "not a regular file");
      return EXIT_USAGE;
    }
    if (!*lock) {
      report(what, lock->error().plain_line());
      return status_of(lock->error());
    }
  }
  const std::filesystem::path temp = target.parent_path() / ("." + target.filename().string() + ".compact-" +
                                                             std::to_string(::getpid()));
  if (const int status = write_compacted(options, *source, temp); status != EXIT_OK) {
    std::filesystem::remove(temp, ec);
    return status;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    std::filesystem::remove(temp, ec);
    report("compact: " + target.string(), std::strerror(error));
    return EXIT_USAGE;
  }
  if (const int error = sync_directory_of(target); error != 0) {
    report("compact: " + target.string(), std::string("syncing its directory: ") + std::strerror(error));
    return EXIT_PROBLEMS;
  }
  return EXIT_OK;
}

}  // namespace

Subcommand add_compact_command(CLI::App& app) {
  auto options = std::make_shared<CompactOptions>();
  auto* cmd = app.add_subcommand(
      "compact", "Write the archive afresh: contiguous chains, a balanced directory, no free blocks");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("-o,--output", options->output, "write here instead of replacing ARCHIVE (must not exist; - for standard output)");
  cmd->add_flag("--dry-run", options->dry_run, "say what would be written; write nothing");
  return {cmd, [options] { return run_compact(*options); }};
}

}  // namespace tarnwick_cli
