// Installing a finished compaction: one MANIFEST edit that adds the outputs
// at the output level and deletes the inputs, the clean-up of graph
// tombstones the compaction purged (a new delete-source generation), the
// hand-over of the obsolete inputs to delayed deletion, a warm table cache and
// a wake-up of writers stalled on level-0 files.
//
// Refusals (the outputs, except trivially moved files, are deleted at once):
//   - an input left the column family's current version while the merge ran
//     (truncate or reset): installing would bring deleted data back;
//   - an output overlaps, at a level of 1 or more, a file of the output level
//     that is not an input: levels 1 to 6 must stay free of overlaps.
//
// Inputs leave the disk only through PendingUnlink, never from here.
//
// Thread safety: installs of different column families may run at once;
// edits are serialised by the version set. A family's delete-source lock is
// taken before log_and_apply (which never takes it).
#pragma once

#include <functional>
#include <memory>

#include "db/compaction/pending_unlink.h"
#include "engine/format/db_error.h"
#include "engine/sst/table_cache.h"
#include "engine/version/compaction/executor.h"
#include "engine/version/version_set.h"

namespace quorvane::db::compaction {

using engine::DbResult;

struct CompactionInstaller {
  engine::version::VersionSet& versions;
  PendingUnlink& pending_unlink;
  // Evicted for every obsolete input, warmed with every output; may be null.
  engine::sst::TableCachePtr table_cache;
  // Wakes writers waiting for fewer level-0 files; may be empty.
  std::function<void()> notify_write_room;

  // Errors: InvalidColumnFamily("CF id {} not found"); InvalidArgument for a
  // stale result ("compaction result for cf {} superseded: input file {} was
  // removed (truncate) while the merge ran") or an overlapping one; Io when
  // the new delete-source file cannot be written; the errors of
  // log_and_apply and sync_manifest.
  [[nodiscard]] DbResult<void> apply_compaction_result(const engine::version::CompactionPlan& plan,
                                                       const engine::version::compaction::CompactionResult& result);
};

}  // namespace quorvane::db::compaction
