// The progress bar of long runs: files, bytes, rate and time left, redrawn on
// standard error while the work goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick_cli {

class Progress {
 public:
  // Draws only when `enabled` (the caller checks that standard error is a
  // terminal and that quiet was not asked for); otherwise every call but
  // report() does nothing. Totals are what the run expects to get through.
  Progress(bool enabled, std::uint64_t total_files, std::uint64_t total_bytes);
  // Draws the final state and ends the bar's line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts finished work; safe from any thread.
  void add(std::uint64_t files, std::uint64_t bytes) {
    files_.fetch_add(files, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }

  // Writes the one-line error report (see error_line.hpp) without
  // breaking the bar: the bar's line is cleared first and drawn again later.
  void report(std::string_view what, std::string_view cause);

 private:
  void draw(bool final);

  const bool enabled_;
  const std::uint64_t total_files_;
  const std::uint64_t total_bytes_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;  // serialises writes to standard error
  std::condition_variable_any wake_;
  std::jthread painter_;
};

}  // namespace tarnwick_cli
