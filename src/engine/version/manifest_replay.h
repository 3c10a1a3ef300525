// Replay of the MANIFEST at open: rebuilds the column families, their
// versions and the counters record by record, and tells a torn tail (which
// is tolerated) from damage in the middle (which stops the open).
//
// Runs on the opening thread before the version set is shared.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/format/db_error.h"
#include "engine/version/column_family.h"

namespace quorvane::engine::version {

using CfMap = std::unordered_map<ColumnFamilyId, ColumnFamilyPtr>;
using MergeOperatorsByName = std::map<std::string, MergeOperatorPtr, std::less<>>;

struct OpDigestCheckpoint {
  uint64_t op_anchor = 0;
  uint64_t op_covers = 0;
  std::array<uint8_t, 16> op_digest{};
  bool operator==(const OpDigestCheckpoint&) const = default;
};

// Replaces the stored checkpoint when covers is at least the stored one.
void merge_checkpoint(std::map<uint64_t, OpDigestCheckpoint>& table, const OpStreamCheckpoint& cp);

struct ReplayContext {
  CfMap cfs;
  const MergeOperatorsByName* merge_operators = nullptr;
  sst::TableCachePtr table_cache;
  std::map<uint64_t, OpDigestCheckpoint> checkpoints;
  uint64_t last_seq = 0;
  uint64_t next_file = 1;
  uint64_t min_log = 0;
  // The largest id any add or drop record named, so that ids of dropped
  // families are never handed out again.
  std::optional<ColumnFamilyId> max_cf_id_seen;
};

struct ReplayOutcome {
  uint64_t records = 0;
  // The file offset just past the last whole record.
  uint64_t good_len = 0;
  // Reading stopped at damage with nothing valid after it.
  bool torn_tail = false;
};

// Errors: Corruption with the read error's text; the decode error of a bad
// record; UnknownColumnFamily("<id>") for a file edit of a family no add
// introduced (a file edit of a family an earlier record dropped is skipped
// with a warning); Corruption("MANIFEST replay halted at corrupt or truncated
// record: <path>") for interior damage.
[[nodiscard]] DbResult<ReplayOutcome> replay_manifest(util::FileSystem& fs, const std::string& path,
                                                      ReplayContext& ctx);

}  // namespace quorvane::engine::version
