// The checker's five checks: two golden digests, the known scripts, the sweep of
// every PhysicsScript in the archive, and the SHA-256 self-test.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "check_harness/harness.hpp"
#include "tarnwick_dat/lib.hpp"

namespace create_particle_hook_parity {

inline constexpr std::uint32_t MOON_SCRIPT_ID = 0x330007DB;
inline constexpr std::uint32_t SKY_CHAIN_SCRIPT_ID = 0x33000455;
// Every one of these must be present, decode, and re-encode byte for byte.
inline constexpr std::array<std::uint32_t, 5> KNOWN_SCRIPT_IDS = {0x33000007, 0x33000008, 0x33000009,
                                                                  0x33000455, 0x330007DB};
// SHA-256 of the two scripts' content in the reference archive this checker is
// verified against (see README: how they were obtained).
inline constexpr std::string_view MOON_EXPECTED_SHA256 =
    "69507fc80db3462b33784747feddb9d0b0c3ddd9391745cd71f6ac3673a96e30";
inline constexpr std::string_view SKY_CHAIN_EXPECTED_SHA256 =
    "d6a93015fb251f0a6369d32600e8397773c40f2f658d578a2a281b3333bd7d2b";

// The file-type prefix of the emitter-info file a CreateParticle hook names (when not 0).
inline constexpr std::uint8_t EMITTER_INFO_PREFIX = 0x32;
inline constexpr std::size_t MOON_CREATE_PARTICLE_COUNT = 3;
inline constexpr std::size_t MIN_CLEAN_SCRIPTS = 10;
inline constexpr std::size_t MIN_DECODED_HOOKS = 5;
inline constexpr std::size_t MISMATCHES_NAMED = 8;

// The values that make one golden-digest check.
struct GoldenScript {
  std::uint32_t id;
  std::string_view fetch_context;
  std::string_view parse_context;
  std::string_view repack_context;
  std::string_view round_trip_message;
  std::string_view name;  // in the drift message: "moon", "sky chain"
  std::string_view expected_sha256;
};

inline constexpr GoldenScript MOON{MOON_SCRIPT_ID,    "moon script",     "parse moon script", "repack moon script",
                                   "moon round-trip", "moon",            MOON_EXPECTED_SHA256};
inline constexpr GoldenScript SKY_CHAIN{SKY_CHAIN_SCRIPT_ID,    "sky chain script", "parse sky chain script",
                                        "repack sky chain",     "sky chain round-trip", "sky chain",
                                        SKY_CHAIN_EXPECTED_SHA256};

// The checks decode and re-encode a script with PhysicsScript::unpack and pack at most
// this many entries at a time, so that a script of millions of hooks costs the memory of
// its bytes and one piece, not of its whole decoded form. A script of no more entries
// (every real one) is decoded whole, as one piece. Where the pieces cannot stand for the
// whole script (one of them fails to decode, or re-encodes to other bytes), the script is
// decoded whole again, and the check reports what it finds there: every line and failure
// is the same either way.
inline constexpr std::size_t PIECE_ENTRIES = 4096;
// As a piece size: no pieces, every script decoded and re-encoded whole.
inline constexpr std::size_t WHOLE_SCRIPTS = 0;

// Check bodies over an open archive: each returns to pass and fails through the
// harness. The registered checks run the archive preamble, then one of these.
void check_golden_digest(const tarnwick_dat::DatDatabase& db, const GoldenScript& golden,
                         tarnwick_harness::Output& out, std::size_t piece_entries = PIECE_ENTRIES);
void check_known_scripts(const tarnwick_dat::DatDatabase& db, tarnwick_harness::Output& out,
                         std::size_t piece_entries = PIECE_ENTRIES);
void sweep_every_physics_script(const tarnwick_dat::DatDatabase& db, tarnwick_harness::Output& out,
                                std::size_t piece_entries = PIECE_ENTRIES);

// The check table, alphabetical by name.
std::span<const tarnwick_harness::Check> check_table();

}  // namespace create_particle_hook_parity
