// tarnwick dump ARCHIVE ID [--json]: a PhysicsScript as text, or as the JSON
// that pack reads back.
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "script_json.hpp"
#include "subcommand.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "tarnwick_dat/lib.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::file_type::physics_script::PhysicsScriptData;
using tarnwick_dat::file_type::setup_model::hook_type_name;

// The type prefix of PhysicsScripts.
constexpr std::uint8_t SCRIPT_PREFIX = 0x33;

struct DumpOptions {
  std::filesystem::path archive;
  std::string id;
  bool json = false;
};

// A float for people: its shortest decimal ("-0", "inf" included); a NaN with
// its bit pattern, which is all that tells one NaN from another.
template <class Float, class Bits>
std::string readable(Float value) {
  if (std::isnan(value)) {
    const auto bits = std::bit_cast<Bits>(value);
    std::string hex;
    for (int shift = static_cast<int>(sizeof(Bits)) * 8 - 4; shift >= 0; shift -= 4)
      hex += tarnwick_common::hex_digit(bits >> shift, tarnwick_common::HexCase::Upper);
    return "nan(0x" + hex + ")";
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}
std::string f32(float v) { return readable<float, std::uint32_t>(v); }
std::string f64(double v) { return readable<double, std::uint64_t>(v); }

std::string hex_bytes(std::span<const std::byte> bytes) {
  std::string out;
  for (const std::byte b : bytes) {
    out += tarnwick_common::hex_digit(std::to_integer<unsigned>(b) >> 4);
    out += tarnwick_common::hex_digit(std::to_integer<unsigned>(b));
  }
  return out;
}

// The text form: a heading, then each entry.
std::string script_text_start(std::uint32_t id, std::uint32_t count) {
  return "PhysicsScript " + id_text(id) + ": " + std::to_string(count) + " entries\n";
}

std::string script_text_entry(const PhysicsScriptData& e, std::size_t i) {
  std::string out = "  [" + std::to_string(i) + "] time " + f64(e.time) + "  " +
                    std::string(hook_type_name(e.hook.hook_type)) + " (type " + std::to_string(e.hook.hook_type) +
                    ")  hook_aux " + std::to_string(e.hook.hook_aux);
  if (const auto p = e.hook.as_create_particle()) {
    const auto& o = p->offset.origin;
    const auto& q = p->offset.orientation;
    out += "\n      emitter_info_id " + id_text(p->emitter_info_id) + "  aux_word " + std::to_string(p->aux_word) +
           "  emitter_id " + std::to_string(p->emitter_id) + "\n      origin (" + f32(o.x) + ", " + f32(o.y) + ", " +
           f32(o.z) + ")  orientation (" + f32(q.w) + ", " + f32(q.x) + ", " + f32(q.y) + ", " + f32(q.z) + ")";
  } else if (!e.hook.payload.empty()) {
    out += "  payload " + hex_bytes(e.hook.payload);
  }
  return out + "\n";
}

// A PhysicsScript's entries decoded one at a time from its bytes, as
// PhysicsScript::unpack decodes them (the same readers, so the same errors),
// without holding them all.
class ScriptEntries {
 public:
  explicit ScriptEntries(std::span<const std::byte> bytes) : reader_(bytes) {}

  // The id and the entry count.
  std::expected<std::pair<std::uint32_t, std::uint32_t>, tarnwick_dat::BinReadError> header() {
    TW_ASSIGN_OR_RETURN(const std::uint32_t id, reader_.read_le<std::uint32_t>());
    TW_ASSIGN_OR_RETURN(const std::uint32_t count, reader_.read_le<std::uint32_t>());
    return std::pair{id, count};
  }
  std::expected<PhysicsScriptData, tarnwick_dat::BinReadError> next() {
    PhysicsScriptData entry;
    TW_ASSIGN_OR_RETURN(const std::uint64_t time_bits, reader_.read_le<std::uint64_t>());
    entry.time = std::bit_cast<double>(time_bits);
    TW_ASSIGN_OR_RETURN(entry.hook, tarnwick_dat::file_type::setup_model::AnimationHook::read(reader_));
    return entry;
  }

 private:
  tarnwick_dat::ByteReader reader_;
};

// Output gathered into pieces of 64 KiB before each write.
class OutputBuffer {
 public:
  explicit OutputBuffer(int fd) : fd_(fd) {}
  // Appends `text`; the errno of a failed write, or 0.
  int put(const std::string& text) {
    buffer_ += text;
    return buffer_.size() >= FLUSH_AT ? flush() : 0;
  }
  int flush() {
    const int error = write_all(fd_, std::as_bytes(std::span(buffer_.data(), buffer_.size())));
    buffer_.clear();
    return error;
  }

 private:
  static constexpr std::size_t FLUSH_AT = std::size_t{1} << 16;
  int fd_;
  std::string buffer_;
};

int run_dump(const DumpOptions& options) {
  const std::uint32_t wanted = id_or_throw("dump", options.id);
  auto db = open_archive("dump", options.archive);
  if (!db) return db.error();
  // Only PhysicsScripts decode as one: any other id is refused by its prefix.
  if (const std::uint8_t prefix = tarnwick_dat::file_type_prefix(wanted); prefix != SCRIPT_PREFIX) {
    report("dump", id_text(wanted) + " is not a PhysicsScript (prefix 0x" + prefix_text(prefix) + "; dump reads 0x" +
                       prefix_text(SCRIPT_PREFIX) + ")");
    return EXIT_PROBLEMS;
  }
  const std::string what = "dump: " + id_text(wanted);
  const auto content = db->get_file(wanted);
  if (!content) {
    report(what, content.error().plain_line());
    return EXIT_PROBLEMS;
  }
  // Decoded once to find any fault before a byte is written, then again as it
  // is written: memory stays that of the content, whatever the text's size.
  ScriptEntries check(*content);
  auto header = check.header();
  for (std::uint32_t i = 0; header && i < header->second; ++i) {
    if (auto entry = check.next(); !entry) header = std::unexpected(std::move(entry).error());
  }
  if (!header) {
    report(what, "not a PhysicsScript: " + header.error().plain_line());
    return EXIT_PROBLEMS;
  }
  const auto [id, count] = *header;
  ScriptEntries entries(*content);
  (void)entries.header();
  OutputBuffer out(STDOUT_FILENO);
  int error = out.put(options.json ? script_json_start(id) : script_text_start(id, count));
  for (std::uint32_t i = 0; error == 0 && i < count; ++i) {
    const auto entry = entries.next();
    error = out.put(options.json ? script_json_entry(*entry, i) : script_text_entry(*entry, i));
  }
  if (error == 0 && options.json) error = out.put(script_json_end(count));
  if (error == 0) error = out.flush();
  if (error != 0) {
    report("dump: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

}  // namespace

Subcommand add_dump_command(CLI::App& app) {
  auto options = std::make_shared<DumpOptions>();
  auto* cmd = app.add_subcommand("dump", "Show a PhysicsScript as text, or as JSON that pack reads back");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  cmd->add_option("ID", options->id, "the PhysicsScript's file id (prefix 0x33)")->required();
  cmd->add_flag("--json", options->json, "JSON that keeps every bit (see pack)");
  return {cmd, [options] { return run_dump(*options); }};
}

}  // namespace tarnwick_cli
