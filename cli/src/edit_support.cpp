// Shared pieces of the editing subcommands.
#include "edit_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "open_archive.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

// Reads all of `fd`, refusing more than `limit` bytes.
std::expected<tarnwick_dat::Bytes, std::string> read_all(int fd, std::uint64_t limit) {
  tarnwick_dat::Bytes out;
  std::byte buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return out;
    // Checked before the bytes are appended, so the result never grows past the limit; exactly
    // `limit` bytes still pass.
    if (out.size() + static_cast<std::uint64_t>(n) > limit)
      return std::unexpected("more than " + std::to_string(limit) + " bytes, more than an entry can hold");
    out.insert(out.end(), buffer, buffer + n);
  }
}

}  // namespace

// The path is checked first, then the writer is tried. Only when the writer fails is the archive
// opened for reading, to choose the clearer message.
std::expected<tarnwick_dat::DatWriter, int> open_writer(std::string_view command, const std::filesystem::path& path) {
  if (!archive_path_usable(command, path, BlockDevices::Refuse)) return std::unexpected(EXIT_USAGE);
  const std::string what = std::string(command) + ": " + path.string();
  auto writer = tarnwick_dat::DatWriter::open(path);
  if (!writer) {
    // A file no reader opens either is no archive at all: said in plain words.
    if (auto reader = try_open_archive(command, path); !reader && reader.error().cause.starts_with("not a portal archive: ")) {
      report(reader.error().what, reader.error().cause);
      return std::unexpected(reader.error().status);
    }
    // Reached when the archive does open for reading, or fails to for another cause; the writer's
    // own error is then the one to show.
    report(what, writer.error().plain_line());
    return std::unexpected(status_of(writer.error()));
  }
  return std::move(*writer);
}

std::expected<void, int> commit_changes(std::string_view command, const std::filesystem::path& path,
                                        tarnwick_dat::DatWriter& writer) {
  // Any failed commit gives EXIT_PROBLEMS, without the distinction status_of makes for path
  // errors.
  if (auto done = writer.commit(); !done) {
    report(std::string(command) + ": " + path.string(), done.error().plain_line());
    return std::unexpected(EXIT_PROBLEMS);
  }
  return {};
}

std::expected<tarnwick_dat::Bytes, std::string> read_content(const std::filesystem::path& path) {
  constexpr std::uint64_t LIMIT = UINT32_MAX;
  // Only the exact path "-" means standard input; a file of that name can be given as "./-".
  if (path == "-") return read_all(STDIN_FILENO, LIMIT);
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st{};
  // Every outcome after the open is stored here instead of returned at once, so the single close
  // is always reached.
  std::expected<tarnwick_dat::Bytes, std::string> out;
  // The descriptor is examined, not the path, so the checks apply to the very file that is read.
  if (::fstat(fd, &st) != 0) {
    out = std::unexpected(std::string(std::strerror(errno)));
  } else if (S_ISDIR(st.st_mode)) {
    out = std::unexpected(std::string("is a directory"));
  } else if (!S_ISREG(st.st_mode)) {
    out = std::unexpected(std::string("not a regular file"));
  } else if (static_cast<std::uint64_t>(st.st_size) > LIMIT) {
    out = std::unexpected(std::to_string(st.st_size) + " bytes, more than an entry's 32-bit size can hold");
  } else {
    // The limit is passed again because the file may grow after its size was taken.
    out = read_all(fd, LIMIT);
  }
  ::close(fd);
  return out;
}

// The parser keeps references to the fields of `options`, which must therefore outlive the
// parsing.
void add_entry_options(CLI::App& command, EntryOptions& options) {
  command.add_option("--level", options.level, "compression level: 0 stores, 1 fastest to 9 smallest (default 6)")
      ->check(CLI::Range(0, 9));
  command.add_flag("--store", options.store, "store the content as it is (level 0)");
  command.add_option("--timestamp", options.timestamp,
                     "the entry's timestamp (default: the replaced entry's, or now for a new one)");
  command.add_option("--version", options.version, "the entry's version (default: the replaced entry's, or 0)");
  command.add_flag("--replace", options.replace, "replace an entry that exists (refused otherwise)");
}

tarnwick_dat::PutOptions put_options(const EntryOptions& options, const std::optional<tarnwick_dat::DatFileEntry>& old) {
  tarnwick_dat::PutOptions out;
  // --store wins over any --level given with it.
  out.level = options.store ? 0 : options.level;
  // A given value comes first, even 0, because the optional tells "given as 0" from "not given";
  // then the replaced entry's, then the clock.
  out.timestamp = options.timestamp.value_or(old ? old->timestamp : static_cast<std::uint32_t>(std::time(nullptr)));
  out.version = options.version.value_or(old ? old->version : 0);
  // Keeps the old flags except bit 0: old flags 5 become 4, and a new entry starts at 0.
  out.flags = old ? old->bit_flags & ~1u : 0;
  return out;
}

std::string change_word(const std::optional<tarnwick_dat::DatFileEntry>& old) { return old ? "replace" : "add"; }

bool write_out(std::string_view command, std::string_view text) {
  // write_all returns an errno value, with 0 for success, so the cause comes from its result and
  // not from the global errno.
  if (const int error = write_all(STDOUT_FILENO, std::as_bytes(std::span(text.data(), text.size()))); error != 0) {
    report(std::string(command) + ": standard output", std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace tarnwick_cli
