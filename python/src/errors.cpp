/*
 * Turns the C++ exceptions thrown by the bindings into Python ones. register_errors installs a
 * single translator, which sorts the thrown struct by type and hands a kind name, a message and
 * optional details to a Python factory, whose result becomes the current exception. For a DatError
 * the details (errno, file id, path) are first picked out of its variant.
 */
#include "errors.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tarnwick_common/text.hpp"

namespace tarnwick_python {

namespace {

using tarnwick_dat::DatError;

// The name of each DatError kind, in the variant's order: the exception's `kind`.
constexpr std::array<std::string_view, std::variant_size_v<DatError::Variant>> KIND_NAMES = {
    "Io",           "BinRead",   "NotFound",   "DuplicateId",         "DuplicateNamespacedId", "InvalidMagic",
    "UnsupportedVersion", "InvalidNamespace", "Corruption", "DecompressionFailed", "PathError", "Other"};
// KIND_NAMES is indexed by the variant's index, so its order must follow the alternatives. This
// pins position 10 to PathError, so an alternative inserted or removed before it fails to compile.
static_assert(std::is_same_v<std::variant_alternative_t<10, DatError::Variant>, DatError::PathError>);

// Raises, through tarnwick._errors.from_library, the exception of `kind`.
void raise(std::string_view kind, const std::string& message, py::object os_errno, py::object file_id,
           py::object path) {
  // A failing import or factory call throws py::error_already_set from here, so the intended
  // exception is then not set.
  const py::object errors = py::module_::import("tarnwick._errors");
  const py::object exception = errors.attr("from_library")(py::str(kind.data(), kind.size()), message,
                                                            os_errno, file_id, path);
  // The class is taken from the object the factory returned, so Python code decides which
  // exception class a kind maps to.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

void raise(const DatError& error) {
  py::object os_errno = py::none();
  py::object file_id = py::none();
  py::object path = py::none();
  // The alternatives have different members, hence the compile-time branches. A kind with no
  // branch, such as Corruption, leaves all three details None.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DatError::Io>) {
          if (v.error.os_code()) os_errno = py::int_(*v.error.os_code());
        } else if constexpr (std::is_same_v<V, DatError::BinRead>) {
          // A record the system failed to read (a directory, a device error) is an I/O failure.
          if (const auto* io = std::get_if<tarnwick_dat::BinReadError::Io>(&v.error.root().variant());
              io != nullptr && io->error.os_code())
            os_errno = py::int_(*io->error.os_code());
        } else if constexpr (std::is_same_v<V, DatError::PathError>) {
          if (v.source.os_code()) os_errno = py::int_(*v.source.os_code());
          path = py::module_::import("os").attr("fsdecode")(py::bytes(v.path.native()));
        } else if constexpr (std::is_same_v<V, DatError::NotFound> || std::is_same_v<V, DatError::DuplicateId> ||
                             std::is_same_v<V, DatError::DecompressionFailed>) {
          file_id = py::int_(v.file_id);
        }
      },
      error.variant());
  // The index picks the name: NotFound is alternative 2, so KIND_NAMES[2] gives "NotFound".
  raise(KIND_NAMES[error.variant().index()], error.plain_line(), os_errno, file_id, path);
}

}  // namespace

void register_errors() {
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      // A type not caught below leaves the lambda again, and pybind11 passes it to the next
      // translator.
      std::rethrow_exception(thrown);
    } catch (const DatException& e) {
      raise(e.error);
    } catch (const DecodeException& e) {
      raise("BinRead", e.error.plain_line(), py::none(), py::none(), py::none());
    } catch (const ExistsException& e) {
      raise("Exists", "File ID " + tarnwick_common::hex8(e.id) + " exists (pass replace=True to replace it)",
            py::none(), py::none(), py::none());
    } catch (const JsonException& e) {
      raise("JSON", e.message, py::none(), py::none(), py::none());
    }
  });
}

}  // namespace tarnwick_python
