// tarnwick pack SCRIPT.json -o OUT.bin: the inverse of dump --json; the
// stored bytes come back exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "script_json.hpp"
#include "subcommand.hpp"
#include "thread_pool.hpp"
#include "whole_file.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

struct PackOptions {
  std::filesystem::path script;
  std::filesystem::path output;
};

// Standard input, or the regular file at `path`, open for reading.
std::expected<Descriptor, std::string> open_input(const std::filesystem::path& path) {
  if (path == "-") return Descriptor(::dup(STDIN_FILENO));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return Descriptor(fd);
}

// Writes `bytes` to the output `path`, `-` being standard output. A regular
// file or a missing name is replaced whole (a new file renamed over it); a
// character device or a FIFO, named or reached through a symbolic link, is
// written through, as a shell redirection would; a symbolic link to anything
// else, and every other kind of file, is refused and left as it is. Binary
// content is never written to a terminal.
std::expected<void, std::string> write_output(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  const auto write_through = [&](int fd) -> std::expected<void, std::string> {
    if (::isatty(fd)) return std::unexpected(std::string("refusing to write binary content to a terminal"));
    if (const int error = write_all(fd, bytes); error != 0) return std::unexpected(std::string(std::strerror(error)));
    return {};
  };
  if (path == "-") return write_through(STDOUT_FILENO);
  struct stat st{};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  if (exists && S_ISLNK(st.st_mode)) {
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0 || !(S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode)))
      return std::unexpected(
          std::string("is a symbolic link; not replacing it (name the file it points to, or - for standard output)"));
    st = target;
  }
  if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    const Descriptor device(fd);
    return write_through(device.fd());
  }
  if (exists && !S_ISREG(st.st_mode))
    return std::unexpected(std::string("not a regular file, character device or FIFO; not replacing it"));
  const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const Descriptor dir(dir_fd);
  // A missing name is only ever created; a regular file is replaced.
  if (const int error = write_whole_file(dir.fd(), path.filename().string(), bytes, exists); error != 0)
    return std::unexpected(std::string(std::strerror(error)));
  return {};
}

int run_pack(const PackOptions& options) {
  const std::string input = options.script == "-" ? "standard input" : options.script.string();
  const auto in = open_input(options.script);
  if (!in || in->fd() < 0) {
    report("pack: " + input, in ? std::string(std::strerror(errno)) : in.error());
    return EXIT_USAGE;
  }
  // Read a chunk at a time: memory follows the script, not the text.
  const auto script = script_from_json([&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t n = ::read(in->fd(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  });
  if (!script) {
    report("pack: " + input, script.error());
    return EXIT_USAGE;
  }
  const auto bytes = script->pack();
  if (!bytes) {
    report("pack: " + input, bytes.error().plain_line());
    return EXIT_USAGE;
  }
  if (const auto written = write_output(options.output, *bytes); !written) {
    report("pack: " + options.output.string(), written.error());
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

}  // namespace

Subcommand add_pack_command(CLI::App& app) {
  auto options = std::make_shared<PackOptions>();
  auto* cmd = app.add_subcommand(
      "pack", "Encode a PhysicsScript from the JSON that dump --json writes; the stored bytes come back exactly");
  cmd->add_option("SCRIPT", options->script, "the JSON file, or - for standard input")->required();
  cmd->add_option("-o,--output", options->output, "the file to write (replaced whole, or not at all; - for standard output)")
      ->required();
  return {cmd, [options] { return run_pack(*options); }};
}

}  // namespace tarnwick_cli
