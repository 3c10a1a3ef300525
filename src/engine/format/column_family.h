// Column-family identity shared by the write path, versions and the database
// interface.
#pragma once

#include <cstdint>

namespace quorvane::engine {

// Ids below 256 are allocated by the node itself; larger ones come from the
// metadata plane.
using ColumnFamilyId = uint32_t;

enum class ColumnFamilyType : uint8_t {
  System = 0,
  User = 1,
  Graph = 2,
};

}  // namespace quorvane::engine
