// The check runner: command-line parsing, selection, one thread per running check (the
// calling thread when none can be made) with per-check capture, and the report (the layout
// of a libtest run, so tooling that reads test-runner output reads it too).
#include "check_harness/harness.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick_harness {

void FileDescriptorSink::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void Output::line(std::string_view text) {
  if (capture_ != nullptr) {
    *capture_ += text;
    *capture_ += '\n';
    return;
  }
  std::string whole;
  whole.reserve(text.size() + 1);
  whole += text;
  whole += '\n';
  const std::lock_guard<std::mutex> guard(*lock_);
  sink_->write(whole);
}

void FailureMessage::append(std::string text) {
  if (!parts_.empty() && !parts_.back().byte_list)
    parts_.back().text += text;
  else
    parts_.push_back({false, std::move(text), {}});
}

void FailureMessage::append_byte_list(std::vector<std::uint8_t> bytes) {
  parts_.push_back({true, {}, std::move(bytes)});
}

std::string FailureMessage::text() const {
  std::string out;
  for (const Part& part : parts_) {
    if (part.byte_list)
      tarnwick_harness::append_byte_list(out, part.bytes);
    else
      out += part.text;
  }
  return out;
}

void FailureMessage::write_to(TextSink& sink, std::size_t piece) const {
  piece = std::max<std::size_t>(piece, 1);
  for (const Part& part : parts_) {
    if (!part.byte_list) {
      if (!part.text.empty()) sink.write(part.text);
      continue;
    }
    // The list "[b0, b1, ...]" a run of bytes at a time: the first piece opens it, the
    // last one closes it, and each run after the first starts with ", ".
    const std::span<const std::uint8_t> bytes(part.bytes);
    const std::size_t run = std::max<std::size_t>(1, piece / 5);  // "255, " per byte at most
    std::string text;
    std::size_t at = 0;
    do {
      const std::span<const std::uint8_t> next = bytes.subspan(at, std::min(run, bytes.size() - at));
      text.clear();
      tarnwick_harness::append_byte_list(text, next);
      if (at != 0) text.replace(0, 1, ", ");  // the list goes on from the run before
      at += next.size();
      if (at != bytes.size()) text.pop_back();  // the list goes on: no "]" yet
      sink.write(text);
    } while (at != bytes.size());
  }
}

void fail(FailureMessage message, std::source_location where) {
  throw CheckFailure(std::move(message), where);
}

void fail(std::string message, std::source_location where) { fail(FailureMessage(std::move(message)), where); }

void fail_step(std::string_view context, std::string_view error_debug, std::source_location where) {
  std::string message(context);
  message += ": ";
  message += error_debug;
  fail(std::move(message), where);
}

void missing_value(std::string_view text, std::source_location where) {
  fail(std::string(text), where);
}

std::string detail::equality_failure_head(std::optional<std::string_view> message) {
  std::string text = "assertion `left == right` failed";
  if (message) {
    text += ": ";
    text += *message;
  }
  text += "\n  left: ";
  return text;
}

std::string equality_failure_text(std::optional<std::string_view> message,
                                  std::string_view left_debug, std::string_view right_debug) {
  std::string text = detail::equality_failure_head(message);
  text.reserve(text.size() + left_debug.size() + detail::RIGHT_LABEL.size() + right_debug.size());
  text += left_debug;
  text += detail::RIGHT_LABEL;
  text += right_debug;
  return text;
}

namespace {

constexpr int FAILED_STATUS = 101;

constexpr std::string_view USAGE =
    "Usage: [OPTIONS] [FILTER]...\n"
    "\n"
    "Runs the checks whose names contain any FILTER; all checks when there is none.\n"
    "\n"
    "Options:\n"
    "    --exact             a filter must equal the whole check name\n"
    "    --skip TEXT         leave out checks whose names contain TEXT (repeatable)\n"
    "    --list              list the selected checks instead of running them\n"
    "    --test-threads N    run up to N checks at once (default: the machine's parallelism)\n"
    "    --no-capture        write check output straight to standard error\n"
    "    --show-output       show the captured output of passing checks too\n"
    "    -q, --quiet         one character per check instead of one line\n"
    "    -h, --help          print this text\n";

struct Options {
  std::vector<std::string_view> filters;
  std::vector<std::string_view> skips;
  std::optional<std::size_t> test_threads;
  bool exact = false;
  bool list = false;
  bool no_capture = false;
  bool show_output = false;
  bool quiet = false;
  bool help = false;
};

std::expected<std::size_t, std::string> parse_thread_count(std::string_view text) {
  std::size_t count = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, count);
  if (ec != std::errc() || stop != end || count == 0)
    return std::unexpected("--test-threads needs a number greater than 0, got " +
                           tarnwick_common::quoted_text(text));
  return count;
}

// Parses the command line. A long option's value follows as the next argument or after
// '='; "--" makes every later argument a filter; a lone "-" is a filter.
std::expected<Options, std::string> parse_args(std::span<const std::string_view> args) {
  Options options;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.filters.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] != '-') {
      if (arg == "-q") {
        options.quiet = true;
      } else if (arg == "-h") {
        options.help = true;
      } else {
        return std::unexpected("unrecognized option '" + std::string(arg) + "'");
      }
      continue;
    }

    std::string_view name = arg;
    std::optional<std::string_view> attached;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      attached = arg.substr(eq + 1);
    }

    bool* flag = nullptr;
    if (name == "--exact")
      flag = &options.exact;
    else if (name == "--list")
      flag = &options.list;
    else if (name == "--no-capture" || name == "--nocapture")
      flag = &options.no_capture;
    else if (name == "--show-output")
      flag = &options.show_output;
    else if (name == "--quiet")
      flag = &options.quiet;
    else if (name == "--help")
      flag = &options.help;
    if (flag != nullptr) {
      if (attached) return std::unexpected("option '" + std::string(name) + "' takes no value");
      *flag = true;
      continue;
    }

    if (name != "--skip" && name != "--test-threads")
      return std::unexpected("unrecognized option '" + std::string(name) + "'");
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected("option '" + std::string(name) + "' needs a value");
    }
    if (name == "--skip") {
      options.skips.push_back(value);
    } else {
      auto count = parse_thread_count(value);
      if (!count) return std::unexpected(std::move(count).error());
      options.test_threads = *count;
    }
  }
  return options;
}

bool name_matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

// The checks the options select, in alphabetical order of name.
std::vector<const Check*> select_checks(std::span<const Check> checks, const Options& options) {
  std::vector<const Check*> selected;
  for (const Check& check : checks) {
    const auto matches = [&](std::string_view pattern) {
      return name_matches(check.name, pattern, options.exact);
    };
    if (!options.filters.empty() && std::ranges::none_of(options.filters, matches)) continue;
    if (std::ranges::any_of(options.skips, matches)) continue;
    selected.push_back(&check);
  }
  // By name, checks of one name in table order (std::ranges::stable_sort would do, but its
  // libstdc++ 12 implementation trips clang's deprecation warnings).
  std::ranges::sort(selected, [](const Check* a, const Check* b) {
    return a->name != b->name ? a->name < b->name : std::less<const Check*>()(a, b);
  });
  return selected;
}

std::string count_of(std::size_t n, std::string_view noun) {
  std::string text = std::to_string(n) + " " + std::string(noun);
  if (n != 1) text += 's';
  return text;
}

struct Outcome {
  const Check* check = nullptr;
  bool passed = false;
  // The check's lines, then its failure text: the heading line (and, for a failure that
  // is not a CheckFailure, the whole text) in `captured`; a CheckFailure's message and
  // the line feed after it in `message`. Kept apart so that a message holding tens of
  // megabytes of bytes is written a piece at a time, never held as text. Both empty with
  // capture off.
  std::string captured;
  std::optional<FailureMessage> message;

  bool wrote_something() const { return !captured.empty() || message.has_value(); }
  void write_captured(TextSink& out) const {
    out.write(captured);
    if (message) {
      message->write_to(out);
      out.write("\n");
    }
  }
};

// Runs one check on the calling thread. Whatever it throws is caught here and becomes a
// failure text, written after its captured lines (or straight to `err` with capture off).
Outcome run_check(const Check& check, bool capture, TextSink& err, std::mutex& err_lock) {
  Outcome outcome{&check, true, {}, {}};
  std::string heading;
  std::optional<FailureMessage> message;
  {
    Output output = capture ? Output(outcome.captured) : Output(err, err_lock);
    heading = "check '" + std::string(check.name) + "' failed";
    try {
      check.run(output);
      return outcome;
    } catch (CheckFailure& e) {
      const std::source_location& at = e.where();
      heading += " at " + std::string(at.file_name()) + ":" + std::to_string(at.line()) + ":" +
                 std::to_string(at.column()) + ":\n";
      message = e.take_message();
    } catch (const std::exception& e) {
      heading += ": it threw an exception: " + std::string(e.what()) + "\n";
    } catch (...) {
      heading += ": it threw an exception of unknown type\n";
    }
  }
  outcome.passed = false;
  if (capture) {
    outcome.captured += heading;
    outcome.message = std::move(message);
  } else {
    const std::lock_guard<std::mutex> guard(err_lock);
    err.write(heading);
    if (message) {
      message->write_to(err);
      err.write("\n");
    }
  }
  return outcome;
}

// A "successes:" or "failures:" section: the captured output of the members that wrote
// something, in the order given, then every member's name in alphabetical order.
void write_section(TextSink& out, std::string_view title, std::vector<const Outcome*> members) {
  const std::string heading = "\n" + std::string(title) + ":\n";
  out.write(heading);
  // Each block is written in pieces, straight from the outcome.
  bool any_block = false;
  for (const Outcome* member : members) {
    if (!member->wrote_something()) continue;
    if (!any_block) out.write("\n");
    any_block = true;
    out.write("---- " + std::string(member->check->name) + " stdout ----\n");
    member->write_captured(out);
    out.write("\n");
  }
  out.write(heading);
  std::ranges::sort(members, {}, [](const Outcome* o) { return o->check->name; });
  for (const Outcome* member : members) out.write("    " + std::string(member->check->name) + "\n");
}

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char buffer[32];
  const auto [end, ec] =
      std::to_chars(std::begin(buffer), std::end(buffer), seconds, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "?";
  return std::string(std::begin(buffer), end);
}

// Runs `selected` (alphabetical) with at most `limit` at once and writes one result per
// check as it finishes. Returns the outcomes in order of completion.
std::vector<Outcome> run_checks(const std::vector<const Check*>& selected, std::size_t limit,
                                const Options& options, TextSink& out, TextSink& err,
                                const ThreadStarter& start_thread) {
  struct Finished {
    std::size_t index;
    Outcome outcome;
  };
  // Shared with the check threads: each posts its outcome here and wakes the run.
  std::mutex board_lock;
  std::condition_variable board_changed;
  std::vector<Finished> board;
  std::mutex err_lock;
  const bool capture = !options.no_capture;

  // Declared after everything the threads use, so it is joined before those go away.
  std::vector<std::jthread> threads(selected.size());
  std::vector<Outcome> outcomes;
  outcomes.reserve(selected.size());
  std::size_t started = 0;
  std::size_t running = 0;
  while (outcomes.size() < selected.size()) {
    for (; running < limit && started < selected.size(); ++started, ++running) {
      const std::size_t index = started;
      const auto run_and_post = [&, index] {
        Outcome outcome = run_check(*selected[index], capture, err, err_lock);
        {
          const std::lock_guard<std::mutex> guard(board_lock);
          board.push_back({index, std::move(outcome)});
        }
        board_changed.notify_one();
      };
      try {
        threads[index] = start_thread(run_and_post);
      } catch (const std::system_error&) {
        // No thread can be made: the check runs here, and its outcome is posted as a
        // thread would post it, so the report does not change.
        run_and_post();
      }
    }

    std::vector<Finished> finished;
    {
      std::unique_lock<std::mutex> guard(board_lock);
      board_changed.wait(guard, [&] { return !board.empty(); });
      finished.swap(board);
    }
    for (Finished& f : finished) {
      if (threads[f.index].joinable()) threads[f.index].join();
      --running;
      const Outcome& o = outcomes.emplace_back(std::move(f.outcome));
      if (options.quiet)
        out.write(o.passed ? "." : "F");
      else
        out.write("test " + std::string(o.check->name) + " ... " + (o.passed ? "ok" : "FAILED") +
                  "\n");
    }
  }
  return outcomes;
}

int run_selected(std::span<const Check> checks, const std::vector<const Check*>& selected,
                 const Options& options, TextSink& out, TextSink& err,
                 const ThreadStarter& start_thread) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t limit =
      options.test_threads.value_or(std::max<std::size_t>(1, std::thread::hardware_concurrency()));

  out.write("\nrunning " + count_of(selected.size(), "test") + "\n");
  const std::vector<Outcome> outcomes = run_checks(selected, limit, options, out, err, start_thread);
  if (options.quiet) out.write("\n");

  std::vector<const Outcome*> passed;
  std::vector<const Outcome*> failed;
  for (const Outcome& o : outcomes) (o.passed ? passed : failed).push_back(&o);
  if (options.show_output && !passed.empty()) write_section(out, "successes", passed);
  if (!failed.empty()) write_section(out, "failures", failed);

  std::string summary = options.quiet ? "" : "\n";
  summary += "test result: ";
  summary += failed.empty() ? "ok" : "FAILED";
  summary += ". " + std::to_string(passed.size()) + " passed; " + std::to_string(failed.size()) +
             " failed; 0 ignored; 0 measured; " + std::to_string(checks.size() - selected.size()) +
             " filtered out; finished in " +
             seconds_text(std::chrono::steady_clock::now() - start) + "s\n\n";
  out.write(summary);
  return failed.empty() ? 0 : FAILED_STATUS;
}

void list_checks(const std::vector<const Check*>& selected, bool quiet, TextSink& out) {
  for (const Check* check : selected) out.write(std::string(check->name) + ": test\n");
  if (quiet) return;
  if (!selected.empty()) out.write("\n");
  out.write(count_of(selected.size(), "test") + ", 0 benchmarks\n");
}

}  // namespace

int run(std::span<const Check> checks, std::span<const std::string_view> args, TextSink& out,
        TextSink& err, std::string_view help_epilogue) {
  return run(checks, args, out, err, [](std::function<void()> body) { return std::jthread(std::move(body)); },
             help_epilogue);
}

int run(std::span<const Check> checks, std::span<const std::string_view> args, TextSink& out,
        TextSink& err, const ThreadStarter& start_thread, std::string_view help_epilogue) {
  const auto options = parse_args(args);
  if (!options) {
    err.write("error: " + options.error() + "\n");
    return FAILED_STATUS;
  }
  if (options->help) {
    out.write(std::string(USAGE) + std::string(help_epilogue));
    return 0;
  }
  const std::vector<const Check*> selected = select_checks(checks, *options);
  if (options->list) {
    list_checks(selected, options->quiet, out);
    return 0;
  }
  return run_selected(checks, selected, *options, out, err, start_thread);
}

int run_main(std::span<const Check> checks, int argc, char** argv, std::string_view help_epilogue) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FileDescriptorSink out(STDOUT_FILENO);
  FileDescriptorSink err(STDERR_FILENO);
  return run(checks, args, out, err, help_epilogue);
}

}  // namespace tarnwick_harness
