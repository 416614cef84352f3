// tarnwick: look inside, extract, test and edit a portal archive. Parses the
// command line (CLI11) and runs the subcommand it names; the subcommands and
// their options are in the table of subcommand.hpp, one file each.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "error_line.hpp"
#include "excerpt.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "subcommand.hpp"
#include "tarnwick_dat/version.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace {

using namespace tarnwick_cli;

// The subcommand named on the command line, for a failure met before the
// parser said which: the first argument that names one, else "usage".
std::string command_named(int argc, char** argv, const std::vector<std::string>& names) {
  for (int i = 1; i < argc; ++i)
    if (std::find(names.begin(), names.end(), argv[i]) != names.end()) return argv[i];
  return "usage";
}

// Ends a run that an exception cut short with one line and exit 1: running
// out of memory (an archive or a script that needs more than the system
// gives), or anything else thrown on any thread.
int failed_on(const std::string& command, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    report(command, "out of memory");
  } catch (const std::exception& e) {
    report(command, "stopped by an unexpected failure: " + excerpt(e.what()));
  } catch (...) {
    report(command, "stopped by an unexpected failure");
  }
  return EXIT_PROBLEMS;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The cause of refusing `word` as a subcommand: the names closest to it (an
// edit for every three letters, at least one; or one beginning with the
// other), nearest first.
std::string unknown_subcommand(const std::string& word, const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    const bool starts = word.size() >= 2 && (name.starts_with(word) || word.starts_with(name));
    if (distance <= std::max<std::size_t>(1, word.size() / 3) || starts) near.emplace_back(distance, name);
  }
  std::sort(near.begin(), near.end());
  std::string cause = "unknown subcommand '" + excerpt(word) + "'";
  for (std::size_t i = 0; i < near.size() && i < 3; ++i)
    cause += (i == 0 ? "; the closest: " : ", ") + near[i].second;
  return cause + " (see tarnwick --help)";
}

int run(int argc, char** argv) {
  CLI::App app{"tarnwick: look inside, extract, test and edit a portal archive (client_portal.dat)", "tarnwick"};
  app.set_version_flag("-V,--version", "tarnwick " + std::string(tarnwick_dat::VERSION_STRING));
  app.require_subcommand(1);
  app.footer(
      "An ID is a file id written 0x330007DB or 330007DB; a prefix is its high byte (0x33 for PhysicsScripts).\n"
      "`tarnwick help SUBCOMMAND` shows a subcommand's options.\n"
      "Exit status: 0 success, 1 the archive has problems or an entry failed, 2 bad command line or unusable path.");

  const std::vector<Subcommand> subcommands = add_subcommands(app);
  std::vector<std::string> names;
  for (const Subcommand& s : subcommands) names.push_back(s.app->get_name());

  // The first word that is not an option names the subcommand; `help` and
  // `help SUBCOMMAND` are --help.
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto first = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  if (first != args.end() && *first == "help") {
    const auto topic = std::next(first);
    if (topic != args.end() && std::find(names.begin(), names.end(), *topic) == names.end()) {
      report("usage", unknown_subcommand(*topic, names));
      return EXIT_USAGE;
    }
    args = topic == args.end() ? std::vector<std::string>{"--help"} : std::vector<std::string>{*topic, "--help"};
  } else if (first != args.end() && std::find(names.begin(), names.end(), *first) == names.end()) {
    report("usage", unknown_subcommand(*first, names));
    return EXIT_USAGE;
  }
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first

  CLI::App* current = &app;
  try {
    app.parse(args);
    for (CLI::App* sub : app.get_subcommands()) current = sub;
    for (const Subcommand& s : subcommands)
      if (*s.app) return s.run();
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    for (CLI::App* sub : app.get_subcommands()) current = sub;
    const std::string command = current == &app ? "usage" : current->get_name();
    const std::string see = current == &app ? "tarnwick --help" : "tarnwick " + command + " --help";
    report(command, std::string(e.what()) + " (see " + see + ")");
    return EXIT_USAGE;
  } catch (const UsageFault& fault) {
    report(fault.command, fault.cause);
    return EXIT_USAGE;
  } catch (...) {
    return failed_on(current == &app ? command_named(argc, argv, names) : current->get_name(),
                     std::current_exception());
  }
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    try {
      return failed_on("usage", std::current_exception());
    } catch (...) {
      // Not even the line could be built: a fixed one.
      static constexpr std::string_view LINE = "tarnwick: error: out of memory\n";
      (void)write_all(STDERR_FILENO, std::as_bytes(std::span(LINE.data(), LINE.size())));
      return EXIT_PROBLEMS;
    }
  }
}
