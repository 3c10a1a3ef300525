// DbImpl: the local database. Writes go through the write-ahead log into the
// memtables; reads see the memtables and the table files of each column
// family's current version (through the TableSource, see table_source.h).
//
// Write ordering: `write_gate` admits one writer at a time among an
// uncontended write, a write-group leader, a conditional write and the
// single-put fast road. Only the gate holder appends to the log, takes and
// publishes sequence numbers for those writes, so log records appear in
// sequence order. Replicated applies (resolve_conditional_entry) take
// sequence numbers with the same atomics without the gate.
//
// Visibility: a write's entries are inserted under sequences above the
// published last_sequence, which is raised (atomic maximum) only after the
// last insert of the write or group; reads load last_sequence once per call
// and never lock the write path, so a write is visible as a whole.
//
// Blocking: write, conditional_write and the single-key writes block the
// calling thread (queue waits, the leader's spin on its followers, the spin on
// the gate, stall waits of at most 10 ms each).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/cf/cf_stats.h"
#include "db/cf/vector_passes.h"
#include "db/compaction/pending_unlink.h"
#include "db/db.h"
#include "db/flush/flusher.h"
#include "db/flush/graph_coord.h"
#include "db/flush_locks.h"
#include "db/flush_scheduler.h"
#include "db/graph_reads.h"
#include "db/merged_db_iterator.h"
#include "db/open/wal_replay.h"
#include "db/options.h"
#include "db/scan.h"
#include "db/table_reads.h"
#include "db/table_source.h"
#include "db/version_stand_in.h"
#include "engine/background/auto_tuner.h"
#include "engine/background/background_worker.h"
#include "engine/background/compaction_command.h"
#include "engine/background/compaction_host.h"
#include "engine/background/compaction_tick.h"
#include "engine/background/rate_limiter.h"
#include "engine/batch/key_changes.h"
#include "engine/mem/memtable_set.h"
#include "engine/version/version_set.h"
#include "engine/wal/wal_rotation.h"
#include "util/fs.h"

namespace quorvane::db {

using engine::mem::LogStamp;

// Per-column-family byte totals of a batch (size_estimate increments),
// ordered by id.
using CfBytes = std::map<ColumnFamilyId, uint64_t>;
CfBytes batch_cf_bytes(const WriteBatch& b);

// The target (column family, key) of a batch's single conditional entry.
// InvalidArgument "conditional_write requires a conditional entry" /
// "conditional_write requires exactly one conditional entry".
[[nodiscard]] DbResult<std::pair<ColumnFamilyId, std::string>> conditional_target(const WriteBatch& b);

// QUORVANE_GRAPH_SUBCOMPACTIONS: output files a graph compaction may write
// in parallel; default 1, values above 8 give 8, 0 and unparsable values 1.
uint64_t graph_subcompactions_from_env();

class DbImpl final : public Db,
                     public engine::background::FlushTarget,
                     public engine::background::CompactionHost,
                     public engine::background::CompactionTarget,
                     public engine::background::TickHost,
                     public engine::background::FlushJobTarget,
                     public std::enable_shared_from_this<DbImpl> {
 public:
  // Opens the database directory (creating it unless create_if_missing is
  // off): recovers the MANIFEST-backed version set, keeps every file number
  // found on disk from being handed out again, creates the column families
  // of the options that are missing, starts a new log segment and the
  // background pools, replays the write-ahead-log segments of earlier runs
  // (stopping at interior damage; memtables filled meanwhile are flushed),
  // cleans up orphan table files and schedules the compactions that are
  // already due.
  // Errors: Io (directories), Other("DB does not exist"), the version set's
  // recovery errors, a log record that cannot be applied, the MANIFEST write
  // of the file-number counter.
  [[nodiscard]] static DbResult<std::shared_ptr<DbImpl>> open(DbOptions options,
                                                              std::shared_ptr<util::FileSystem> fs = nullptr);
  // Opens the directory with the settings of its options file ("config.yaml",
  // "config.json" or "config.ini"; defaults when there is none). A file that
  // exists but cannot be read or parsed refuses the open with a Config error
  // naming the file: defaults could point at other directories and hide the
  // data. Otherwise as open().
  [[nodiscard]] static DbResult<std::shared_ptr<DbImpl>> open_directory(const std::string& path,
                                                                        std::shared_ptr<util::FileSystem> fs = nullptr);
  ~DbImpl() override;

  // --- Db ---
  DbResult<ColumnFamilyPtr> create_column_family_default(std::string_view name, MergeOperatorPtr merge) override;
  DbResult<ColumnFamilyId> create_column_family_with_id(ColumnFamilyId id, std::string_view name,
                                                        MergeOperatorPtr merge, ColumnFamilyType type) override;
  DbResult<ColumnFamilyPtr> create_column_family(std::string_view name, MergeOperatorPtr merge,
                                                 ColumnFamilyType type) override;
  DbResult<void> drop_column_family(ColumnFamilyId cf) override;
  std::optional<ColumnFamilyId> column_family_id(std::string_view name) override;
  DbResult<void> put(ColumnFamilyId cf, std::string_view key, std::string_view value) override;
  DbResult<void> put_with_ttl(ColumnFamilyId cf, std::string_view key, std::string_view value,
                              uint64_t expire_at) override;
  DbResult<void> del(ColumnFamilyId cf, std::string_view key) override;
  DbResult<void> delete_range(const DeleteRangeRequest& request) override;
  DbResult<void> write(WriteBatch batch) override;
  std::shared_ptr<Db> inner_handle() override { return nullptr; }
  DbResult<ConditionalWriteOutcome> conditional_write(WriteBatch batch) override;
  DbResult<std::pair<std::optional<std::string>, uint64_t>> get_with_seq(ColumnFamilyId cf,
                                                                         std::string_view key) override;
  DbResult<void> merge(ColumnFamilyId cf, std::string_view key, std::string_view operand) override;
  DbResult<std::optional<std::string>> get(ColumnFamilyId cf, std::string_view key) override;
  DbResult<std::optional<std::string>> get_at_seq(ColumnFamilyId cf, std::string_view key,
                                                  uint64_t sequence) override;
  DbResult<std::vector<std::optional<std::string>>> multi_get(ColumnFamilyId cf,
                                                              std::span<const std::string> keys) override;
  DbResult<std::unique_ptr<DbIterator>> new_iterator(ColumnFamilyId cf, std::optional<uint64_t> snapshot) override;
  std::unordered_set<std::string> memtable_prefix_keys(ColumnFamilyId cf, std::string_view prefix) override;
  MemtableLookup get_from_memtables(ColumnFamilyId cf, std::string_view key) override;
  std::optional<uint64_t> memtable_latest_seq(ColumnFamilyId cf, std::string_view key) override;
  DbResult<std::optional<uint64_t>> sst_latest_seq(ColumnFamilyId cf, std::string_view key) override;
  uint64_t latest_sequence() override { return versions.last_sequence.load(std::memory_order_acquire); }
  DbResult<void> flush(ColumnFamilyId cf) override;
  DbResult<void> compact_range(ColumnFamilyId cf, uint64_t level, std::optional<std::string_view> begin,
                               std::optional<std::string_view> end) override;
  uint64_t snapshot() override;
  void release_snapshot(uint64_t sequence) override;
  uint64_t oldest_snapshot() override { return snapshots.oldest(); }
  DbResult<void> flush_memtable(const engine::mem::MemTablePtr& memtable) override;
  CfRecordTablePtr cf_table_snapshot() override { return versions.cf_table(); }
  DbResult<std::vector<std::string>> graph_sst_paths(ColumnFamilyId cf) override;
  DbResult<std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>>> graph_sst_file_list(
      ColumnFamilyId cf) override;
  DbResult<std::unordered_set<uint64_t>> graph_tombstones(ColumnFamilyId cf) override;
  DbResult<std::optional<std::string>> vlog_get(ColumnFamilyId cf, std::optional<uint32_t> partition,
                                                std::string_view pointer) override;
  DbResult<std::unordered_set<uint64_t>> graph_tombstones_for_partition(ColumnFamilyId cf,
                                                                        std::optional<uint32_t> partition) override;
  DbResult<std::optional<std::string>> graph_kv_point_get(ColumnFamilyId cf, std::string_view key) override;
  DbResult<std::vector<std::optional<std::string>>> graph_kv_multi_get(ColumnFamilyId cf,
                                                                       std::span<const std::string> keys) override;
  DbResult<std::vector<std::pair<std::string, std::string>>> graph_kv_scan_sorted(ColumnFamilyId cf,
                                                                                  std::string_view prefix) override;
  DbResult<void> graph_kv_scan(ColumnFamilyId cf, std::string_view prefix, const KvVisitor& visitor) override;
  DbResult<void> graph_kv_scan_all(ColumnFamilyId cf, const KvVisitor& visitor) override;
  // Every key under the prefix whose newest version, over memtables and
  // table files, reads as deleted in graph_kv_scan (a memtable Merge counts
  // as deleted until the graph flush resolves it).
  DbResult<std::set<std::string>> graph_kv_deleted_keys(ColumnFamilyId cf, std::string_view prefix);
  void register_graph_flush_config(std::string_view group, GraphFlushConfig config) override;
  void register_graph_hooks(std::string_view group, GraphBeforeFlushHook before, GraphAfterFlushHook after) override;
  // The settings registered under the family's graph name; none for an
  // unknown family, a family without a graph name, or nothing registered.
  std::optional<GraphFlushConfig> graph_flush_config_for_cf(ColumnFamilyId cf);
  // The writer of graph table files used by graph flushes from now on;
  // until one is installed a graph flush with index rows fails Unavailable.
  void install_graph_table_writer(flush::GraphTableWriterPtr writer);
  // Stops the background pools (queued flushes are written first), syncs
  // the MANIFEST and the write-ahead log. Memtables are not flushed: their
  // rows come back from the log at the next open. Idempotent; never fails.
  DbResult<void> close() override;
  // The shutdown flush, once per database: the active memtable of every
  // family holding rows (ascending id; a family with only frozen memtables is
  // left to the background flushes and the log), the MANIFEST synced when
  // that succeeded, the value logs synced ("[DB] vlog sync-on-close: ..."),
  // then close(). A flush failure is logged and ends the visit; the close
  // still runs. A closed database returns at once.
  void flush_before_close();
  // Flushes each family in turn (flush()); a family dropped meanwhile
  // (UnknownColumnFamily) is skipped, any other failure is returned at once.
  [[nodiscard]] DbResult<void> force_flush_cfs(std::span<const ColumnFamilyId> ids);
  // Pins a family at a caller-chosen id (create_column_family_with_id without
  // its result): nothing to do when the id holds that name or the name lives
  // at another id; InvalidArgument when the id holds another name.
  [[nodiscard]] DbResult<void> create_id_pinned_column_family(ColumnFamilyId id, const std::string& name,
                                                              MergeOperatorPtr merge, ColumnFamilyType type);
  // Empties a graph family before a snapshot is restored into it: flushes
  // it, removes every table file from its version in one MANIFEST edit that
  // also records an empty delete source, and hands the removed files to
  // delayed deletion. Errors: those of flush(), UnknownColumnFamily, Io, the
  // MANIFEST's.
  [[nodiscard]] DbResult<void> truncate_graph_cf(ColumnFamilyId cf);

  // --- graph compaction coordination ---
  std::optional<GraphFlushConfig> graph_flush_config_by_name(std::string_view name);
  // Whether the family's index is being rebalanced online (graph compaction
  // pickers skip it meanwhile).
  bool graph_rebalance_in_progress(ColumnFamilyId cf);
  void set_graph_rebalance_in_progress(ColumnFamilyId cf, bool in_progress);
  // The family's table directory, its registered settings and the graph
  // compaction settings; none when graph_flush_config_for_cf gives none.
  std::optional<flush::GraphCompactionContext> graph_compaction_context(ColumnFamilyId cf);
  // What one scheduled graph compaction of a family (and partition) is
  // handed: directories, output file numbers reserved up front, the graph
  // tables it may take, and the sequence and file number of the job.
  struct GraphCompactionJobContext {
    std::string table_dir;  // the database's table-file directory
    std::string cf_dir;     // the family's own directory (cf_dir)
    // graph_subcompactions_from_env() numbers, taken one by one.
    std::vector<uint64_t> reserved_outputs;
    // Graph tables of the current version whose sub-index equals the
    // requested partition (tables without one match only no partition).
    std::set<uint64_t> live_graph_files;
    engine::background::CompactionRequest request;
    ColumnFamilyId cf_id = 0;
    std::optional<uint32_t> partition;
    uint64_t job_file_number = 0;  // taken after the reserved outputs
    uint64_t sequence = 0;         // the latest sequence when built
    std::weak_ptr<DbImpl> db;
  };
  // UnknownColumnFamily for an id the database lacks; Io when the family's
  // directory cannot be created.
  [[nodiscard]] DbResult<GraphCompactionJobContext> graph_compaction_job_context(
      ColumnFamilyId cf, std::optional<uint32_t> partition, engine::background::CompactionRequest request);
  // The frozen-level-0 safety valve of the compaction scan (see
  // flush::GraphCoordinator).
  flush::FrozenL0Outcome note_frozen_graph_l0(ColumnFamilyId cf, uint64_t l0, uint64_t stop,
                                              const flush::GraphPickBreakdown& breakdown, std::string_view label);
  void clear_frozen_graph_l0(ColumnFamilyId cf);

  // --- FlushTarget (background flush pool) ---
  void flush_memtables(std::vector<engine::mem::MemTablePtr> memtables) override;
  // --- FlushJobTarget (the flush command a flush thread runs) ---
  // Writes the memtables (oldest first per family) and installs them, then
  // refreshes the level-0 counts; the first flush error is returned.
  [[nodiscard]] DbResult<void> run_flush_job(const std::deque<engine::mem::MemTablePtr>& memtables) override;

  // --- CompactionHost (scheduling on the background worker) ---
  // Key-value families compact by level; graph families have no planner yet,
  // so they never offer a plan.
  bool is_graph_cf(ColumnFamilyId cf) override;
  uint64_t max_background_compactions() override { return opts.max_background_compactions; }
  bool universal_compaction_style() override { return opts.universal_compaction_style; }
  std::unique_ptr<engine::background::KvCompaction> kv_compaction(
      const engine::background::CompactionRequest& request) override;
  bool has_graph_flush_config(ColumnFamilyId cf) override;
  bool has_graph_compaction_settings(ColumnFamilyId) override { return false; }
  std::vector<std::unique_ptr<engine::background::GraphCompactionPlan>> pick_graph(ColumnFamilyId) override {
    return {};
  }
  std::optional<std::string> graph_group_name(ColumnFamilyId cf) override;
  bool has_sub_index_flush_config(const std::string& name) override;
  engine::background::CompactionJob make_graph_job(ColumnFamilyId cf,
                                                   std::unique_ptr<engine::background::GraphCompactionPlan> plan,
                                                   const engine::background::GraphJobConfig& config) override;
  std::vector<ColumnFamilyId> scan_cf_ids() override;
  std::optional<Level0> level0(ColumnFamilyId cf) override;
  uint64_t level0_file_num_compaction_trigger() override { return opts.level0_file_num_compaction_trigger; }
  uint64_t level0_stop_writes_trigger() override { return opts.level0_stop_writes_trigger; }
  bool graph_picker_would_pick(ColumnFamilyId) override { return false; }
  void note_frozen_l0(ColumnFamilyId cf, uint64_t l0_files, uint64_t stop, bool picker_would_pick,
                      const std::string& reason) override;
  void clear_frozen_l0(ColumnFamilyId cf) override;

  // --- CompactionTarget (the command run on a compaction thread) ---
  // Installs an executor's result (one MANIFEST edit; inputs go to delayed
  // deletion) and refreshes the level-0 counts.
  [[nodiscard]] DbResult<void> apply_compaction_result(const engine::background::RegisteredCompaction& plan,
                                                       engine::background::CompactionOutput output) override;
  void finish_compaction(const engine::background::RegisteredCompaction& plan) override;
  bool is_closed() const override { return closed.load(); }
  // Picks and queues the family's due compactions; nothing once closed.
  void schedule_compactions(ColumnFamilyId cf) override;

  // --- TickHost (the tick and start-up retry threads) ---
  std::vector<engine::background::StaleRegistration> stale_compactions(std::chrono::seconds min_age) override;
  bool force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& file_numbers) override;
  uint64_t sweep_pending_unlink() override;
  // Syncs the value logs of every family; the number of families whose sync
  // failed.
  uint64_t sync_vlogs() override;
  engine::background::AdjSweep sweep_adj_l0() override { return {}; }
  // At most `budget` garbage-collection steps per value log of every family
  // (logs found on disk are opened and registered); (segments reclaimed,
  // dead records dropped). Never fails.
  std::pair<uint64_t, uint64_t> vlog_gc_tick(uint64_t budget) override;

  // --- value logs, statistics, directories, checkpoints ---
  // Syncs every registered value log of the family; the first failure (Io)
  // is returned and the rest are not synced. No log: success.
  [[nodiscard]] DbResult<void> sync_cf_vlogs(ColumnFamilyId cf);
  engine::shard::VlogRegistry& vlog_registry() { return *vlogs; }
  // One record per family of the durable version set, in its order.
  std::vector<cf::CfScanStats> cf_scan_stats();
  // The family's own directory (created when missing): the table-file
  // directory joined with the family's directory name, or the table-file
  // directory itself. UnknownColumnFamily for an id the database lacks.
  [[nodiscard]] DbResult<std::string> cf_dir(ColumnFamilyId cf);
  // The table files registered checkpoints still need.
  cf::CheckpointPins& checkpoint_pins() { return pins; }
  // The union of the table-file numbers of every registered checkpoint;
  // empty when none is registered.
  std::set<uint64_t> checkpoint_pinned_files() const { return pins.pinned_files(); }
  // The directory name the family keeps its own files in ("cf-<id, six
  // digits>" for a graph family); none for other families and unknown ids.
  std::optional<std::string> cf_dir_name(ColumnFamilyId cf) const;
  // Ranks the families whose level 0 reached its trigger and queues their
  // compactions; returns the graph families still awaiting their flush
  // configuration.
  uint64_t compaction_scan(std::string_view reason) override;
  // Table files that left every version and wait to be deleted.
  compaction::PendingUnlink& pending_unlink() { return *unlink_queue; }

  // --- replicated apply (shard state machine, log replay) ---
  // Validates the batch, resolves its conditional entry if any and inserts
  // it without the write gate and without appending to the local log.
  [[nodiscard]] DbResult<ApplyAck> resolve_conditional_entry(WriteBatch batch, std::optional<LogStamp> stamp);
  // The apply of a replicated batch at a log index: qualifying vectors of
  // graph families move to the family's value log (when QUORVANE_VECTOR_VLOG
  // is on) and the rows keep pointers, the batch goes through
  // resolve_conditional_entry, and only after that succeeded the vectors of
  // deleted nodes are marked dead and each family of the batch records the
  // index. An error leaves nothing marked dead and no index recorded.
  [[nodiscard]] DbResult<ApplyAck> apply_batch_no_wal_at(uint64_t index, WriteBatch batch,
                                                         std::optional<LogStamp> stamp = std::nullopt);
  // What the vector passes and the compaction's value-log hook need of this
  // database (its value-log registry and family directories).
  cf::VectorApplyContext vector_apply_context();
  // The highest log index apply_batch_no_wal_at applied to the family.
  std::optional<uint64_t> applied_index(ColumnFamilyId cf);
  // How insert_logged_batch makes room: switch full memtables without
  // waiting (replicated applies), or not at all because the caller made room
  // before it logged the batch (a logged batch must not fail before its
  // insert).
  enum class RoomPolicy { Switch, AlreadyMade };
  // Takes sequences for an already durable plain batch and inserts it.
  [[nodiscard]] DbResult<uint64_t> insert_logged_batch(ColumnFamilyId cf, const WriteBatch& plain, RoomPolicy room,
                                                       std::optional<LogStamp> stamp);

  // --- write room ---
  [[nodiscard]] DbResult<void> make_room_for_write(ColumnFamilyId cf, uint64_t bytes);
  [[nodiscard]] DbResult<void> make_room_for_batch(const CfBytes& bytes);
  [[nodiscard]] DbResult<void> switch_memtable_if_full(ColumnFamilyId cf);
  std::vector<ColumnFamilyId> graph_flush_due();
  // Wakes every writer waiting in a write stall (a compaction result was
  // installed).
  void apply_compaction_result();

  // --- table files ---
  // Where reads find each column family's current table files; none (the
  // default) means memtables only. May be swapped at any time; each read
  // uses the source it loaded first.
  void set_table_source(TableSourcePtr source);
  engine::version::VersionPtr current_version(ColumnFamilyId cf) const;
  DbResult<std::map<std::string, GraphPrefixRow>> graph_prefix_rows(ColumnFamilyId cf, std::string_view prefix);

  // --- range reads ---
  // A page of visible rows under prefix (empty = every key), after
  // start_after, inside [lower, upper) (empty = unbounded), at snapshot. An
  // unknown column family gives an empty page; a table that cannot be opened
  // or read fails the page.
  [[nodiscard]] DbResult<ScanPage> scan(ColumnFamilyId cf, std::string_view prefix, std::string_view start_after,
                                        uint64_t limit, uint64_t snapshot, std::string_view lower = {},
                                        std::string_view upper = {});
  [[nodiscard]] DbResult<PairPage> scan_pairs(ColumnFamilyId cf, std::string_view prefix,
                                              std::string_view start_after, uint64_t limit, uint64_t snapshot);
  // Deletes every visible key under a non-empty prefix, page by page, in
  // batches of at most 1000 deletes; not atomic. Returns the count
  // (saturating at 2^32-1). Other("delete_by_prefix: prefix must be non-empty").
  [[nodiscard]] DbResult<uint32_t> delete_by_prefix(ColumnFamilyId cf, std::string_view prefix);
  // A key that cuts [start, end) (empty = unbounded) into two halves of
  // similar table bytes, with the total; none when there is no such key.
  std::optional<SplitPoint> split_key(ColumnFamilyId cf, std::string_view start, std::string_view end);
  // The value with its expire_at (0 for values that never expire); none
  // when the key has no visible value.
  [[nodiscard]] DbResult<std::optional<std::pair<std::string, uint64_t>>> get_with_expiry(ColumnFamilyId cf,
                                                                                          std::string_view key);
  // The merged view behind new_iterator, scans and split sampling, with the
  // tables for which keep() holds (all when empty) and an optional clock for
  // expiry; null when the family has no sources. Table open errors are
  // returned.
  [[nodiscard]] DbResult<std::unique_ptr<MergedDbIterator>> merged_iterator(ColumnFamilyId cf, uint64_t snapshot,
                                                                            const FileFilter& keep = {},
                                                                            ClockFn clock = {});

  // --- internals for neighbours and tests ---
  ColumnFamilyPtr cf_by_id(ColumnFamilyId id) const { return versions.cf_by_id(id); }
  engine::mem::MemTableSet& memtables() { return *mem; }
  VersionSetStandIn& version_set() { return versions; }
  // The durable record of table files and column families (the MANIFEST).
  const std::shared_ptr<engine::version::VersionSet>& durable_versions() const { return vset; }
  const engine::version::DbPaths& paths() const { return db_paths; }
  // The smallest file number this open handed out; files at or above it
  // were made by this run.
  uint64_t file_number_floor() const { return floor_file_number; }
  engine::wal::WalRotation* wal() { return wal_rotation.get(); }
  engine::batch::KeyChangeChannel& key_changes() { return key_change_channel; }
  const DbOptions& options() const { return opts; }
  // The scheduler flush jobs go to; the database keeps a weak handle.
  void set_flush_scheduler(std::weak_ptr<FlushScheduler> scheduler);
  uint64_t queued_writer_count() const { return queued_writers.load(); }
  bool write_gate_held() const { return write_gate.load(); }

 private:
  struct GroupWriter;

  DbImpl(DbOptions options, std::shared_ptr<util::FileSystem> fs);

  // write gate
  bool try_take_gate();
  void spin_take_gate();
  void release_gate_and_wake();

  DbResult<void> write_uncontended(const WriteBatch& batch);
  DbResult<void> write_queued(WriteBatch batch);
  DbResult<void> lead_group(const std::shared_ptr<GroupWriter>& self);
  void fail_group(size_t n, const DbError& error);
  void complete_group(size_t n);
  void follower_insert(GroupWriter& w);
  DbResult<void> put_fast(ColumnFamilyId cf, std::string_view key, std::string_view value);

  // memtable switch shared by write room and switch_memtable_if_full
  // A memtable freeze's own sequence and, with a log, the new segment its
  // successor starts in (0 without a log). Callers hold the write gate.
  struct FreezePoint {
    uint64_t sequence = 0;
    uint64_t log_number = 0;
  };
  DbResult<FreezePoint> take_freeze_point();
  DbResult<engine::mem::MemTablePtr> freeze_and_schedule(ColumnFamilyId cf);
  uint64_t count_backlogged_cfs();
  // The level-0 count write stalls go by: the family's level-0 tables that
  // no compaction is merging, of a graph family only its graph tables. Taken
  // from the count cached at the last table change (level0_files), less the
  // current version's level-0 files that do not count now.
  uint64_t stall_level0_count(ColumnFamilyId cf, bool graph, uint64_t level0_files) const;

  DbResult<std::pair<std::optional<std::string>, uint64_t>> current_state(ColumnFamilyId cf, std::string_view key);
  DbResult<WriteBatch> check_write_condition(ColumnFamilyId target_cf, std::string_view target_key,
                                             const WriteBatch& batch, const std::optional<std::string>& current,
                                             uint64_t current_seq);
  DbResult<void> insert_plain_batch(const WriteBatch& plain, uint64_t first, std::optional<LogStamp> stamp,
                                    ColumnFamilyId single_cf, bool single);

  DbResult<std::optional<std::string>> read_slow(const ColumnFamily& cf, std::string_view key, uint64_t seq);
  // get() of a key-value column family at seq: memtables newest first, then
  // the table files, folding when a merge is involved.
  DbResult<std::optional<std::string>> read_kv(const ColumnFamily& cf, const engine::mem::CfMemTables* m,
                                               std::string_view key, uint64_t seq);
  // Open steps after the version set is recovered.
  DbResult<void> register_column_families();
  // Opens this run's log (listing the segments of earlier runs first) and
  // creates the memtables; returns the earlier segments.
  DbResult<std::vector<open::WalSegmentFile>> start_log();
  // Replays the earlier segments at or above the MANIFEST's minimum log
  // number into the memtables; the background pools already run, so
  // memtables that fill up meanwhile are flushed.
  DbResult<void> replay_log(std::vector<open::WalSegmentFile> segments);
  void start_background();
  void cleanup_orphan_tables();
  // Refreshes the level-0 counts the write path reads from the current
  // versions and wakes stalled writers.
  void after_table_change();
  DbResult<void> flush_frozen(ColumnFamilyId cf, const engine::mem::MemTablePtr& frozen);
  void stop_background();
  // Starts the compaction tick and, when graph families wait, the start-up
  // retry thread, after the start-up compaction scan.
  void start_compaction_threads();
  // Deletes the log segments of earlier runs that the MANIFEST's minimum log
  // number has passed: all their rows are in table files. The rotator only
  // knows this run's segments.
  void delete_obsolete_earlier_segments();

  DbOptions opts;
  std::shared_ptr<util::FileSystem> fs;
  engine::version::DbPaths db_paths;
  std::shared_ptr<engine::version::VersionSet> vset;
  std::unique_ptr<flush::Flusher> flusher;
  std::shared_ptr<engine::background::BackgroundWorker> worker;
  std::shared_ptr<FlushScheduler> background_flushes;
  std::shared_ptr<engine::background::RateLimiter> rate_limiter;
  std::unique_ptr<engine::background::AutoTuner> auto_tuner;
  std::unique_ptr<compaction::PendingUnlink> unlink_queue;
  std::unique_ptr<engine::shard::VlogRegistry> vlogs;
  cf::CfScanStatsCollector scan_stats;
  cf::CheckpointPins pins;
  std::mutex applied_lock;
  std::map<ColumnFamilyId, uint64_t> applied_indexes;
  engine::background::TickSettings tick_settings;
  std::thread hash_verify_thread;
  uint64_t floor_file_number = 0;
  // The file-number counter the MANIFEST had recorded when this open found
  // it: orphan tables below it are obsolete for certain.
  uint64_t manifest_file_counter = 0;
  // Flushes of one family run one at a time, of different families in
  // parallel; close waits for the manual ones running on callers' threads.
  FlushLocks flush_locks;
  // VersionSetStandIn carries the write path's sequence counters and the
  // records the write path reads; the version set above is the durable
  // owner of the same families.
  VersionSetStandIn versions;
  SnapshotList snapshots;
  std::unique_ptr<engine::mem::MemTableSet> mem;
  std::unique_ptr<engine::wal::WalRotation> wal_rotation;
  // While the log of earlier runs is replayed: the oldest segment replayed.
  // Memtables frozen meanwhile start at it instead of a new segment, since
  // the rows they receive come from those segments (0: not replaying).
  std::atomic<uint64_t> replay_log_number{0};
  std::mutex earlier_segments_lock;
  // (log number, path) of the segments found at open, ascending.
  std::vector<std::pair<uint64_t, std::string>> earlier_segments;
  engine::batch::KeyChangeChannel key_change_channel;

  std::atomic<bool> write_gate{false};
  std::mutex queue_lock;
  std::deque<std::shared_ptr<GroupWriter>> writer_queue;
  std::atomic<uint64_t> queued_writers{0};

  std::mutex stall_lock;
  std::condition_variable stall_signal;
  std::atomic<uint64_t> backlog_calls{0};
  std::atomic<uint64_t> backlogged_cached{0};
  std::mutex flush_handle_lock;
  std::weak_ptr<FlushScheduler> flush_handle;

  // What the graph engine registered: writer settings per index group and
  // the piggyback-flush hooks per graph. Shared with the flusher, which
  // looks both up at every graph flush.
  std::shared_ptr<flush::GraphRegistry> graph_registry = std::make_shared<flush::GraphRegistry>();
  // Set up at open, with the version set.
  std::unique_ptr<flush::GraphCoordinator> graph_coord;

  std::atomic<TableSourcePtr> table_source;

  std::mutex cf_create_lock;
  std::atomic<bool> closed{false};
};

// Stall metrics of the write path: quorvane_lsm_write_stall_micros_total
// ("Total microseconds spent in L0 write-stall paths") and the gauge
// quorvane_lsm_l0_files{cf} ("Current L0 SST file count per column family").
struct WriteStallMetrics {
  std::atomic<uint64_t> write_stall_micros_total{0};

  void set_l0_files(ColumnFamilyId cf, uint64_t n) {
    std::lock_guard guard(lock);
    l0_files[cf] = n;
  }
  std::map<ColumnFamilyId, uint64_t> l0_files_snapshot() const {
    std::lock_guard guard(lock);
    return l0_files;
  }

 private:
  mutable std::mutex lock;
  std::map<ColumnFamilyId, uint64_t> l0_files;
};
WriteStallMetrics& write_stall_metrics();

// Throttle delay in microseconds for a level-0 count and a backlog count.
uint64_t write_throttle_delay_micros(const DbOptions& o, uint64_t level0, uint64_t backlogged);

}  // namespace quorvane::db
