// Locating the portal archive, and the preamble every archive check runs first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "check_harness/harness.hpp"
#include "tarnwick_dat/lib.hpp"

namespace create_particle_hook_parity {

// Environment variable that may name the archive.
inline constexpr std::string_view TARNWICK_PORTAL_DAT = "TARNWICK_PORTAL_DAT";
// The archive path: the value of TARNWICK_PORTAL_DAT when it is valid UTF-8 and
// names something that exists (symbolic links followed), otherwise the built-in
// default path (default_portal_dat_path()) when it exists,
// otherwise nothing. Prints nothing.
std::optional<std::filesystem::path> portal_dat_path();

// The archive used when the variable names nothing that exists: an absolute path
// ending in client_portal.dat. Defined in default_path.cpp, which each checker
// executable compiles with its own value.
std::string_view default_portal_dat_path();

// The paragraph --help adds after the options: which archive the checks read
// (the variable, then this executable's default path) and when they skip.
std::string archive_help();

// The same rule over an explicit variable value (null when unset) and default path.
std::optional<std::filesystem::path> locate_portal_dat(const char* variable, std::string_view default_path);

// The archive preamble of check `check_name`: with no archive, writes its SKIP
// line and returns nothing (the check then returns and passes); otherwise opens
// the archive, failing the check with "open client_portal.dat: <debug text>".
std::optional<tarnwick_dat::DatDatabase> open_portal_dat(std::string_view check_name, tarnwick_harness::Output& out);

}  // namespace create_particle_hook_parity
