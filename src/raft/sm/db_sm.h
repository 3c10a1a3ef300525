// DbSM: the state machine of one shard's Raft group. It turns each committed
// entry into writes on the shard's column families in the node's shared
// database, without the database's own write-ahead log: the shard's Raft log
// is the durable record of unflushed writes. Every write is stamped with
// (shard id, index) on the memtables it reaches, so the flushed index (the
// highest index whose writes are all in table files) can be proven and the
// Raft log compacted up to it.
//
// Entry payloads:
//   the 29 bytes "zquorvane:op-digest-anchor:v1"  anchor of the op digest
//   a write batch in its proposal form            applied at the index
//   0x00 followed by such a batch                 the same (facade form)
//   anything else (the empty payload included)    a no-op
//
// Crash replay: after a restart the Raft node applies again every entry
// above its log start. Entries whose writes to a column family are already
// in table files (the family's flush evidence for this shard is at or above
// the entry's index) skip that family, so no write, and in particular no
// merge operand, is applied twice. The owner must therefore start its node
// with reapply_from_snapshot on.
//
// Failures are values: an apply that cannot complete answers Failed and the
// Raft node applies the same entry again after a back-off.
//
// Locks (never two at once): the digest mutex (chain, resume, checkpoint),
// the shard column-family set's mutex, the shard range's reader-writer lock.
//
// Thread safety: apply is called by the node, one entry at a time; every
// other operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/db_impl.h"
#include "raft/node/environment.h"
#include "raft/sm/apply_result.h"
#include "raft/sm/op_digest.h"
#include "raft/sm/snapshot_types.h"
#include "util/blocking_pool.h"

namespace quorvane::raft::sm {

using engine::ColumnFamilyId;

inline constexpr std::string_view kTarget = "quorvane::raft::state_machine";

struct ShardRange {
  std::string start_key;
  std::string end_key;
  uint64_t shard_id = 0;
};
// The shard's range, shared with the shard engine (which changes it on split
// and merge).
struct ShardRangeCell {
  mutable std::shared_mutex lock;
  ShardRange range;
};
using ShardRangeHandle = std::shared_ptr<ShardRangeCell>;

// Metadata-global column-family id -> this node's id; none when the node has
// no such family.
using CfIdTranslator = std::function<std::optional<ColumnFamilyId>(ColumnFamilyId)>;
// Creates the families the node lacks; true when the apply should be tried
// again.
using ApplyHealHook = std::function<bool(const std::vector<ColumnFamilyId>&)>;

// Every family the shard owns or has written. Ordered, so back-pressure and
// flushes visit the families in id order.
struct ShardCfSet {
  std::mutex lock;
  std::set<ColumnFamilyId> ids;
};

// Answered by the flushed-index computation.
struct FlushedIndex {
  std::optional<uint64_t> value;  // none: unknown
};

// The one database step of every replicated write: the batch at a Raft index
// with the stamp (shard id, index) when the shard id is not 0.
[[nodiscard]] db::DbResult<db::ApplyAck> apply_batch_no_wal_at(db::DbImpl& database, uint64_t index,
                                                               uint64_t shard_id, engine::batch::WriteBatch batch);

// Records flush evidence (shard id, index) for every family of ids that the
// database knows; the first failure ends it (later families get none).
[[nodiscard]] db::DbResult<void> persist_flush_evidence(db::DbImpl& database, const std::set<ColumnFamilyId>& ids,
                                                        uint64_t shard_id, uint64_t index);

// The highest index up to which everything the shard applied to the
// families is in table files; none when nothing proves one (see
// flushed_index.cc for the rules).
std::optional<uint64_t> flushed_index(db::DbImpl& database, const std::set<ColumnFamilyId>& ids,
                                      uint64_t last_applied, uint64_t shard_id);

// The flush handle the Raft node holds for flush decisions.
class DbFlushHandle final : public node::FlushHooks {
 public:
  DbFlushHandle(std::shared_ptr<db::DbImpl> database, std::shared_ptr<ShardCfSet> cfs,
                std::shared_ptr<std::atomic<bool>> flush_in_flight, uint64_t shard_id,
                std::shared_ptr<util::BlockingPool> pool);
  std::optional<uint64_t> flushed_index(uint64_t applied) override;
  void force_flush() override;
  std::optional<std::string> lsm_backpressure() override;

 private:
  std::shared_ptr<db::DbImpl> database;
  std::shared_ptr<ShardCfSet> cfs;
  std::shared_ptr<std::atomic<bool>> in_flight;
  uint64_t shard;
  std::shared_ptr<util::BlockingPool> pool;
};

class DbSM final : public node::StateMachine {
 public:
  // pool runs background flushes and the awaitable apply's database work;
  // without one a background flush runs on a thread of its own.
  explicit DbSM(std::shared_ptr<db::DbImpl> database, std::shared_ptr<util::BlockingPool> pool = nullptr);

  // Construction steps, in this order, before the node gets the machine.
  DbSM& with_range(ShardRangeHandle range);
  DbSM& with_cf_ids(const std::vector<ColumnFamilyId>& ids);
  void set_cf_id_translator(CfIdTranslator translator) { translate = std::move(translator); }
  void set_apply_heal_hook(ApplyHealHook hook) { heal = std::move(hook); }

  // ---- apply ----
  // Applies one committed entry on the calling thread.
  ApplyResult apply_entry(std::string_view payload, uint64_t index);
  // The same, with the database work on the pool (when one was given), so a
  // runtime worker awaiting it never blocks. A job that throws answers
  // Failed("apply task for index={} panicked/cancelled: {}").
  asio::awaitable<ApplyResult> apply(std::string payload, uint64_t index);

  uint64_t applied_index() const { return applied.load(); }
  uint64_t shard_id() const { return shard; }
  std::set<ColumnFamilyId> shard_cf_ids() const;

  // ---- op-stream digest ----
  void anchor_op_digest(uint64_t index);
  void fold_op_digest(uint64_t index, std::optional<std::string_view> payload);
  // None while QUORVANE_OPSTREAM_DIGEST is off or no chain exists.
  std::optional<OpDigestChain> op_digest_chain();
  // Before the node moves its log start up to index: persists the chain
  // when it changed since the last checkpoint, then flush evidence at index
  // for the shard's families. Failures are logged.
  void checkpoint_op_digest(uint64_t index);

  // ---- flushing ----
  std::optional<uint64_t> flushed_index();
  // known max(value, floor), or unknown.
  std::optional<uint64_t> flushed_index_with_floor();
  void set_flushed_index_floor(uint64_t floor) { flushed_floor.store(floor); }
  bool has_unstamped_buffered_bytes();
  void force_flush();
  std::optional<std::string> lsm_backpressure();
  std::shared_ptr<DbFlushHandle> flush_handle();

  // ---- node::StateMachine ----
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t term, std::string_view data) override;
  std::optional<std::string> admit() override { return lsm_backpressure(); }
  std::shared_ptr<node::FlushHooks> flush_hooks() override { return flush_handle(); }
  bool digest_support() const override { return true; }
  std::optional<node::OpStreamDigest> op_stream_digest() override;
  std::function<node::StateDigestReply()> state_digest_source() override;

  // ---- snapshots ----
  // Each hook blocks its caller until done: the owner calls them off the
  // runtime's workers (the pool for blocking work). None / false without a
  // shard range.

  // A digest job of the shard's range as of the applied index now; a ready
  // one when the cached digest covers it. None from the job: the scan failed.
  std::optional<std::function<std::optional<StateDigest>()>> state_digest_job();
  std::optional<StateDigest> cached_state_digest();
  // An export job consistent at the applied index now (the database
  // snapshot is pinned until the job ends or is dropped). Returns the
  // job's index too.
  struct ExportJob {
    uint64_t index = 0;
    std::function<bool(SnapFrameSink)> run;
  };
  std::optional<ExportJob> snapshot_export_job();
  // Empty with a range (the shard is never one payload record); none without.
  std::optional<std::string> snapshot_payload();
  // Installs a single-record payload (the older form) at index.
  bool restore_snapshot(uint64_t index, std::string payload);
  // Installs a spooled frame stream at index; the spool file is removed.
  bool install_framed_snapshot(const std::string& spool_path, uint64_t index);
  // Fast-forwards to index when the echo equals the cached digest and
  // nothing was applied or re-scoped since.
  bool install_verified(std::string_view digest_echo, uint64_t index);
  // Clears the shard's range in all its families; applied index 0.
  bool reset_for_full_replay();
  // At start-up, before the node applies anything: finishes an install a
  // crash interrupted (its intent file in spool_dir) and answers the index
  // the shard now stands at; none when there was nothing to finish or it
  // failed.
  std::optional<uint64_t> resume_interrupted_install(const std::string& spool_dir);
  void set_install_step_hook(InstallStepHook hook) { install_step = std::move(hook); }

 private:
  void complete_install(uint64_t index);

  ApplyResult apply_batch(std::string_view payload, uint64_t index, engine::batch::WriteBatch decoded);
  // The batch without the entries of families whose writes at index are
  // already in table files; none when nothing is left to write.
  std::optional<engine::batch::WriteBatch> without_durable(engine::batch::WriteBatch batch, uint64_t index);
  uint64_t replay_floor(ColumnFamilyId cf);
  void resume_locked();

  std::shared_ptr<db::DbImpl> database;
  std::shared_ptr<util::BlockingPool> pool;
  CfIdTranslator translate;
  ApplyHealHook heal;
  ShardRangeHandle range;
  uint64_t shard = 0;
  std::atomic<uint64_t> applied{0};
  std::atomic<uint64_t> flushed_floor{0};
  std::shared_ptr<ShardCfSet> cfs = std::make_shared<ShardCfSet>();
  std::shared_ptr<std::atomic<bool>> flush_in_flight = std::make_shared<std::atomic<bool>>(false);

  // Guarded by digest_lock.
  std::mutex digest_lock;
  std::optional<OpDigestChain> chain;
  struct Checkpointed {
    uint64_t anchor = 0;
    uint64_t covers = 0;
  };
  std::optional<Checkpointed> last_checkpoint;
  bool loaded = false;

  // Per family, the index up to which its writes were in table files when
  // the family was first met by this run (touched only by the applying
  // thread).
  std::map<ColumnFamilyId, uint64_t> replay_floors;

  struct DigestCache {
    std::mutex lock;
    std::optional<StateDigest> digest;
  };
  std::shared_ptr<DigestCache> digest_cache = std::make_shared<DigestCache>();
  std::shared_ptr<std::mutex> digest_scan_guard = std::make_shared<std::mutex>();
  InstallStepHook install_step;
};

}  // namespace quorvane::raft::sm
