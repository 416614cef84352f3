// PhysicsScript decoding and encoding over bytes in memory.
#include "tarnwick_dat/file_type/physics_script.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace tarnwick_dat::file_type::physics_script {
namespace {

// The smallest entry: an 8-byte time and a hook with an empty payload.
constexpr std::uint64_t MIN_ENTRY_SIZE = 16;
constexpr std::uint64_t HEADER_SIZE = 8;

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
    // Taken as raw bits so that every pattern, signalling NaNs included, survives.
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
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  ByteWriter w{out};
  w.put_le(id);
  w.put_le(static_cast<std::uint32_t>(entries.size()));
  for (const PhysicsScriptData& e : entries) {
    w.put_le(std::bit_cast<std::uint64_t>(e.time));
    TW_RETURN_IF_ERROR(e.hook.write(w));
  }
  return out;
}

}  // namespace tarnwick_dat::file_type::physics_script
