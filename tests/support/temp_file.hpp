// A private temporary directory for a test, removed with everything in it when
// the test ends.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace tarnwick_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to file `name` in the directory and returns its path.
  std::filesystem::path write(std::string_view name, std::span<const std::byte> content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick_test
