// Progress bar drawing: one line, rewritten in place with a carriage return.
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <span>

#include "error_line.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

namespace {

// Draws a progress line on standard error from a background thread while the work adds to two
// atomic counters. The constructor starts the painter, which waits on wake_ and redraws about ten
// times a second; the destructor stops and joins it, then draws the last state itself. mutex_
// covers the painter's wait and the writes to standard error, so draw() takes it and must be
// called without it held. When disabled, no thread starts and report() alone still writes.
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 24;

std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string clock_text(double seconds) {
  // Rounds to the nearest second, then splits: 125.4 becomes 125 and prints as 2:05. Minutes run
  // on past 59, so an hour is 60:00.
  const auto s = static_cast<std::uint64_t>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                static_cast<unsigned long long>(s % 60));
  return text;
}

void write_text(const std::string& text) {
  (void)write_all(STDERR_FILENO, std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace

Progress::Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes)
    : enabled_(enabled), total_files_(total_files), total_bytes_(total_bytes) {
  if (!enabled_) return;
  try {
    painter_ = std::jthread([this](std::stop_token stop) {
      try {
        std::unique_lock lock(mutex_);
        // The predicate is never true, so a timeout returns false and the body redraws. A stop
        // request ends the wait early, also with false, hence the check before drawing.
        while (!wake_.wait_for(lock, stop, REDRAW_EVERY, [] { return false; })) {
          if (stop.stop_requested()) break;
          // draw() locks mutex_ itself, and one thread must not lock a std::mutex twice.
          lock.unlock();
          draw(false);
          lock.lock();
        }
      } catch (...) {
        // No memory left to draw with: the bar stops; the work and its final line go on.
      }
    });
  } catch (const std::system_error&) {
    // No thread for the bar: the run goes on without it, the final line still drawn.
  }
}

Progress::~Progress() {
  if (!enabled_) return;
  if (painter_.joinable()) {
    painter_.request_stop();
    painter_.join();
  }
  try {
    draw(true);
  } catch (...) {
    // No memory left for the final line: the run's own report still follows.
  }
}

void Progress::report(std::string_view what, std::string_view cause) {
  std::lock_guard lock(mutex_);
  if (enabled_) write_text("\r\033[K");
  tarnwick_cli::report(what, cause);
}

void Progress::draw(bool final) {
  const std::uint64_t files = files_.load(std::memory_order_relaxed);
  const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
  const double done = total_bytes_ > 0 ? static_cast<double>(bytes) / static_cast<double>(total_bytes_)
                      : total_files_ > 0 ? static_cast<double>(files) / static_cast<double>(total_files_)
                                         : 1.0;
  // Half done fills 12 of 24 cells. The cap matters when more is counted than was expected: a
  // negative number of dots would turn into a huge size_t.
  const int filled = static_cast<int>(std::min(1.0, done) * BAR_WIDTH);
  std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '.') + "] " + std::to_string(files) +
                     "/" + std::to_string(total_files_) + " files  " + mebibytes(bytes) + " of " +
                     mebibytes(total_bytes_) + "  " + mebibytes(static_cast<std::uint64_t>(rate)) + "/s  ";
  if (final) {
    line += "done in " + clock_text(elapsed) + "\033[K\n";
  } else {
    // Zero once the expected bytes are reached or passed, which also keeps the unsigned
    // subtraction from wrapping.
    const double left = rate > 0 && total_bytes_ > bytes ? static_cast<double>(total_bytes_ - bytes) / rate : 0;
    line += clock_text(left) + " left\033[K";
  }
  std::lock_guard lock(mutex_);
  write_text(line);
}

}  // namespace tarnwick_cli
