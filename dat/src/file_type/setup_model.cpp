// Hook records by type, and the CreateParticle payload codec.
#include "tarnwick_dat/file_type/setup_model.hpp"

#include "hook_record.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tarnwick_common/text.hpp"

namespace tarnwick_dat::file_type::setup_model {
namespace {

// How a hook type's payload body is read.
enum class BodyKind : std::uint8_t {
  Exact,          // `length` bytes
  ReplaceObject,  // 3 or 5 bytes, decided by the body itself
};

struct BodyLayout {
  BodyKind kind;
  std::uint8_t length;  // body bytes for Exact; unused for ReplaceObject
};

constexpr BodyLayout exact(std::uint8_t n) { return {BodyKind::Exact, n}; }
constexpr BodyLayout REPLACE_OBJECT{BodyKind::ReplaceObject, 0};

// Payload body by hook type, indexed by type.
constexpr std::array<BodyLayout, LAST_HOOK_TYPE + 1> BODY_BY_TYPE{
    exact(0),        //  0
    exact(4),        //  1
    exact(4),        //  2
    exact(28),       //  3
    exact(0),        //  4
    REPLACE_OBJECT,  //  5
    exact(4),        //  6
    exact(16),       //  7
    exact(12),       //  8
    exact(16),       //  9
    exact(12),       // 10
    exact(16),       // 11
    exact(8),        // 12
    exact(40),       // 13 CreateParticle
    exact(4),        // 14
    exact(4),        // 15
    exact(4),        // 16
    exact(0),        // 17
    exact(4),        // 18
    exact(8),        // 19
    exact(12),       // 20
    exact(16),       // 21
    exact(12),       // 22
    exact(8),        // 23
    exact(12),       // 24
    exact(4),        // 25
    exact(40),       // 26 CreateBlockingParticle: the CreateParticle layout
};
static_assert(BODY_BY_TYPE[CREATE_PARTICLE_HOOK_TYPE].length == CreateParticleHookPayload::SIZE);
static_assert(BODY_BY_TYPE[CREATE_BLOCKING_PARTICLE_HOOK_TYPE].length == CreateParticleHookPayload::SIZE);

// The replace-object word whose bit 15 announces a second word.
constexpr std::uint16_t SECOND_WORD_FLAG = 0x8000;

std::expected<Bytes, BinReadError> read_replace_object_fields(ByteReader& r) {
  TW_ASSIGN_OR_RETURN(const std::uint8_t first, r.read_le<std::uint8_t>());
  TW_ASSIGN_OR_RETURN(const std::uint16_t word, r.read_le<std::uint16_t>());
  Bytes body{static_cast<std::byte>(first), static_cast<std::byte>(word), static_cast<std::byte>(word >> 8)};
  if ((word & SECOND_WORD_FLAG) != 0) {
    TW_ASSIGN_OR_RETURN(const std::uint16_t second, r.read_le<std::uint16_t>());
    body.push_back(static_cast<std::byte>(second));
    body.push_back(static_cast<std::byte>(second >> 8));
  }
  return body;
}

// Header bytes of a hook record: hook_type and hook_aux.
constexpr std::uint64_t HOOK_HEADER_SIZE = 8;

// Records are 4-byte aligned from their first header byte: the pad bytes after a body of
// `body` bytes.
constexpr std::uint64_t pad_after(std::uint64_t body) { return (4 - (HOOK_HEADER_SIZE + body) % 4) % 4; }

// The length of a replace-object payload (body and pad) whose word is `word`.
constexpr std::uint64_t replace_object_payload_size(std::uint16_t word) {
  const std::uint64_t body = (word & SECOND_WORD_FLAG) != 0 ? 5 : 3;
  return body + pad_after(body);
}

// The length of the payload (body and pad) of a hook of type `hook_type` (at most
// LAST_HOOK_TYPE) whose body begins at the reader's position, found without moving the
// position; nothing when the body is too short to tell.
std::optional<std::uint64_t> payload_size(const ByteReader& r, std::uint32_t hook_type) {
  const BodyLayout layout = BODY_BY_TYPE[hook_type];
  if (layout.kind == BodyKind::Exact) return layout.length + pad_after(layout.length);
  ByteReader peek = r;
  if (peek.remaining() < 3) return std::nullopt;
  peek.seek(peek.position() + 1);
  return replace_object_payload_size(*peek.read_le<std::uint16_t>());
}

std::expected<AnimationHook, BinReadError> read_hook_fields(ByteReader& r) {
  AnimationHook hook;
  TW_ASSIGN_OR_RETURN(hook.hook_type, r.read_le<std::uint32_t>());
  TW_ASSIGN_OR_RETURN(hook.hook_aux, r.read_le<std::uint32_t>());
  if (hook.hook_type > LAST_HOOK_TYPE)
    return std::unexpected(BinReadError::Custom{
        r.position(), "Unsupported AnimationHook type: 0x" + tarnwick_common::hex8(hook.hook_type)});

  // The payload is the body and the pad bytes that bring the record to a multiple of 4,
  // kept as stored so that the writer reproduces them whatever they hold. The input
  // ending anywhere inside it gives the one short-read error.
  const std::optional<std::uint64_t> size = payload_size(r, hook.hook_type);
  if (!size) return std::unexpected(BinReadError::short_read());
  if (*size != 0) {
    TW_ASSIGN_OR_RETURN(hook.payload, r.read_bytes(*size));
  }
  return hook;
}

std::expected<CreateParticleHookPayload, BinReadError> read_create_particle_fields(ByteReader& r) {
  CreateParticleHookPayload p;
  TW_READ_FIELD(r, p, emitter_info_id);
  TW_READ_FIELD(r, p, aux_word);
  TW_READ_RECORD_FIELD(r, p, offset, Frame::read);
  TW_READ_FIELD(r, p, emitter_id);
  return p;
}

constexpr std::array<std::string_view, LAST_HOOK_TYPE + 1> HOOK_TYPE_NAMES{
    "NoOp",          "Sound",           "SoundTable",    "Attack",          "AnimationDone",
    "ReplaceObject", "Ethereal",        "TransparentPart", "Luminous",      "LuminousPart",
    "Diffuse",       "DiffusePart",     "Scale",         "CreateParticle",  "DestroyParticle",
    "StopParticle",  "NoDraw",          "DefaultScript", "DefaultScriptPart", "CallPES",
    "Transparent",   "SoundTweaked",    "SetOmega",      "TextureVelocity", "TextureVelocityPart",
    "SetLight",      "CreateBlockingParticle",
};

}  // namespace

std::string_view name(HookType type) { return HOOK_TYPE_NAMES[static_cast<std::uint32_t>(type)]; }

std::optional<HookType> to_hook_type(std::uint32_t value) {
  if (value > LAST_HOOK_TYPE) return std::nullopt;
  return static_cast<HookType>(value);
}

std::string_view hook_type_name(std::uint32_t value) {
  if (const auto type = to_hook_type(value)) return name(*type);
  return "Unknown";
}

std::expected<Bytes, BinReadError> read_exact_payload(ByteReader& r, std::uint64_t n) { return r.read_bytes(n); }

std::expected<Bytes, BinReadError> read_replace_object_payload(ByteReader& r) {
  return read_or_rewind(r, read_replace_object_fields);
}

std::uint64_t read_whole_hook(std::span<const std::byte> bytes, AnimationHook& hook) {
  if (bytes.size() < HOOK_HEADER_SIZE) return 0;
  const auto hook_type = load_le<std::uint32_t>(bytes.first<4>());
  if (hook_type > LAST_HOOK_TYPE) return 0;
  const std::span<const std::byte> body = bytes.subspan(HOOK_HEADER_SIZE);
  std::uint64_t size = 0;
  if (const BodyLayout layout = BODY_BY_TYPE[hook_type]; layout.kind == BodyKind::Exact) {
    size = layout.length + pad_after(layout.length);
  } else {
    if (body.size() < 3) return 0;
    size = replace_object_payload_size(load_le<std::uint16_t>(body.subspan<1, 2>()));
  }
  if (body.size() < size) return 0;
  hook.hook_type = hook_type;
  hook.hook_aux = load_le<std::uint32_t>(bytes.subspan<4, 4>());
  hook.payload.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
  return HOOK_HEADER_SIZE + size;
}

std::expected<AnimationHook, BinReadError> AnimationHook::read(ByteReader& r) {
  return read_or_rewind(r, read_hook_fields);
}

std::expected<void, BinReadError> AnimationHook::write(ByteWriter& w) const {
  w.put_le(hook_type);
  w.put_le(hook_aux);
  w.put_bytes(payload);
  return {};
}

std::optional<CreateParticleHookPayload> AnimationHook::as_create_particle() const {
  if (hook_type != CREATE_PARTICLE_HOOK_TYPE && hook_type != CREATE_BLOCKING_PARTICLE_HOOK_TYPE) return std::nullopt;
  if (payload.size() != CreateParticleHookPayload::SIZE) return std::nullopt;
  ByteReader r{payload};
  auto decoded = CreateParticleHookPayload::read(r);
  if (!decoded) return std::nullopt;
  return *std::move(decoded);
}

std::expected<CreateParticleHookPayload, BinReadError> CreateParticleHookPayload::read(ByteReader& r) {
  return read_or_rewind(r, read_create_particle_fields);
}

std::expected<void, BinReadError> CreateParticleHookPayload::write(FixedWriter& w) const {
  TW_RETURN_IF_ERROR(w.put_le(emitter_info_id));
  TW_RETURN_IF_ERROR(w.put_le(aux_word));
  TW_RETURN_IF_ERROR(offset.write(w));
  TW_RETURN_IF_ERROR(w.put_le(emitter_id));
  return {};
}

std::array<std::byte, CreateParticleHookPayload::SIZE> CreateParticleHookPayload::to_bytes() const {
  std::array<std::byte, SIZE> out{};
  FixedWriter w{out};
  if (!write(w)) {
    // The array holds exactly the 40 bytes written; reaching this is a broken invariant.
    std::fputs("40-byte buffer is sufficient\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace tarnwick_dat::file_type::setup_model
