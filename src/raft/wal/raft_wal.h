// RaftWal: one directory of the shared Raft write-ahead log. Every Raft group
// of a data node lane (or the metadata group) appends its records here; each
// record names its group ("shard").
//
// Writing. Records are staged into one framed staging buffer under tickets
// (stage_record), handed off (write_no_io_thread) and waited for
// (wait_synced). In I/O-thread mode a dedicated thread writes handed-off
// buffers in ticket order and fsyncs once per pass, so one fsync covers every
// group that staged meanwhile. Direct mode (no_io_thread, only ever together
// with no_fsync) writes on the caller's thread and never fsyncs.
//
// Durability contract of wait_synced(t):
//   1. success: every record with a ticket <= t is on disk (fsynced), or
//      with no_fsync, handed to the operating system;
//   2. "raft WAL I/O failed: entries could not be durably synced": t failed
//      (or the writer is broken right now); the writer re-opens the segment,
//      cuts it back to the last synced length, drops what was staged and
//      carries on: retry later. Whether t's records survive is unknown
//      (an indeterminate outcome, not "not written");
//   3. "WAL writer dead, restart required: ...": re-establishing the writer
//      failed; nothing becomes durable until the process restarts.
//
// Reading. open() summarises the segments and cuts a torn tail off the active
// one; replay()/load_shard() rebuild every group's state from the segments and
// the FLOORS manifest.
//
// Thread safety: every public operation may be called from any thread. Lock
// order: hard_states, then staging; staging, then io_queue; staging, then
// direct writer, then active;
// staging, then closed, then active; rotation_lock before all of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/wal/log_writer.h"
#include "raft/log/raft_log.h"
#include "raft/wal/floors.h"
#include "raft/wal/record.h"
#include "raft/wal/segment.h"
#include "util/fs.h"

namespace quorvane::raft::wal {

inline constexpr const char* kIoFailedText = "raft WAL I/O failed: entries could not be durably synced";
inline constexpr const char* kWriterDeadText =
    "WAL writer dead, restart required: raft WAL writer could not be re-established after an I/O error";
inline constexpr uint64_t kDefaultSegmentBytes = 67108864;
inline constexpr uint64_t kMinSegmentBytes = 1048576;
inline constexpr uint64_t kDefaultReplayWarnBytes = 2147483648ULL;
// Staging buffers start with this capacity; a hand-off swaps in a spare one.
inline constexpr size_t kStagingBufferBytes = 4194304;
// Spare buffers kept for reuse: at most this many, each of at least
// kPooledBufferMinBytes capacity.
inline constexpr size_t kBufferPoolMax = 4;
inline constexpr size_t kPooledBufferMinBytes = 65536;

// What a replay yields for one group.
struct ReplayedLog {
  uint64_t current_term = 0;
  std::optional<uint64_t> voted_for;
  uint64_t snapshot_index = 0;
  uint64_t snapshot_term = 0;
  std::vector<LogEntry> entries;  // consecutive from snapshot_index + 1
  std::vector<EntryClass> entry_classes;
  uint64_t commit_index = 0;  // within [snapshot_index, last entry index]
};

// A clean-up candidate of the idle-shard clean-up.
struct IdleCandidate {
  uint64_t shard = 0;
  uint64_t durable = 0;
  uint64_t wal_max = 0;
  uint64_t term = 0;
};

// The shards a node keeps, as the orphan clean-up gets them. `complete` is
// false when the set may miss some (the shard map was not loaded in time, or
// could not be read); `reason` says why.
struct LiveShardSet {
  std::set<uint64_t> shards;
  bool complete = true;
  std::string reason;
};

// How a start-up clean-up switch is set: unset (or not valid UTF-8) is Off,
// exactly "dryrun" is DryRun, any other value (0 and "" included) is Run.
enum class CleanupMode { Off, DryRun, Run };
CleanupMode cleanup_mode(const char* variable);

struct OpenOptions {
  bool no_fsync = false;
  bool no_io_thread = false;
  std::shared_ptr<util::FileSystem> fs;  // default: the operating system's
};

class RaftWal : public std::enable_shared_from_this<RaftWal> {
 public:
  // Opens (creating when needed) a WAL directory. Errors: DbError::Other when
  // the path is a file, DbError::Io for I/O failures, DbError::Corruption
  // when a segment cannot be read. Starts the I/O thread unless no_io_thread.
  [[nodiscard]] static engine::DbResult<std::shared_ptr<RaftWal>> open(const std::string& dir, OpenOptions options = {});

  RaftWal(const RaftWal&) = delete;
  RaftWal& operator=(const RaftWal&) = delete;
  ~RaftWal();

  // Stops the I/O thread after a last pass (which fsyncs unless
  // skip_final_sync; without the flush, what that pass wrote is not reported
  // durable) and waits for it to end. Later waits for tickets not yet synced
  // fail with the I/O-failed text. Idempotent. The I/O thread holds a
  // reference to the log, so a log that is never shut down is never freed.
  void shutdown(bool skip_final_sync = false);

  // ---- writer ----
  // Frames the record into the staging buffer; returns its ticket.
  uint64_t stage_record(std::string_view record);
  // Hands the staging buffer to the writer; returns the ticket it reaches.
  uint64_t write_no_io_thread();
  [[nodiscard]] engine::DbResult<void> wait_synced(uint64_t ticket);
  bool writer_dead() const { return dead.load(); }
  // A write or fsync failed and the writer has not been re-established yet:
  // waits fail at once until it has.
  bool writer_broken() const { return broken.load(); }

  // ---- persist operations ----
  [[nodiscard]] engine::DbResult<void> persist_hard_state(uint64_t shard, uint64_t term, std::optional<uint64_t> vote);
  // Stages the entries (non-empty, ascending) as class runs, back to back;
  // returns the last record's ticket. The caller hands off and waits.
  [[nodiscard]] engine::DbResult<uint64_t> append_entry_records(uint64_t shard, std::span<const LogEntry> entries);
  // append_entry_records + hand-off + wait + rotation check.
  [[nodiscard]] engine::DbResult<void> persist_entries(uint64_t shard, std::span<const LogEntry> entries);
  [[nodiscard]] engine::DbResult<void> persist_truncate(uint64_t shard, uint64_t index, uint64_t term);
  // Stages and hands off a commit-index record without waiting: it becomes
  // durable with the next sync. Fails at once (with the writer-dead or the
  // I/O-failed text) when the record can already be known lost: the writer is
  // dead, or its ticket has failed (a direct-mode write error). A failure of
  // the later sync is not reported here; the next waiting operation sees it.
  [[nodiscard]] engine::DbResult<void> persist_commit_index(uint64_t shard, uint64_t commit_index);
  [[nodiscard]] engine::DbResult<void> rewrite_tail(uint64_t shard, uint64_t marker_index, uint64_t marker_term,
                                                    std::span<const LogEntry> entries, const HardState& hs,
                                                    uint64_t commit_index);
  void raise_floor(uint64_t shard, uint64_t index);
  uint64_t durability_floor(uint64_t shard) const;
  std::map<uint64_t, uint64_t> durability_floors_snapshot() const;
  std::set<uint64_t> shards_with_entries() const;
  uint64_t live_segment_count() const;
  uint64_t manifest_floor(uint64_t shard) const { return floors->floor_index(shard); }
  std::map<uint64_t, HardState> hard_states_snapshot() const;

  // ---- replay ----
  [[nodiscard]] engine::DbResult<std::map<uint64_t, ReplayedLog>> replay() const;
  [[nodiscard]] engine::DbResult<ReplayedLog> load_shard(uint64_t shard) const;

  // ---- rotation, collection and queries ----
  void rotate_segment();
  void gc_segments();
  std::pair<uint64_t, uint64_t> total_bytes() const;
  // (highest entry index the log holds for the shard, its term); a term
  // that no segment recorded comes from the shard's hard state. (0, 0): none.
  std::pair<uint64_t, uint64_t> shard_index_span(uint64_t shard) const;
  // The same for every shard with entries, in one pass and without the
  // hard-state fallback (a term no segment recorded stays 0).
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> shard_index_spans() const;
  bool pins_sealed_segment(uint64_t shard) const;
  bool pins_too_many_segments(uint64_t shard, uint64_t limit) const;

  // ---- start-up clean-ups ----
  // Each returns the number of candidates (in a dry run too, and including
  // releases that failed). Releasing truncates up to the log's highest index
  // for the shard, which records the floor and collects segments.
  //
  // Idle: shards whose durable index covers everything the log holds while
  // their floor lags, after more than `threshold` consecutive passes.
  uint64_t idle_shard_cleanup(const std::map<uint64_t, uint64_t>& durable_index, uint64_t threshold, bool dry_run);
  // Stale suffix: shards whose log holds records above their Raft log's last
  // index, durable and with the floor at or above that last index.
  uint64_t stale_suffix_cleanup(const std::map<uint64_t, uint64_t>& log_last_index,
                                const std::map<uint64_t, uint64_t>& durable_index, bool dry_run);
  // Orphans: shards in the log that the node no longer keeps; each is
  // truncated through the largest index. Skipped (and logged with the
  // reason) when the live set is empty or not complete.
  uint64_t orphan_shard_cleanup(const LiveShardSet& live, bool dry_run);
  uint64_t orphan_shard_cleanup(const std::set<uint64_t>& live_set, bool dry_run);

  // ---- introspection (tests, statistics) ----
  const std::string& dir() const { return wal_dir; }
  uint64_t segment_bytes() const { return seg_bytes; }
  SegmentInfo active_info() const;
  std::vector<SegmentInfo> closed_info() const;
  uint64_t staged_ticket() const;
  uint64_t synced_ticket() const { return synced.load(); }
  uint64_t failed_ticket() const { return failed.load(); }
  uint64_t staging_block_offset() const;
  bool has_io_thread() const { return !no_io_thread; }
  size_t pooled_buffers() const;
  size_t staging_capacity() const;

 private:
  struct Private {};

 public:
  RaftWal(Private, std::string dir, OpenOptions options);

 private:
  // Under staging_mu.
  uint64_t stage_locked(std::string_view record);
  void note_entries_appended(uint64_t shard, uint64_t first, uint64_t last, uint64_t last_term);
  void raise_to(std::atomic<uint64_t>& cell, uint64_t value);
  void publish_synced(uint64_t ticket);
  void wake_waiters();
  void io_thread_loop();
  void spawn_io_thread();
  void reestablish_writer();
  void reestablish_direct_writer();
  // Under staging_mu: drops staged bytes, continues at `length`, fails every
  // ticket issued so far.
  void reset_staging_locked(uint64_t length);
  // Under staging_mu: an empty staging buffer that continues a log of
  // `length` bytes, keeping the buffer's capacity.
  void restart_staging_locked(uint64_t length);
  // A spare buffer from the pool, or a new one of kStagingBufferBytes.
  std::string fresh_buffer();
  void recycle_buffer(std::string&& buffer);
  engine::DbResult<void> wait_and_rotate(uint64_t ticket);
  // The staging hand-off. In direct mode it rotates a full segment after
  // writing, unless may_rotate is false: a rotation's own hand-offs, which
  // run under the rotation lock, must never start another rotation.
  uint64_t hand_off(bool may_rotate);
  void carry_forward_hard_state();
  SegmentInfo seal_active_segment(uint64_t seq, const std::string& path);
  std::pair<uint64_t, uint64_t> index_span_locked(uint64_t shard) const;
  // Term of the shard's hard state, 0 without one.
  uint64_t hard_state_term(uint64_t shard) const;
  // A clean-up's release of one shard: truncate through wal_max; a failure
  // is logged, not returned.
  void release_at_wal_max(const char* cleanup, uint64_t shard, uint64_t wal_max, uint64_t term);

  const std::string wal_dir;
  const std::shared_ptr<util::FileSystem> fs;
  const bool no_fsync;
  const bool no_io_thread;
  uint64_t seg_bytes = kDefaultSegmentBytes;
  std::unique_ptr<FloorManifest> floors;

  // staging: framed records waiting for a hand-off.
  mutable std::mutex staging_mu;
  engine::wal::LogBufferWriter staging{0};
  uint64_t staged = 0;

  // Hand-offs waiting for the I/O thread: (bytes, ticket), tickets ascending.
  std::mutex io_mu;
  std::condition_variable work_ready;
  std::deque<std::pair<std::string, uint64_t>> io_queue;

  mutable std::mutex pool_mu;
  std::vector<std::string> buffer_pool;

  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> synced{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> write_offset{0};

  mutable std::mutex active_mu;
  SegmentInfo active;
  std::mutex active_file_mu;
  std::unique_ptr<util::WritableFile> active_file;
  // Direct mode only.
  std::mutex direct_mu;
  std::unique_ptr<util::WritableFile> direct_file;

  mutable std::mutex closed_mu;
  std::vector<SegmentInfo> closed;

  mutable std::shared_mutex floors_mu;
  std::map<uint64_t, std::shared_ptr<std::atomic<uint64_t>>> durability_floors;

  mutable std::mutex hard_states_mu;
  std::map<uint64_t, HardState> hard_states;

  // Consecutive idle-shard passes in which each shard qualified.
  std::mutex idle_mu;
  std::map<uint64_t, uint64_t> idle_passes;

  std::mutex rotation_mu;
  // A rotation's carried hard states are not known durable yet: until a copy
  // is, collection must not delete the closed segments that hold the others.
  std::atomic<bool> carry_pending{false};

  std::mutex sync_mu;
  std::condition_variable synced_changed;
  std::atomic<bool> broken{false};
  std::atomic<bool> dead{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> skip_final_sync{false};

  std::mutex exit_mu;
  std::condition_variable io_exited;
  bool io_running = false;
  bool exited = false;
};

// Free bytes of the volume holding a path, measured at most once a second
// per path (one value for every path would answer for the wrong volume);
// nullopt until a measurement of that path has succeeded. A failed
// measurement keeps the last value.
class DiskFreeCache {
 public:
  using Probe = std::function<std::optional<uint64_t>(const std::string&)>;
  using Clock = std::function<uint64_t()>;  // milliseconds
  DiskFreeCache(Probe probe, Clock clock);
  std::optional<uint64_t> get(const std::string& path);

 private:
  struct Entry {
    bool checked = false;
    bool refreshing = false;
    uint64_t checked_ms = 0;
    std::optional<uint64_t> value;
  };
  Probe probe;
  Clock clock;
  std::mutex mu;
  std::map<std::string, Entry> entries;
};

// The process-wide cache over the operating system's free-space query.
std::optional<uint64_t> cached_disk_free_bytes(const std::string& path);

// QUORVANE_RAFT_WAL_SEGMENT_BYTES: below 1 MiB, unset or unparsable gives 64 MiB.
uint64_t segment_bytes_setting();

// Open options of a data node's WAL lanes. QUORVANE_SHARD_WAL_NO_FSYNC (a
// truthy value; default off) is the only way to get a log that acknowledges
// writes before they are durable: it sets both no_fsync and no_io_thread, and
// the choice is logged at warn level every time the options are built.
[[nodiscard]] OpenOptions shard_wal_open_options(std::shared_ptr<util::FileSystem> fs = nullptr);
// The same without reading the environment: both switches follow no_fsync.
[[nodiscard]] OpenOptions lane_open_options(bool no_fsync, std::shared_ptr<util::FileSystem> fs = nullptr);

}  // namespace quorvane::raft::wal
