// Helpers shared by the version tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/format/internal_key.h"
#include "engine/sst/file_metadata.h"

namespace quorvane::engine::version::testing {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline std::string ikey(std::string_view user_key, uint64_t seq = 1, ValueType type = ValueType::Put) {
  return make_internal_key(user_key, seq, type);
}

inline sst::FileMetaDataPtr file(uint64_t number, std::string_view smallest, std::string_view largest,
                                 uint64_t size = 100, sst::FileType type = sst::FileType::Sst) {
  auto f = std::make_shared<sst::FileMetaData>();
  f->file_number = number;
  f->file_size = size;
  f->num_entries = 1;
  f->smallest_key = ikey(smallest, 10);
  f->largest_key = ikey(largest, 1);
  f->file_type = type;
  return f;
}

}  // namespace quorvane::engine::version::testing
