// Library errors as the tool's exit statuses.
#include "exit_status.hpp"

#include <variant>

namespace tarnwick_cli {

int status_of(const tarnwick_dat::DatError& error) {
  return std::holds_alternative<tarnwick_dat::DatError::PathError>(error.variant()) ? EXIT_USAGE
                                                                                     : EXIT_PROBLEMS;
}

}  // namespace tarnwick_cli
