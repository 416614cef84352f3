// The subcommands of the tarnwick tool: each takes its parsed options, does
// its work, reports problems as one line each on standard error and returns
// the exit status (EXIT_OK, EXIT_PROBLEMS or EXIT_USAGE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tarnwick_cli {

// info ARCHIVE: header fields, length, entry counts, a table per type prefix.
struct InfoOptions {
  std::filesystem::path archive;
};
int run_info(const InfoOptions& options);

// ls ARCHIVE [--prefix P] [-l] [--json]: entries in ascending id order.
struct LsOptions {
  std::filesystem::path archive;
  std::optional<std::uint8_t> prefix;
  bool long_format = false;
  bool json = false;
};
int run_ls(const LsOptions& options);

// cat ARCHIVE ID [--raw]: one file's content to standard output.
struct CatOptions {
  std::filesystem::path archive;
  std::uint32_t id = 0;
  bool raw = false;
};
int run_cat(const CatOptions& options);

// extract ARCHIVE -o DIR [ID... | --prefix P | --all]: files as DIR/<prefix>/<id>.bin.
struct ExtractOptions {
  std::filesystem::path archive;
  std::filesystem::path output;
  std::vector<std::uint32_t> ids;
  std::optional<std::uint8_t> prefix;
  bool all = false;
  bool raw = false;
  bool force = false;
  bool quiet = false;
  bool allow_overlap = false;
  std::optional<unsigned> threads;
};
int run_extract(const ExtractOptions& options);

// test ARCHIVE [-j N] [--json]: reads, decompresses and round-trips everything.
struct TestOptions {
  std::filesystem::path archive;
  std::optional<unsigned> threads;
  bool json = false;
};
int run_test(const TestOptions& options);

// dump ARCHIVE ID [--json]: a PhysicsScript as text or JSON.
struct DumpOptions {
  std::filesystem::path archive;
  std::uint32_t id = 0;
  bool json = false;
};
int run_dump(const DumpOptions& options);

// pack SCRIPT.json -o OUT.bin: the inverse of dump --json.
struct PackOptions {
  std::filesystem::path script;
  std::filesystem::path output;
};
int run_pack(const PackOptions& options);

}  // namespace tarnwick_cli
