// The tool's one-line error report on standard error.
#pragma once

#include <string>
#include <string_view>

#include "excerpt.hpp"

namespace tarnwick_cli {

// Writes "tarnwick: <what>: <cause>" as one line on standard error. Control
// characters in either text (a path can hold any byte) are written escaped, so
// the report stays one line and sends nothing to the terminal.
void report(std::string_view what, std::string_view cause);

}  // namespace tarnwick_cli
