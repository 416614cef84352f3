// Shared pieces of the tarnwick tool: error lines, id parsing, opening an
// archive, whole writes and the thread pool of the reading subcommands.
#include "tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "tarnwick_common/text.hpp"

namespace tarnwick_cli {

namespace {

// `text` with every control character (and DEL) written as \xHH.
std::string printable(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test below 0x20. As
    // unsigned it is copied unchanged, so UTF-8 text stays readable, while a newline becomes \x0A.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += DIGITS[u >> 4];
      out += DIGITS[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_hex(std::string_view text, std::size_t max_digits) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Counted after the 0x is gone, so a bare "0x" is refused as empty. With at most eight digits
  // the value always fits 32 bits.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no digit and still succeeds, so the end is
  // compared too: "0x0x33" loses one 0x, parses the 0 and is refused at the x.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void report(std::string_view what, std::string_view cause) {
  const std::string line = "tarnwick: " + printable(what) + ": " + printable(cause) + "\n";
  (void)write_all(STDERR_FILENO, std::as_bytes(std::span(line.data(), line.size())));
}

std::optional<std::uint32_t> parse_id(std::string_view text) { return parse_hex(text, 8); }

std::optional<std::uint8_t> parse_prefix(std::string_view text) {
  const auto value = parse_hex(text, 2);
  if (!value) return std::nullopt;
  // Two digits reach 0xFF at most, so the cast loses nothing.
  return static_cast<std::uint8_t>(*value);
}

std::string id_text(std::uint32_t id) { return "0x" + tarnwick_common::hex8(id); }

// The last two of eight digits: 0x33 gives "00000033", then "33".
std::string prefix_text(std::uint8_t prefix) { return tarnwick_common::hex8(prefix).substr(6); }

int status_of(const tarnwick_dat::DatError& error) {
  return std::holds_alternative<tarnwick_dat::DatError::PathError>(error.variant()) ? EXIT_USAGE
                                                                                     : EXIT_PROBLEMS;
}

bool is_os_error(const tarnwick_dat::DatError& error) {
  const auto* io = std::get_if<tarnwick_dat::DatError::Io>(&error.variant());
  // Both parts are needed: an Io error without an operating-system code counts as caused by the
  // archive.
  return io != nullptr && io->error.os_code().has_value();
}

std::expected<tarnwick_dat::DatDatabase, int> open_archive(std::string_view command,
                                                           const std::filesystem::path& path) {
  // Built before stat, so that no allocation comes between the failing call and the reading of
  // errno.
  const std::string what = std::string(command) + ": " + path.string();
  struct stat st{};
  // stat follows symbolic links, so a link to an archive is judged by its target.
  if (::stat(path.c_str(), &st) != 0) {
    report(what, std::strerror(errno));
    return std::unexpected(EXIT_USAGE);
  }
  if (S_ISDIR(st.st_mode)) {
    report(what, "is a directory, not an archive");
    return std::unexpected(EXIT_USAGE);
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    report(what, "not a regular file");
    return std::unexpected(EXIT_USAGE);
  }
  auto db = tarnwick_dat::DatDatabase::open(path);
  if (!db) {
    report(what, db.error().plain_line());
    return std::unexpected(status_of(db.error()));
  }
  return std::move(*db);
}

int write_all(int fd, std::span<const std::byte> bytes) {
  const std::byte* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write the loop goes on with the rest: 4 of 10 bytes taken leaves 6, starting
    // at data + 4.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

unsigned thread_count(std::optional<unsigned> requested, std::size_t work_items) {
  unsigned n = requested.value_or(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when it cannot tell.
  if (n == 0) n = 1;
  // Narrowed only when smaller than n, so the count fits unsigned: 8 threads for 3 items become 3,
  // and for none 1.
  if (work_items < n) n = static_cast<unsigned>(work_items == 0 ? 1 : work_items);
  return n;
}

void for_each_index(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  // Declared before the helpers, which use it by reference: locals are destroyed in reverse order,
  // so the threads are joined while it still exists.
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    // fetch_add hands each index to one thread. Relaxed order is enough because the counter passes
    // no other data between threads; joining them makes their results visible to the caller.
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
      work(i);
  };
  std::vector<std::jthread> helpers;
  // Starts at 1 because the calling thread is one of the count; with 0 or 1 no helper starts.
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running and this one finish the work
    }
  }
  // Returns when no index is left to take, though helpers may still be working; the jthread
  // destructors then wait for them.
  drain();
}

}  // namespace tarnwick_cli
