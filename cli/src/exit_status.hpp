// The tool's exit statuses, and the one a library error stands for.
#pragma once

#include "tarnwick_dat/error.hpp"

namespace tarnwick_cli {

// Exit statuses: success, the archive has problems or an entry failed, and a
// bad command line or a path that cannot be used.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_PROBLEMS = 1;
inline constexpr int EXIT_USAGE = 2;

// The exit status a library error stands for: EXIT_USAGE for a path that
// cannot be opened, EXIT_PROBLEMS for everything the archive's bytes caused.
int status_of(const tarnwick_dat::DatError& error);

}  // namespace tarnwick_cli
