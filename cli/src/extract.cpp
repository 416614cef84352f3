// cat and extract: a file's content to standard output, or many files into a
// directory tree, each written whole under a temporary name and renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands.hpp"
#include "extract_bound.hpp"
#include "progress.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tool.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatFileEntry;

// The entry's content as extract and cat give it: stored bytes with --raw,
// otherwise what get_file returns.
std::expected<Bytes, DatError> content_of(const DatDatabase& db, const DatFileEntry& entry, bool raw) {
  if (raw) return db.read_file_data(entry.offset, entry.size);
  return db.get_file(entry.id);
}

// An open directory descriptor, closed with its owner.
class Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Directory& operator=(Directory&&) = delete;
  ~Directory() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The directory `name` inside `parent`, created when missing.
std::expected<Directory, int> open_subdirectory(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Directory(fd);
}

// Puts the finished temporary file `temp` in place as `name`. Without
// `replace` an existing `name` is left as it is and EEXIST comes back; the
// check and the rename are one step (or a link, where the file system cannot
// rename that way), so no file that appeared meanwhile is overwritten.
int place(int dir, const std::string& temp, const std::string& name, bool replace) {
  if (replace) return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno;
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

// Writes `bytes` to a temporary file in `dir` and puts it in place as `name`.
// Returns 0 or the errno of the failing step; a failure leaves no file behind.
int write_file(int dir, const std::string& name, std::span<const std::byte> bytes, bool replace) {
  const std::string temp = "." + name + ".tmp-" + std::to_string(::getpid());
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = place(dir, temp, name, replace);
  if (error != 0) ::unlinkat(dir, temp.c_str(), 0);
  return error;
}

// The entries whose contents share blocks, as find_overlaps gives them. A
// sound archive is known as such from one pass that reads every entry on
// `threads` threads while claiming its blocks: when no read stops, no
// entries overlap. Only when one does (or the system fails a read, or the
// archive's length is unknown) does find_overlaps run, to name them.
std::expected<std::vector<tarnwick_dat::Overlap>, DatError> overlaps_of(const DatDatabase& db, unsigned threads) {
  if (db.length()) {
    const std::span<const DatFileEntry> entries = db.entries();
    tarnwick_dat::BlockClaims claims;
    std::atomic<bool> unsure{false};
    for_each_index(entries.size(), threads, [&](std::size_t i) {
      if (unsure) return;
      const auto claimed = db.read_file_data_claiming(entries[i].offset, entries[i].size, claims);
      if (claimed ? claimed->overlap_block.has_value() : is_os_error(claimed.error())) unsure = true;
    });
    if (!unsure) return std::vector<tarnwick_dat::Overlap>{};
  }
  return db.find_overlaps();
}

}  // namespace

int run_cat(const CatOptions& options) {
  // Checked before anything is read, as zstd does: binary on a terminal helps nobody.
  if (::isatty(STDOUT_FILENO)) {
    report("cat", "refusing to write binary content to a terminal (redirect standard output)");
    return EXIT_USAGE;
  }
  auto db = open_archive("cat", options.archive);
  if (!db) return db.error();
  const std::string what = "cat: " + id_text(options.id);
  const auto entry = db->entry(options.id);
  if (!entry) {
    report(what, DatError(DatError::NotFound{options.id}).plain_line());
    return EXIT_PROBLEMS;
  }
  const auto content = content_of(*db, *entry, options.raw);
  if (!content) {
    report(what, content.error().plain_line());
    return EXIT_PROBLEMS;
  }
  if (const int error = write_all(STDOUT_FILENO, *content); error != 0) {
    report("cat: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

int run_extract(const ExtractOptions& options) {
  auto db = open_archive("extract", options.archive);
  if (!db) return db.error();

  // Entries that share blocks make an archive bomb: refused outright, or with
  // --allow-overlap extracted under the bound below.
  const auto overlaps = overlaps_of(*db, thread_count(options.threads, db->entries().size()));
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

  int status = EXIT_OK;
  std::vector<DatFileEntry> selected;
  if (options.all) {
    selected.assign(db->entries().begin(), db->entries().end());
  } else if (options.prefix) {
    const auto entries = db->entries_with_prefix(*options.prefix);
    selected.assign(entries.begin(), entries.end());
  } else {
    for (const std::uint32_t id : options.ids) {
      if (const auto entry = db->entry(id)) {
        selected.push_back(*entry);
      } else {
        report("extract: " + id_text(id), DatError(DatError::NotFound{id}).plain_line());
        status = EXIT_PROBLEMS;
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
  const Directory root(root_fd);

  // One directory per type prefix, made before the threads start. Names come
  // from the ids' hex digits only, so nothing in the archive can point a
  // write outside the output directory.
  std::map<std::uint8_t, Directory> prefix_dirs;
  for (const DatFileEntry& e : selected) {
    const std::uint8_t prefix = tarnwick_dat::file_type_prefix(e.id);
    if (prefix_dirs.contains(prefix)) continue;
    const std::string name = prefix_text(prefix);
    auto dir = open_subdirectory(root.fd(), name.c_str());
    if (!dir) {
      report("extract: " + (options.output / name).string(), std::strerror(dir.error()));
      return EXIT_USAGE;
    }
    prefix_dirs.emplace(prefix, std::move(*dir));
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
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> failed{false};
  {
    Progress progress(!options.quiet && ::isatty(STDERR_FILENO) != 0, selected.size(), total_bytes);
    const auto extract_one = [&](std::size_t i) {
      if (stopped) return;
      const DatFileEntry& e = selected[i];
      const std::string name = tarnwick_common::hex8(e.id) + ".bin";
      const std::string what = "extract: " + prefix_text(tarnwick_dat::file_type_prefix(e.id)) + "/" + name;
      const int dir = prefix_dirs.at(tarnwick_dat::file_type_prefix(e.id)).fd();
      struct stat st{};
      if (!options.force && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        progress.report(what, "exists (use --force to overwrite)");
        failed = true;
      } else if (const auto content = content_of(*db, e, options.raw); !content) {
        progress.report(what, content.error().plain_line());
        failed = true;
      } else if (written.fetch_add(content->size()) + content->size() > bound) {
        if (!stopped.exchange(true))
          progress.report("extract", "stopped: the files would exceed " + std::to_string(bound) +
                                         " bytes, 8 times the archive's length (entries share blocks)");
        failed = true;
      } else if (const int error = write_file(dir, name, *content, options.force); error != 0) {
        progress.report(what, error == EEXIST ? "exists (use --force to overwrite)" : std::strerror(error));
        failed = true;
      }
      progress.add(1, e.size);
    };
    for_each_index(selected.size(), thread_count(options.threads, selected.size()), extract_one);
  }
  return failed ? EXIT_PROBLEMS : status;
}

}  // namespace tarnwick_cli
