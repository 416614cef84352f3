// Helpers of the editing subcommands' tests: files as bytes, the one-line
// error check, and the archive as the library reads it against a model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "support/bytes.hpp"
#include "tool_run.hpp"

namespace tarnwick_test {

inline const std::filesystem::path REFERENCE = TARNWICK_REFERENCE_ARCHIVE;

std::span<const std::byte> as_bytes(const std::string& s);
Bytes read_file(const std::filesystem::path& path);
// The archive opens with the library and holds exactly `model`: the same ids
// and, for each, the same content.
void expect_archive_holds(const std::filesystem::path& archive, const std::map<std::uint32_t, Bytes>& model);
// tarnwick verify passes on the archive (exit 0, no problem reported).
void expect_verify_clean(const std::filesystem::path& archive);
// Whether the tool has the diff subcommand.
bool diff_available();

}  // namespace tarnwick_test
