// test: reads every entry's chain once, decompresses what is compressed and
// round-trips every PhysicsScript, reporting each problem on its own line.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_dat/file_type/physics_script.hpp"
#include "tarnwick_dat/integrity.hpp"
#include "tarnwick_dat/lib.hpp"
#include "tarnwick_dat/utils.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatFileEntry;

struct TestOptions {
  std::filesystem::path archive;
  // Stays 0 when -j is not given; threads_of turns it into the number asked for, and thread_count
  // then weighs that against the number of entries.
  unsigned threads = 0;
  bool json = false;
};

struct Problem {
  std::uint32_t id = 0;
  std::string text;
};

// Works in three passes: prove_sound hands over each entry's stored bytes to be checked, overlaps
// then overwrite the results of the entries they touch, and a last loop adds up the figures. The
// order matters, as an overlap applied before the reads would be overwritten by them.
int run_test(const TestOptions& options) {
  auto db = try_open_archive("test", options.archive);
  if (!db) {
    const OpenFailure& failure = db.error();
    report(failure.what, failure.cause);
    // A JSON reader gets its object even so: the error, and no entries tested.
    if (options.json) {
      const nlohmann::ordered_json j = {{"archive", options.archive.string()}, {"error", failure.cause}};
      // The replace handler matters here because dump would otherwise throw on a path that is not
      // valid UTF-8. A failed write is ignored: the error is already on standard error and the
      // exit status reports failure anyway.
      const std::string out = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      (void)write_all(STDOUT_FILENO, std::as_bytes(std::span(out.data(), out.size())));
    }
    return failure.status;
  }

  const std::span<const DatFileEntry> entries = db->entries();
  // One slot per entry, allocated before the reading starts. The callback writes only slot i, so
  // calls for different entries need no lock and the vector never moves under them.
  std::vector<tarnwick_dat::StoredCheck> results(entries.size());
  const unsigned threads = thread_count(threads_of(options.threads), entries.size());

  // Every entry's stored bytes are tested as the pass that proves the
  // archive sound reads them; an entry that shares blocks reports the overlap
  // alone, whatever reading it found.
  const auto overlaps = tarnwick_dat::prove_sound(*db, runner_on(threads), [&](std::size_t i, std::expected<Bytes, DatError> stored) {
    results[i] = tarnwick_dat::check_stored(entries[i], std::move(stored));
  });
  if (!overlaps) {
    report("test: " + options.archive.string(), overlaps.error().plain_line());
    return EXIT_PROBLEMS;
  }
  for (const tarnwick_dat::Overlap& o : *overlaps) {
    // The binary search needs the entries in ascending id order. When the id is not found,
    // lower_bound gives the next larger one or the end, hence the test below.
    const auto at = std::ranges::lower_bound(entries, o.id, {}, &DatFileEntry::id);
    if (at == entries.end() || at->id != o.id) continue;
    tarnwick_dat::StoredCheck& r = results[static_cast<std::size_t>(at - entries.begin())];
    // Replacing the whole result drops the problems and figures from the read, so bytes that may
    // belong to another entry do not count. If an id came up in two overlaps, the later one would
    // remain.
    r = tarnwick_dat::StoredCheck{};
    r.problems.push_back(tarnwick_dat::overlap_problem(o));
  }

  // Collected after the reading in entry order, so the report comes out the same however the
  // threads were scheduled.
  std::vector<Problem> problems;
  std::uint64_t read = 0;
  std::uint64_t bytes = 0;
  std::uint64_t scripts = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    read += results[i].read ? 1 : 0;
    bytes += results[i].bytes;
    // The conditional binds last, so both tests must hold: of three scripts with one at fault, two
    // are counted.
    scripts += results[i].script && results[i].problems.empty() ? 1 : 0;
    // The texts are moved out, so the results must not be read for them after this loop.
    for (std::string& text : results[i].problems) problems.push_back({entries[i].id, std::move(text)});
  }

  std::string out;
  if (options.json) {
    nlohmann::ordered_json report_json = {{"archive", options.archive.string()},
                                  {"entries", entries.size()},
                                  {"entries_read", read},
                                  {"bytes_read", bytes},
                                  {"scripts_round_tripped", scripts},
                                  {"problems", nlohmann::ordered_json::array()}};
    // Ids are written as text, in the same form as in the plain report, not as JSON numbers.
    for (const Problem& p : problems) report_json["problems"].push_back({{"id", id_text(p.id)}, {"problem", p.text}});
    // A path need not be UTF-8: bytes that are not come out as U+FFFD.
    out = report_json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    for (const Problem& p : problems) out += id_text(p.id) + ": " + p.text + "\n";
    out += "tested " + std::to_string(entries.size()) + " entries: " + std::to_string(read) + " read, " +
           std::to_string(bytes) + " bytes, " + std::to_string(scripts) + " PhysicsScripts round-tripped, " +
           std::to_string(problems.size()) + (problems.size() == 1 ? " problem\n" : " problems\n");
  }
  // The report goes out only once it is complete. A failed write takes precedence over problems
  // found, so EXIT_PROBLEMS from the last line means the report was written.
  if (const int error = write_all(STDOUT_FILENO, std::as_bytes(std::span(out.data(), out.size()))); error != 0) {
    report("test: standard output", std::strerror(error));
    return EXIT_USAGE;
  }
  return problems.empty() ? EXIT_OK : EXIT_PROBLEMS;
}

}  // namespace

Subcommand add_test_command(CLI::App& app) {
  auto options = std::make_shared<TestOptions>();
  auto* cmd = app.add_subcommand(
      "test", "Read every entry, check decompressed sizes and PhysicsScript round trips; exit 1 on problems");
  cmd->add_option("ARCHIVE", options->archive, "the archive")->required();
  // THREAD_RANGE is checked while the command line is parsed, so a number outside it is refused
  // before run_test starts.
  cmd->add_option("-j,--jobs", options->threads, "threads reading (default: the machine's parallelism)")
      ->check(THREAD_RANGE);
  cmd->add_flag("--json", options->json,
                "the report as one JSON object (with \"error\" when the archive cannot be opened)");
  return {cmd, [options] { return run_test(*options); }};
}

}  // namespace tarnwick_cli
