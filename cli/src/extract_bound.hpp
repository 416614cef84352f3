// How much extract may write from an archive whose entries share blocks:
// the largest expansion the format allows, times the archive's length.
#pragma once

#include <cstdint>

namespace tarnwick_cli {

// A compressed stream's densest form is one flag byte per eight two-byte
// back-references of 17 bytes each: 136 bytes out of 17 stored, so content
// never expands more than 8 times. Entries that share no blocks hold together
// at most the archive's length in stored bytes, so a sound archive never
// yields more than this many times its length.
inline constexpr std::uint64_t LARGEST_EXPANSION = 8;

inline constexpr const char* EXTRACT_OVERLAP_HELP =
    "extract even when entries share blocks (an archive bomb); the run then stops with exit 1, "
    "leaving no partial file, once it has written more than 8 times the archive's length";

}  // namespace tarnwick_cli
