#include "engine/sst/iterator/source_iterator.h"

#include "engine/format/internal_key.h"

namespace quorvane::engine::sst::iterator {

int compare_merge_keys(std::string_view a, std::string_view b) {
  auto parses = [](std::string_view k) {
    return k.size() >= kInternalKeyTrailerSize && static_cast<uint8_t>(k.back()) < 4;
  };
  if (parses(a) && parses(b)) return compare_internal_keys(a, b);
  return compare_table_keys(a, b);
}

}  // namespace quorvane::engine::sst::iterator
