// DbPaths: where a database keeps its files. Each directory defaults to a
// subdirectory of the database directory ("wal", "sst", "manifest") unless
// the configuration names another.
#pragma once

#include <optional>
#include <string>

namespace quorvane::engine::version {

struct DbPaths {
  std::string db_dir;
  std::string wal_dir;
  std::string sst_dir;
  std::string manifest_dir;

  static DbPaths for_directory(const std::string& db_dir, const std::optional<std::string>& wal_dir = std::nullopt,
                               const std::optional<std::string>& sst_dir = std::nullopt,
                               const std::optional<std::string>& manifest_dir = std::nullopt) {
    return DbPaths{db_dir, wal_dir.value_or(db_dir + "/wal"), sst_dir.value_or(db_dir + "/sst"),
                   manifest_dir.value_or(db_dir + "/manifest")};
  }
};

}  // namespace quorvane::engine::version
