// Scoped names: "namespace\x1fdatabase\x1frest".
//
// Names of column families, indexes and graphs that live inside a namespace
// and a database carry both in front of their own name, separated by the unit
// separator byte 0x1F. Names without that shape belong to the database
// "default" of the namespace "default".
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// The separator byte of scoped names (U+001F).
inline constexpr char kScopeSeparator = '\x1f';

struct ScopedName {
  std::string namespace_name;
  std::string database;
  std::string rest;

  bool operator==(const ScopedName&) const = default;
};

// Splits `name` at the separator into at most three parts. When all three are
// present (any of them may be empty, and the third keeps further separators)
// they are returned in order; otherwise ("default", "default", name).
ScopedName split_scoped_name(std::string_view name);

}  // namespace quorvane::util
