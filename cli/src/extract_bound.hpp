// How much extract may write from an archive whose entries share blocks:
// the largest expansion the format allows, times the archive's length.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwick_dat/utils.hpp"

namespace tarnwick_cli {

// Entries that share no blocks hold together at most the archive's length in
// stored bytes, so a sound archive never yields more than this many times its
// length.
inline constexpr std::uint64_t LARGEST_EXPANSION = tarnwick_dat::LRS_MAX_EXPANSION;

// "N times the archive's length", the bound in words.
inline std::string expansion_words() { return std::to_string(LARGEST_EXPANSION) + " times the archive's length"; }

// The help of extract's --allow-overlap.
inline std::string extract_overlap_help() {
  return "extract even when entries share blocks (an archive bomb); the run then stops with exit 1, "
         "leaving no partial file, once it has written more than " +
         expansion_words();
}

}  // namespace tarnwick_cli
