// Where a column family's delete-source file belongs. Lookup with the
// fallback to the older flat layout is engine::version::delete_source_path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::db::cf {

// sst_dir, joined with the family's directory name when one is given, and
// "<number, at least six digits>.del". Never touches the disk.
std::string cf_delete_source_path(const std::string& sst_dir, uint64_t file_number,
                                  const std::optional<std::string>& cf_dir_name);

}  // namespace quorvane::db::cf
