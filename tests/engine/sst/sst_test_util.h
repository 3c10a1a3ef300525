// Helpers shared by the table-layer tests.
#pragma once

#include <string>

#include <fmt/format.h>
#include <string_view>
#include <vector>

#include "engine/format/internal_key.h"

namespace quorvane::engine::sst::testing {

inline std::string ikey(std::string_view user_key, uint64_t seq, ValueType type = ValueType::Put) {
  return make_internal_key(user_key, seq, type);
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace quorvane::engine::sst::testing
