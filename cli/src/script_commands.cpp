// dump and pack: a PhysicsScript as text or JSON, and JSON back to its bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.hpp"
#include "script_json.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "tool.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_dat::file_type::setup_model::hook_type_name;

// A float for people: its shortest decimal ("-0", "inf" included); a NaN with
// its bit pattern, which is all that tells one NaN from another.
template <class Float, class Bits>
std::string readable(Float value) {
  // to_chars would not show a NaN's bits, so they are written here, highest four first: a float
  // starts at shift 28 and gives eight digits, as in nan(0x7FC00000), and a double starts at 60
  // and gives sixteen.
  if (std::isnan(value)) {
    const auto bits = std::bit_cast<Bits>(value);
    std::string hex;
    for (int shift = static_cast<int>(sizeof(Bits)) * 8 - 4; shift >= 0; shift -= 4)
      hex += "0123456789ABCDEF"[(bits >> shift) & 0xF];
    return "nan(0x" + hex + ")";
  }
  char buffer[64];
  // The shortest form that reads back as the same value, well within 64 characters even for a
  // double. to_chars writes no terminating null, so the string is built from the end pointer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}
std::string f32(float v) { return readable<float, std::uint32_t>(v); }
std::string f64(double v) { return readable<double, std::uint64_t>(v); }

std::string hex_bytes(std::span<const std::byte> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const std::byte b : bytes) {
    // High half first, two digits for each byte: 0x0A becomes "0a".
    out += DIGITS[std::to_integer<unsigned>(b) >> 4];
    out += DIGITS[std::to_integer<unsigned>(b) & 0xF];
  }
  return out;
}

// Lists each entry under its index, the same number refs prints for a hook. A CreateParticle hook
// is shown by its decoded fields, with the orientation as w, x, y, z; another hook shows its raw
// payload in hex, or nothing when that is empty.
std::string script_text(const PhysicsScript& script) {
  std::string out = "PhysicsScript " + id_text(script.id) + ": " + std::to_string(script.entries.size()) +
                    " entries\n";
  for (std::size_t i = 0; i < script.entries.size(); ++i) {
    const auto& e = script.entries[i];
    out += "  [" + std::to_string(i) + "] time " + f64(e.time) + "  " + std::string(hook_type_name(e.hook.hook_type)) +
           " (type " + std::to_string(e.hook.hook_type) + ")  hook_aux " + std::to_string(e.hook.hook_aux);
    if (const auto p = e.hook.as_create_particle()) {
      const auto& o = p->offset.origin;
      const auto& q = p->offset.orientation;
      out += "\n      emitter_info_id " + id_text(p->emitter_info_id) + "  aux_word " + std::to_string(p->aux_word) +
             "  emitter_id " + std::to_string(p->emitter_id) + "\n      origin (" + f32(o.x) + ", " + f32(o.y) +
             ", " + f32(o.z) + ")  orientation (" + f32(q.w) + ", " + f32(q.x) + ", " + f32(q.y) + ", " + f32(q.z) +
             ")";
    } else if (!e.hook.payload.empty()) {
      out += "  payload " + hex_bytes(e.hook.payload);
    }
    out += "\n";
  }
  return out;
}

// The whole of standard input or of the regular file at `path`.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  int fd = STDIN_FILENO;
  if (path != "-") {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // Tested before the open, because opening a FIFO for reading would block until a writer came.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has failed without losing data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno. Standard input is not this function's to
      // close.
      const int error = errno;
      if (fd != STDIN_FILENO) ::close(fd);
      return std::unexpected(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return text;
}

// Replaces `path` with `bytes` whole: written to a temporary name beside it,
// then renamed over it. On failure nothing is left behind.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // Beside the target, because rename cannot cross file systems. The process id keeps runs at the
  // same time apart: out.bin is written as out.bin.tmp-4242 by process 4242.
  const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  // O_EXCL fails if the temporary name is already taken. That return comes before the unlink
  // below, so a file this call did not create is left alone.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  int error = write_all(fd, bytes);
  // Some file systems report a failed write only at close, so that counts as a failure too, but an
  // earlier error is the one kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Reached only with the bytes fully written; until the rename, path still has its old content.
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

}  // namespace

// Returns EXIT_PROBLEMS when the file cannot be fetched or does not decode as a script, and
// EXIT_USAGE when standard output cannot be written. The whole text is built before the first byte
// goes out, so a script that fails to decode prints nothing there.
int run_dump(const DumpOptions& options) {
  auto db = open_archive("dump", options.archive);
  if (!db) return db.error();
  const std::string what = "dump: " + id_text(options.id);
  const auto content = db->get_file(options.id);
  if (!content) {
    report(what, content.error().plain_line());
    return EXIT_PROBLEMS;
  }
  const auto script = PhysicsScript::unpack(*content);
  if (!script) {
    report(what, "not a PhysicsScript: " + script.error().plain_line());
    return EXIT_PROBLEMS;
  }
  const std::string text = options.json ? script_to_json(*script) : script_text(*script);
  if (const int error = write_all(STDOUT_FILENO, std::as_bytes(std::span(text.data(), text.size()))); error != 0) {
    report("dump: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

// Reads, parses and packs entirely in memory before the output is touched, so a faulty script
// leaves an existing output file as it was. Each failure is one line and EXIT_USAGE, naming the
// input up to the packing and the output after it.
int run_pack(const PackOptions& options) {
  const std::string input = options.script == "-" ? "standard input" : options.script.string();
  const auto text = read_text(options.script);
  if (!text) {
    report("pack: " + input, text.error());
    return EXIT_USAGE;
  }
  const auto script = script_from_json(*text);
  if (!script) {
    report("pack: " + input, script.error());
    return EXIT_USAGE;
  }
  const auto bytes = script->pack();
  if (!bytes) {
    report("pack: " + input, bytes.error().plain_line());
    return EXIT_USAGE;
  }
  if (const auto written = write_whole_file(options.output, *bytes); !written) {
    report("pack: " + options.output.string(), written.error());
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

}  // namespace tarnwick_cli
