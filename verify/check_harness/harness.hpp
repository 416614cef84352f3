// A runner of named checks: selects checks by name from the command line, runs them on
// threads with their output captured per check, and prints a test-runner report with an
// exit status (0 when every selected check passed, 101 otherwise).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <ranges>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick_common/text.hpp"

namespace tarnwick_harness {

// Where report text goes. The harness calls `write` from one thread at a time, and each
// call carries whole lines (or, in the quiet report, one progress character), except for
// a long failure message, which comes in pieces one after another with no other write
// between them.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view text) = 0;
};

// Writes to an open file descriptor (1 or 2 for the process's standard streams), each
// call as one write(2) where the system allows, retrying interrupted and short writes.
// Write errors are dropped: a report that cannot be written has nowhere to go.
class FileDescriptorSink final : public TextSink {
 public:
  explicit FileDescriptorSink(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// A check's output sink, handed to the check by the harness. Either collects the lines
// in a buffer owned by the caller, or writes each line straight to a sink shared with
// other checks, holding `lock` for the write so lines of concurrent checks never mix.
class Output {
 public:
  explicit Output(std::string& capture) : capture_(&capture) {}
  Output(TextSink& sink, std::mutex& lock) : sink_(&sink), lock_(&lock) {}

  // Writes `text` followed by a line feed as one whole line.
  void line(std::string_view text);

 private:
  std::string* capture_ = nullptr;
  TextSink* sink_ = nullptr;
  std::mutex* lock_ = nullptr;
};

using CheckFn = void (*)(Output&);

// One entry of a check table: the name reported and selected on, and the function. A
// check passes by returning and fails by throwing CheckFailure (see `fail` below).
struct Check {
  std::string_view name;
  CheckFn run;
};

// A failure message: text, and byte sequences shown as "[b0, b1, ...]". A byte sequence
// is held as its bytes and turned into text only as the message is written, a piece at a
// time: a list of 32 MiB of bytes is about 100 MB of text, which is never held whole.
class FailureMessage {
 public:
  FailureMessage() = default;
  FailureMessage(std::string text) { append(std::move(text)); }  // NOLINT: a text is a message

  void append(std::string text);
  // Appends `bytes` (copied) to be shown as a byte list.
  void append_byte_list(std::vector<std::uint8_t> bytes);

  // The whole text (for messages that are known to be short, and for tests).
  std::string text() const;
  // Writes the text to `sink` in pieces of at most about `piece` characters.
  void write_to(TextSink& sink, std::size_t piece = std::size_t{1} << 20) const;

 private:
  struct Part {
    bool byte_list;
    std::string text;                 // when !byte_list
    std::vector<std::uint8_t> bytes;  // when byte_list
  };
  std::vector<Part> parts_;
};

// What a failing check throws: its message and the place in the source that raised it.
// Deliberately not a std::exception, so a check's own `catch (const std::exception&)`
// cannot swallow its failure.
class CheckFailure {
 public:
  CheckFailure(FailureMessage message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  // The whole text of the message.
  std::string message() const { return message_.text(); }
  // Moves the message out (it may hold tens of megabytes of bytes; the report writes it
  // without a copy). The message is empty afterwards.
  FailureMessage take_message() { return std::move(message_); }
  const std::source_location& where() const { return where_; }

 private:
  FailureMessage message_;
  std::source_location where_;
};

// Fails the running check with `message` as it is.
[[noreturn]] void fail(FailureMessage message,
                       std::source_location where = std::source_location::current());
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Fails the running check with `context` + ": " + `error_debug` (a failed step and the
// debug text of the error that stopped it).
[[noreturn]] void fail_step(std::string_view context, std::string_view error_debug,
                            std::source_location where = std::source_location::current());

// Fails the running check because a step that must yield a value yielded none; the
// message is `text` alone.
[[noreturn]] void missing_value(std::string_view text,
                                std::source_location where = std::source_location::current());

// The value held by `value`; fails the check with missing_value(`text`) when it is empty.
template <class T>
T expect_value(std::optional<T> value, std::string_view text,
               std::source_location where = std::source_location::current()) {
  if (!value) missing_value(text, where);
  return std::move(*value);
}

// The value held by `result`; fails the check with fail_step(`context`, the error's debug
// text) when it holds an error.
template <class T, class E>
T expect_ok(std::expected<T, E> result, std::string_view context,
            std::source_location where = std::source_location::current()) {
  if (!result) fail_step(context, result.error().debug(), where);
  return std::move(*result);
}

namespace detail {

template <class T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <class T>
concept ByteRange = std::ranges::input_range<const T> &&
    (std::same_as<std::ranges::range_value_t<const T>, std::byte> ||
     std::same_as<std::ranges::range_value_t<const T>, std::uint8_t>);

// Bytes held one after another in memory, compared as one block.
template <class T>
concept ContiguousByteRange = ByteRange<T> && std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T>;

template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};

// Integers compared by value, whatever their signedness (std::cmp_equal's domain).
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

}  // namespace detail

// The length of "[b0, b1, ...]" for `bytes`: one to three digits per byte, ", " between.
template <detail::ByteRange R>
std::size_t byte_list_length(const R& bytes) {
  std::size_t length = 2;
  std::size_t count = 0;
  for (const auto b : bytes) {
    const unsigned v = static_cast<unsigned>(b);
    length += v < 10 ? 1 : v < 100 ? 2 : 3;
    ++count;
  }
  return length + (count == 0 ? 0 : 2 * (count - 1));
}

// Appends "[b0, b1, ...]" to `out`, a byte at a time into room made once: a list of tens
// of megabytes is written at the speed of memory.
template <detail::ByteRange R>
void append_byte_list(std::string& out, const R& bytes) {
  const std::size_t start = out.size();
  out.resize(start + byte_list_length(bytes));
  char* at = out.data() + start;
  *at++ = '[';
  bool first = true;
  for (const auto b : bytes) {
    if (!first) {
      *at++ = ',';
      *at++ = ' ';
    }
    first = false;
    const unsigned v = static_cast<unsigned>(b);
    if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
    *at++ = static_cast<char>('0' + v % 10);
  }
  *at = ']';
}

// The debug form of a value, as equality failures show it: integers in decimal, booleans
// as true/false, enumerations and single bytes by their numeric value, texts double-quoted
// with escapes, byte sequences as "[1, 2, 3]" (decimal byte values; "[]" when empty), and
// anything with a `debug()` member as that text.
template <class T>
std::string debug_text(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    return std::to_string(value);
  } else if constexpr (std::same_as<T, std::byte>) {
    return std::to_string(static_cast<unsigned>(value));
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (detail::Text<T>) {
    return tarnwick_common::quoted_text(std::string_view(value));
  } else if constexpr (detail::ByteRange<T>) {
    std::string out;
    append_byte_list(out, value);
    return out;
  } else {
    static_assert(detail::HasDebug<T>, "no debug form for this type");
    return std::string(value.debug());
  }
}

// Whether `left` equals `right`: integers by value across signedness, texts by their
// characters (never by pointer), byte sequences (of the same or different container types)
// by their bytes, everything else with ==.
template <class L, class R>
bool values_equal(const L& left, const R& right) {
  if constexpr (detail::PlainInteger<L> && detail::PlainInteger<R>) {
    return std::cmp_equal(left, right);
  } else if constexpr (detail::Text<L> && detail::Text<R>) {
    return std::string_view(left) == std::string_view(right);
  } else if constexpr (detail::ContiguousByteRange<L> && detail::ContiguousByteRange<R>) {
    // Tens of megabytes of bytes compare at memory speed rather than one element at a time.
    const std::size_t size = std::ranges::size(left);
    return size == std::ranges::size(right) &&
           (size == 0 || std::memcmp(std::ranges::data(left), std::ranges::data(right), size) == 0);
  } else if constexpr (requires {
                         { left == right } -> std::convertible_to<bool>;
                       }) {
    return static_cast<bool>(left == right);
  } else {
    static_assert(detail::ByteRange<L> && detail::ByteRange<R>, "values cannot be compared");
    return std::ranges::equal(left, right, [](auto a, auto b) {
      return static_cast<unsigned>(a) == static_cast<unsigned>(b);
    });
  }
}

// The message of a failed equality: "assertion `left == right` failed" (then ": " and
// `message` when there is one), then "  left: " and " right: " lines with the values in
// debug form.
std::string equality_failure_text(std::optional<std::string_view> message,
                                  std::string_view left_debug, std::string_view right_debug);

namespace detail {

// The parts of that text around the values: everything up to and including "  left: ",
// and the label between the two values.
std::string equality_failure_head(std::optional<std::string_view> message);
inline constexpr std::string_view RIGHT_LABEL = "\n right: ";

}  // namespace detail

namespace detail {

// The bytes of a byte sequence, whatever its element type.
template <ByteRange R>
std::vector<std::uint8_t> byte_values(const R& bytes) {
  std::vector<std::uint8_t> out;
  if constexpr (ContiguousByteRange<R>) {
    out.resize(std::ranges::size(bytes));
    if (!out.empty()) std::memcpy(out.data(), std::ranges::data(bytes), out.size());
  } else {
    for (const auto b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

// The message of equality_failure_text for the values themselves. Byte sequences are held
// as bytes, their lists written only with the report.
template <class L, class R>
FailureMessage equality_failure(std::optional<std::string_view> message, const L& left, const R& right) {
  if constexpr (ByteRange<L> && ByteRange<R>) {
    FailureMessage failure(equality_failure_head(message));
    failure.append_byte_list(byte_values(left));
    failure.append(std::string(RIGHT_LABEL));
    failure.append_byte_list(byte_values(right));
    return failure;
  } else {
    return equality_failure_text(message, debug_text(left), debug_text(right));
  }
}

}  // namespace detail

// Fails the running check unless `left` (the computed value) equals `right` (the
// expected one), with the equality failure text carrying `message`.
template <class L, class R>
void assert_eq(const L& left, const R& right, std::string_view message,
               std::source_location where = std::source_location::current()) {
  if (!values_equal(left, right)) fail(detail::equality_failure(message, left, right), where);
}

// As above, with no message: the first line ends after "failed".
template <class L, class R>
void assert_eq(const L& left, const R& right,
               std::source_location where = std::source_location::current()) {
  if (!values_equal(left, right)) fail(detail::equality_failure(std::nullopt, left, right), where);
}

// Parses `args` (the command line without the program name), runs the selected checks
// and writes the report on `out`; check output written with capture off, failure texts
// included, and command-line errors go to `err`. Returns the exit status: 0 when every
// selected check passed (and for --list and --help), 101 when a check failed or the
// command line was invalid. `checks` may come in any order; names should be unique.
// `help_epilogue` follows the option list in the --help text.
int run(std::span<const Check> checks, std::span<const std::string_view> args, TextSink& out,
        TextSink& err, std::string_view help_epilogue = {});

// How run() gives a check a thread of its own: the default makes a std::jthread running
// `body`. A starter that throws std::system_error stands for a process that may make no
// more threads (a process limit, say); the check then runs on the calling thread, and the
// report is the same. Tests pass their own starter to take that path.
using ThreadStarter = std::function<std::jthread(std::function<void()> body)>;
int run(std::span<const Check> checks, std::span<const std::string_view> args, TextSink& out,
        TextSink& err, const ThreadStarter& start_thread, std::string_view help_epilogue = {});

// For main(): runs with the process's arguments, stdout and stderr, and returns the
// status for main to return.
int run_main(std::span<const Check> checks, int argc, char** argv, std::string_view help_epilogue = {});

}  // namespace tarnwick_harness
