// WalRouter: the Raft log lanes of a data node. Every lane is a complete
// RaftWal directory; a shard logs into lane (shard id mod lane count):
//
//   raft.wal/            lane 0 (its segments and FLOORS)
//   raft.wal/lane-01/    lane 1, ... up to lane-63
//   raft.wal/lane-NN/    NN >= lane count: a retired lane, opened and read,
//                        never written by nodes
//
// When the lane count changes, open moves every shard's log into its home
// lane (lane migration) before any node starts, and releases it in the lane
// it came from with a durable truncate record, so that a later restart never
// copies the old lane's entries back over newer ones. Reading a shard merges
// what every lane holds by (last term, last index), the Raft order of logs.
//
// Thread safety: the router does not change after open; the lanes lock for
// themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "raft/wal/raft_wal.h"

namespace quorvane::raft::wal {

inline constexpr const char* kWalRouterTarget = "quorvane::raft::wal_router";
inline constexpr uint64_t kMaxLanes = 64;

// QUORVANE_RAFT_WAL_LANES: default 1, 0 gives 1, above 64 gives 64.
uint64_t wal_lanes_setting();

// The directory of lane n under root: root itself for lane 0, else
// "lane-{:02}".
std::string lane_dir(const std::string& root, uint64_t lane);

// Folds `other` into `acc`: the log that is further along by (last term,
// last index; on a tie `acc`) keeps its entries, snapshot point and commit
// index; a log without entries wins only over a log that knows nothing of
// the shard (no entries, snapshot point 0). The other log's snapshot point and commit index are not used: a
// lane that released a shard holds a floor there that says nothing about the
// state machine or about what was committed. The higher term's hard state
// wins (on equal terms a vote fills a missing one).
void merge_replayed(ReplayedLog& acc, const ReplayedLog& other);

class WalRouter {
 public:
  struct RetiredLane {
    uint64_t number;
    std::shared_ptr<RaftWal> wal;
  };

  // Opens every lane (and retired lane) with both switches set to no_fsync,
  // then migrates shards when lanes > 1 or a retired lane exists. The first
  // lane that fails to open, or a failed copy, fails the open.
  [[nodiscard]] static engine::DbResult<std::shared_ptr<WalRouter>> open(
      const std::string& root, bool no_fsync, uint64_t lanes, std::shared_ptr<util::FileSystem> fs = nullptr);

  // open() with the data node's settings: QUORVANE_SHARD_WAL_NO_FSYNC (the
  // switch warned about by shard_wal_open_options) and QUORVANE_RAFT_WAL_LANES.
  [[nodiscard]] static engine::DbResult<std::shared_ptr<WalRouter>> open_with_settings(
      const std::string& root, std::shared_ptr<util::FileSystem> fs = nullptr);

  const std::shared_ptr<RaftWal>& lane_for(uint64_t shard) const { return lane_list[shard % lane_list.size()]; }
  const std::vector<std::shared_ptr<RaftWal>>& lanes() const { return lane_list; }
  const std::vector<RetiredLane>& retired() const { return retired_list; }

  // The shard's log merged over every lane, home lane first.
  [[nodiscard]] engine::DbResult<ReplayedLog> load_shard(uint64_t shard) const;

  // Truncates the shard's log in its home lane through the highest index the
  // lane holds for it; failures are logged, never returned.
  void release_dead_shard(uint64_t shard) const;

  // The start-up clean-ups on every lane and retired lane; counts summed.
  uint64_t idle_shard_cleanup(const std::map<uint64_t, uint64_t>& durable_index, uint64_t threshold, bool dry_run);
  uint64_t stale_suffix_cleanup(const std::map<uint64_t, uint64_t>& log_last_index,
                                const std::map<uint64_t, uint64_t>& durable_index, bool dry_run);
  uint64_t orphan_shard_cleanup(const LiveShardSet& live, bool dry_run);

  // The data node's start-up clean-ups: reads QUORVANE_WAL_GC_ORPHAN_SHARDS,
  // QUORVANE_WAL_GC_STALE_SUFFIX and QUORVANE_WAL_GC_IDLE_SHARDS in that
  // order (cleanup_mode) and runs each one that is switched on, the idle one
  // with threshold 0. Failures are logged by the clean-ups; nothing stops.
  struct StartupCleanupInputs {
    LiveShardSet live;                               // orphan clean-up
    std::map<uint64_t, uint64_t> log_last_index;     // stale-suffix clean-up
    std::map<uint64_t, uint64_t> durable_index;      // stale-suffix and idle-shard
  };
  void run_startup_cleanups(const StartupCleanupInputs& in);

  // Stops every lane's I/O thread (tests and orderly shutdown).
  void shutdown();

  // Shards moved (or released without a copy) by the last open's migration.
  uint64_t migrated_shards() const { return migrated; }

 private:
  std::vector<std::shared_ptr<RaftWal>> lane_list;
  std::vector<RetiredLane> retired_list;
  uint64_t migrated = 0;

  [[nodiscard]] engine::DbResult<void> migrate();
};

}  // namespace quorvane::raft::wal
