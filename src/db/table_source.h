// TableSource: where the database's reads find the table files of a column
// family. The database asks it for the family's current version on every
// read and keeps the returned handle for the read's whole life, so a flush or
// compaction that installs a new version meanwhile does not disturb it.
//
// VersionSetTableSource answers from a VersionSet (the MANIFEST-backed record
// of table files). Without a source the database reads its memtables only.
//
// Thread safety: current_version may be called from any thread at any time.
#pragma once

#include <memory>

#include "db/db_types.h"
#include "engine/version/version.h"

namespace quorvane::engine::version {
class VersionSet;
}

namespace quorvane::db {

class TableSource {
 public:
  virtual ~TableSource() = default;
  // The family's current version, or null for a family without one.
  virtual engine::version::VersionPtr current_version(ColumnFamilyId cf) const = 0;
};

using TableSourcePtr = std::shared_ptr<const TableSource>;

class VersionSetTableSource final : public TableSource {
 public:
  explicit VersionSetTableSource(std::shared_ptr<engine::version::VersionSet> versions)
      : versions(std::move(versions)) {}
  engine::version::VersionPtr current_version(ColumnFamilyId cf) const override;

 private:
  std::shared_ptr<engine::version::VersionSet> versions;
};

}  // namespace quorvane::db
