// Text columns and the end of a listing, shared by info and ls.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "error_line.hpp"
#include "exit_status.hpp"
#include "file_id.hpp"
#include "open_archive.hpp"
#include "thread_pool.hpp"
#include "write_all.hpp"

namespace tarnwick_cli {

// `text` padded on the left to `width` characters.
inline std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
// `text` padded on the left to `width` characters, and at least one space
// before it whatever its length, so that columns never run together.
inline std::string column(const std::string& text, std::size_t width) {
  return text.size() >= width ? " " + text : right(text, width);
}
// `text` padded on the right to `width` characters.
inline std::string left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

inline void put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Ends a listing: an error on standard output (a closed pipe, a full disk)
// turns into one line and exit status 2.
inline int finish_output(std::string_view command, int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report(std::string(command) + ": standard output", "write failed");
    return EXIT_USAGE;
  }
  return status;
}

}  // namespace tarnwick_cli
