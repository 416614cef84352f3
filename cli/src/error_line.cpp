// The one-line error report, with outside text escaped.
#include "error_line.hpp"

#include <unistd.h>

#include <span>

#include "write_all.hpp"

namespace tarnwick_cli {

void report(std::string_view what, std::string_view cause) {
  const std::string line = "tarnwick: " + escaped(what) + ": " + escaped(cause) + "\n";
  (void)write_all(STDERR_FILENO, std::as_bytes(std::span(line.data(), line.size())));
}

}  // namespace tarnwick_cli
