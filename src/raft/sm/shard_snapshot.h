// Shard snapshots on the state machine's side: the state digest of a shard,
// the export of a shard as a frame stream, and the install of a spooled
// stream (with its shrink guard and the restore clear).
//
// Install safety: the install first reads the whole spool once, read-only,
// and refuses anything but a complete, well-formed stream whose column
// families all exist locally (and, unless QUORVANE_SNAPSHOT_ACCEPT_SHRINK is
// on, one that passes the shrink guard). Only then does it hard-link the
// spool as its intent file "shard-{id}-{index}.snapinstall" in the spool's
// directory (synced), clear and refill, flush, record flush evidence, and
// remove the intent. A crash after the intent exists is finished at the next
// start by resume_interrupted_install, which replays the intent file: so a
// crash leaves the old state (no intent) or ends in the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_impl.h"
#include "raft/sm/db_sm.h"
#include "raft/sm/snap_frame.h"
#include "raft/sm/snapshot_payload.h"
#include "raft/sm/snapshot_types.h"

namespace quorvane::raft::sm {

// ---------------------------------------------------------------- digest


// XXH3-128 of (len name, name, len key, key, len value, value), lengths as
// u64 little-endian.
unsigned __int128 state_digest_entry_hash(std::string_view cf_name, std::string_view key, std::string_view value);

// The value a graph family's row stands for: a 15-byte value-log pointer
// (first byte 0xFD) on a vector key (role 2, optionally behind 0xFE and a
// big-endian partition id, then an 8-byte node id) is replaced by the
// vector's bytes, none when they cannot be read; any other value as is.
std::optional<std::string> resolve_vector_value(db::DbImpl& database, ColumnFamilyId cf, std::string_view key,
                                                std::string_view value);

// Scans the families (sorted by name) inside [start, end) at read_seq (graph
// families at the sequence after their pre-flush). None when a scan fails
// (logged).
std::optional<StateDigest> scan_state_digest(db::DbImpl& database, const std::vector<ColumnFamilyId>& ids,
                                             const std::string& start_key, const std::string& end_key,
                                             uint64_t read_seq, uint64_t applied_index, uint64_t shard_id);

// ---------------------------------------------------------------- export


// Writes Header, per family CfBegin / Entries.. / CfEnd, End and the end
// item into the sink. ids ascending; key-value families read at read_seq.
// False when it stopped early (logged, unless the receiver went away).
bool export_shard_snapshot(db::DbImpl& database, const std::vector<ColumnFamilyId>& ids, const ShardRange& range,
                           uint64_t read_seq, const SnapFrameSink& sink);

// ---------------------------------------------------------------- install


struct InstallOptions {
  bool skip_shrink_guard = false;  // resuming an install already admitted
  InstallStepHook step;
};

// The spool install. Deletes spool_path when done, whatever the outcome.
bool install_snapshot_from_spool(db::DbImpl& database, ShardCfSet& shard_cfs, const std::string& spool_path,
                                 uint64_t shard_id, uint64_t index, const InstallOptions& options = {});

// Deletes every key of the family visible now inside [start, end), stamped
// (shard, index); a graph family is truncated whole.
bool clear_shard_for_restore(db::DbImpl& database, ColumnFamilyId cf, bool graph, std::string_view start_key,
                             std::string_view end_key, uint64_t shard_id, uint64_t index);

// Restores a decoded single-record payload: per family, clear the range and
// write its entries in batches of 4,096; flush; extend the shard's set.
// Every named family must exist locally before anything is cleared.
bool restore_payload(db::DbImpl& database, ShardCfSet& shard_cfs, const ShardSnapshotPayload& payload,
                     uint64_t shard_id, uint64_t index);

// The intent file of an interrupted install of shard_id in dir, with its
// index; none when there is none.
std::optional<std::pair<std::string, uint64_t>> find_install_intent(const std::string& dir, uint64_t shard_id);

// Removes the stale "*.snapspool" files of dir (start-up); returns how many.
size_t purge_stale_spool_files(const std::string& dir);

}  // namespace quorvane::raft::sm
