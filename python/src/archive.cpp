#include "archive.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "errors.hpp"
#include "path.hpp"
#include "tarnwick_dat/utils.hpp"

namespace tarnwick_python {

namespace {

using tarnwick_dat::Bytes;
using tarnwick_dat::DatDatabase;
using tarnwick_dat::DatError;
using tarnwick_dat::DatFileEntry;

bool is_path(const py::handle& source) {
  return py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__");
}

// Runs `f` without the interpreter lock: the library's reads, decompression
// and walks touch no Python object.
template <class F>
auto unlocked(F&& f) {
  const py::gil_scoped_release release;
  return std::forward<F>(f)();
}

// Content past this size is copied into its bytes object without the
// interpreter lock, so that other threads run during the copy.
constexpr std::size_t UNLOCKED_COPY = 64 * 1024;

// Runs `f` without the interpreter lock when it reads the file or works on
// `bytes` of UNLOCKED_COPY or more. A read of a few kilobytes served from
// memory takes a microsecond or two, less than handing the lock to another
// thread and back, so it keeps the lock: two threads doing such reads with
// the lock released finished later than one.
template <class F>
auto unlocked_for(const OpenArchive& open, std::uint64_t bytes, F&& f) {
  if (!open.in_memory || bytes >= UNLOCKED_COPY) return unlocked(std::forward<F>(f));
  return std::forward<F>(f)();
}

// A bytes object holding `content`: the one copy a read makes.
py::bytes to_bytes(std::span<const std::byte> content) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(content.size()));
  if (out == nullptr) throw py::error_already_set();
  char* at = PyBytes_AS_STRING(out);
  if (content.size() >= UNLOCKED_COPY) {
    const py::gil_scoped_release release;
    std::memcpy(at, content.data(), content.size());
  } else if (!content.empty()) {
    std::memcpy(at, content.data(), content.size());
  }
  return py::reinterpret_steal<py::bytes>(out);
}

// Whether a bytes object of `size` may be made before the chain that should
// fill it is read: the archive's length is known and holds that many bytes,
// so a size the file cannot supply is never allocated (the library refuses
// it). Otherwise the library reads into a buffer that grows as bytes arrive,
// and the result is copied.
bool sized_up_front(const DatDatabase& db, std::uint64_t size) {
  const auto length = db.length();
  return length && size <= *length;
}

// A new bytes object of `size` bytes, not yet filled.
py::bytes new_bytes(std::uint64_t size) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (out == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(out);
}

std::span<std::byte> storage(const py::bytes& b) {
  return {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(b.ptr())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The stored bytes of `e` straight into a new bytes object: no copy.
py::bytes read_stored_bytes(const OpenArchive& open, const DatFileEntry& e) {
  const DatDatabase& db = open.db;
  if (!sized_up_front(db, e.size))
    return to_bytes(value_or_throw(unlocked_for(open, e.size, [&] { return db.read_file_data(e.offset, e.size); })));
  py::bytes out = new_bytes(e.size);
  const std::span<std::byte> into = storage(out);
  value_or_throw(unlocked_for(open, e.size, [&] { return db.read_file_data_into(e.offset, e.size, into); }));
  return out;
}

}  // namespace

HeldBuffer::HeldBuffer(const py::handle& object, int flags) {
  if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
}

Archive::Archive(const py::object& source, bool in_memory) {
  if (is_path(source)) {
    PathArgument path = path_argument(source);
    name_ = std::move(path.name);
    auto db = value_or_throw(unlocked([&] {
      return in_memory ? DatDatabase::open_in_memory(path.native) : DatDatabase::open(path.native);
    }));
    open_ = std::make_shared<const OpenArchive>(OpenArchive{nullptr, std::move(db), in_memory});
    return;
  }
  if (PyObject_CheckBuffer(source.ptr()) == 0)
    throw py::type_error("Archive() takes a path or a bytes-like object, not " +
                         std::string(Py_TYPE(source.ptr())->tp_name));
  auto held = std::make_unique<HeldBuffer>(source, PyBUF_SIMPLE);
  const std::span<const std::byte> bytes = held->bytes();
  auto db = value_or_throw(unlocked([&] { return DatDatabase::open_memory(bytes); }));
  open_ = std::make_shared<const OpenArchive>(OpenArchive{std::move(held), std::move(db), true});
}

void Archive::close() { open_.reset(); }

std::optional<py::str> Archive::name() const { return name_; }

std::shared_ptr<const OpenArchive> Archive::get() const {
  if (!open_) throw py::value_error("I/O operation on a closed archive");
  return open_;
}

DatFileEntry Archive::find(const OpenArchive& open, std::uint32_t id) const {
  const auto e = open.db.entry(id);
  if (!e) throw DatException{DatError::NotFound{id}};
  return *e;
}

const tarnwick_dat::DatHeader& Archive::header() const { return get()->db.header(); }

std::optional<std::uint64_t> Archive::length() const { return get()->db.length(); }

std::size_t Archive::size() const { return get()->db.entries().size(); }

bool Archive::contains(const py::object& id) const {
  const auto open = get();
  if (!py::isinstance<py::int_>(id)) return false;
  const auto value = id.cast<py::int_>();
  if (value < py::int_(0) || value > py::int_(0xFFFFFFFFu)) return false;
  return open->db.contains(value.cast<std::uint32_t>());
}

EntryList Archive::entries(std::optional<std::uint8_t> prefix) const {
  auto open = get();
  const std::span<const DatFileEntry> entries = prefix ? open->db.entries_with_prefix(*prefix) : open->db.entries();
  return EntryList{std::move(open), entries};
}

py::iterator Archive::iter() const {
  auto open = get();
  const std::span<const DatFileEntry> entries = open->db.entries();
  return make_entry_iterator(std::move(open), entries);
}

Entry Archive::entry(std::uint32_t id) const { return Entry{find(*get(), id)}; }

py::bytes Archive::read(std::uint32_t id) const {
  const auto open = get();
  const DatFileEntry e = find(*open, id);
  if (!e.is_compressed()) return read_stored_bytes(*open, e);
  // The stored bytes are read first, then decompressed straight into a bytes
  // object sized by what they can yield, and cut to what they gave.
  const Bytes stored =
      value_or_throw(unlocked_for(*open, e.size, [&] { return open->db.read_file_data(e.offset, e.size); }));
  py::bytes out = new_bytes(tarnwick_dat::lrs_output_bound(stored));
  const std::span<std::byte> into = storage(out);
  const std::size_t n =
      unlocked_for(*open, into.size(), [&] { return tarnwick_dat::decompress_lrs_into(stored, into); });
  if (n == into.size()) return out;
  PyObject* cut = out.release().ptr();
  if (_PyBytes_Resize(&cut, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(cut);
}

py::bytes Archive::read_stored(std::uint32_t id) const {
  const auto open = get();
  return read_stored_bytes(*open, find(*open, id));
}

std::size_t Archive::read_into(std::uint32_t id, const py::object& buffer) const {
  const auto open = get();
  if (PyObject_CheckBuffer(buffer.ptr()) == 0 || py::isinstance<py::bytes>(buffer))
    throw py::type_error("read_into() needs a writable contiguous buffer, not " +
                         std::string(Py_TYPE(buffer.ptr())->tp_name));
  const HeldBuffer out(buffer, PyBUF_SIMPLE | PyBUF_WRITABLE);
  const std::span<std::byte> into = out.bytes();
  const DatFileEntry e = find(*open, id);
  // The work: the stored bytes, and what a compressed entry's can expand to.
  const std::uint64_t work = e.is_compressed() ? e.size * tarnwick_dat::LRS_MAX_EXPANSION : e.size;
  auto size = unlocked_for(*open, work, [&] { return open->db.get_file_into(e, into); });
  // Other: a buffer too small for the content, which the library left as it was.
  if (!size)
    if (const auto* small = std::get_if<DatError::Other>(&size.error().variant()))
      throw py::value_error(small->message);
  return value_or_throw(std::move(size));
}

std::uint32_t Archive::declared_size(std::uint32_t id) const {
  const auto open = get();
  const DatFileEntry e = find(*open, id);
  return value_or_throw(unlocked([&] { return open->db.declared_size(e); }));
}

std::vector<Problem> Archive::test(std::optional<unsigned> threads) const {
  const auto open = get();
  const unsigned n = threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  return value_or_throw(unlocked([&] { return test_archive(open->db, n); }));
}

std::vector<tarnwick_dat::Overlap> Archive::find_overlaps() const {
  const auto open = get();
  return value_or_throw(unlocked([&] { return open->db.find_overlaps(); }));
}

}  // namespace tarnwick_python
