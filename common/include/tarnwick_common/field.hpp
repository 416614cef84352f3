// Record fields that know where they are declared, so a reader can name the
// field and its source line when the field cannot be read.
#pragma once

#include <source_location>
#include <string_view>

namespace tarnwick_common {

// A field's name and the source location of its declaration. Built by TW_FIELD
// on the declaration's own line; the build maps the source root away so the
// file name is repository-relative.
struct FieldSite {
  std::string_view name;
  std::source_location where = std::source_location::current();
};

}  // namespace tarnwick_common

// Declares member `name` of the given type (value-initialised) and, on the same
// line, the static `name_site` that records where it was declared.
#define TW_FIELD(name, ...) \
  __VA_ARGS__ name{};       \
  static constexpr ::tarnwick_common::FieldSite name##_site { #name }
