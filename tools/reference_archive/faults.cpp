// The fault variants of the reference archive: each changes one named thing,
// and the checker's tests hold its failure messages to them.
#include "reference_archive/generator.hpp"

namespace tarnwick_tools {
namespace {

// Command-line names, in the order of ReferenceFault.
constexpr std::array<std::string_view, 6> FAULT_NAMES{
    "none", "moon-fourth-create-particle", "missing-known-script", "trailing-bytes-in-known-script",
    "unsupported-hook-type", "truncated-header"};
constexpr std::array<ReferenceFault, 5> FAULTS{
    ReferenceFault::MoonFourthCreateParticle, ReferenceFault::MissingKnownScript,
    ReferenceFault::TrailingBytesInKnownScript, ReferenceFault::UnsupportedHookType, ReferenceFault::TruncatedHeader};

}  // namespace

std::string_view fault_name(ReferenceFault fault) { return FAULT_NAMES.at(static_cast<std::size_t>(fault)); }

std::optional<ReferenceFault> fault_from_name(std::string_view name) {
  for (std::size_t i = 0; i < FAULT_NAMES.size(); ++i)
    if (FAULT_NAMES[i] == name) return static_cast<ReferenceFault>(i);
  return std::nullopt;
}

std::span<const ReferenceFault> all_faults() { return FAULTS; }

namespace reference {

Bytes encode_script(ReferenceFault fault, std::uint32_t id, std::vector<ScriptEntry> entries) {
  if (fault == ReferenceFault::MoonFourthCreateParticle && id == MOON_SCRIPT_ID)
    entries.push_back({f64_bits(6.5), particle_hook(13, 0, 0x3200024C, 0, at(0.0f, 0.0f, 16.0f), 5)});
  if (fault == ReferenceFault::UnsupportedHookType && id == UNSUPPORTED_HOOK_SCRIPT_ID)
    entries[entries.size() / 2].hook.hook_type = UNSUPPORTED_HOOK_TYPE;
  Bytes content = tarnwick_wire::encode_script(id, entries);
  // What a tool that rounds files up to whole words and stamps them leaves behind.
  if (fault == ReferenceFault::TrailingBytesInKnownScript && id == TRAILING_BYTES_SCRIPT_ID)
    tarnwick_wire::append(content, le32s({0, 0xFEEDFACE, 0}));
  return content;
}

}  // namespace reference
}  // namespace tarnwick_tools
