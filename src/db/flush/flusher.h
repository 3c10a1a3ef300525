// Flusher: writes frozen memtables out to table files and installs them in
// the version set. It is the database's flush machinery taken apart from the
// database object: DbImpl builds one FlushEnv at open and forwards its flush
// operations here.
//
// Key-value memtables become one level-0 "sst" table each, written straight
// into the table-file directory without compression. Graph memtables go
// through flush_graph: key-value rows into one "sst" table, each index
// group's rows into one "gsst" table (GraphTableWriter), deleted node ids
// into the family's delete source.
//
// Invariants:
//   1. A memtable is released (MemTableSet::finish_flush) only after the
//      MANIFEST holds the edits of its tables; on any failure before that it
//      stays frozen and is flushed again later under new file numbers.
//   2. Tables appear under their final names only complete and synced;
//      temporary files of a failed flush are removed. A table renamed before
//      a later step failed stays on disk unreferenced (open's orphan handling
//      takes it).
//   3. All tables of one flush_kv_memtables call are installed with one
//      MANIFEST append; only the last edit carries min_log.
//   4. Every install edit records the file-number counter and the highest
//      sequence number its tables hold, so the counters recovered from the
//      MANIFEST never fall below what is already on disk: a reopened database
//      never reuses a live table's number nor hides new writes behind rows
//      already flushed.
//
// Thread safety: every operation may run on any thread, several at once on
// different memtables. File numbers and sequences come from the version
// set's atomic counters; installs serialise in VersionSet::log_and_apply;
// graph flushes of one family serialise on its delete-source lock around the
// install. The close-flush switch is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/flush/graph_registry.h"
#include "db/flush/graph_table_writer.h"
#include "engine/format/db_error.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/filter.h"
#include "engine/version/version_set.h"
#include "engine/wal/wal_rotation.h"
#include "util/fs.h"

namespace quorvane::db::flush {

using engine::DbError;
using engine::mem::MemTablePtr;

// The table-building settings of one kind of column family.
struct FlushTableOptions {
  engine::sst::FilterPolicyPtr filter_policy;  // null: no filter block
  uint64_t block_size = 16384;
  uint32_t restart_interval = 16;
};

// What a flush needs of its database. The version set, memtable set and log
// must outlive the Flusher. Absent callbacks mean "nothing to do".
struct FlushEnv {
  std::shared_ptr<util::FileSystem> fs;
  std::shared_ptr<engine::version::VersionSet> versions;
  engine::mem::MemTableSet* memtables = nullptr;
  FlushTableOptions system_table_options;  // column families of type System
  FlushTableOptions table_options;         // every other type
  bool filters_off = false;                // key-value flush output only
  uint64_t level0_file_num_compaction_trigger = 8;
  engine::wal::WalRotation* wal = nullptr;  // null: no write-ahead log
  // Charges the shared rate limiter (may block).
  std::function<void(uint64_t bytes)> charge_rate_limiter;
  // Asks the background worker for a compaction of the whole family; the
  // database upgrades its weak self-handle first and does nothing when it is
  // gone.
  std::function<void(ColumnFamilyId)> request_compaction;
  // Graph families whose active memtables are due for a flush.
  std::function<std::vector<ColumnFamilyId>()> graph_cfs_due_for_flush;
  // Syncs the family's value logs.
  std::function<DbResult<void>(ColumnFamilyId)> sync_cf_value_logs;
  std::shared_ptr<GraphRegistry> graph_registry;
  GraphTableWriterPtr graph_writer;
  // Takes a fresh sequence number from the counter the write path takes its
  // sequences from, and makes it visible. Memtables frozen by a flush start
  // at it (their age order follows it) and graph-flushed rows carry it, so it
  // must be the write path's counter. Absent: the version set's counters.
  std::function<uint64_t()> take_sequence;
  // While the database replays the log of earlier runs: the oldest segment
  // being replayed (0 otherwise). Freezes and the minimum log number of an
  // install never go past it then. Absent: never replaying.
  std::function<uint64_t()> replaying_log_number;
};

// A flush batch taken apart: key-value memtables in queue order, and per
// graph family (in order of first appearance) its memtables in queue order.
struct SplitBatch {
  std::vector<MemTablePtr> kv;
  std::vector<std::pair<ColumnFamilyId, std::vector<MemTablePtr>>> graph_groups;
};
SplitBatch split_flush_batch(std::span<const MemTablePtr> batch, const engine::version::VersionSet& versions);

// The memtables a flush job must write, oldest first per family: the job's
// own, plus every older memtable of the same family still waiting in the set
// (also one whose earlier flush failed), minus any that an earlier job
// already wrote. Level-0 reads take tables newest file number first, so
// tables must be numbered in the order their memtables were created,
// whichever flush thread picks a job first; and rows of a failed flush must
// not be stranded behind a newer memtable that flushed.
std::vector<MemTablePtr> order_flush_batch(std::span<const MemTablePtr> batch, const engine::mem::MemTableSet& set);

// The replicated-log index a memtable's rows cover: the highest position it
// recorded over all origins (0 when it recorded none).
uint64_t covered_raft_index(const engine::mem::MemTable& m);

class Flusher {
 public:
  explicit Flusher(FlushEnv env);

  // The background flush task's job: key-value memtables first, then each
  // graph group. Every failure is logged ("[DB] KV flush error: ..." /
  // "[DB] graph flush error: ..."); the first one is returned, and a failure
  // does not stop the groups after it.
  [[nodiscard]] DbResult<void> run_flush_job(std::span<const MemTablePtr> batch);

  // One level-0 table per non-empty memtable, all installed in one MANIFEST
  // append, then the memtables released. Errors: Io (file system),
  // InvalidColumnFamily("CF id {} not found"), the MANIFEST's errors, and
  // UnknownColumnFamily from releasing a memtable of a dropped family.
  [[nodiscard]] DbResult<void> flush_kv_memtables(std::span<const MemTablePtr> memtables);

  // The database interface's flush of one frozen key-value memtable (same
  // errors as flush_kv_memtables); the new table is opened in the table cache.
  [[nodiscard]] DbResult<void> flush_memtable(const MemTablePtr& memtable);

  // Flushes memtables of one graph family. Errors: those of the version set
  // lookups, InvalidArgument("CF {} is not a graph CF"),
  // InvalidArgument("no graph flush config registered for group '{}'") or
  // ("no graph flush config registered for shared sub-index {} of group
  // '{}'") when a group with rows has no configuration (checked before any
  // file is written), Io, the graph writer's errors, the MANIFEST's errors.
  [[nodiscard]] DbResult<void> flush_graph(std::span<const MemTablePtr> memtables);

  // Freezes a due graph family's active memtable and flushes it. Never fails
  // its caller: failures are logged at warn.
  void piggyback_graph_flush(ColumnFamilyId cf);

  // The manual flush of one family: freezes its active memtable and flushes
  // (a graph family through flush_graph, any other family its oldest frozen
  // memtable). UnknownColumnFamily for a family the memtable set does not know.
  [[nodiscard]] DbResult<void> manual_flush(ColumnFamilyId cf);

  // Empties a graph family: flushes it, removes every table file from its
  // version and stores an empty delete source.
  [[nodiscard]] DbResult<void> truncate_graph_cf(ColumnFamilyId cf);
  // truncate_graph_cf without its flush: one MANIFEST edit removes every
  // table file of the family's version and records a new, empty delete
  // source; returns the removed files (still on disk, for the caller's
  // delayed deletion). UnknownColumnFamily for an unknown family, Io when
  // the delete source cannot be stored, the MANIFEST's errors.
  [[nodiscard]] DbResult<std::vector<engine::sst::FileMetaDataPtr>> truncate_graph_files(ColumnFamilyId cf);

  // A fresh sequence number (FlushEnv::take_sequence), visible at once.
  uint64_t fresh_sequence();

  // Set while the close-time flush runs: flushes then request no compactions
  // and start no piggyback graph flushes.
  std::atomic<bool>& close_flush_switch() { return close_flush; }

  const FlushEnv& env() const { return e; }

  // Replaces the graph table writer (FlushEnv::graph_writer) for flushes
  // that start from now on; flushes already running keep theirs.
  void set_graph_writer(GraphTableWriterPtr writer) { graph_writer.store(std::move(writer)); }

 private:
  struct WrittenTable;
  [[nodiscard]] DbResult<std::optional<WrittenTable>> write_kv_table(const MemTablePtr& memtable);
  uint64_t freeze_log_number() const;
  // The oldest log segment still needed once `flushed` are in tables: that of
  // the oldest memtable holding rows, else the current segment (every row of
  // an older one is in a table), or during a replay the oldest segment being
  // replayed. 0 without a log.
  uint64_t min_log_after(std::span<const MemTablePtr> flushed) const;
  void after_kv_install(ColumnFamilyId first_cf);
  // Installs the edits of freshly written key-value tables in one MANIFEST
  // append. Edits of families dropped meanwhile are taken out and their
  // tables deleted (the version set refuses them); the rest is installed.
  [[nodiscard]] DbResult<void> install_tables(std::vector<engine::version::VersionEdit>& install);
  static DbError dropped_family(ColumnFamilyId cf);
  void delete_obsolete_logs();

  FlushEnv e;
  std::atomic<GraphTableWriterPtr> graph_writer;
  std::atomic<bool> close_flush{false};
};

// The close-time flush: once per database, flushes the active memtable of
// every family that holds data (ascending id), syncs the MANIFEST when that
// succeeded, syncs the value logs and closes the database. A flush failure is
// logged and ends the visit, the rest still runs.
struct CloseSteps {
  std::atomic<bool>* closed = nullptr;  // set by close on its first call
  // (stores synced, stores failed).
  std::function<std::pair<uint64_t, uint64_t>()> sync_value_logs;
  std::function<void()> close;
};
void flush_before_close(Flusher& flusher, const CloseSteps& steps);

// Flushes each family in turn through flush_one (the manual flush). A family
// dropped meanwhile (UnknownColumnFamily) is skipped; any other failure is
// returned at once.
[[nodiscard]] DbResult<void> force_flush_cfs(const std::function<DbResult<void>(ColumnFamilyId)>& flush_one,
                                             std::span<const ColumnFamilyId> ids);

// Creates a column family at a caller-chosen id, serialised by creation_lock.
// An existing family of the same name at that id, or of that name at any id,
// is success without change; another name at the id fails with
// InvalidArgument("cannot create column family '{}' at id {}: that id already
// holds '{}'"). Losing a creation race (ColumnFamilyExists) is success.
[[nodiscard]] DbResult<void> create_id_pinned_column_family(engine::version::VersionSet& versions,
                                                            engine::mem::MemTableSet& memtables,
                                                            std::mutex& creation_lock, ColumnFamilyId id,
                                                            const std::string& name,
                                                            engine::version::MergeOperatorPtr merge_operator,
                                                            engine::ColumnFamilyType cf_type);
// The same, with the step that gives the new, durable family its memtables
// (and whatever else the database keeps per family) left to add_memtables;
// it runs under creation_lock, only when this call registered the family.
[[nodiscard]] DbResult<void> create_id_pinned_column_family(engine::version::VersionSet& versions,
                                                            std::mutex& creation_lock, ColumnFamilyId id,
                                                            const std::string& name,
                                                            engine::version::MergeOperatorPtr merge_operator,
                                                            engine::ColumnFamilyType cf_type,
                                                            const std::function<void()>& add_memtables);

}  // namespace quorvane::db::flush
