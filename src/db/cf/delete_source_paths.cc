#include "db/cf/delete_source_paths.h"

#include "engine/version/delete_source.h"

namespace quorvane::db::cf {

std::string cf_delete_source_path(const std::string& sst_dir, uint64_t file_number,
                                  const std::optional<std::string>& cf_dir_name) {
  std::string dir = cf_dir_name ? sst_dir + "/" + *cf_dir_name : sst_dir;
  return dir + "/" + engine::version::delete_source_file_name(file_number);
}

}  // namespace quorvane::db::cf
