// Library errors on their way to Python: each DatError becomes the tarnwick
// exception of its kind (tarnwick/_errors.py), with the library's plain line
// as its message.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "tarnwick_dat/error.hpp"

namespace tarnwick_python {

namespace py = pybind11;

// Thrown inside a binding; the translator registered by register_errors
// raises the matching Python exception.
struct DatException {
  tarnwick_dat::DatError error;
};
// A record that does not decode (a PhysicsScript, a hook): DecodeError.
struct DecodeException {
  tarnwick_dat::BinReadError error;
};
// put() without replace=True for an id the archive holds: Error of kind "Exists".
struct ExistsException {
  std::uint32_t id;
};
// A PhysicsScript's JSON that does not describe a script: JSONError.
struct JsonException {
  std::string message;
};

void register_errors();

// The value, or the error thrown as a DatException.
template <class T>
T value_or_throw(std::expected<T, tarnwick_dat::DatError>&& result) {
  if (!result) throw DatException{std::move(result).error()};
  return std::move(*result);
}
inline void value_or_throw(std::expected<void, tarnwick_dat::DatError>&& result) {
  if (!result) throw DatException{std::move(result).error()};
}

}  // namespace tarnwick_python
