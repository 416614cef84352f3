/*
 * Runs the argument through Python's os module twice, once for the system's bytes and once for
 * text, and refuses embedded NUL bytes.
 */
#include "path.hpp"

#include <string>

namespace tarnwick_python {

PathArgument path_argument(const py::object& path) {
  const py::module_ os = py::module_::import("os");
  py::str name = os.attr("fsdecode")(path);
  const auto native = os.attr("fsencode")(path).cast<std::string>();
  if (native.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return {std::filesystem::path(native), std::move(name)};
}

}  // namespace tarnwick_python
