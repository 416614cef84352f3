// PhysicsScript <-> JSON. The writer is hand-made because exactness needs the
// shortest round-trip decimal of each float (std::to_chars); the reader is
// nlohmann-json, with every value checked against its field's range.
#include "script_json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/binary.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"
#include "tool.hpp"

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

constexpr char HEX_DIGITS[] = "0123456789abcdef";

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
    hex += "0123456789ABCDEF"[(bits >> shift) & 0xF];
  return "\"0x" + hex + "\"";
}

std::string f32_json(float value) { return float_json<float, std::uint32_t>(value); }
std::string f64_json(double value) { return float_json<double, std::uint64_t>(value); }

std::string hex_string(std::span<const std::byte> bytes) {
  std::string out = "\"";
  for (const std::byte b : bytes) {
    out += HEX_DIGITS[std::to_integer<unsigned>(b) >> 4];
    out += HEX_DIGITS[std::to_integer<unsigned>(b) & 0xF];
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
    return fault(path, "unknown hook type \"" + name + "\"");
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
        hook.hook_type != tarnwick_dat::file_type::setup_model::CREATE_PARTICLE_ALT_HOOK_TYPE)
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

Read<PhysicsScript> read_script(const json& root) {
  TW_ASSIGN_OR_RETURN(const json* s, object_with(root, "", {"id", "entries"}));
  PhysicsScript script;
  TW_ASSIGN_OR_RETURN(script.id, read_id((*s)["id"], "id"));
  const json& entries = (*s)["entries"];
  if (!entries.is_array()) return fault("entries", "expected an array");
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) return fault("entries", "too many entries");
  script.entries.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path = "entries[" + std::to_string(i) + "]";
    TW_ASSIGN_OR_RETURN(const json* e, object_with(entries[i], path, {"time", "hook"}));
    PhysicsScriptData data;
    TW_ASSIGN_OR_RETURN(data.time, read_f64((*e)["time"], member(path, "time")));
    TW_ASSIGN_OR_RETURN(data.hook, read_hook((*e)["hook"], member(path, "hook")));
    script.entries.push_back(std::move(data));
  }
  return script;
}

}  // namespace

std::string script_to_json(const PhysicsScript& script) {
  std::string out = "{\"id\": " + quoted_id(script.id) + ",\n \"entries\": [";
  for (std::size_t i = 0; i < script.entries.size(); ++i) {
    const PhysicsScriptData& e = script.entries[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"time\": " + f64_json(e.time) + ", \"hook\": {\"hook_type\": \"" +
           std::string(hook_type_name(e.hook.hook_type)) + "\", \"hook_aux\": " + std::to_string(e.hook.hook_aux) +
           ", \"payload\": " + payload_json(e.hook) + "}}";
  }
  out += script.entries.empty() ? "]}\n" : "\n ]}\n";
  return out;
}

std::expected<PhysicsScript, std::string> script_from_json(std::string_view text) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without its tag.
    std::string message = e.what();
    if (const auto tag_end = message.find("] "); message.starts_with("[json.") && tag_end != std::string::npos)
      message.erase(0, tag_end + 2);
    return std::unexpected("not JSON: " + message);
  }
  auto script = read_script(root);
  if (!script) return std::unexpected(script.error().path + ": " + script.error().cause);
  return std::move(*script);
}

}  // namespace tarnwick_cli
