// Locating the portal archive and opening it for a check.
#include "portal.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tarnwick_common/utf8.hpp"

namespace create_particle_hook_parity {
namespace {

// Whether the file system has metadata for `path`, following symbolic links.
bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> locate_portal_dat(const char* variable, std::string_view default_path) {
  // The variable wins only when it names something that exists; an empty,
  // non-UTF-8 or dangling value is passed over silently.
  if (variable != nullptr && *variable != '\0' && tarnwick_common::utf8::is_valid(variable) && exists(variable))
    return std::filesystem::path(variable);
  const std::string fallback(default_path);
  if (!fallback.empty() && exists(fallback.c_str())) return std::filesystem::path(fallback);
  return std::nullopt;
}

std::string archive_help() {
  return "\nArchive:\n"
         "    The archive checks read the file that the environment variable " + std::string(TARNWICK_PORTAL_DAT) +
         " names\n"
         "    when it exists, otherwise the built-in default path\n"
         "        " + std::string(default_portal_dat_path()) + "\n"
         "    and write a SKIP line and pass when neither exists.\n";
}

std::optional<std::filesystem::path> portal_dat_path() {
  return locate_portal_dat(std::getenv(std::string(TARNWICK_PORTAL_DAT).c_str()), default_portal_dat_path());
}

std::optional<tarnwick_dat::DatDatabase> open_portal_dat(std::string_view check_name, tarnwick_harness::Output& out) {
  const auto path = portal_dat_path();
  if (!path) {
    out.line("SKIP create_particle_hook_parity::" + std::string(check_name) + " \u2014 no portal.dat");
    return std::nullopt;
  }
  return tarnwick_harness::expect_ok(tarnwick_dat::DatDatabase::open(*path), "open client_portal.dat");
}

}  // namespace create_particle_hook_parity
