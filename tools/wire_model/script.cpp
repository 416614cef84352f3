// PhysicsScript and hook layout, read and written from the bytes alone.
#include "wire_model/script.hpp"

#include <stdexcept>
#include <string>

namespace tarnwick_wire {

std::optional<std::size_t> fixed_hook_body_length(std::uint32_t hook_type) {
  // The range test has to come first, as it guards the table index. VARIABLE_BODY is a marker and
  // must not leave here as a length.
  if (hook_type > LAST_HOOK_TYPE || HOOK_BODY_LENGTH[hook_type] == VARIABLE_BODY) return std::nullopt;
  return HOOK_BODY_LENGTH[hook_type];
}

std::optional<std::size_t> hook_body_length(std::uint32_t hook_type, std::span<const std::byte> body) {
  if (hook_type > LAST_HOOK_TYPE) return std::nullopt;
  // The table answers without looking at `body`, so a body cut short is noticed only by
  // hook_record_length().
  if (hook_type != REPLACE_OBJECT_HOOK_TYPE) return HOOK_BODY_LENGTH[hook_type];
  if (body.size() < 3) return std::nullopt;
  // The word sits at byte 1, right after the single leading byte: 0x8001 gives 5, 0x7FFF gives 3.
  return (u16_at(body, 1) & SECOND_WORD_FLAG) != 0 ? 5 : 3;
}

std::optional<std::size_t> hook_record_length(std::span<const std::byte> bytes) {
  if (bytes.size() < HOOK_HEADER_LENGTH) return std::nullopt;
  const auto body = hook_body_length(u32_at(bytes, 0), bytes.subspan(HOOK_HEADER_LENGTH));
  if (!body) return std::nullopt;
  // For type 5, a 3-byte body gives 8 + 3 + 1 = 12 and a 5-byte body gives 8 + 5 + 3 = 16.
  const std::size_t length = HOOK_HEADER_LENGTH + *body + hook_pad_length(*body);
  if (bytes.size() < length) return std::nullopt;
  return length;
}

std::optional<std::size_t> script_length(std::span<const std::byte> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint32_t count = u32_at(bytes, 4);
  std::size_t at = 8;
  // Each entry takes at least 16 bytes, so a huge count runs out of bytes fast.
  for (std::uint32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap: hook_record_length() returns only lengths that fit in what is
    // left, so `at` stays within `bytes`.
    if (bytes.size() - at < 8) return std::nullopt;
    at += 8;
    const auto hook = hook_record_length(bytes.subspan(at));
    if (!hook) return std::nullopt;
    at += *hook;
  }
  // Bytes after the last entry are allowed and not counted; a count of 0 gives 8.
  return at;
}

Bytes replace_object_body(std::uint8_t first, std::uint16_t word, std::uint16_t second) {
  Bytes out{static_cast<std::byte>(first)};
  append(out, le16(word));
  if ((word & SECOND_WORD_FLAG) != 0) append(out, le16(second));
  return out;
}

Bytes HookRecord::bytes() const { return cat({le32(hook_type), le32(hook_aux), body, pad}); }

HookRecord fixed_hook(std::uint32_t hook_type, std::uint32_t hook_aux, Bytes body) {
  const std::optional<std::size_t> length = fixed_hook_body_length(hook_type);
  // The absent case is tested first, so type 5 and types above 26 throw too, whatever their body.
  if (!length || *length != body.size())
    throw std::invalid_argument("hook type " + std::to_string(hook_type) + " takes no body of " +
                                std::to_string(body.size()) + " bytes");
  // The pad can stay empty because every fixed length in the table is a multiple of 4, as is the
  // header.
  return HookRecord{hook_type, hook_aux, std::move(body), {}};
}

HookRecord replace_object_hook(std::uint32_t hook_aux, std::uint8_t first, std::uint16_t word, std::uint16_t second,
                               std::span<const std::byte> pad_source) {
  HookRecord hook{REPLACE_OBJECT_HOOK_TYPE, hook_aux, replace_object_body(first, word, second), {}};
  // Zeros go in first, so a short `pad_source` leaves the rest zero; bytes beyond the pad's size
  // are ignored.
  hook.pad.assign(hook_pad_length(hook.body.size()), std::byte{0});
  for (std::size_t i = 0; i < hook.pad.size() && i < pad_source.size(); ++i) hook.pad[i] = pad_source[i];
  return hook;
}

Bytes CreateParticleFields::bytes() const {
  // Two words, seven frame words and the emitter id make 8 + 28 + 4 = 40 bytes.
  Bytes out = cat({le32(emitter_info_id), le32(aux_word)});
  for (const std::uint32_t bits : frame_bits) append(out, le32(bits));
  append(out, le32(emitter_id));
  return out;
}

Bytes encode_script(std::uint32_t id, std::span<const ScriptEntry> entries,
                    std::optional<std::uint32_t> count_override) {
  // An override changes only the stored count. All of `entries` are still written, so the two can
  // disagree on purpose.
  Bytes out = cat({le32(id), le32(count_override.value_or(static_cast<std::uint32_t>(entries.size())))});
  for (const ScriptEntry& e : entries) {
    append(out, le64(e.time_bits));
    append(out, e.hook.bytes());
  }
  return out;
}

}  // namespace tarnwick_wire
