// PhysicsScript <-> JSON. The writer is hand-made because exactness needs the
// shortest round-trip decimal of each float (std::to_chars); the reader is
// nlohmann-json, with every value checked against its field's range.
#include "script_json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <iterator>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "excerpt.hpp"
#include "file_id.hpp"

namespace tarnwick_cli {

namespace {

using nlohmann::json;
using tarnwick_dat::Bytes;
using tarnwick_dat::ByteReader;
using tarnwick_dat::ByteWriter;
using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_dat::file_type::physics_script::PhysicsScriptData;
using tarnwick_dat::file_type::setup_model::AnimationHook;
using tarnwick_dat::file_type::setup_model::CreateParticleHookPayload;
using tarnwick_dat::file_type::setup_model::hook_type_name;
using tarnwick_dat::file_type::setup_model::LAST_HOOK_TYPE;

// ---------------------------------------------------------------- writing

template <class Float>
std::string shortest(Float value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A float as JSON: its shortest decimal, or its bit pattern as a string when
// no JSON number can carry it exactly.
template <class Float, class Bits>
std::string float_json(Float value) {
  const auto bits = std::bit_cast<Bits>(value);
  if (std::isfinite(value) && !(value == 0 && std::signbit(value))) return shortest(value);
  std::string hex;
  for (int shift = static_cast<int>(sizeof(Bits)) * 8 - 4; shift >= 0; shift -= 4)
    hex += tarnwick_common::hex_digit(bits >> shift, tarnwick_common::HexCase::Upper);
  return "\"0x" + hex + "\"";
}

std::string f32_json(float value) { return float_json<float, std::uint32_t>(value); }
std::string f64_json(double value) { return float_json<double, std::uint64_t>(value); }

std::string hex_string(std::span<const std::byte> bytes) {
  std::string out = "\"";
  for (const std::byte b : bytes) {
    out += tarnwick_common::hex_digit(std::to_integer<unsigned>(b) >> 4);
    out += tarnwick_common::hex_digit(std::to_integer<unsigned>(b));
  }
  return out + "\"";
}

std::string quoted_id(std::uint32_t id) { return "\"" + id_text(id) + "\""; }

std::string payload_json(const AnimationHook& hook) {
  const auto particle = hook.as_create_particle();
  if (!particle) return hex_string(hook.payload);
  const auto& o = particle->offset.origin;
  const auto& q = particle->offset.orientation;
  return "{\"emitter_info_id\": " + quoted_id(particle->emitter_info_id) +
         ", \"aux_word\": " + std::to_string(particle->aux_word) + ", \"offset\": {\"origin\": {\"x\": " +
         f32_json(o.x) + ", \"y\": " + f32_json(o.y) + ", \"z\": " + f32_json(o.z) +
         "}, \"orientation\": {\"w\": " + f32_json(q.w) + ", \"x\": " + f32_json(q.x) + ", \"y\": " +
         f32_json(q.y) + ", \"z\": " + f32_json(q.z) + "}}, \"emitter_id\": " +
         std::to_string(particle->emitter_id) + "}";
}

// ---------------------------------------------------------------- reading

// A fault found while reading: the JSON path and what is wrong there.
struct Fault {
  std::string path;
  std::string cause;
};

template <class T>
using Read = std::expected<T, Fault>;

std::unexpected<Fault> fault(const std::string& path, std::string cause) {
  return std::unexpected(Fault{path, std::move(cause)});
}

std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The object at `path` with exactly the keys `keys`: a missing key or one not
// in the list is a fault.
Read<const json*> object_with(const json& value, const std::string& path, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return fault(path.empty() ? "(top level)" : path, "expected an object");
  for (const auto& [key, unused] : value.items()) {
    bool known = false;
    for (const auto k : keys) known = known || key == k;
    if (!known) return fault(member(path, key), "unknown field");
  }
  for (const auto k : keys)
    if (!value.contains(k)) return fault(member(path, k), "missing");
  return &value;
}

Read<std::uint32_t> read_u32(const json& value, const std::string& path) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return fault(path, "out of range: expected an integer from 0 to 4294967295");
  return fault(path, "expected an integer from 0 to 4294967295");
}

Read<std::uint32_t> read_id(const json& value, const std::string& path) {
  if (value.is_string()) {
    const auto id = parse_id(value.get<std::string>());
    if (!id) return fault(path, std::string(ID_FORMS));
    return *id;
  }
  if (value.is_number()) return read_u32(value, path);
  return fault(path, std::string(ID_FORMS));
}

// The bits of a "0x" + `digits` hex digits string, or nothing.
std::optional<std::uint64_t> bit_pattern(const std::string& text, std::size_t digits) {
  if (text.size() != digits + 2 || !(text.starts_with("0x") || text.starts_with("0X"))) return std::nullopt;
  std::uint64_t bits = 0;
  const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), bits, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return bits;
}

Read<double> read_f64(const json& value, const std::string& path) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (const auto bits = bit_pattern(value.get<std::string>(), 16)) return std::bit_cast<double>(*bits);
  }
  return fault(path, "expected a number or a bit pattern such as \"0x7FF8000000000000\"");
}

// A JSON number read as f32. The number went through a double on parsing, so
// rounding that double to float could, next to a tie, land one step away
// from the float whose shortest decimal was written; the float whose
// shortest decimal parses to exactly that double is the one meant.
Read<float> read_f32(const json& value, const std::string& path) {
  if (value.is_string()) {
    if (const auto bits = bit_pattern(value.get<std::string>(), 8))
      return std::bit_cast<float>(static_cast<std::uint32_t>(*bits));
  }
  if (!value.is_number()) return fault(path, "expected a number or a bit pattern such as \"0x7FC00000\"");
  const double d = value.get<double>();
  const auto f = static_cast<float>(d);
  if (std::isinf(f)) return fault(path, "out of range for a 32-bit float (write infinities as bit patterns)");
  const auto written_as = [d](float candidate) {
    const std::string text = shortest(candidate);
    double parsed = 0;
    std::from_chars(text.data(), text.data() + text.size(), parsed);
    return parsed == d && std::signbit(parsed) == std::signbit(d);
  };
  for (const float candidate : {f, std::nextafter(f, -std::numeric_limits<float>::infinity()),
                                std::nextafter(f, std::numeric_limits<float>::infinity())})
    if (written_as(candidate)) return candidate;
  return f;
}

Read<Bytes> read_hex(const json& value, const std::string& path) {
  if (!value.is_string()) return fault(path, "expected a string of hex digits or an object");
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() % 2 != 0) return fault(path, "an odd number of hex digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint8_t byte = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, byte, 16);
    if (ec != std::errc{} || end != text.data() + 2 * i + 2)
      return fault(path, "not a hex digit pair at offset " + std::to_string(2 * i));
    out[i] = std::byte{byte};
  }
  return out;
}

Read<std::uint32_t> read_hook_type(const json& value, const std::string& path) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    for (std::uint32_t t = 0; t <= LAST_HOOK_TYPE; ++t)
      if (hook_type_name(t) == name) return t;
    return fault(path, "unknown hook type \"" + excerpt(name) + "\"");
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= LAST_HOOK_TYPE)
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  return fault(path, "unknown hook type: expected a name such as \"CreateParticle\" or a number from 0 to 26");
}

Read<CreateParticleHookPayload> read_particle(const json& value, const std::string& path) {
  TW_ASSIGN_OR_RETURN(const json* p, object_with(value, path, {"emitter_info_id", "aux_word", "offset", "emitter_id"}));
  CreateParticleHookPayload out;
  TW_ASSIGN_OR_RETURN(out.emitter_info_id, read_id((*p)["emitter_info_id"], member(path, "emitter_info_id")));
  TW_ASSIGN_OR_RETURN(out.aux_word, read_u32((*p)["aux_word"], member(path, "aux_word")));
  const std::string offset_path = member(path, "offset");
  TW_ASSIGN_OR_RETURN(const json* offset, object_with((*p)["offset"], offset_path, {"origin", "orientation"}));
  const std::string origin_path = member(offset_path, "origin");
  TW_ASSIGN_OR_RETURN(const json* origin, object_with((*offset)["origin"], origin_path, {"x", "y", "z"}));
  TW_ASSIGN_OR_RETURN(out.offset.origin.x, read_f32((*origin)["x"], member(origin_path, "x")));
  TW_ASSIGN_OR_RETURN(out.offset.origin.y, read_f32((*origin)["y"], member(origin_path, "y")));
  TW_ASSIGN_OR_RETURN(out.offset.origin.z, read_f32((*origin)["z"], member(origin_path, "z")));
  const std::string orientation_path = member(offset_path, "orientation");
  TW_ASSIGN_OR_RETURN(const json* q, object_with((*offset)["orientation"], orientation_path, {"w", "x", "y", "z"}));
  TW_ASSIGN_OR_RETURN(out.offset.orientation.w, read_f32((*q)["w"], member(orientation_path, "w")));
  TW_ASSIGN_OR_RETURN(out.offset.orientation.x, read_f32((*q)["x"], member(orientation_path, "x")));
  TW_ASSIGN_OR_RETURN(out.offset.orientation.y, read_f32((*q)["y"], member(orientation_path, "y")));
  TW_ASSIGN_OR_RETURN(out.offset.orientation.z, read_f32((*q)["z"], member(orientation_path, "z")));
  TW_ASSIGN_OR_RETURN(out.emitter_id, read_u32((*p)["emitter_id"], member(path, "emitter_id")));
  return out;
}

Read<AnimationHook> read_hook(const json& value, const std::string& path) {
  TW_ASSIGN_OR_RETURN(const json* h, object_with(value, path, {"hook_type", "hook_aux", "payload"}));
  AnimationHook hook;
  TW_ASSIGN_OR_RETURN(hook.hook_type, read_hook_type((*h)["hook_type"], member(path, "hook_type")));
  TW_ASSIGN_OR_RETURN(hook.hook_aux, read_u32((*h)["hook_aux"], member(path, "hook_aux")));
  const std::string payload_path = member(path, "payload");
  const json& payload = (*h)["payload"];
  if (payload.is_object()) {
    if (hook.hook_type != tarnwick_dat::file_type::setup_model::CREATE_PARTICLE_HOOK_TYPE &&
        hook.hook_type != tarnwick_dat::file_type::setup_model::CREATE_BLOCKING_PARTICLE_HOOK_TYPE)
      return fault(payload_path, "a payload object is for CreateParticle hooks; write this payload as hex");
    TW_ASSIGN_OR_RETURN(const CreateParticleHookPayload particle, read_particle(payload, payload_path));
    const auto bytes = particle.to_bytes();
    hook.payload.assign(bytes.begin(), bytes.end());
  } else {
    TW_ASSIGN_OR_RETURN(hook.payload, read_hex(payload, payload_path));
  }
  // The record must read back as exactly this hook: the payload length the
  // type fixes, and the pad bytes that keep the record a multiple of 4.
  Bytes record;
  ByteWriter w(record);
  (void)hook.write(w);
  ByteReader r(record);
  const auto back = AnimationHook::read(r);
  if (!back || r.remaining() != 0)
    return fault(payload_path, std::to_string(hook.payload.size()) + " bytes do not form a " +
                                   std::string(hook_type_name(hook.hook_type)) + " payload");
  return hook;
}

Read<PhysicsScriptData> read_entry(const json& value, const std::string& path) {
  TW_ASSIGN_OR_RETURN(const json* e, object_with(value, path, {"time", "hook"}));
  PhysicsScriptData data;
  TW_ASSIGN_OR_RETURN(data.time, read_f64((*e)["time"], member(path, "time")));
  TW_ASSIGN_OR_RETURN(data.hook, read_hook((*e)["hook"], member(path, "hook")));
  return data;
}

// ---------------------------------------------------------------- streaming

// The text as it arrives, in chunks from the caller's reader, seen beside
// nlohmann's lexer for what the lexer does not tell: where a NUL byte stands
// (the lexer takes one for the end of the input) and whether the integer it
// just read was written "-0" (it gives 0).
class RawInput {
 public:
  explicit RawInput(const JsonChunkReader& read) : read_(read) {}

  // Whether the text has ended (its end, a NUL byte, or a read failure).
  bool at_end() {
    if (pos_ == size_ && !fill()) {
      end_number();
      return true;
    }
    if (buffer_[pos_] == '\0') {
      if (!nul_at_) nul_at_ = offset_;
      end_number();
      return true;
    }
    return false;
  }
  char peek() const { return buffer_[pos_]; }
  void advance() {
    const char c = buffer_[pos_++];
    ++offset_;
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
      return;
    }
    const bool number_char = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    if (number_length_ > 0 && number_char) {
      if (number_length_++ < 2) number_start_[number_length_ - 1] = c;
      return;
    }
    end_number();
    if (c == '"') {
      in_string_ = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      number_start_[0] = c;
      number_length_ = 1;
    }
  }

  std::optional<std::uint64_t> nul_at() const { return nul_at_; }
  const std::optional<std::string>& read_failure() const { return read_failure_; }
  bool last_number_was_negative_zero() const { return negative_zero_; }

 private:
  bool fill() {
    if (done_) return false;
    if (buffer_.empty()) buffer_.resize(CHUNK);
    auto got = read_(std::span<char>(buffer_));
    if (!got) read_failure_ = std::move(got).error();
    if (!got || *got == 0) {
      done_ = true;
      return false;
    }
    pos_ = 0;
    size_ = *got;
    return true;
  }
  void end_number() {
    if (number_length_ == 0) return;
    negative_zero_ = number_length_ == 2 && number_start_[0] == '-' && number_start_[1] == '0';
    number_length_ = 0;
  }

  static constexpr std::size_t CHUNK = std::size_t{1} << 16;
  const JsonChunkReader& read_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t size_ = 0;
  std::uint64_t offset_ = 0;
  bool done_ = false;
  std::optional<std::string> read_failure_;
  std::optional<std::uint64_t> nul_at_;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t number_length_ = 0;
  char number_start_[2] = {};
  bool negative_zero_ = false;
};

// The input iterator nlohmann reads RawInput through; the default one is the end.
class RawIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  RawIterator() = default;
  explicit RawIterator(RawInput& input) : input_(&input) {}
  char operator*() const { return input_->peek(); }
  RawIterator& operator++() {
    input_->advance();
    return *this;
  }
  RawIterator operator++(int) {
    RawIterator before = *this;
    input_->advance();
    return before;
  }
  bool operator==(const RawIterator& other) const { return ended() == other.ended(); }

 private:
  bool ended() const { return input_ == nullptr || input_->at_end(); }
  RawInput* input_ = nullptr;
};

// Where a value stands in the script, and so what it may be: each object has
// its fields, each field a shape; a container where a scalar belongs (or
// where nothing belongs) is kept as an empty one and its content skipped.
enum class Shape : std::uint8_t { Scalar, Root, Entries, Entry, Hook, Payload, Offset, Origin, Orientation };

struct Field {
  std::string_view key;
  Shape shape;
};

std::span<const Field> fields_of(Shape shape) {
  static constexpr Field ROOT[] = {{"id", Shape::Scalar}, {"entries", Shape::Entries}};
  static constexpr Field ENTRY[] = {{"time", Shape::Scalar}, {"hook", Shape::Hook}};
  static constexpr Field HOOK[] = {{"hook_type", Shape::Scalar}, {"hook_aux", Shape::Scalar}, {"payload", Shape::Payload}};
  static constexpr Field PAYLOAD[] = {{"emitter_info_id", Shape::Scalar}, {"aux_word", Shape::Scalar},
                                      {"offset", Shape::Offset}, {"emitter_id", Shape::Scalar}};
  static constexpr Field OFFSET[] = {{"origin", Shape::Origin}, {"orientation", Shape::Orientation}};
  static constexpr Field ORIGIN[] = {{"x", Shape::Scalar}, {"y", Shape::Scalar}, {"z", Shape::Scalar}};
  static constexpr Field ORIENTATION[] = {{"w", Shape::Scalar}, {"x", Shape::Scalar}, {"y", Shape::Scalar},
                                          {"z", Shape::Scalar}};
  switch (shape) {
    case Shape::Root: return ROOT;
    case Shape::Entry: return ENTRY;
    case Shape::Hook: return HOOK;
    case Shape::Payload: return PAYLOAD;
    case Shape::Offset: return OFFSET;
    case Shape::Origin: return ORIGIN;
    case Shape::Orientation: return ORIENTATION;
    case Shape::Scalar:
    case Shape::Entries: break;
  }
  return {};
}

bool is_object_shape(Shape shape) { return !fields_of(shape).empty(); }

// "...; last read: '<token>'; expected <what>" with the token cut to an
// excerpt. The token is the one the parser reports beside the message, so a
// token that itself holds "'; expected " is cut where it really ends.
std::string without_long_token(std::string message, std::string_view token) {
  static constexpr std::string_view LAST_READ = "last read: '";
  const auto at = message.find(LAST_READ);
  if (at == std::string::npos) return message;
  const std::size_t start = at + LAST_READ.size();
  if (std::string_view(message).substr(start, token.size()) != token)
    return message.substr(0, start) + excerpt(std::string_view(message).substr(start));
  return message.substr(0, start) + excerpt(token) + message.substr(start + token.size());
}

// Builds the script from nlohmann's events: one entry's values at a time as
// a small document, turned into a PhysicsScriptData when it closes, so that
// memory follows the script built rather than the text read. Keys are checked
// as they come: a key twice in one object is a fault, and an unknown key's
// value is skipped (the key itself kept, cut short, for the fault it makes).
class ScriptBuilder {
 public:
  explicit ScriptBuilder(const RawInput& raw) : raw_(raw) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(std::int64_t value) { return scalar(integer(value)); }
  bool number_unsigned(std::uint64_t value) { return scalar(integer(value)); }
  bool number_float(double value, const std::string&) { return scalar(json(value)); }
  bool string(std::string& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return scalar(json(nullptr)); }

  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(std::string& key) {
    if (skip_depth_ > 0) return true;
    Frame& top = frames_.back();
    for (const Field& field : fields_of(top.shape)) {
      if (field.key != key) continue;
      if (std::find(top.seen.begin(), top.seen.end(), field.key) != top.seen.end())
        return fail(member(top.path, key), "duplicate field");
      top.seen.push_back(field.key);
      top.key = std::move(key);
      top.next = field.shape;
      top.discard = false;
      return true;
    }
    top.key = excerpt(key);
    (*top.node)[top.key] = nullptr;
    top.discard = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& e) {
    if (e.id == 406) {
      // A number that no double holds: named where it stands, cut short.
      std::string number = e.what();
      const auto open = number.find('\'');
      number = open == std::string::npos ? std::string() : number.substr(open + 1, number.size() - open - 2);
      return fail(value_path(), "a number beyond the range of a double: " + excerpt(number));
    }
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without its tag.
    std::string message = e.what();
    if (const auto tag_end = message.find("] "); message.starts_with("[json.") && tag_end != std::string::npos)
      message.erase(0, tag_end + 2);
    failure_ = "not JSON: " + without_long_token(std::move(message), last_token);
    return false;
  }

  const std::optional<std::string>& failure() const { return failure_; }
  std::optional<PhysicsScript> take_script() {
    if (!finished_) return std::nullopt;
    return std::move(script_);
  }

 private:
  struct Frame {
    Shape shape;
    json* node;  // the object being filled (the entries array holds nothing)
    std::string path;
    std::string key;  // the key whose value comes next
    Shape next = Shape::Scalar;
    bool discard = false;  // the value of an unknown key comes next
    std::vector<std::string_view> seen;
  };

  json integer(auto value) {
    // "-0" keeps its sign, as the float it then is.
    if (value == 0 && raw_.last_number_was_negative_zero()) return json(-0.0);
    return json(value);
  }

  std::string value_path() const {
    if (frames_.empty()) return "(top level)";
    const Frame& top = frames_.back();
    if (top.shape == Shape::Entries) return "entries[" + std::to_string(script_.entries.size()) + "]";
    return member(top.path, top.key);
  }

  bool fail(const std::string& path, std::string_view cause) {
    failure_ = path + ": " + std::string(cause);
    return false;
  }

  bool take_entry(const json& value) {
    if (script_.entries.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("entries", "too many entries");
    auto entry = read_entry(value, "entries[" + std::to_string(script_.entries.size()) + "]");
    if (!entry) return fail(entry.error().path, entry.error().cause);
    script_.entries.push_back(std::move(*entry));
    return true;
  }

  bool scalar(json value) {
    if (skip_depth_ > 0) return true;
    if (frames_.empty()) return fail("(top level)", "expected an object");
    Frame& top = frames_.back();
    if (top.shape == Shape::Entries) return take_entry(value);
    if (std::exchange(top.discard, false)) return true;
    // Entries that are no array are only ever a fault: their value is not kept.
    (*top.node)[top.key] = top.next == Shape::Entries ? json(nullptr) : std::move(value);
    return true;
  }

  bool start(bool object) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (frames_.empty()) {
      if (!object) return fail("(top level)", "expected an object");
      root_ = json::object();
      frames_.push_back({Shape::Root, &root_, "", "", Shape::Scalar, false, {}});
      return true;
    }
    Frame& top = frames_.back();
    if (top.shape == Shape::Entries) {
      if (!object) return take_entry(json::array());
      entry_ = json::object();
      frames_.push_back({Shape::Entry, &entry_, "entries[" + std::to_string(script_.entries.size()) + "]", "",
                         Shape::Scalar, false, {}});
      return true;
    }
    if (std::exchange(top.discard, false)) {
      skip_depth_ = 1;
      return true;
    }
    json& slot = (*top.node)[top.key];
    if (object && is_object_shape(top.next)) {
      slot = json::object();
      const std::string path = member(top.path, top.key);
      frames_.push_back({top.next, &slot, path, "", Shape::Scalar, false, {}});
      return true;
    }
    if (!object && top.next == Shape::Entries) {
      slot = json::array();
      frames_.push_back({Shape::Entries, nullptr, "entries", "", Shape::Scalar, false, {}});
      return true;
    }
    // A container where none belongs: kept empty, for the fault its type makes.
    slot = object ? json::object() : json::array();
    skip_depth_ = 1;
    return true;
  }

  bool end() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Shape shape = frames_.back().shape;
    frames_.pop_back();
    if (shape == Shape::Entry) return take_entry(entry_);
    if (shape == Shape::Root) return finish();
    return true;
  }

  bool finish() {
    const auto checked = [&]() -> Read<std::uint32_t> {
      TW_ASSIGN_OR_RETURN(const json* s, object_with(root_, "", {"id", "entries"}));
      TW_ASSIGN_OR_RETURN(const std::uint32_t id, read_id((*s)["id"], "id"));
      if (!(*s)["entries"].is_array()) return fault("entries", "expected an array");
      return id;
    }();
    if (!checked) return fail(checked.error().path, checked.error().cause);
    script_.id = *checked;
    finished_ = true;
    return true;
  }

  const RawInput& raw_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;  // nesting inside a skipped container
  json root_;
  json entry_;
  PhysicsScript script_;
  bool finished_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

std::string script_json_start(std::uint32_t id) { return "{\"id\": " + quoted_id(id) + ",\n \"entries\": ["; }

std::string script_json_entry(const PhysicsScriptData& entry, std::size_t index) {
  return (index == 0 ? "\n  " : ",\n  ") + std::string("{\"time\": ") + f64_json(entry.time) +
         ", \"hook\": {\"hook_type\": \"" + std::string(hook_type_name(entry.hook.hook_type)) +
         "\", \"hook_aux\": " + std::to_string(entry.hook.hook_aux) + ", \"payload\": " + payload_json(entry.hook) +
         "}}";
}

std::string script_json_end(std::size_t count) { return count == 0 ? "]}\n" : "\n ]}\n"; }

std::string script_to_json(const PhysicsScript& script) {
  std::string out = script_json_start(script.id);
  for (std::size_t i = 0; i < script.entries.size(); ++i) out += script_json_entry(script.entries[i], i);
  return out + script_json_end(script.entries.size());
}

std::expected<PhysicsScript, std::string> script_from_json(const JsonChunkReader& read) {
  RawInput raw(read);
  ScriptBuilder builder(raw);
  const bool parsed = json::sax_parse(RawIterator(raw), RawIterator(), &builder);
  if (raw.read_failure()) return std::unexpected(*raw.read_failure());
  // The lexer takes a NUL byte for the end: what follows it would go unread.
  if (const auto nul = raw.nul_at()) return std::unexpected("not JSON: a NUL byte at offset " + std::to_string(*nul));
  if (builder.failure()) return std::unexpected(*builder.failure());
  auto script = builder.take_script();
  if (!parsed || !script) return std::unexpected(std::string("not JSON: the text ends early"));
  return std::move(*script);
}

std::expected<PhysicsScript, std::string> script_from_json(std::string_view text) {
  std::size_t at = 0;
  const JsonChunkReader chunks = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(buffer.size(), text.size() - at);
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  };
  return script_from_json(chunks);
}

}  // namespace tarnwick_cli
