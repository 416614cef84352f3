// A path argument from Python: str, bytes or os.PathLike, made into the
// system's path as os.fsencode makes it.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>

namespace tarnwick_python {

namespace py = pybind11;

struct PathArgument {
  std::filesystem::path native;
  py::str name;  // as os.fsdecode gives it
};

// TypeError for anything else than a path, ValueError for a path holding a
// NUL (the system would open the path up to it: another file).
PathArgument path_argument(const py::object& path);

}  // namespace tarnwick_python
