// tarnwick.Archive: an open archive shared by the Python threads that read
// it. Every read releases the interpreter lock while the library reads the
// file and decompresses, so threads read one Archive in parallel.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "entry.hpp"
#include "integrity.hpp"
#include "tarnwick_dat/lib.hpp"

namespace tarnwick_python {

namespace py = pybind11;

// A Python object's bytes, exported through the buffer protocol (so that they
// can be neither moved nor resized) until this is destroyed, which must happen
// with the interpreter lock held. `flags`: PyBUF_SIMPLE, or with PyBUF_WRITABLE.
class HeldBuffer {
 public:
  HeldBuffer(const py::handle& object, int flags);
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() { PyBuffer_Release(&view_); }

  std::span<std::byte> bytes() const {
    return {static_cast<std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// What an open Archive holds: the database and, for an archive in memory, the
// caller's buffer, held for the database's life.
struct OpenArchive {
  std::unique_ptr<HeldBuffer> held;
  tarnwick_dat::DatDatabase db;
  bool in_memory = false;  // every read is served from memory, none from the file
};

class Archive {
 public:
  // `source`: a path (str, bytes or os.PathLike), or an object with the
  // buffer protocol holding the archive's bytes.
  Archive(const py::object& source, bool in_memory);

  void close();
  bool closed() const { return open_ == nullptr; }
  std::optional<py::str> name() const;

  const tarnwick_dat::DatHeader& header() const;
  std::optional<std::uint64_t> length() const;
  std::size_t size() const;
  bool contains(const py::object& id) const;
  EntryList entries(std::optional<std::uint8_t> prefix) const;
  py::iterator iter() const;
  Entry entry(std::uint32_t id) const;
  py::bytes read(std::uint32_t id) const;
  py::bytes read_stored(std::uint32_t id) const;
  std::size_t read_into(std::uint32_t id, const py::object& buffer) const;
  std::uint32_t declared_size(std::uint32_t id) const;
  std::vector<Problem> test(std::optional<unsigned> threads) const;
  std::vector<tarnwick_dat::Overlap> find_overlaps() const;

 private:
  // The open archive, kept alive by the caller for a read that releases the
  // interpreter lock, even if another thread closes the Archive meanwhile.
  // Raises ValueError when closed.
  std::shared_ptr<const OpenArchive> get() const;
  tarnwick_dat::DatFileEntry find(const OpenArchive& open, std::uint32_t id) const;

  std::shared_ptr<const OpenArchive> open_;
  std::optional<py::str> name_;  // the path, decoded as os.fsdecode does; nothing for an archive in memory
};

}  // namespace tarnwick_python
