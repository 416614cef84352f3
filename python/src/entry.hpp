// tarnwick.Entry: a directory entry as a small native type (the entry's 24
// bytes inline, fields made into ints when read), so that listing a large
// archive costs one allocation per entry and no registration.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <span>

#include "tarnwick_dat/lib.hpp"

namespace tarnwick_python {

namespace py = pybind11;

// An entry of the index as Python sees it.
struct Entry {
  tarnwick_dat::DatFileEntry entry;
};

// Creates the type and adds it to `m` as Entry; called once, by the module's
// initialisation, before any Entry is made.
void bind_entry(py::module_& m);

// A new Entry object holding `e`.
py::object make_entry(const tarnwick_dat::DatFileEntry& e);

// Entries as a list of Entry objects, made straight from the library's span.
struct EntryList {
  std::shared_ptr<const void> owner;  // what holds the entries
  std::span<const tarnwick_dat::DatFileEntry> entries;
};

// An iterator making each Entry of `entries` as it is reached, so that a
// large archive is walked without a list of all its entries; it keeps `owner`
// (what holds the entries) alive.
py::iterator make_entry_iterator(std::shared_ptr<const void> owner, std::span<const tarnwick_dat::DatFileEntry> entries);

}  // namespace tarnwick_python

namespace pybind11::detail {

// Entries cross into Python as the native type; signatures name it Entry.
template <>
struct type_caster<tarnwick_python::Entry> {
  PYBIND11_TYPE_CASTER(tarnwick_python::Entry, const_name("Entry"));
  bool load(handle, bool) { return false; }
  static handle cast(const tarnwick_python::Entry& e, return_value_policy, handle) {
    return tarnwick_python::make_entry(e.entry).release();
  }
};

// A list of Entry objects; signatures name it List[Entry].
template <>
struct type_caster<tarnwick_python::EntryList> {
  PYBIND11_TYPE_CASTER(tarnwick_python::EntryList, const_name("List[Entry]"));
  bool load(handle, bool) { return false; }
  static handle cast(const tarnwick_python::EntryList& list, return_value_policy, handle) {
    object out = reinterpret_steal<object>(PyList_New(static_cast<Py_ssize_t>(list.entries.size())));
    if (!out) throw error_already_set();
    Py_ssize_t at = 0;
    for (const auto& e : list.entries) PyList_SET_ITEM(out.ptr(), at++, tarnwick_python::make_entry(e).release().ptr());
    return out.release();
  }
};

}  // namespace pybind11::detail
