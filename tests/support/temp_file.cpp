/*
 * Creates a uniquely named directory, writes fixture files into it and removes the whole tree on
 * destruction; setup and write failures throw, while cleanup errors are ignored.
 */
#include "support/temp_file.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace tarnwick_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so path_ has to be taken from pattern after
  // the call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore write permission so read-only fixtures can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::span<const std::byte> content) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace tarnwick_test
