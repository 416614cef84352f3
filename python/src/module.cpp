// The extension module tarnwick._tarnwick; the package tarnwick (__init__.py)
// re-exports its classes beside the pure-Python ones.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "archive.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "integrity.hpp"
#include "script.hpp"
#include "writer.hpp"
#include "tarnwick_common/text.hpp"
#include "tarnwick_dat/version.hpp"

namespace tarnwick_python {
namespace {

std::string hex_id(std::uint32_t id) { return "0x" + tarnwick_common::hex8(id); }

// `a == b` for a `b` of a's class; false for anything else.
template <class T>
bool equal(const T& a, const py::object& b) {
  // isinstance comes first because casting an object of another class would throw, while == with a
  // foreign object has to give False.
  return py::isinstance<T>(b) && a == b.cast<const T&>();
}

py::bytes header_version_string(const tarnwick_dat::DatHeader& h) {
  // Built with an explicit length, so zero bytes inside the field are kept. It is returned as
  // bytes because the content need not be valid text.
  return {reinterpret_cast<const char*>(h.version_string.data()), h.version_string.size()};
}

void bind_header(py::module_& m) {
  using tarnwick_dat::DatHeader;
  // The attributes are read-only, so a Header's hash cannot change while it is a dictionary key.
  // The hash takes magic and root_offset alone; headers that differ elsewhere share a hash and are
  // told apart by ==.
  py::class_<DatHeader>(m, "Header", "The archive header: its seventeen fields as read, none validated.")
      .def_readonly("magic", &DatHeader::magic)
      .def_readonly("block_size", &DatHeader::block_size)
      .def_readonly("file_size", &DatHeader::file_size)
      .def_readonly("dataset", &DatHeader::dataset)
      .def_readonly("subset", &DatHeader::subset)
      .def_readonly("free_head", &DatHeader::free_head)
      .def_readonly("free_tail", &DatHeader::free_tail)
      .def_readonly("free_count", &DatHeader::free_count)
      .def_readonly("root_offset", &DatHeader::root_offset)
      .def_readonly("new_lru", &DatHeader::new_lru)
      .def_readonly("old_lru", &DatHeader::old_lru)
      .def_readonly("use_lru", &DatHeader::use_lru)
      .def_readonly("master_map_id", &DatHeader::master_map_id)
      .def_readonly("engine_version", &DatHeader::engine_version)
      .def_readonly("game_version", &DatHeader::game_version)
      .def_property_readonly("version_string", &header_version_string, "The 16 raw bytes.")
      .def_readonly("version_minor", &DatHeader::version_minor)
      .def("__eq__", [](const DatHeader& a, const py::object& b) { return equal(a, b); }, py::arg("other"))
      .def("__hash__", [](const DatHeader& h) { return py::hash(py::make_tuple(h.magic, h.root_offset)); })
      .def("__repr__", [](const DatHeader& h) {
        // Three of the fields are shown, so two headers with the same repr need not be equal.
        return "Header(magic=" + hex_id(h.magic) + ", block_size=" + std::to_string(h.block_size) +
               ", root_offset=" + hex_id(h.root_offset) + ")";
      });
}

void bind_results(py::module_& m) {
  // No __eq__ is bound, so two Problem objects compare by identity. The repr passes the message
  // through Python's own repr, which quotes it and escapes quotes and control characters.
  py::class_<Problem>(m, "Problem", "A problem the integrity pass found in one entry.")
      .def_readonly("id", &Problem::id)
      .def_readonly("message", &Problem::message)
      .def("__str__", [](const Problem& p) { return hex_id(p.id) + ": " + p.message; })
      .def("__repr__", [](const Problem& p) { return "Problem(id=" + hex_id(p.id) + ", message=" + py::repr(py::str(p.message)).cast<std::string>() + ")"; });
  using tarnwick_dat::Overlap;
  // The hash covers id, block and claimed_by, so the same id reported for two different blocks
  // gives two distinct set members.
  py::class_<Overlap>(m, "Overlap", "An entry whose chain reaches bytes that another entry, or itself, claimed first.")
      .def_readonly("id", &Overlap::id)
      .def_readonly("block", &Overlap::block)
      .def_readonly("claimed_by", &Overlap::claimed_by)
      .def("__eq__", [](const Overlap& a, const py::object& b) { return equal(a, b); }, py::arg("other"))
      .def("__hash__", [](const Overlap& o) { return py::hash(py::make_tuple(o.id, o.block, o.claimed_by)); })
      .def("__repr__", [](const Overlap& o) {
        return "Overlap(id=" + hex_id(o.id) + ", block=" + hex_id(o.block) + ", claimed_by=" + hex_id(o.claimed_by) + ")";
      });
}

void bind_archive(py::module_& m) {
  // `header` uses the copy policy because the property default would hand out a reference into the
  // open archive; a copy stays usable after close(). Integer arguments are range-checked by
  // pybind11 before the method runs, so read(-1) or entries(prefix=256) raises TypeError, whereas
  // `in` passes any object through to Archive::contains. As __len__ is bound and __bool__ is not,
  // an archive without entries is false in a condition. __exit__ returns None, so an exception
  // from the block goes on.
  py::class_<Archive>(m, "Archive",
                      "An open archive, read from a path or from a bytes-like object. Reads release the "
                      "interpreter lock, so several threads may read one Archive at once. With "
                      "in_memory=True a path is read whole into memory when opened (memory: the file's "
                      "length) and every read is served from there, which is fastest for reading many entries.")
      .def(py::init<const py::object&, bool>(), py::arg("source"), py::arg("in_memory") = false)
      .def("close", &Archive::close, "Closes the archive; reads under way finish first.")
      .def_property_readonly("closed", &Archive::closed)
      .def_property_readonly("name", &Archive::name, "The path it was opened from, or None in memory.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Archive& a, const py::object&, const py::object&, const py::object&) { a.close(); },
           py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
      .def_property_readonly("header", &Archive::header, py::return_value_policy::copy)
      .def_property_readonly("length", &Archive::length, "The archive's length in bytes, or None when unknown.")
      .def("__len__", &Archive::size)
      .def("__contains__", &Archive::contains, py::arg("id"))
      .def("__iter__", &Archive::iter, "The entries in ascending id order, each made as it is reached.")
      .def("entries", &Archive::entries, py::arg("prefix") = py::none(),
           "The entries in ascending id order; with `prefix`, those whose id has that high byte.")
      .def("entry", &Archive::entry, py::arg("id"), "The entry of `id`; NotFound when there is none.")
      .def("read", &Archive::read, py::arg("id"), "The content of `id`, decompressed when it is stored compressed.")
      .def("read_stored", &Archive::read_stored, py::arg("id"), "The bytes stored for `id`, as they are.")
      .def("read_into", &Archive::read_into, py::arg("id"), py::arg("buffer"),
           "Reads the content of `id` into the start of a writable contiguous buffer and returns its length; "
           "ValueError when it does not fit (nothing is written then).")
      .def("declared_size", &Archive::declared_size, py::arg("id"),
           "The content's size once read, without reading it all.")
      .def("test", &Archive::test, py::arg("threads") = py::none(),
           "The integrity pass of `tarnwick test`: every problem found, in ascending id order.")
      .def("find_overlaps", &Archive::find_overlaps,
           "The entries whose content shares bytes with another's or with itself.");
}


// `field` = `value` when one is given.
void set(std::uint32_t& field, const std::optional<std::uint32_t>& value) {
  // An absent value leaves the field alone, but a given 0 counts as a value: magic=0 replaces the
  // magic taken from `like`.
  if (value) field = *value;
}

// tarnwick.new: a new empty archive at `path`, open for writing.
std::unique_ptr<Writer> new_archive(const py::object& path, std::uint32_t block_size,
                                    const std::optional<tarnwick_dat::DatHeader>& like,
                                    std::optional<std::uint32_t> magic, std::optional<std::uint32_t> dataset,
                                    std::optional<std::uint32_t> subset, std::optional<std::uint32_t> new_lru,
                                    std::optional<std::uint32_t> old_lru, std::optional<std::uint32_t> use_lru,
                                    std::optional<std::uint32_t> master_map_id,
                                    std::optional<std::uint32_t> engine_version,
                                    std::optional<std::uint32_t> game_version,
                                    const std::optional<py::bytes>& version_string,
                                    std::optional<std::uint32_t> version_minor) {
  tarnwick_dat::CreateOptions options;
  // The block size comes from the argument alone, 1024 by default; `like` does not change this
  // option even when its own block size differs.
  options.block_size = block_size;
  if (like) {
    // Takes over the whole header as the starting point; the set calls below must come later, or
    // this copy would overwrite the fields the caller gave.
    options.kept = *like;
  } else {
    options.kept.magic = 0x5442;  // the portal archives' magic
    // Sized here so that the field has its 16 bytes even when no version_string argument follows.
    options.kept.version_string.assign(16, std::byte{0});
  }
  set(options.kept.magic, magic);
  set(options.kept.dataset, dataset);
  set(options.kept.subset, subset);
  set(options.kept.new_lru, new_lru);
  set(options.kept.old_lru, old_lru);
  set(options.kept.use_lru, use_lru);
  set(options.kept.master_map_id, master_map_id);
  set(options.kept.engine_version, engine_version);
  set(options.kept.game_version, game_version);
  set(options.kept.version_minor, version_minor);
  if (version_string) {
    // A view into the Python bytes object, valid because the caller's argument outlives this
    // block.
    const std::string_view text = *version_string;
    // Longer text is refused rather than cut; exactly 16 bytes pass. The check stands before
    // Writer::create, so a bad argument fails before anything is made at `path`.
    if (text.size() > 16)
      throw py::value_error("version_string is " + std::to_string(text.size()) + " bytes, at most 16");
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    options.kept.version_string.assign(bytes, bytes + text.size());
    // Pads with zeros to the fixed width: b"v12" is stored as its 3 bytes and 13 zero bytes.
    options.kept.version_string.resize(16, std::byte{0});
  }
  // Python takes over the returned unique_ptr, so the new Writer lives as long as its Python
  // object.
  return Writer::create(path, options);
}

void bind_writer(py::module_& m) {
  // Like Archive, a Writer has __len__ but no __bool__, so one that would hold no entries after
  // its commit is false in a condition; compare with None to ask whether there is a writer.
  // __enter__ returns the same Python object, so the name bound by `with` and the original share
  // one state.
  py::class_<Writer>(m, "Writer",
                     "The one writer of an archive: put() and remove() stage changes, commit() makes them durable "
                     "all at once (a crash leaves the archive as it was before or as it is after), abandon() drops "
                     "them. As a context manager the block commits when it ends normally and abandons when it ends "
                     "with an exception. Compression and commits release the interpreter lock.")
      .def(py::init<const py::object&, bool>(), py::arg("path"), py::arg("wait") = false,
           "Opens the archive at `path` for writing. While another writer holds it: an Error (\"another writer "
           "holds the archive\"), or with wait=True a wait until it closes.")
      .def("put", [](Writer& w, std::uint32_t id, const py::object& data, int level, bool force_compressed,
                     std::optional<std::uint32_t> timestamp, std::optional<std::uint32_t> version,
                     std::optional<std::uint32_t> flags, bool replace) {
             // The braces fill PutRequest by position, so this order has to match its fields.
             // timestamp, version and flags share one type, and swapping two of them would still
             // compile. None arrives as an empty optional, which keeps "not given" apart from a
             // given 0.
             w.put(id, data, PutRequest{level, force_compressed, timestamp, version, flags, replace});
           },
           py::arg("id"), py::arg("data"), py::arg("level") = 6, py::arg("force_compressed") = false,
           py::arg("timestamp") = py::none(), py::arg("version") = py::none(), py::arg("flags") = py::none(),
           py::arg("replace") = false,
           "Stages `data` (a bytes-like object) as the content of `id`. level 0 stores it as given; 1 (fastest) "
           "to 9 (smallest) compress it when that saves a block, or always with force_compressed. timestamp, "
           "version and flags (bit 0 is the writer's) not given: the replaced entry's, or the current time, 0 "
           "and 0. An id the archive holds (staged changes included) is an Error of kind \"Exists\" unless "
           "replace=True.")
      .def("remove", &Writer::remove, py::arg("id"), py::arg("missing_ok") = false,
           "Stages the removal of `id`; NotFound when the archive (staged changes included) does not hold it, "
           "unless missing_ok=True.")
      .def("commit", &Writer::commit,
           "Makes every staged change durable at once. On failure the archive stays as it was and the writer "
           "must be reopened.")
      .def("abandon", &Writer::abandon, "Drops every staged change.")
      .def("close", &Writer::close, "Closes the writer, dropping the changes not committed.")
      .def_property_readonly("closed", &Writer::closed)
      .def_property_readonly("name", &Writer::name, "The archive's path.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](Writer& w, const py::object& exc_type, const py::object&, const py::object&) {
             // The block may have closed the writer itself; there is then nothing left to commit
             // or close.
             if (w.closed()) return false;
             // Python passes None as the exception type when the block ended normally, and only
             // then are the staged changes committed.
             if (exc_type.is_none()) {
               try {
                 w.commit();
               } catch (...) {
                 // A failed commit leaves a writer that cannot go on, so it is closed before the
                 // error travels further. The bare throw passes on the same exception object,
                 // which the translator from register_errors can still match by type.
                 w.close();
                 throw;
               }
             }
             // Reached after a successful commit and also when the block raised. In the second
             // case nothing was committed, so closing is what drops the staged changes.
             w.close();
             // False tells Python not to swallow the block's exception.
             return false;
           },
           py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
      .def_property_readonly("header", &Writer::header, "The committed header.")
      .def("entry", &Writer::entry, py::arg("id"), "The committed entry of `id`; NotFound when there is none.")
      .def("__contains__", &Writer::contains, py::arg("id"), "Whether `id` is there once the staged changes commit.")
      .def("__len__", &Writer::size, "The number of entries once the staged changes commit.")
      .def_property_readonly("staged", &Writer::staged, "The number of ids with a staged change.");
  // Defined after the Writer class so that pybind11 can name the return type in the generated
  // signature. Each None default reaches new_archive as an empty optional, so a field the caller
  // leaves out keeps its value from `like` or the default header.
  m.def("new", &new_archive, py::arg("path"), py::arg("block_size") = 1024,
        py::arg("like") = py::none(), py::arg("magic") = py::none(), py::arg("dataset") = py::none(),
        py::arg("subset") = py::none(), py::arg("new_lru") = py::none(), py::arg("old_lru") = py::none(),
        py::arg("use_lru") = py::none(), py::arg("master_map_id") = py::none(),
        py::arg("engine_version") = py::none(), py::arg("game_version") = py::none(),
        py::arg("version_string") = py::none(), py::arg("version_minor") = py::none(),
        "Creates an empty archive at `path` (which must not exist: it appears whole or not at all) and opens it "
        "for writing. Header fields: those of `like` (a Header) or zero, magic 0x5442, then those given.");
}

}  // namespace
}  // namespace tarnwick_python

// Runs once, when the module is first imported. pybind11 writes a function's signature when it is
// defined, so a class is bound before the functions that mention it: Header, Problem and Overlap
// come before Archive, and Header before the `like` parameter of new.
PYBIND11_MODULE(_tarnwick, m) {
  namespace tp = tarnwick_python;
  m.doc() = "The tarnwick library's archive reading and PhysicsScript codecs (use the package tarnwick).";
  m.attr("__version__") = TARNWICK_VERSION_STRING;
  tp::register_errors();
  tp::bind_header(m);
  // Sets the type pointers that making an Entry or an iterator dereferences, so it has to be done
  // before Python code can use an Archive.
  tp::bind_entry(m);
  tp::bind_results(m);
  tp::bind_archive(m);
  tp::bind_scripts(m);
  tp::bind_writer(m);
}
