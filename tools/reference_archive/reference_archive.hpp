// The reference portal archive, a deterministic stand-in for a retail
// client_portal.dat, copies of it with one deliberate fault each, and larger
// archives of its proportions. The same options give the same bytes on every
// machine, with every compiler, in every run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive_writer/archive_writer.hpp"

namespace tarnwick_tools {

// One deliberate departure from the reference archive: the moon script carries a
// fourth CreateParticle hook (type 13); known script MISSING_KNOWN_SCRIPT_ID is
// absent; known script TRAILING_BYTES_SCRIPT_ID has TRAILING_BYTE_COUNT bytes after
// its last entry; the middle entry's hook of the ordinary script
// UNSUPPORTED_HOOK_SCRIPT_ID (22 entries, stored compressed) has type 27; the
// archive is cut to TRUNCATED_ARCHIVE_LENGTH bytes, inside the header.
enum class ReferenceFault { None, MoonFourthCreateParticle, MissingKnownScript, TrailingBytesInKnownScript,
                            UnsupportedHookType, TruncatedHeader };

struct ReferenceOptions {
  ReferenceFault fault = ReferenceFault::None;
  // Absent: the reference archive itself. Otherwise about this many files (at
  // least the fixed ones: the known scripts and what they name), of the
  // reference's type proportions and tree shape; the content of every type but
  // the PhysicsScripts (written whole) fits one block's payload, so an archive of
  // a million files stays near 1 KiB per file.
  std::optional<std::uint32_t> files;
};

inline constexpr std::uint32_t REFERENCE_BLOCK_SIZE = 1024;
inline constexpr std::uint32_t MOON_SCRIPT_ID = 0x330007DB;
inline constexpr std::uint32_t SKY_CHAIN_SCRIPT_ID = 0x33000455;
inline constexpr std::uint32_t KNOWN_SCRIPT_IDS[] = {0x33000007, 0x33000008, 0x33000009, SKY_CHAIN_SCRIPT_ID,
                                                     MOON_SCRIPT_ID};
inline constexpr std::uint32_t MISSING_KNOWN_SCRIPT_ID = 0x33000008;
inline constexpr std::uint32_t TRAILING_BYTES_SCRIPT_ID = 0x33000007;
inline constexpr std::size_t TRAILING_BYTE_COUNT = 12;
inline constexpr std::uint32_t UNSUPPORTED_HOOK_SCRIPT_ID = 0x33000153;
inline constexpr std::uint32_t UNSUPPORTED_HOOK_TYPE = 27;
inline constexpr std::size_t TRUNCATED_ARCHIVE_LENGTH = 390;

// One file of the archive: its content as get_file returns it, and how it is stored.
struct ReferenceFile {
  std::uint32_t id = 0;
  Bytes content;
  bool compressed = false;  // stored with compress_lrs, bit 0 of bit_flags set
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
};

// Every file of the archive that `options` describe, in ascending id order.
// The TruncatedHeader fault does not change the file list.
std::vector<ReferenceFile> reference_files(const ReferenceOptions& options);

// The whole archive file: block size REFERENCE_BLOCK_SIZE, the files of
// reference_files() behind a directory of at least three levels, every chain's
// blocks scattered through the file.
Bytes generate_reference_archive(const ReferenceOptions& options = {});

// Command-line names of the faults ("none", "moon-fourth-create-particle", ...).
std::string_view fault_name(ReferenceFault fault);
std::optional<ReferenceFault> fault_from_name(std::string_view name);
// Every fault, ReferenceFault::None excluded, in declaration order.
std::span<const ReferenceFault> all_faults();

}  // namespace tarnwick_tools
