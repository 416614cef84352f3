// The check harness driven with small check tables: the report texts, the failure forms,
// selection by name, the command line, and per-check isolation of output across threads.
#include "check_harness/harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/bytes.hpp"

namespace {

using tarnwick_harness::Check;
using tarnwick_harness::CheckFailure;
using tarnwick_harness::Output;
using tarnwick_harness::TextSink;

// Collects what the harness writes: the whole text and each write on its own. Notes a
// write that starts while another is still in progress (the harness must never do that).
class StringSink final : public TextSink {
 public:
  // The text and the list of writes have no lock, so the sink relies on the harness to hand it one
  // write at a time. The flags and the line count are atomic because several threads may reach
  // them even when that rule is broken, and because a running check may poll the count.
  void write(std::string_view text) override {
    // exchange sets the flag and returns its earlier value in one step, so a second writer that
    // enters before the first has cleared the flag sees true. A separate read and store could let
    // both see false.
    if (inside_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();  // widens the window in which an overlapping write shows
    text_ += text;
    writes_.emplace_back(text);
    // Counts writes, not lines of text: a result line is noticed only when it arrives at the start
    // of a write. The count goes up after the text is stored, so a poller that sees 1 knows the
    // line is already in the report.
    if (text.starts_with("test ")) finished_lines_ += 1;
    inside_ = false;
  }
  // Returns the live string without a lock, so read it once the run has ended. A check that is
  // still running uses finished_lines() instead.
  const std::string& text() const { return text_; }
  const std::vector<std::string>& writes() const { return writes_; }
  bool overlapped() const { return overlapped_; }
  int finished_lines() const { return finished_lines_; }

 private:
  std::string text_;
  std::vector<std::string> writes_;
  std::atomic<bool> inside_ = false;
  std::atomic<bool> overlapped_ = false;
  std::atomic<int> finished_lines_ = 0;
};

// The status and both texts of one finished run, copied out of the sinks so that they outlive
// them.
struct RunResult {
  int status;
  std::string out;  // elapsed time masked as 0.00s
  std::string err;
};

// The report with the elapsed time of its summary written as 0.00s, when it has the
// expected form (digits, '.', two digits, 's'); any other form is left for the comparison
// to catch.
std::string mask_elapsed(std::string report) {
  static constexpr std::string_view MARK = "; finished in ";
  // The last occurrence is taken because the summary closes the report, and a check's own output
  // may hold the same words earlier.
  const std::size_t at = report.rfind(MARK);
  if (at == std::string::npos) return report;
  const std::size_t start = at + MARK.size();
  const auto digit = [&](std::size_t i) {
    return i < report.size() && report[i] >= '0' && report[i] <= '9';
  };
  std::size_t i = start;
  while (digit(i)) ++i;
  // The test i + 3 >= size comes before the reads of report[i] and report[i + 3], so a report that
  // is cut short is returned unchanged instead of being read past its end. i == start means that
  // no digit precedes the point.
  if (i == start || i + 3 >= report.size() || report[i] != '.' || !digit(i + 1) || !digit(i + 2) ||
      report[i + 3] != 's')
    return report;
  // The replaced length covers the digits, the point and two decimals but leaves the 's'. For
  // "12.34s", i stops 2 past start, so 5 characters are replaced and the result is "0.00s".
  report.replace(start, i + 3 - start, "0.00");
  return report;
}

// The caller supplies the output sink when it needs more than the final text: the separate writes,
// or a sink that a check can watch during the run. The sink should be fresh, since the whole of
// its text becomes the result.
RunResult run_with(std::span<const Check> checks, std::initializer_list<std::string_view> args,
                   StringSink& out) {
  StringSink err;
  // The span refers to the caller's braced list, whose array lives until the end of the full
  // expression holding the call, so it is valid throughout the run.
  const int status = tarnwick_harness::run(checks, std::span(args.begin(), args.size()), out, err);
  return {status, mask_elapsed(out.text()), err.text()};
}

RunResult run_with(std::span<const Check> checks, std::initializer_list<std::string_view> args) {
  StringSink out;
  return run_with(checks, args, out);
}

// "FILE:LINE:COL" of a failure raised in this file.
std::string here(std::uint_least32_t line, std::uint_least32_t column) {
  // The path is a literal, so the expected texts hold only while failures name this file in
  // exactly this form. Moving or renaming the file means changing the literal too.
  return "tests/verify/check_harness/harness_test.cpp:" + std::to_string(line) + ":" + std::to_string(column);
}

// ---- Checks with fixed behaviour. Each *_LINE constant holds the line of its check's
// failing call; the *_COLUMN constants below give the column of that call's '('.

void passes_quietly(Output&) {}

void writes_lines(Output& out) {
  out.line("first line");
  out.line("second line");
}

// The offset counts from this line to the call of fail, here three lines down. A line added
// between the two, even a comment, moves the call and breaks the expected location, so notes on
// such a check belong above its constant. The same holds for the other constants built from
// __LINE__.
constexpr std::uint_least32_t FAILS_WITH_OUTPUT_LINE = __LINE__ + 3;
void fails_with_output(Output& out) {
  out.line("before failing");
  tarnwick_harness::fail("plain message");
}

// A foreign exception carries no source location, so the report of this check has no "at
// FILE:LINE:COL" part and needs no line constant.
void throws_runtime_error(Output&) { throw std::runtime_error("disk on fire"); }

// An int is not derived from std::exception, so there is no what() to print. The harness has to
// catch it separately and say that the type is unknown.
void throws_an_int(Output&) { throw 42; }

// The message holds a character outside ASCII, which must reach the report byte for byte. A plain
// message is not escaped, unlike a text operand of assert_eq.
constexpr std::uint_least32_t PLAIN_LINE = __LINE__ + 2;
void plain_failure(Output&) {
  tarnwick_harness::fail("golden sha256 drifted for moon 0x330007DB — expected a, got b");
}

// The step and its error are passed separately and reported as "step: error", the same text that
// expect_ok gives for a failed result.
constexpr std::uint_least32_t STEP_LINE = __LINE__ + 2;
void step_failure(Output&) {
  tarnwick_harness::fail_step("open client_portal.dat", "Io(NotFound)");
}

constexpr std::uint_least32_t MISSING_LINE = __LINE__ + 2;
void missing_failure(Output&) {
  tarnwick_harness::missing_value("CreateParticle decodes when hook_type==13");
}

constexpr std::uint_least32_t EXPECT_VALUE_LINE = __LINE__ + 2;
void expect_value_failure(Output&) {
  tarnwick_harness::expect_value(std::optional<int>(), "a value where there is none");
}

// An error type as the library's: a debug text.
struct Refusal {
  // This text becomes the part after the colon when expect_ok fails, so "open client_portal.dat"
  // is reported as "open client_portal.dat: Io(NotFound)".
  std::string debug() const { return "Io(NotFound)"; }
};

constexpr std::uint_least32_t EXPECT_OK_LINE = __LINE__ + 2;
void expect_ok_failure(Output&) {
  tarnwick_harness::expect_ok(std::expected<int, Refusal>(std::unexpected(Refusal{})), "open client_portal.dat");
}

// The operands differ in type as well as in value, std::size_t against int, so the check also
// needs assert_eq to accept mixed integers. The call spans two lines and the constant names the
// first, where its '(' stands.
constexpr std::uint_least32_t EQ_MESSAGE_LINE = __LINE__ + 2;
void equality_with_message(Output&) {
  tarnwick_harness::assert_eq(std::size_t{4}, 3,
                              "0x330007DB (moon) should expose 3 CreateParticle hooks");
}

// The right text holds a quote and a newline. Both must appear escaped in the report, so that each
// operand stays on one line and its end can be seen.
constexpr std::uint_least32_t EQ_TEXT_LINE = __LINE__ + 3;
void equality_of_texts(Output&) {
  const std::string computed = "abc";
  tarnwick_harness::assert_eq(computed, "ab\"c\n");
}

// A vector is compared with an array of another length. They differ from the second byte on, 2
// against 255, and the report still has to print both lists whole.
constexpr std::uint_least32_t EQ_BYTES_LINE = __LINE__ + 3;
void equality_of_bytes(Output&) {
  const std::array<std::byte, 2> expected = {std::byte{1}, std::byte{255}};
  tarnwick_harness::assert_eq(tarnwick_test::bytes({1, 2, 3}), expected, "payload");
}

// The column each compiler records for a failing call: g++ the call's '(' (indent 2 plus
// the qualified name), clang the call's first character.
#ifdef __clang__
constexpr std::uint_least32_t call_column(std::uint_least32_t) { return 3; }
#else
// The argument is a column counted from 1. For fail it is 2 of indent, 18 for "tarnwick_harness::"
// and 4 for the name, which puts the '(' at 25.
constexpr std::uint_least32_t call_column(std::uint_least32_t paren) { return paren; }
#endif
// These columns hold only for calls that start at an indent of two and use the full qualified
// name. Calling through a using declaration or from a nested block would need another number.
constexpr std::uint_least32_t FAIL_COLUMN = call_column(25);
constexpr std::uint_least32_t FAIL_STEP_COLUMN = call_column(30);
constexpr std::uint_least32_t MISSING_VALUE_COLUMN = call_column(34);
constexpr std::uint_least32_t EXPECT_VALUE_COLUMN = call_column(33);
constexpr std::uint_least32_t EXPECT_OK_COLUMN = call_column(30);
constexpr std::uint_least32_t ASSERT_EQ_COLUMN = call_column(30);

// ---- The report in its three output modes, over the same table.

// Listed out of order: the harness starts checks in alphabetical order of name.
constexpr Check MIXED[] = {
    {"writes_lines", writes_lines},
    {"fails_with_output", fails_with_output},
    {"throws_runtime_error", throws_runtime_error},
    {"passes_quietly", passes_quietly},
};

// What a run of MIXED on one thread prints first (a result line per check, in
// name order) and last (the failing checks' names and the summary).
constexpr std::string_view MIXED_RESULT_LINES =
    "\nrunning 4 tests\n"
    "test fails_with_output ... FAILED\n"
    "test passes_quietly ... ok\n"
    "test throws_runtime_error ... FAILED\n"
    "test writes_lines ... ok\n";
// The leading newline gives the blank line between this part and whatever precedes it. Captured
// and uncaptured runs share the text, because neither the name list nor the summary depends on
// capture.
constexpr std::string_view MIXED_FAILED_NAMES_AND_SUMMARY =
    "\nfailures:\n"
    "    fails_with_output\n"
    "    throws_runtime_error\n"
    "\ntest result: FAILED. 2 passed; 2 failed; 0 ignored; 0 measured; 0 filtered "
    "out; finished in 0.00s\n\n";

// The failures section of a captured run of MIXED: each failing check's output
// and failure, then the names and the summary.
std::string mixed_captured_failures() {
  // The blocks stand in the order in which the checks finish, which on one thread is name order.
  // Each block ends with a blank line, and the constant appended last opens with another, hence
  // the two blank lines before the names.
  return "\nfailures:\n"
         "\n"
         "---- fails_with_output stdout ----\n"
         "before failing\n"
         "check 'fails_with_output' failed at " +
         here(FAILS_WITH_OUTPUT_LINE, FAIL_COLUMN) +
         ":\n"
         "plain message\n"
         "\n"
         "---- throws_runtime_error stdout ----\n"
         "check 'throws_runtime_error' failed: it threw an exception: disk on fire\n"
         "\n" +
         std::string(MIXED_FAILED_NAMES_AND_SUMMARY);
}

TEST(HarnessReport, CapturedOutputOfFailedChecksFollowsTheResultLines) {
  // One thread fixes the order of result lines and blocks, which lets the whole report be compared
  // as a single text.
  const RunResult r = run_with(MIXED, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, std::string(MIXED_RESULT_LINES) + mixed_captured_failures());
  EXPECT_EQ(r.err, "");
}

// passes_quietly shows the difference between the two parts of the section: it printed nothing, so
// it gets no stdout block, yet it is listed among the names of the successes.
TEST(HarnessReport, ShowOutputAddsASuccessesSectionBeforeTheFailures) {
  const RunResult r = run_with(MIXED, {"--test-threads", "1", "--show-output"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, std::string(MIXED_RESULT_LINES) +
                       "\nsuccesses:\n"
                       "\n"
                       "---- writes_lines stdout ----\n"
                       "first line\n"
                       "second line\n"
                       "\n"
                       "\nsuccesses:\n"
                       "    passes_quietly\n"
                       "    writes_lines\n" +
                       mixed_captured_failures());
}

// Both spellings of the option, --no-capture and --nocapture, are exercised, one in each pass of
// the loop.
TEST(HarnessReport, NoCaptureWritesCheckOutputAndFailuresToStandardError) {
  for (const bool show_output : {false, true}) {
    SCOPED_TRACE(testing::Message() << "show_output=" << show_output);
    const RunResult r =
        show_output ? run_with(MIXED, {"--test-threads", "1", "--no-capture", "--show-output"})
                    : run_with(MIXED, {"--test-threads", "1", "--nocapture"});
    EXPECT_EQ(r.status, 101);
    // Nothing was captured, so the sections hold names only.
    EXPECT_EQ(r.out, std::string(MIXED_RESULT_LINES) +
                         (show_output ? "\nsuccesses:\n"
                                        "\nsuccesses:\n"
                                        "    passes_quietly\n"
                                        "    writes_lines\n"
                                      : "") +
                         "\nfailures:\n" + std::string(MIXED_FAILED_NAMES_AND_SUMMARY));
    // On one thread a check's failure follows its own output and comes before the output of the
    // next check. The passing writes_lines therefore comes last, in name order.
    EXPECT_EQ(r.err,
              "before failing\n"
              "check 'fails_with_output' failed at " +
                  here(FAILS_WITH_OUTPUT_LINE, FAIL_COLUMN) +
                  ":\n"
                  "plain message\n"
                  "check 'throws_runtime_error' failed: it threw an exception: disk on "
                  "fire\n"
                  "first line\n"
                  "second line\n");
  }
}

// The table lists the failing check first, but a_passes runs first by name, so the progress line
// is ".F" and not "F.". In quiet mode the summary follows the names without the blank line that
// the normal report has.
TEST(HarnessReport, QuietWritesOneCharacterPerCheck) {
  constexpr Check TABLE[] = {{"b_fails", throws_runtime_error}, {"a_passes", writes_lines}};
  const RunResult r = run_with(TABLE, {"-q", "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out,
            "\nrunning 2 tests\n"
            ".F\n"
            "\nfailures:\n"
            "\n"
            "---- b_fails stdout ----\n"
            "check 'b_fails' failed: it threw an exception: disk on fire\n"
            "\n"
            "\nfailures:\n"
            "    b_fails\n"
            "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");

  // "a_" occurs in a_passes but not in b_fails, so one check is left out and counted as filtered.
  // The heading then uses the singular, "running 1 test".
  const RunResult passing = run_with(TABLE, {"--quiet", "--show-output", "a_"});
  EXPECT_EQ(passing.status, 0);
  EXPECT_EQ(passing.out,
            "\nrunning 1 test\n"
            ".\n"
            "\nsuccesses:\n"
            "\n"
            "---- a_passes stdout ----\n"
            "first line\n"
            "second line\n"
            "\n"
            "\nsuccesses:\n"
            "    a_passes\n"
            "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; "
            "finished in 0.00s\n\n");
}

TEST(HarnessReport, AllPassingEndsWithAnOkSummaryAndStatusZero) {
  struct Case {
    // Brace initialization of the array extends the life of each argument list to that of `cases`.
    // A Case copied out of the array would not extend it, and its args would dangle once `cases`
    // is gone.
    std::initializer_list<std::string_view> args;
    std::string_view out;
  };
  const Case cases[] = {
      {{"--test-threads", "1"},
       "\nrunning 2 tests\n"
       "test passes_quietly ... ok\n"
       "test writes_lines ... ok\n"
       "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
       "finished in 0.00s\n\n"},
      {{"writes"},
       "\nrunning 1 test\n"
       "test writes_lines ... ok\n"
       "\ntest result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out; "
       "finished in 0.00s\n\n"},
      {{"nothing_matches"},
       "\nrunning 0 tests\n"
       "\ntest result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; "
       "finished in 0.00s\n\n"},
  };
  constexpr Check TABLE[] = {{"passes_quietly", passes_quietly}, {"writes_lines", writes_lines}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const RunResult r = run_with(TABLE, c.args);
    // Selecting nothing is a success as well: the case whose filter matches no name expects status
    // 0, with both checks counted as filtered out.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// ---- The failure forms, one check each, read from standard error with capture off.

TEST(HarnessFailure, EachFormReportsItsMessageAndWhereItWasRaised) {
  struct Case {
    std::string_view name;
    tarnwick_harness::CheckFn run;
    std::string block;  // what the check leaves on standard error
  };
  // The forms fall into two groups. Those raised through the harness name the place of the call
  // and then give the message on a new line, while foreign exceptions give a single line without a
  // place. assert_eq adds the two operands, with "left" and "right" aligned on their colons.
  const Case cases[] = {
      {"plain", plain_failure,
       "check 'plain' failed at " + here(PLAIN_LINE, FAIL_COLUMN) +
           ":\ngolden sha256 drifted for moon 0x330007DB — expected a, got b\n"},
      {"step", step_failure,
       "check 'step' failed at " + here(STEP_LINE, FAIL_STEP_COLUMN) +
           ":\nopen client_portal.dat: Io(NotFound)\n"},
      {"missing", missing_failure,
       "check 'missing' failed at " + here(MISSING_LINE, MISSING_VALUE_COLUMN) +
           ":\nCreateParticle decodes when hook_type==13\n"},
      {"expect_value", expect_value_failure,
       "check 'expect_value' failed at " + here(EXPECT_VALUE_LINE, EXPECT_VALUE_COLUMN) +
           ":\na value where there is none\n"},
      {"expect_ok", expect_ok_failure,
       "check 'expect_ok' failed at " + here(EXPECT_OK_LINE, EXPECT_OK_COLUMN) +
           ":\nopen client_portal.dat: Io(NotFound)\n"},
      {"eq_message", equality_with_message,
       "check 'eq_message' failed at " + here(EQ_MESSAGE_LINE, ASSERT_EQ_COLUMN) +
           ":\nassertion `left == right` failed: 0x330007DB (moon) should expose 3 "
           "CreateParticle hooks\n"
           "  left: 4\n"
           " right: 3\n"},
      {"eq_text", equality_of_texts,
       "check 'eq_text' failed at " + here(EQ_TEXT_LINE, ASSERT_EQ_COLUMN) +
           ":\nassertion `left == right` failed\n"
           "  left: \"abc\"\n"
           " right: \"ab\\\"c\\n\"\n"},
      {"eq_bytes", equality_of_bytes,
       "check 'eq_bytes' failed at " + here(EQ_BYTES_LINE, ASSERT_EQ_COLUMN) +
           ":\nassertion `left == right` failed: payload\n"
           "  left: [1, 2, 3]\n"
           " right: [1, 255]\n"},
      {"runtime_error", throws_runtime_error,
       "check 'runtime_error' failed: it threw an exception: disk on fire\n"},
      {"unknown", throws_an_int, "check 'unknown' failed: it threw an exception of unknown type\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is built for each case, with the case's own name in it, because the name appears
    // in the failure block, the result line and the closing list.
    const Check table[] = {{c.name, c.run}};
    const RunResult r = run_with(table, {"--no-capture"});
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, c.block);
    // The first "failures:" heads the section of captured output, which is empty here because the
    // failure went to standard error. The second heads the list of names.
    EXPECT_EQ(r.out,
              "\nrunning 1 test\n"
              "test " +
                  std::string(c.name) +
                  " ... FAILED\n"
                  "\nfailures:\n"
                  "\nfailures:\n"
                  "    " +
                  std::string(c.name) +
                  "\n"
                  "\ntest result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 "
                  "filtered out; finished in 0.00s\n\n");
  }
}

TEST(HarnessFailure, PassingAssertionsAndPresentValuesDoNotFail) {
  // The helpers return the value they checked, so a check can unwrap and use it in one expression.
  EXPECT_EQ(tarnwick_harness::expect_value(std::optional<int>(7), "seven"), 7);
  EXPECT_EQ(tarnwick_harness::expect_ok(std::expected<int, Refusal>(7), "seven"), 7);
  const std::array<std::byte, 3> same = {std::byte{1}, std::byte{2}, std::byte{3}};
  const char* const pointer = "abc";
  // A std::string keeps its characters in its own storage, so its c_str() differs from the address
  // of the literal. Comparing addresses would therefore make the pointer assertion fail.
  const std::string other_storage = "abc";
  // Each pair holds equal values in different types or containers. Among them, std::size_t
  // 838860800 equals the unsigned 0x32000000, because 0x32 is 50 and 50 * 16777216 = 838860800.
  EXPECT_NO_THROW({
    tarnwick_harness::assert_eq(tarnwick_test::bytes({1, 2, 3}), same, "bytes");
    tarnwick_harness::assert_eq(std::span<const std::byte>(same), same);
    tarnwick_harness::assert_eq(std::vector<std::uint8_t>{1, 2, 3}, same);
    tarnwick_harness::assert_eq(-1, -1L);
    tarnwick_harness::assert_eq(std::size_t{838860800}, 0x32000000u);
    // Compared as texts, never as pointers.
    tarnwick_harness::assert_eq(pointer, other_storage.c_str());
    tarnwick_harness::assert_eq(std::string_view("abc"), other_storage);
  });
}

TEST(HarnessFailure, EqualityComparesValuesNotRepresentations) {
  struct Case {
    // A plain function pointer suffices because the lambdas capture nothing. It lets each
    // comparison run outside the harness, where its exception can be observed directly.
    std::string_view name;
    void (*compare)();
  };
  // In the sign case a plain == would convert -1 to unsigned, giving 4294967295 for a 32-bit type,
  // and call the two equal. The prefix case fails a comparison that stops at the end of the
  // shorter sequence.
  const Case cases[] = {
      // Same first bytes, one longer: unequal.
      {"prefix",
       [] {
         tarnwick_harness::assert_eq(tarnwick_test::bytes({1, 2}), tarnwick_test::bytes({1, 2, 3}));
       }},
      // -1 is not the largest unsigned value.
      {"sign", [] { tarnwick_harness::assert_eq(-1, 0xFFFFFFFFu); }},
      {"text", [] { tarnwick_harness::assert_eq(std::string("ab"), "abc"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type matters: CheckFailure is what the assertions throw, and the harness reports it
    // differently from other exceptions.
    EXPECT_THROW(c.compare(), CheckFailure);
  }
}

TEST(HarnessDebugText, RendersIntegersTextsAndByteSequences) {
  using tarnwick_harness::debug_text;
  EXPECT_EQ(debug_text(0), "0");
  EXPECT_EQ(debug_text(-17), "-17");
  // The largest 64-bit value, which would print as -1 if it passed through a signed type on the
  // way.
  EXPECT_EQ(debug_text(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // A lone std::uint8_t is usually a character type to streams, so it must be rendered as a number
  // on purpose.
  EXPECT_EQ(debug_text(std::uint8_t{200}), "200");
  EXPECT_EQ(debug_text(true), "true");
  // An enumeration is rendered as its underlying number, since its enumerators' names are not
  // available at run time.
  enum class HookKind : std::uint32_t { CreateParticle = 13 };
  EXPECT_EQ(debug_text(HookKind::CreateParticle), "13");
  EXPECT_EQ(debug_text(std::byte{0xFE}), "254");
  // Quotes and backslashes each gain a backslash, and the newline becomes the two characters \n.
  // Escaping the backslash keeps a real newline distinct from a backslash followed by an n.
  EXPECT_EQ(debug_text(std::string("a\"b\\c\n")), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(debug_text(std::string_view("moon")), "\"moon\"");
  EXPECT_EQ(debug_text("sky"), "\"sky\"");
  // An empty text still shows its quotes, so it cannot be mistaken for a missing operand.
  const char* const pointer = "";
  EXPECT_EQ(debug_text(pointer), "\"\"");
  EXPECT_EQ(debug_text(tarnwick_test::bytes({0, 1, 255})), "[0, 1, 255]");
  EXPECT_EQ(debug_text(std::vector<std::byte>{}), "[]");
  // Bytes are rendered in decimal, so 0x32 appears as 50.
  const std::array<std::byte, 2> array = {std::byte{0x32}, std::byte{7}};
  EXPECT_EQ(debug_text(array), "[50, 7]");
  EXPECT_EQ(debug_text(std::span<const std::byte>(array)), "[50, 7]");
  EXPECT_EQ(debug_text(std::vector<std::uint8_t>{9, 10}), "[9, 10]");
  EXPECT_EQ(debug_text(std::array<std::uint8_t, 1>{128}), "[128]");
}

// ---- Selection by name.

constexpr Check NAMED[] = {
    {"self_test", passes_quietly},
    {"golden_sky", passes_quietly},
    {"round_trip", passes_quietly},
    {"golden_moon", passes_quietly},
};

TEST(HarnessSelection, FiltersExactAndSkipChooseTheListedChecks) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string_view listed;
  };
  // Without --exact a filter matches any part of a name, several filters select the union of their
  // matches, and skips then remove from that selection. A lone "-" counts as a filter, not as an
  // option; no name contains it, so nothing is listed and no error is reported.
  const Case cases[] = {
      {{}, "golden_moon golden_sky round_trip self_test"},
      {{"golden"}, "golden_moon golden_sky"},
      {{"moon", "self"}, "golden_moon self_test"},
      {{"--exact", "golden"}, ""},
      {{"--exact", "golden_sky"}, "golden_sky"},
      {{"--skip", "golden"}, "round_trip self_test"},
      {{"--skip=sky", "--skip", "self"}, "golden_moon round_trip"},
      {{"golden", "--skip", "moon"}, "golden_sky"},
      // With --exact a skip must equal the whole name too.
      {{"--exact", "--skip", "golden"}, "golden_moon golden_sky round_trip self_test"},
      {{"--exact", "--skip", "golden_sky"}, "golden_moon round_trip self_test"},
      // After "--" everything is a filter.
      {{"--", "--exact"}, ""},
      {{"-"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "listed=" << c.listed);
    std::vector<std::string_view> args(c.args);
    // The option goes last, after the case's own arguments. In the case with "--" it therefore
    // becomes a filter too, and an ordinary run of zero checks follows, which also returns 0 and
    // writes no name.
    args.push_back("--list");
    StringSink out;
    StringSink err;
    EXPECT_EQ(tarnwick_harness::run(NAMED, args, out, err), 0);
    std::string names;
    for (const std::string& write : out.writes()) {
      // The names are picked from the separate writes, so each listed name must arrive as one
      // write. The closing count does not end in ": test\n" and is passed over.
      if (!write.ends_with(": test\n")) continue;
      if (!names.empty()) names += ' ';
      names += write.substr(0, write.size() - std::string_view(": test\n").size());
    }
    EXPECT_EQ(names, c.listed);
    EXPECT_EQ(err.text(), "");
  }
}

TEST(HarnessSelection, ListPrintsNamesAndACount) {
  EXPECT_EQ(run_with(NAMED, {"--list", "golden"}).out,
            "golden_moon: test\n"
            "golden_sky: test\n"
            "\n"
            "2 tests, 0 benchmarks\n");
  EXPECT_EQ(run_with(NAMED, {"--list", "self"}).out,
            "self_test: test\n"
            "\n"
            "1 test, 0 benchmarks\n");
  // With no match the blank line before the count disappears along with the names. With --quiet,
  // below, both the blank line and the count are dropped.
  EXPECT_EQ(run_with(NAMED, {"--list", "none"}).out, "0 tests, 0 benchmarks\n");
  EXPECT_EQ(run_with(NAMED, {"--list", "--quiet", "round"}).out, "round_trip: test\n");
}

TEST(HarnessSelection, FilteredOutCountsTheChecksLeftOut) {
  // No thread count is given, so the order of the two result lines is left open and only the
  // summary is compared. Two of the four names contain "golden", which leaves two filtered out.
  const RunResult r = run_with(NAMED, {"golden"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; "
                       "2 filtered out; finished in 0.00s\n\n"),
            std::string::npos)
      << r.out;
}

// ---- The command line.

TEST(HarnessCommandLine, InvalidArgumentsAreReportedWithStatus101) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string_view err;
  };
  // A thread count must be a number from its first character to its last: "4x" is refused instead
  // of being read as 4. A value may follow its option as the next argument or after '=', and the
  // message quotes it as given in both forms.
  const Case cases[] = {
      {{"--bogus"}, "error: unrecognized option '--bogus'\n"},
      {{"golden", "-x"}, "error: unrecognized option '-x'\n"},
      {{"--skip"}, "error: option '--skip' needs a value\n"},
      {{"--test-threads"}, "error: option '--test-threads' needs a value\n"},
      {{"--test-threads", "0"}, "error: --test-threads needs a number greater than 0, got \"0\"\n"},
      {{"--test-threads", "two"},
       "error: --test-threads needs a number greater than 0, got \"two\"\n"},
      {{"--test-threads=-1"}, "error: --test-threads needs a number greater than 0, got \"-1\"\n"},
      {{"--test-threads", "4x"},
       "error: --test-threads needs a number greater than 0, got \"4x\"\n"},
      {{"--list=yes"}, "error: option '--list' takes no value\n"},
      // A valid --help does not rescue an invalid command line.
      {{"--help", "--bogus"}, "error: unrecognized option '--bogus'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult r = run_with(NAMED, c.args);
    // The same status as for a run with failed checks, so a mistyped command line cannot pass for
    // a successful run.
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // nothing ran
  }
}

TEST(HarnessCommandLine, HelpPrintsUsageAndRunsNothing) {
  for (const std::string_view flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const RunResult r = run_with(NAMED, {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: [OPTIONS] [FILTER]...\n")) << r.out;
    // Checks that each option is mentioned without fixing the wording or layout of the help text
    // beyond its first line.
    for (const std::string_view option : {"--exact", "--skip TEXT", "--list", "--test-threads N",
                                          "--no-capture", "--show-output", "-q, --quiet"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.out.find("test result"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

// ---- Threads. The checks below share these counters with the test; each test resets
// them first.

std::atomic<int> running_now = 0;
// The highest value that running_now has reached since the last reset.
std::atomic<int> most_running = 0;
std::atomic<int> started = 0;
// Starts true and is only cleared, when a wait times out. The check then carries on, and the test
// that owns the run reports the failure.
std::atomic<bool> all_met = true;
// Guards start_order, which checks may extend from several threads. A test may read the list
// without the lock after the run has returned, as no check is running then.
std::mutex start_order_lock;
std::vector<std::string> start_order;

// Needed before each run because the counters outlive a test. A `started` left at 2 by an earlier
// run would let the first writer go ahead without waiting for the other.
void reset_counters() {
  running_now = 0;
  most_running = 0;
  started = 0;
  all_met = true;
  const std::lock_guard<std::mutex> guard(start_order_lock);
  start_order.clear();
}

// Waits, at most ten seconds so that a broken harness fails instead of hanging, until
// `done` holds. Returns whether it did.
template <class Done>
bool wait_until(Done done) {
  // The steady clock is used because it cannot be set back or forward, so a change of the system
  // time neither shortens nor prolongs the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so one that already holds returns true even if
  // the thread was held up past the ten seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

constexpr int LINES_PER_WRITER = 500;

std::string writer_lines(std::string_view prefix) {
  std::string lines;
  for (int i = 0; i < LINES_PER_WRITER; ++i)
    lines += std::string(prefix) + " line " + std::to_string(i) + "\n";
  return lines;
}

// Two checks that wait for each other to start, then write many lines each, yielding
// between lines so their writes interleave in time.
template <int WHICH>
void writer(Output& out) {
  static constexpr std::string_view PREFIX = WHICH == 0 ? "alpha" : "beta";
  // Each writer announces itself before it waits; waiting first would leave both stuck until the
  // time limit. If only one check runs at a time, the first waits out the ten seconds, clears
  // all_met and still writes its lines.
  started += 1;
  if (!wait_until([] { return started.load() >= 2; })) all_met = false;
  for (int i = 0; i < LINES_PER_WRITER; ++i) {
    out.line(std::string(PREFIX) + " line " + std::to_string(i));
    std::this_thread::yield();
  }
}

constexpr Check WRITERS[] = {{"alpha_writer", writer<0>}, {"beta_writer", writer<1>}};

TEST(HarnessConcurrency, CapturedLinesOfConcurrentChecksStayWithTheirCheck) {
  reset_counters();
  // --show-output is needed because both checks pass, and captured output of passing checks is not
  // printed otherwise.
  const RunResult r = run_with(WRITERS, {"--test-threads", "2", "--show-output"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(all_met) << "the two checks did not run at the same time";
  // The heading, all the lines and the closing blank line are searched for as one piece, so a
  // single line from the other check, a lost line or a changed order makes the search fail.
  EXPECT_NE(r.out.find("---- alpha_writer stdout ----\n" + writer_lines("alpha") + "\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("---- beta_writer stdout ----\n" + writer_lines("beta") + "\n"),
            std::string::npos);
}

TEST(HarnessConcurrency, UncapturedLinesAreWrittenWholeAndNeverAtOnce) {
  reset_counters();
  StringSink out;
  StringSink err;
  const std::array<std::string_view, 3> args = {"--test-threads", "2", "--no-capture"};
  EXPECT_EQ(tarnwick_harness::run(WRITERS, args, out, err), 0);
  EXPECT_TRUE(all_met) << "the two checks did not run at the same time";
  // Only the error sink is examined, because with capture off the lines of both checks go there.
  EXPECT_FALSE(err.overlapped());
  // Every write is one whole line, and each check's lines arrive in its own order.
  std::string alpha;
  std::string beta;
  for (const std::string& write : err.writes()) {
    // The first newline must also be the last character. That excludes two lines joined in one
    // write as well as a line split over two. ASSERT stops here, since sorting partial lines by
    // prefix below would only give confusing differences.
    ASSERT_TRUE(write.ends_with('\n') && write.find('\n') == write.size() - 1) << write;
    (write.starts_with("alpha") ? alpha : beta) += write;
  }
  EXPECT_EQ(alpha, writer_lines("alpha"));
  EXPECT_EQ(beta, writer_lines("beta"));
}

// Records how many checks run at once and the order in which they start.
template <int WHICH>
void counted(Output&) {
  // The order follows WHICH and must match the table below, so that each check records its own
  // name. The names are not in alphabetical order, so a run in table order is told apart from a
  // run in name order.
  static constexpr std::string_view NAMES[] = {"c_counted", "a_counted", "b_counted"};
  {
    // The block ends the lock before the counting starts. Held over the sleep, it would let only
    // one check at a time reach the counter, and most_running could not rise above 1 however many
    // ran together.
    const std::lock_guard<std::mutex> guard(start_order_lock);
    start_order.emplace_back(NAMES[WHICH]);
  }
  // += on an atomic returns the new value, so `now` includes this check.
  const int now = running_now += 1;
  int most = most_running.load();
  // Raises the maximum without a lock. When another thread changes it first, the exchange fails
  // and loads the current value into `most`: with now = 2 and a stored 3, the loop ends and the 3
  // stays.
  while (now > most && !most_running.compare_exchange_weak(most, now)) {
  }
  // Keeps the check counted as running for a while, so that a second one started alongside it has
  // time to be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  running_now -= 1;
}

constexpr Check COUNTED[] = {
    {"c_counted", counted<0>}, {"a_counted", counted<1>}, {"b_counted", counted<2>}};

TEST(HarnessConcurrency, OneThreadRunsChecksOneAtATimeInAlphabeticalOrder) {
  reset_counters();
  const RunResult r = run_with(COUNTED, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  // The sleep in each check makes an overlap likely to show here, while the list below settles the
  // order of the starts.
  EXPECT_EQ(most_running, 1);
  EXPECT_EQ(start_order, (std::vector<std::string>{"a_counted", "b_counted", "c_counted"}));
  EXPECT_EQ(r.out,
            "\nrunning 3 tests\n"
            "test a_counted ... ok\n"
            "test b_counted ... ok\n"
            "test c_counted ... ok\n"
            "\ntest result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in 0.00s\n\n");
}

// Failure blocks come in completion order, the closing name list in name order. The
// first check in name order waits until the report shows the second one finished.
StringSink* completion_out = nullptr;

// This check waits on the sink's count of result lines, so the report must print b_fails_first's
// line as soon as that check ends, not when the run is over. It needs two threads: alone, it would
// be first by name and wait until the time limit.
constexpr std::uint_least32_t FAILS_LAST_LINE = __LINE__ + 4;
void fails_last(Output& out) {
  if (!wait_until([] { return completion_out->finished_lines() >= 1; })) all_met = false;
  out.line("a output");
  tarnwick_harness::fail("a failed");
}

constexpr std::uint_least32_t FAILS_FIRST_LINE = __LINE__ + 3;
void fails_first(Output& out) {
  out.line("b output");
  tarnwick_harness::fail("b failed");
}

TEST(HarnessConcurrency, FailureBlocksFollowCompletionOrderAndNamesAreSorted) {
  reset_counters();
  constexpr Check TABLE[] = {{"a_fails_last", fails_last}, {"b_fails_first", fails_first}};
  StringSink out;
  // Set before the run because a check has no other way to reach the sink: it receives only its
  // own Output. It is cleared afterwards because the sink is local to this test.
  completion_out = &out;
  // This form of run_with is used so that the sink the check watches is the one the report goes
  // to.
  const RunResult r = run_with(TABLE, {"--test-threads", "2"}, out);
  completion_out = nullptr;
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(all_met) << "a_fails_last ran before b_fails_first was reported";
  EXPECT_EQ(r.out,
            "\nrunning 2 tests\n"
            "test b_fails_first ... FAILED\n"
            "test a_fails_last ... FAILED\n"
            "\nfailures:\n"
            "\n"
            "---- b_fails_first stdout ----\n"
            "b output\n"
            "check 'b_fails_first' failed at " +
                here(FAILS_FIRST_LINE, FAIL_COLUMN) +
                ":\n"
                "b failed\n"
                "\n"
                "---- a_fails_last stdout ----\n"
                "a output\n"
                "check 'a_fails_last' failed at " +
                here(FAILS_LAST_LINE, FAIL_COLUMN) +
                ":\n"
                "a failed\n"
                "\n"
                "\nfailures:\n"
                "    a_fails_last\n"
                "    b_fails_first\n"
                "\ntest result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; "
                "finished in 0.00s\n\n");
}

// ---- When no thread can be made.

// A thread starter that makes `allowed` threads and then fails as a process limit makes
// thread creation fail.
tarnwick_harness::ThreadStarter starter_allowing(int allowed) {
  // The count is held by a shared pointer so that copies of the starter draw on one allowance, and
  // so that it outlives this function.
  auto made = std::make_shared<std::atomic<int>>(0);
  return [made, allowed](std::function<void()> body) {
    // fetch_add returns the count before the increase. With allowed = 1 the first call gets 0 and
    // makes a thread, the second gets 1 and throws; with allowed = 0 the first call already
    // throws. The error is of the kind that the std::thread constructor reports when the system
    // has no more threads to give.
    if (made->fetch_add(1) >= allowed)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(body));
  };
}

TEST(HarnessConcurrency, ChecksRunOnTheCallingThreadWhenNoThreadCanBeMade) {
  // The report of one check at a time on threads, and the same run with no thread, or only
  // one, to be had: every check still runs and the report is complete.
  const RunResult expected = run_with(MIXED, {"--test-threads", "1"});
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "threads allowed: " << allowed);
    const std::array<std::string_view, 2> args = {"--test-threads", "1"};
    StringSink out;
    StringSink err;
    const int status = tarnwick_harness::run(MIXED, args, out, err, starter_allowing(allowed));
    EXPECT_EQ(status, expected.status);
    // run_with takes no thread starter, so the harness is called directly and the elapsed time is
    // masked here.
    EXPECT_EQ(mask_elapsed(out.text()), expected.out);
    EXPECT_EQ(err.text(), "");
  }
}

TEST(HarnessConcurrency, ChecksAllRunWhenThreadsRunOutPartWay) {
  // Two at a time, with one thread to be had: the first check runs on it, the others on
  // the calling thread. Completion order then varies, so the lines are compared as a set.
  const std::array<std::string_view, 2> args = {"--test-threads", "2"};
  StringSink out;
  StringSink err;
  EXPECT_EQ(tarnwick_harness::run(MIXED, args, out, err, starter_allowing(1)), 101);
  // The search for "plain message" shows that a failure's captured text is kept as well as its
  // result line, and the counts in the summary show that all four checks were accounted for.
  for (const std::string_view line :
       {"test fails_with_output ... FAILED\n", "test passes_quietly ... ok\n",
        "test throws_runtime_error ... FAILED\n", "test writes_lines ... ok\n", "plain message\n",
        "test result: FAILED. 2 passed; 2 failed;"})
    EXPECT_NE(out.text().find(line), std::string::npos) << line;
}

// ---- Byte lists in equality failures.

constexpr std::uint_least32_t BYTE_LISTS_LINE = __LINE__ + 3;
void byte_lists_differ(Output&) {
  const std::vector<std::byte> left = tarnwick_test::bytes({0, 9, 10, 99, 100, 255});
  tarnwick_harness::assert_eq(left, std::vector<std::uint8_t>{}, "bytes");
}

TEST(HarnessFailure, ByteListsAreWrittenInFullWithEveryDigitCount) {
  constexpr Check TABLE[] = {{"byte_lists_differ", byte_lists_differ}};
  // With no arguments the output is captured, so the failure is expected in the report. The bytes
  // stand at the edges of each digit count, 0 and 9, 10 and 99, 100 and 255, and the right side is
  // an empty list, which must print as "[]".
  const RunResult r = run_with(TABLE, {});
  EXPECT_NE(r.out.find("check 'byte_lists_differ' failed at " + here(BYTE_LISTS_LINE, ASSERT_EQ_COLUMN) +
                       ":\n"
                       "assertion `left == right` failed: bytes\n"
                       "  left: [0, 9, 10, 99, 100, 255]\n"
                       " right: []\n\n"),
            std::string::npos)
      << r.out;
}


// "[b0, b1, ...]" for `bytes`, written plainly: the model the pieces are held to.
std::string plain_byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string text = "[";
  // The separator goes before each byte except the first, so {1, 2} gives "[1, 2]" and no bytes
  // give "[]".
  for (std::size_t k = 0; k < bytes.size(); ++k) text += (k == 0 ? "" : ", ") + std::to_string(bytes[k]);
  return text + "]";
}

std::vector<std::uint8_t> cycling_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // The cast keeps the low 8 bits: k = 7 gives 259, stored as 3. As 37 is odd, any 256 values of k
  // that share the same k / 256 cover all byte values, and that added term shifts each block by
  // one, so k = 256 gives 1 where k = 0 gave 0. A piece dropped or repeated therefore changes the
  // text.
  for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<std::uint8_t>(k * 37 + k / 256);
  return bytes;
}

TEST(HarnessFailure, MessagesWrittenInPiecesAreTheWholeText) {
  // The lengths include the empty list and a single byte, for which the second list, half as long,
  // is empty too.
  for (const std::size_t length : {0u, 1u, 2u, 5u, 1000u}) {
    const std::vector<std::uint8_t> bytes = cycling_bytes(length);
    tarnwick_harness::FailureMessage message("head: ");
    message.append_byte_list(bytes);
    message.append(" between ");
    // Two texts in a row must join with nothing between them, hence the two spaces in the expected
    // " between  and ".
    message.append(" and ");
    message.append_byte_list(std::vector<std::uint8_t>(length / 2, 255));
    const std::string expected = "head: " + plain_byte_list(bytes) + " between  and " +
                                 plain_byte_list(std::vector<std::uint8_t>(length / 2, 255));
    EXPECT_EQ(message.text(), expected);
    // Sizes 0 and 1 are smaller than the text of any byte after the first, so the writer has to
    // put out at least one byte per piece to get ahead. 5, 6 and 7 lie around the longest item, ",
    // 255", and the last size is larger than any of these messages.
    for (const std::size_t piece : {0u, 1u, 5u, 6u, 7u, 64u, 1u << 20}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(piece));
      StringSink sink;
      // The same message is written once per piece size, so writing must leave it unchanged.
      message.write_to(sink, piece);
      EXPECT_EQ(sink.text(), expected);
      // A piece of a list is the list's bytes that fit, with the ", " or "[" before them
      // and the "]" after the last.
      for (const std::string& write : sink.writes()) {
        // Picks out the pieces of lists, since the plain texts start with neither character.
        if (write.starts_with('[') || write.starts_with(',')) {
          // The 5 is the length of ", 255", the least that a piece must be able to hold, and the 2
          // leaves room for a bracket. For a piece size of 0 the limit is thus 7 characters.
          EXPECT_LE(write.size(), std::max<std::size_t>(piece, 5) + 2) << write;
        }
      }
    }
  }
}

// This check has no line constant because its test looks only for the text up to "failed at ". The
// right side is 7 zero bytes, so the lists differ in length and in content.
void long_byte_lists_differ(Output& out) {
  out.line("before");
  tarnwick_harness::assert_eq(cycling_bytes(3'000'000), std::vector<std::byte>(7), "long");
}

TEST(HarnessFailure, LongByteListsAreWrittenInPiecesWithCaptureAndWithout) {
  constexpr Check TABLE[] = {{"long_byte_lists_differ", long_byte_lists_differ}};
  // The expected text is built in one piece by the plain model, so a byte lost or doubled where
  // two pieces meet shows as a mismatch.
  const std::string expected = "assertion `left == right` failed: long\n  left: " +
                               plain_byte_list(cycling_bytes(3'000'000)) + "\n right: [0, 0, 0, 0, 0, 0, 0]\n";
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "captured" : "no capture");
    StringSink out;
    // --exact without a filter selects everything, so it only fills the argument's place and
    // leaves capture on.
    const RunResult r = run_with(TABLE, {capture ? "--exact" : "--no-capture"}, out);
    // A captured failure is part of the report, an uncaptured one goes to standard error.
    const std::string& report = capture ? r.out : r.err;
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(report.find("before\ncheck 'long_byte_lists_differ' failed at "), std::string::npos);
    EXPECT_NE(report.find(":\n" + expected), std::string::npos);
    if (capture) {
      // No write carries the whole list: it comes a megabyte of text at a time.
      std::size_t longest = 0;
      // A byte takes about 4.57 characters on average with its separator, so the left list is some
      // 13.7 million characters long. The limit of 1048578 can be met only if the captured failure
      // is still written in pieces when the report prints it.
      for (const std::string& write : out.writes()) longest = std::max(longest, write.size());
      EXPECT_LE(longest, (std::size_t{1} << 20) + 2);
    }
  }
}

}  // namespace
