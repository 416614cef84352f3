/*
 * Converts scripts between packed bytes, the library's PhysicsScript and nested Python tuples.
 * Decoding runs from a held buffer through PhysicsScript::unpack to plain(); encoding runs through
 * script_of(), which tests each hook by writing and rereading it, and then through pack(). The
 * JSON functions, built only when TARNWICK_PYTHON_SCRIPT_JSON is set, reuse plain() and
 * script_of(), so both routes share one tuple shape and one set of checks. Two further functions
 * split and build the payload of a single hook type. No state is kept between calls.
 */
#include "script.hpp"

#include <pybind11/stl.h>

#include <tuple>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <optional>

#include "archive.hpp"
#include "errors.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/file_type/setup_model.hpp"

#if TARNWICK_PYTHON_SCRIPT_JSON
#include "script_json.hpp"
#endif

namespace tarnwick_python {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::ByteReader;
using tarnwick_dat::file_type::physics_script::PhysicsScript;
using tarnwick_dat::file_type::physics_script::PhysicsScriptData;
using tarnwick_dat::file_type::setup_model::AnimationHook;
using tarnwick_dat::file_type::setup_model::CreateParticleHookPayload;

py::bytes to_bytes(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Makes an owned copy, because the view points into the Python object and script_of() keeps the
// payload for longer than its temporary bytes object lives.
Bytes from_bytes(const py::bytes& bytes) {
  const std::string_view view = bytes;
  const auto* first = reinterpret_cast<const std::byte*>(view.data());
  return {first, first + view.size()};
}

py::tuple plain(const PhysicsScript& script) {
  // A list made with a size starts with empty slots, so the loop has to fill each one before the
  // list reaches Python.
  py::list entries(script.entries.size());
  for (std::size_t i = 0; i < script.entries.size(); ++i) {
    const PhysicsScriptData& e = script.entries[i];
    entries[i] = py::make_tuple(e.time, e.hook.hook_type, e.hook.hook_aux, to_bytes(e.hook.payload));
  }
  return py::make_tuple(script.id, entries);
}

// The script that the plain form describes. Every hook must read back as the
// record it describes (a payload of the length its type gives, pad bytes
// included), so that what is packed unpacks to the same entries.
PhysicsScript script_of(std::uint32_t id, const py::list& entries) {
  PhysicsScript script{id, {}};
  script.entries.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto entry = entries[i].cast<py::tuple>();
    if (entry.size() != 4) throw py::value_error("entries[" + std::to_string(i) + "]: expected 4 items");
    PhysicsScriptData data{entry[0].cast<double>(),
                           AnimationHook{entry[1].cast<std::uint32_t>(), entry[2].cast<std::uint32_t>(),
                                         from_bytes(entry[3].cast<py::bytes>())}};
    // Scratch buffer for the round trip: the hook is written here and read back through the
    // library, which knows how long each type's payload is.
    Bytes record;
    tarnwick_dat::ByteWriter writer(record);
    (void)data.hook.write(writer);
    ByteReader reader(record);
    const auto back = AnimationHook::read(reader);
    if (!back) throw py::value_error("entries[" + std::to_string(i) + "]: " + back.error().plain_line());
    // Leftover bytes mean a payload longer than its type takes. A CreateParticle hook given 44
    // bytes reads back 40 and leaves 4, so the error says it holds 40 payload bytes, not 44.
    if (reader.remaining() != 0)
      throw py::value_error("entries[" + std::to_string(i) + "]: a hook of type " +
                            std::to_string(data.hook.hook_type) + " holds " +
                            std::to_string(back->payload.size()) + " payload bytes, not " +
                            std::to_string(data.hook.payload.size()));
    script.entries.push_back(std::move(data));
  }
  return script;
}

py::tuple unpack(const py::object& buffer) {
  // Kept until the function returns, since unpack() reads from the Python object's memory.
  const HeldBuffer held(buffer, PyBUF_SIMPLE);
  auto script = PhysicsScript::unpack(held.bytes());
  if (!script) throw DecodeException{std::move(script).error()};
  return plain(*script);
}

py::bytes pack(std::uint32_t id, const py::list& entries) {
  const auto packed = script_of(id, entries).pack();
  // A failure while packing leaves as a DecodeException too; a wrong tuple size or payload length
  // has already raised ValueError in script_of().
  if (!packed) throw DecodeException{packed.error()};
  return to_bytes(*packed);
}

// The fields of a CreateParticle payload (exactly 40 bytes), or None.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::tuple<float, float, float>,
                         std::tuple<float, float, float, float>, std::uint32_t>>
create_particle_fields(const py::bytes& payload) {
  // The payload is put into a hook so that the library's own reader judges it; hook_aux is 0
  // because the result doesn't use it.
  const AnimationHook hook{tarnwick_dat::file_type::setup_model::CREATE_PARTICLE_HOOK_TYPE, 0, from_bytes(payload)};
  const auto p = hook.as_create_particle();
  if (!p) return std::nullopt;
  const auto& o = p->offset.origin;
  const auto& q = p->offset.orientation;
  return std::tuple{p->emitter_info_id, p->aux_word, std::tuple{o.x, o.y, o.z}, std::tuple{q.w, q.x, q.y, q.z},
                    p->emitter_id};
}

// Inverse of create_particle_fields(), with the orientation in the same w, x, y, z order. The
// floats are single precision, so a Python 0.1 comes back as 0.10000000149011612.
py::bytes create_particle_payload(std::uint32_t emitter_info_id, std::uint32_t aux_word,
                                  const std::tuple<float, float, float>& origin,
                                  const std::tuple<float, float, float, float>& orientation,
                                  std::uint32_t emitter_id) {
  CreateParticleHookPayload p;
  p.emitter_info_id = emitter_info_id;
  p.aux_word = aux_word;
  std::tie(p.offset.origin.x, p.offset.origin.y, p.offset.origin.z) = origin;
  std::tie(p.offset.orientation.w, p.offset.orientation.x, p.offset.orientation.y, p.offset.orientation.z) =
      orientation;
  p.emitter_id = emitter_id;
  return to_bytes(p.to_bytes());
}

std::vector<std::string> hook_type_names() {
  std::vector<std::string> names;
  // LAST_HOOK_TYPE is itself a type, hence the inclusive bound. A name's position in the list is
  // its type number, so no number may be skipped.
  for (std::uint32_t t = 0; t <= tarnwick_dat::file_type::setup_model::LAST_HOOK_TYPE; ++t)
    names.emplace_back(tarnwick_dat::file_type::setup_model::hook_type_name(t));
  return names;
}

}  // namespace

void bind_scripts(py::module_& m) {
  m.def("unpack_script", &unpack, py::arg("data"),
        "Decodes a PhysicsScript: (id, [(time, hook_type, hook_aux, payload), ...]).");
  m.def("pack_script", &pack, py::arg("id"), py::arg("entries"), "Encodes a PhysicsScript from its plain form.");
  m.def("create_particle_fields", &create_particle_fields, py::arg("payload"),
        "(emitter_info_id, aux_word, origin, orientation, emitter_id) of a 40-byte CreateParticle payload, or None.");
  m.def("create_particle_payload", &create_particle_payload, py::arg("emitter_info_id"), py::arg("aux_word"),
        py::arg("origin"), py::arg("orientation"), py::arg("emitter_id"),
        "The 40 bytes of a CreateParticle payload.");
  m.def("hook_type_names", &hook_type_names, "The library's names of the hook types, by number.");
#if TARNWICK_PYTHON_SCRIPT_JSON
  // Passes through script_of(), so a payload of the wrong length raises the same ValueError here
  // as in pack_script.
  m.def(
      "script_to_json",
      [](std::uint32_t id, const py::list& entries) { return tarnwick_cli::script_to_json(script_of(id, entries)); },
      py::arg("id"), py::arg("entries"), "The JSON of `tarnwick dump --json` for the script's plain form.");
  m.def(
      "script_from_json",
      [](std::string_view text) {
        auto script = tarnwick_cli::script_from_json(text);
        if (!script) throw JsonException{std::move(script).error()};
        return plain(*script);
      },
      py::arg("text"), "The plain form of the script that `text` (as `tarnwick pack` reads it) describes.");
#endif
}

}  // namespace tarnwick_python
