// Writes the reference portal archive (or a copy with one fault) to a file, or
// the fuzz seed files derived from it into a directory.
//   generate_reference_archive OUTPUT [--fault NAME] [--small]
//   generate_reference_archive --seeds DIRECTORY
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "reference_archive/reference_archive.hpp"

namespace {

using tarnwick_tools::Bytes;

constexpr std::string_view USAGE =
    "usage: generate_reference_archive OUTPUT [--fault NAME] [--small]\n"
    "       generate_reference_archive --seeds DIRECTORY\n";

int usage_error(const std::string& reason) {
  std::string text = "error: " + reason + "\n" + std::string(USAGE) + "faults:";
  for (const auto fault : tarnwick_tools::all_faults()) text += " " + std::string(tarnwick_tools::fault_name(fault));
  text += "\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

// Writes through a temporary file and renames it into place, so an interrupted
// run never leaves a partial archive where a checker would pick it up.
bool write_file(const std::filesystem::path& path, const Bytes& bytes) {
  const std::filesystem::path temporary = path.string() + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      std::fputs(("error: cannot write " + temporary.string() + "\n").c_str(), stderr);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::fputs(("error: cannot rename to " + path.string() + ": " + ec.message() + "\n").c_str(), stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string_view output;
  std::string_view seeds_dir;
  tarnwick_tools::ReferenceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--fault" || args[i] == "--seeds") {
      if (i + 1 == args.size()) return usage_error(std::string(args[i]) + " needs a value");
      const std::string_view value = args[++i];
      if (args[i - 1] == "--seeds") {
        seeds_dir = value;
        continue;
      }
      const auto fault = tarnwick_tools::fault_from_name(value);
      if (!fault) return usage_error("unknown fault '" + std::string(value) + "'");
      options.fault = *fault;
    } else if (args[i] == "--small") {
      options.size = tarnwick_tools::ReferenceSize::Small;
    } else if (!args[i].empty() && args[i].front() == '-') {
      return usage_error("unknown option '" + std::string(args[i]) + "'");
    } else if (output.empty()) {
      output = args[i];
    } else {
      return usage_error("more than one output path");
    }
  }

  if (!seeds_dir.empty()) {
    if (!output.empty()) return usage_error("--seeds takes no output path");
    std::error_code ec;
    std::filesystem::create_directories(seeds_dir, ec);
    for (const auto& seed : tarnwick_tools::reference_seed_files())
      if (!write_file(std::filesystem::path(seeds_dir) / seed.name, seed.bytes)) return 1;
    return 0;
  }
  if (output.empty()) return usage_error("no output path");
  return write_file(output, tarnwick_tools::generate_reference_archive(options)) ? 0 : 1;
}
