// PhysicsScript and hook encoding from the wire layout.
#include "script_writer.hpp"

#include <stdexcept>
#include <string>

namespace tarnwick_tools {
namespace {

using tarnwick_dat::ByteWriter;

// Body length by hook type; -1 marks the replace-object type, sized by its body.
constexpr std::array<int, LAST_SUPPORTED_HOOK_TYPE + 1> BODY_LENGTH{
    0, 4, 4, 28, 0, -1, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40,
};

// When this bit is set in the body's first word, a second word follows, making the body 5 bytes
// long instead of 3.
constexpr std::uint16_t SECOND_WORD_FLAG = 0x8000;

}  // namespace

// The range check comes first because it guards the table index. A length of 0 is a real answer,
// distinct from nullopt: type 4 gives 0, while type 5 and anything above the last supported type
// give nullopt.
std::optional<std::size_t> fixed_hook_body_length(std::uint32_t hook_type) {
  if (hook_type > LAST_SUPPORTED_HOOK_TYPE || BODY_LENGTH[hook_type] < 0) return std::nullopt;
  return static_cast<std::size_t>(BODY_LENGTH[hook_type]);
}

Bytes replace_object_body(std::uint8_t first, std::uint16_t word, std::uint16_t second) {
  Bytes out;
  ByteWriter w(out);
  w.put_le(first);
  w.put_le(word);
  if ((word & SECOND_WORD_FLAG) != 0) w.put_le(second);
  return out;
}

Bytes HookRecord::bytes() const {
  Bytes out;
  out.reserve(8 + body.size() + pad.size());
  ByteWriter w(out);
  w.put_le(hook_type);
  w.put_le(hook_aux);
  w.put_bytes(body);
  w.put_bytes(pad);
  return out;
}

// Throws std::invalid_argument when the body's size differs from the table's. The replace-object
// type is refused whatever its body, having no fixed length; replace_object_hook builds that one.
HookRecord fixed_hook(std::uint32_t hook_type, std::uint32_t hook_aux, Bytes body) {
  const std::optional<std::size_t> length = fixed_hook_body_length(hook_type);
  if (!length || *length != body.size())
    throw std::invalid_argument("hook type " + std::to_string(hook_type) + " takes no body of " +
                                std::to_string(body.size()) + " bytes");
  return HookRecord{hook_type, hook_aux, std::move(body), {}};
}

HookRecord replace_object_hook(std::uint32_t hook_aux, std::uint8_t first, std::uint16_t word, std::uint16_t second,
                               std::span<const std::byte> pad_source) {
  HookRecord hook{REPLACE_OBJECT_HOOK_TYPE, hook_aux, replace_object_body(first, word, second), {}};
  // The pad's length follows from the finished body, so the body is built first. Places that
  // `pad_source` does not reach stay zero, and its bytes beyond the pad are ignored.
  hook.pad.assign(hook_pad_length(hook.body.size()), std::byte{0});
  for (std::size_t i = 0; i < hook.pad.size() && i < pad_source.size(); ++i) hook.pad[i] = pad_source[i];
  return hook;
}

Bytes CreateParticleFields::bytes() const {
  Bytes out;
  out.reserve(40);
  ByteWriter w(out);
  w.put_le(emitter_info_id);
  w.put_le(aux_word);
  for (const std::uint32_t bits : frame_bits) w.put_le(bits);
  w.put_le(emitter_id);
  return out;
}

Bytes encode_script(std::uint32_t id, std::span<const ScriptEntry> entries,
                    std::optional<std::uint32_t> count_override) {
  Bytes out;
  ByteWriter w(out);
  w.put_le(id);
  // An override changes only the stated count. The entries are all written regardless, so a script
  // can claim more or fewer than it holds.
  w.put_le(count_override.value_or(static_cast<std::uint32_t>(entries.size())));
  for (const ScriptEntry& e : entries) {
    w.put_le(e.time_bits);
    w.put_bytes(e.hook.bytes());
  }
  return out;
}

}  // namespace tarnwick_tools
