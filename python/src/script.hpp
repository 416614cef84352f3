// PhysicsScripts for Python: decoding, encoding and the tool's JSON, over a
// plain form that the package's classes wrap: the script's id and its entries
// as (time, hook_type, hook_aux, payload) tuples.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick_python {

namespace py = pybind11;

// Adds the script functions to the extension module.
void bind_scripts(py::module_& m);

}  // namespace tarnwick_python
