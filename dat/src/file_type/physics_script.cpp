// PhysicsScript decoding and encoding over bytes in memory.
#include "tarnwick_dat/file_type/physics_script.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "hook_record.hpp"

namespace tarnwick_dat::file_type::physics_script {
namespace {

// The smallest entry: an 8-byte time and a hook with an empty payload.
constexpr std::uint64_t MIN_ENTRY_SIZE = 16;
constexpr std::uint64_t HEADER_SIZE = 8;
// The time before each hook: an f64.
constexpr std::size_t TIME_SIZE = 8;

}  // namespace

std::expected<PhysicsScript, BinReadError> PhysicsScript::unpack(std::span<const std::byte> bytes) {
  ByteReader r{bytes};
  PhysicsScript script;
  TW_ASSIGN_OR_RETURN(script.id, r.read_le<std::uint32_t>());
  TW_ASSIGN_OR_RETURN(const std::uint32_t count, r.read_le<std::uint32_t>());
  // The count comes from the input: reserve only what the bytes left could hold.
  script.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, r.remaining() / MIN_ENTRY_SIZE)));
  for (std::uint32_t i = 0; i < count; ++i) {
    PhysicsScriptData entry;
    // A whole entry is read straight from the bytes, building no error value; only
    // where it is cut short or its hook type is unsupported do the readers run, for
    // their error.
    const std::uint64_t at = r.position();
    if (r.remaining() >= TIME_SIZE) {
      if (const std::uint64_t hook_size = setup_model::read_whole_hook(bytes.subspan(at + TIME_SIZE), entry.hook)) {
        // Taken as raw bits so that every pattern, signalling NaNs included, survives.
        entry.time = std::bit_cast<double>(load_le<std::uint64_t>(bytes.subspan(at).first<TIME_SIZE>()));
        script.entries.push_back(std::move(entry));
        r.seek(at + TIME_SIZE + hook_size);
        continue;
      }
    }
    TW_ASSIGN_OR_RETURN(const std::uint64_t time_bits, r.read_le<std::uint64_t>());
    entry.time = std::bit_cast<double>(time_bits);
    TW_ASSIGN_OR_RETURN(entry.hook, AnimationHook::read(r));
    script.entries.push_back(std::move(entry));
  }
  return script;
}

std::expected<Bytes, BinReadError> PhysicsScript::pack() const {
  if (entries.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        BinReadError(IoError(IoErrorKind::InvalidInput, "PhysicsScript entry count does not fit in 32 bits")));
  std::uint64_t size = HEADER_SIZE;
  for (const PhysicsScriptData& e : entries) size += MIN_ENTRY_SIZE + e.hook.payload.size();
  // Sized once and filled in place: a script of millions of hooks costs one allocation
  // and one pass, not an append (and a capacity check) per field.
  Bytes out(static_cast<std::size_t>(size));
  std::byte* at = out.data();
  const auto put = [&at]<std::unsigned_integral T>(T value) {
    store_le<T>(std::span<std::byte, sizeof(T)>(at, sizeof(T)), value);
    at += sizeof(T);
  };
  put(id);
  put(static_cast<std::uint32_t>(entries.size()));
  for (const PhysicsScriptData& e : entries) {
    put(std::bit_cast<std::uint64_t>(e.time));
    put(e.hook.hook_type);
    put(e.hook.hook_aux);
    if (!e.hook.payload.empty()) at = std::copy(e.hook.payload.begin(), e.hook.payload.end(), at);
  }
  return out;
}

}  // namespace tarnwick_dat::file_type::physics_script
