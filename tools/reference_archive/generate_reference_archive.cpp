// Writes the reference portal archive, a copy with one fault, or a larger
// archive of the same proportions, to a file:
//   generate_reference_archive OUTPUT [--fault NAME] [--files N]
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reference_archive/reference_archive.hpp"

namespace {

// The most files --files accepts: every type's ids still fit their 24 bits.
constexpr std::uint32_t MAX_FILES = 4'000'000;

int usage_error(const std::string& reason) {
  std::string text = "error: " + reason + "\nusage: generate_reference_archive OUTPUT [--fault NAME] [--files N]\nfaults:";
  for (const auto fault : tarnwick_tools::all_faults()) text += " " + std::string(tarnwick_tools::fault_name(fault));
  std::fputs((text + "\nfiles: 1 to " + std::to_string(MAX_FILES) + "\n").c_str(), stderr);
  return 2;
}

// Writes through a temporary file renamed into place, so an interrupted run
// never leaves a partial archive where a checker would pick it up.
bool write_file(const std::filesystem::path& path, const tarnwick_tools::Bytes& bytes) {
  const std::filesystem::path temporary = path.string() + ".partial";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::error_code ec;
  if (out.close(), !out) ec = std::make_error_code(std::errc::io_error);
  if (!ec) std::filesystem::rename(temporary, path, ec);
  if (ec) std::fputs(("error: cannot write " + path.string() + ": " + ec.message() + "\n").c_str(), stderr);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string_view output;
  tarnwick_tools::ReferenceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg != "--fault" && arg != "--files") {
      if (arg.starts_with('-') || !output.empty()) return usage_error("unexpected argument '" + std::string(arg) + "'");
      output = arg;
      continue;
    }
    const std::string_view value = ++i < args.size() ? args[i] : "";
    const auto fault = tarnwick_tools::fault_from_name(value);
    std::uint32_t files = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), files);
    const bool count = error == std::errc() && end == value.data() + value.size() && files != 0 && files <= MAX_FILES;
    if (arg == "--fault" ? !fault : !count)
      return usage_error("bad value '" + std::string(value) + "' for " + std::string(arg));
    if (arg == "--fault") options.fault = *fault;
    if (arg == "--files") options.files = files;
  }
  if (output.empty()) return usage_error("no output path");
  return write_file(output, tarnwick_tools::generate_reference_archive(options)) ? 0 : 1;
}
