#include "db/table_source.h"

#include "engine/version/version_set.h"

namespace quorvane::db {

engine::version::VersionPtr VersionSetTableSource::current_version(ColumnFamilyId cf) const {
  return versions->cf_handle(cf);
}

}  // namespace quorvane::db
