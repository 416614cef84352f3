/*
 * Defines two Python types directly on the C API: an immutable object holding a copy of one
 * directory entry, and an iterator that walks a span and makes one such object per step.
 * bind_entry has to run first, because it sets the two type pointers that allocation and
 * comparison go through. An Entry object needs no owner once made, while the iterator points into
 * storage it does not own and shares ownership of whatever holds it.
 */
#include "entry.hpp"

#include <cstddef>
#include <new>
#include <utility>
#include <string>

#include "tarnwick_common/text.hpp"

namespace tarnwick_python {

namespace {

using tarnwick_dat::DatFileEntry;

struct EntryObject {
  PyObject_HEAD
  DatFileEntry entry;
};

// The type, made once by bind_entry and kept by the module for the process's
// life, as a static type would be.
PyTypeObject* entry_type = nullptr;  // NOLINT: the one type object, set at module initialisation

const DatFileEntry& of(PyObject* self) { return reinterpret_cast<EntryObject*>(self)->entry; }

// One getter is instantiated per field with the member fixed at compile time, so the table's
// closure pointer stays unused.
template <std::uint32_t DatFileEntry::*Field>
PyObject* get_u32(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(of(self).*Field);
}

PyObject* get_compressed(PyObject* self, void*) { return PyBool_FromLong(of(self).is_compressed() ? 1 : 0); }

PyObject* get_type_prefix(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(tarnwick_dat::file_type_prefix(of(self).id));
}

std::string hex_id(std::uint32_t v) { return "0x" + tarnwick_common::hex8(v); }

PyObject* repr(PyObject* self) {
  const DatFileEntry& e = of(self);
  const std::string text = "Entry(id=" + hex_id(e.id) + ", flags=" + hex_id(e.bit_flags) + ", offset=" +
                           hex_id(e.offset) + ", size=" + std::to_string(e.size) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* richcompare(PyObject* a, PyObject* b, int op) {
  // For another type or an ordering operator Python gets NotImplemented and falls back by itself:
  // == then normally gives False and < raises TypeError.
  if (Py_TYPE(b) != entry_type || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = of(a) == of(b);
  // One comparison serves both operators: for != on equal entries, op == Py_EQ is false and equal
  // is true, so the result is False.
  return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

Py_hash_t hash(PyObject* self) {
  const DatFileEntry& e = of(self);
  // Id 1, offset 0x400 and size 2 give 0x100000000 ^ 0x400 ^ 0x20000 = 0x100020400. Entries that
  // differ in other fields alone collide, which a hash may do.
  Py_hash_t h = static_cast<Py_hash_t>((std::uint64_t{e.id} << 32) ^ e.offset ^ (std::uint64_t{e.size} << 16));
  // CPython reserves -1 as a hash slot's error return, so that value becomes -2.
  return h == -1 ? -2 : h;
}

// Docstrings "<type>: <text>" give stubgen the attributes' types.
PyGetSetDef getset[] = {  // NOLINT: CPython's table
    {"id", get_u32<&DatFileEntry::id>, nullptr, "int: the file id", nullptr},
    {"flags", get_u32<&DatFileEntry::bit_flags>, nullptr, "int: bit flags, bit 0 set when the content is compressed", nullptr},
    {"compressed", get_compressed, nullptr, "bool: the content is stored compressed", nullptr},
    {"offset", get_u32<&DatFileEntry::offset>, nullptr, "int: file offset of the chain's first block", nullptr},
    {"size", get_u32<&DatFileEntry::size>, nullptr, "int: stored byte count", nullptr},
    {"timestamp", get_u32<&DatFileEntry::timestamp>, nullptr, "int: kept as read", nullptr},
    {"version", get_u32<&DatFileEntry::version>, nullptr, "int: kept as read", nullptr},
    {"type_prefix", get_type_prefix, nullptr, "int: the id's high byte", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {  // NOLINT: CPython's table
    {Py_tp_doc, const_cast<char*>("A directory entry: where a file's content is stored and how.")},
    {Py_tp_getset, getset},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&hash)},
    {0, nullptr},
};

struct EntryIteratorObject {
  PyObject_HEAD
  std::shared_ptr<const void> owner;
  // Borrowed pointers, valid only while `owner` keeps the entries alive. They are equal at the
  // end, and from the start for an empty span.
  const DatFileEntry* next;
  const DatFileEntry* end;
};

PyTypeObject* entry_iterator_type = nullptr;  // NOLINT: the one type object, set at module initialisation

PyObject* new_entry(const DatFileEntry& e) {
  PyObject* object = entry_type->tp_alloc(entry_type, 0);
  if (object != nullptr) reinterpret_cast<EntryObject*>(object)->entry = e;
  return object;
}

PyObject* iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<EntryIteratorObject*>(self);
  if (it->next == it->end) return nullptr;  // the end: no exception set
  return new_entry(*it->next++);
}

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The shared_ptr was built by placement new, so its destructor is called by hand, before tp_free
  // gives the memory back.
  reinterpret_cast<EntryIteratorObject*>(self)->owner.~shared_ptr();
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type, taken by tp_alloc. It is dropped
  // last, because tp_free is read through the type.
  Py_DECREF(type);
}

PyType_Slot iterator_slots[] = {  // NOLINT: CPython's table
    {Py_tp_doc, const_cast<char*>("The entries of an archive in ascending id order.")},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&iterator_dealloc)},
    {0, nullptr},
};

}  // namespace

void bind_entry(py::module_& m) {
  PyType_Spec spec{"tarnwick._tarnwick.Entry", sizeof(EntryObject), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  // The module takes its own reference and the temporary drops the one PyType_FromSpec returned,
  // so entry_type below is a borrowed pointer.
  m.add_object("Entry", py::reinterpret_steal<py::object>(type));
  entry_type = reinterpret_cast<PyTypeObject*>(type);

  PyType_Spec iterator_spec{"tarnwick._tarnwick.EntryIterator", sizeof(EntryIteratorObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                            iterator_slots};
  PyObject* iterator = PyType_FromSpec(&iterator_spec);
  if (iterator == nullptr) throw py::error_already_set();
  // Not a name of the module (it is met only through iter(archive)): its
  // reference is kept here for the process's life, as a static type's would be.
  entry_iterator_type = reinterpret_cast<PyTypeObject*>(iterator);
}

py::iterator make_entry_iterator(std::shared_ptr<const void> owner, std::span<const DatFileEntry> entries) {
  PyObject* object = entry_iterator_type->tp_alloc(entry_iterator_type, 0);
  if (object == nullptr) throw py::error_already_set();
  auto* it = reinterpret_cast<EntryIteratorObject*>(object);
  // tp_alloc zeroes the memory but runs no C++ constructor, so the shared_ptr is constructed in
  // place. Assigning to it would use an object whose life has not begun.
  new (&it->owner) std::shared_ptr<const void>(std::move(owner));
  it->next = entries.data();
  it->end = entries.data() + entries.size();
  return py::reinterpret_steal<py::iterator>(object);
}

py::object make_entry(const DatFileEntry& e) {
  PyObject* object = new_entry(e);
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

}  // namespace tarnwick_python
