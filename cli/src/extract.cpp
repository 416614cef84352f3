// tarnwick extract ARCHIVE -o DIR [ID... | --prefix P | --all]: files into a
// directory tree, each written whole under a temporary name and renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "extract_bound.hpp"
#include "file_id.hpp"
#include "interrupt.hpp"
#include "open_archive.hpp"
#include "progress.hpp"
#include "subcommand.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/integrity.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"
#include "thread_pool.hpp"
#include "whole_file.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatFileEntry;

struct ExtractOptions {
  std::filesystem::path archive;
  std::filesystem::path output;
  std::vector<std::string> ids;
  std::string prefix;
  bool all = false;
  bool raw = false;
  bool force = false;
  bool skip_existing = false;
  bool quiet = false;
  bool allow_overlap = false;
  unsigned threads = 0;
};

// The entry's content as extract and cat give it: stored bytes with --raw,
// otherwise what get_file returns.
std::expected<Bytes, DatError> content_of(const DatDatabase& db, const DatFileEntry& entry, bool raw) {
  if (raw) return db.read_file_data(entry.offset, entry.size);
  return db.get_file(entry);
}

// Why a prefix directory that is a symbolic link is refused.
constexpr const char* LINKED_PREFIX =
    "is a symbolic link; extract writes only into directories it does not follow links to";

// Whether `error` means the file system takes no more bytes: every later
// file would fail the same way, so the run stops at the first.
bool is_full(int error) { return error == ENOSPC || error == EDQUOT; }

// The directory `name` inside `parent`, opened without following a symbolic
// link: a link planted there can never send a write outside the output
// directory. Fails with ELOOP for a link, ENOTDIR for anything else.
std::expected<Descriptor, int> open_beneath(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Descriptor(fd);
}

// Makes the directory `name` inside `parent` unless it exists; the cause of
// a refusal, or nothing. A symbolic link in its place is refused, whatever it
// points to.
std::optional<std::string> make_subdirectory(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  struct stat st{};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return std::string(LINKED_PREFIX);
  if (!S_ISDIR(st.st_mode)) return std::string(std::strerror(ENOTDIR));
  return std::nullopt;
}

// The most bytes `entry` can yield: its stored size raw or uncompressed;
// compressed, what its stream declares, but never more than its stored bytes
// can expand to, and at least the stored bytes, which are held while they
// are decompressed.
std::expected<std::uint64_t, DatError> most_bytes_of(const DatDatabase& db, const DatFileEntry& entry, bool raw) {
  if (raw || !entry.is_compressed()) return entry.size;
  TW_ASSIGN_OR_RETURN(const std::uint32_t declared, db.declared_size(entry));
  const std::uint64_t expansion = tarnwick_dat::LRS_MAX_EXPANSION * entry.size;
  return std::max<std::uint64_t>(entry.size, std::min<std::uint64_t>(declared, expansion));
}

int run_extract(const ExtractOptions& options) {
  std::vector<std::uint32_t> ids;
  for (const std::string& text : options.ids) ids.push_back(id_or_throw("extract", text));
  const auto wanted_prefix = prefix_or_throw("extract", options.prefix);
  const std::optional<unsigned> threads = threads_of(options.threads);
  const int selections = (ids.empty() ? 0 : 1) + (wanted_prefix ? 1 : 0) + (options.all ? 1 : 0);
  if (selections != 1) throw UsageFault{"extract", "name what to extract: IDs, --prefix P or --all (one of them)"};
  if (options.force && options.skip_existing) throw UsageFault{"extract", "--force and --skip-existing exclude each other"};
  if (options.output == "-")
    throw UsageFault{"extract", "-o - : extract writes files into a directory; cat writes one to standard output"};
  // From here on SIGINT and SIGTERM let the files being written finish or go,
  // so that no temporary file is left behind.
  InterruptGuard guard;
  auto db = open_archive("extract", options.archive);
  if (!db) return db.error();

  // Entries that share blocks make an archive bomb: refused outright, or with
  // --allow-overlap extracted under the bound below.
  const auto overlaps = tarnwick_dat::prove_sound(*db, runner_on(thread_count(threads, db->entries().size())));
  if (!overlaps) {
    report("extract: " + options.archive.string(), overlaps.error().plain_line());
    return EXIT_PROBLEMS;
  }
  if (!overlaps->empty() && !options.allow_overlap) {
    report("extract: " + options.archive.string(),
           std::to_string(overlaps->size()) + (overlaps->size() == 1 ? " entry shares" : " entries share") +
               " blocks with others (first " + id_text(overlaps->front().id) +
               "); not extracting without --allow-overlap");
    return EXIT_PROBLEMS;
  }

  guard.end_if_interrupted();
  int status = EXIT_OK;
  std::uint64_t missing = 0;
  std::vector<DatFileEntry> selected;
  if (options.all) {
    selected.assign(db->entries().begin(), db->entries().end());
  } else if (wanted_prefix) {
    const auto entries = db->entries_with_prefix(*wanted_prefix);
    selected.assign(entries.begin(), entries.end());
  } else {
    std::set<std::uint32_t> named;
    for (const std::uint32_t id : ids) {
      // An id named twice is extracted once.
      if (!named.insert(id).second) continue;
      if (const auto entry = db->entry(id)) {
        selected.push_back(*entry);
      } else {
        report("extract: " + id_text(id), DatError(DatError::NotFound{id}).plain_line());
        status = EXIT_PROBLEMS;
        ++missing;
      }
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(options.output, ec);
  const int root_fd = ::open(options.output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    report("extract: " + options.output.string(), ec ? ec.message() : std::strerror(errno));
    return EXIT_USAGE;
  }
  const Descriptor root(root_fd);

  // One directory per type prefix, made before the threads start and opened
  // again by each file (so that an archive of every prefix holds no more
  // descriptors than threads). Names come from the ids' hex digits only, and
  // no symbolic link inside the output directory is followed, so nothing in
  // the archive or planted in the directory can point a write outside it.
  std::set<std::uint8_t> prefixes;
  for (const DatFileEntry& e : selected) prefixes.insert(tarnwick_dat::file_type_prefix(e.id));
  for (const std::uint8_t prefix : prefixes) {
    const std::string name = prefix_text(prefix);
    if (const auto refused = make_subdirectory(root.fd(), name.c_str())) {
      report("extract: " + (options.output / name).string(), *refused);
      return EXIT_USAGE;
    }
  }

  std::uint64_t total_bytes = 0;
  for (const DatFileEntry& e : selected) total_bytes += e.size;
  // Entries that share no blocks never yield more than this; past it the
  // archive is a bomb, and the run stops before the file that would cross it.
  const auto length = db->length();
  if (!length) {
    report("extract: " + options.archive.string(), "the archive's length cannot be known, so its output cannot be bounded");
    return EXIT_USAGE;
  }
  const std::uint64_t bound = LARGEST_EXPANSION * *length;
  // Bytes written or reserved. Where entries share blocks, each file reserves
  // the most it can yield before it is read, so that the threads together
  // never hold more than the bound, whatever each file expands to.
  std::atomic<std::uint64_t> written{0};
  const bool reserve_first = !overlaps->empty();
  std::atomic<bool> stopped{false};
  std::atomic<bool> failed{false};
  // What became of each selected file, for the summary line.
  std::atomic<std::uint64_t> extracted{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> failures{0};
  {
    Progress progress(!options.quiet && ::isatty(STDERR_FILENO) != 0, selected.size(), total_bytes);
    const auto stop_at_bound = [&] {
      if (!stopped.exchange(true))
        progress.report("extract", "stopped: the files would exceed " + std::to_string(bound) +
                                       " bytes, " + expansion_words() + " (entries share blocks)");
      failed = true;
    };
    const auto extract_one = [&](std::size_t i) {
      if (stopped || interrupted() != 0) return;
      const DatFileEntry& e = selected[i];
      const std::string name = tarnwick_common::hex8(e.id) + ".bin";
      const std::string prefix = prefix_text(tarnwick_dat::file_type_prefix(e.id));
      const std::string what = "extract: " + prefix + "/" + name;
      const auto finish = [&] { progress.add(1, e.size); };
      const auto fail = [&] {
        failed = true;
        ++failures;
        finish();
      };
      const auto dir = open_beneath(root.fd(), prefix.c_str());
      if (!dir) {
        progress.report("extract: " + prefix, dir.error() == ELOOP ? LINKED_PREFIX : std::strerror(dir.error()));
        return fail();
      }
      struct stat st{};
      if (!options.force && ::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (options.skip_existing) {
          ++skipped;
          return finish();
        }
        progress.report(what, "exists (use --force to overwrite)");
        return fail();
      }
      std::uint64_t reserved = 0;
      if (reserve_first) {
        const auto most = most_bytes_of(*db, e, options.raw);
        if (!most) {
          progress.report(what, most.error().plain_line());
          return fail();
        }
        reserved = *most;
        if (written.fetch_add(reserved) + reserved > bound) {
          stop_at_bound();
          return finish();
        }
      }
      const auto content = content_of(*db, e, options.raw);
      if (!content) {
        written.fetch_sub(reserved);
        progress.report(what, content.error().plain_line());
        return fail();
      }
      if (reserve_first) {
        written.fetch_sub(reserved - std::min<std::uint64_t>(reserved, content->size()));
      } else if (written.fetch_add(content->size()) + content->size() > bound) {
        stop_at_bound();
        return finish();
      }
      // The timestamp is seconds since the epoch: the file's time (0 is none).
      const auto mtime = e.timestamp != 0 ? std::optional<std::time_t>(e.timestamp) : std::nullopt;
      const int error = write_whole_file(dir->fd(), name, *content, options.force, mtime);
      if (error == EINTR && interrupted() != 0) return finish();
      if (error == EEXIST && options.skip_existing) {
        ++skipped;
        return finish();
      }
      if (error != 0) {
        // A full file system stops the run at its first file, reported once.
        if (!is_full(error) || !stopped.exchange(true))
          progress.report(what, error == EEXIST ? "exists (use --force to overwrite)" : std::strerror(error));
        return fail();
      }
      ++extracted;
      finish();
    };
    for_each_index(selected.size(), thread_count(threads, selected.size()), extract_one);
  }
  guard.end_if_interrupted();
  if (!options.quiet) {
    const std::string summary = "extracted " + std::to_string(extracted.load()) + ", skipped " +
                                std::to_string(skipped.load()) + ", failed " +
                                std::to_string(failures.load() + missing) + "\n";
    (void)write_all(STDOUT_FILENO, std::as_bytes(std::span(summary.data(), summary.size())));
  }
  return failed ? EXIT_PROBLEMS : status;
}

}  // namespace

Subcommand add_extract_command(CLI::App& app) {
  auto options = std::make_shared<ExtractOptions>();
  auto* cmd = app.add_subcommand("extract", "Write files as DIR/<prefix>/<id>.bin (e.g. 33/330007DB.bin)");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("ID", options->ids, "the file ids to extract (an id named twice is written once)");
  cmd->add_option("-o,--output", options->output, "the directory to write into (created if missing)")->required();
  cmd->add_option("--prefix", options->prefix, "every file with this type prefix, e.g. 0x33");
  cmd->add_flag("--all", options->all, "every file of the archive");
  cmd->add_flag("--raw", options->raw, "the stored bytes, not decompressed");
  cmd->add_flag("--force", options->force, "overwrite files that exist");
  cmd->add_flag("-n,--skip-existing", options->skip_existing,
                "keep files that exist and count them as skipped (to resume an interrupted run)");
  cmd->add_flag("-q,--quiet", options->quiet, "no progress bar and no summary line");
  cmd->add_flag("--allow-overlap", options->allow_overlap, extract_overlap_help());
  cmd->add_option("-j,--jobs", options->threads, "threads reading (default: the machine's parallelism)")
      ->check(THREAD_RANGE);
  return {cmd, [options] { return run_extract(*options); }};
}

}  // namespace tarnwick_cli
