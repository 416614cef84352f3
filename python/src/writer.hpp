// tarnwick.Writer: the library's DatWriter for Python. put() and remove()
// stage changes, commit() makes them durable all at once, abandon() drops
// them; as a context manager the block commits when it ends normally and
// abandons when it ends with an exception. Compression and the commit run
// without the interpreter lock; a mutex keeps the writer to one thread at a
// time, as DatWriter requires.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "entry.hpp"
#include "tarnwick_dat/writer.hpp"

namespace tarnwick_python {

namespace py = pybind11;

// What put() stores besides the content; nothing given: the replaced entry's
// timestamp, version and flags, or for a new entry the current time, 0 and 0.
struct PutRequest {
  int level = 6;
  bool force_compressed = false;
  std::optional<std::uint32_t> timestamp;
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> flags;
  bool replace = false;
};

class Writer {
 public:
  // Opens the archive at `path` (str, bytes or os.PathLike); with `wait`,
  // waits for another writer to close instead of failing.
  Writer(const py::object& path, bool wait);
  // Creates a new archive at `path` and opens it.
  static std::unique_ptr<Writer> create(const py::object& path, const tarnwick_dat::CreateOptions& options);

  void put(std::uint32_t id, const py::object& data, const PutRequest& request);
  void remove(std::uint32_t id, bool missing_ok);
  void commit();
  void abandon();
  void close();
  bool closed() const;
  std::optional<py::str> name() const { return name_; }

  tarnwick_dat::DatHeader header() const;
  Entry entry(std::uint32_t id) const;
  // As it will be once the staged changes are committed.
  bool contains(const py::object& id) const;
  std::size_t size() const;
  std::size_t staged() const;

 private:
  Writer(tarnwick_dat::DatWriter writer, py::str name);
  // Whether `id` is in the archive once the staged changes are committed.
  // Called with mutex_ held.
  bool present(std::uint32_t id) const;

  // Held around every use of writer_ and staged_, taken without the
  // interpreter lock (a thread holding it may be waiting for neither).
  mutable std::mutex mutex_;
  std::unique_ptr<tarnwick_dat::DatWriter> writer_;  // none once closed
  std::map<std::uint32_t, bool> staged_;             // id -> present after the commit
  std::optional<py::str> name_;
};

}  // namespace tarnwick_python
