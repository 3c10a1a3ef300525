// The value log: append-only segment files that hold the vector payloads of
// graph nodes outside the sorted tables. A database row keeps only the
// 15-byte VlogHandle (layouts in vlog_format.h); reads follow the handle back
// into the log, and garbage collection rewrites sealed segments whose records
// are mostly dead.
//
// One Vlog exists per (column family, partition) and owns one directory that
// holds only segment files "000017.vlog" and, while garbage collection
// copies, "000018.vlog.tmp". The highest-numbered segment is the active one
// and receives appends; the others are sealed.
//
// A record is named by (id, generation): the node id and the sequence number
// of the write. For one id only the record with the highest generation is
// live; older ones are dead, and so is a record marked dead by a delete.
// Delete marks are held in memory only: after a reopen the last record of a
// deleted node reads as live again until its id gets a newer generation.
//
// Invariants (under the state lock):
//   1. next_segment is above every existing segment number.
//   2. active_bytes is where the next record goes and equals the active
//      segment's valid length.
//   3. index holds exactly the records the log contains, live or dead, and a
//      location is exactly where its payload lies.
//   4. every pair in dead is also in index.
//
// Thread safety: every member function is safe to call concurrently. One
// state lock serializes appends, reads (including their disk read), syncs,
// dead marks and statistics. Garbage collection also takes a separate
// gc_lock, only ever tried, and holds the state lock only to plan and to
// install its result, so appends and reads continue while it copies.
//
// Durability: appends hand every record to the operating system and never
// flush to disk; sync() and segment rotation do. oldest_unsynced_generation
// bounds what a caller may report as durable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/shard/vlog_format.h"
#include "util/fs.h"

namespace quorvane::engine::shard {

class VlogRegistry;

// Where a record's payload lies.
struct VlogLocation {
  uint64_t data_offset = 0;  // offset of the payload in its segment (record start + 22)
  uint32_t segment = 0;
  uint16_t count = 0;
};

struct SegmentStats {
  uint64_t records = 0;
  uint64_t dead = 0;
  bool operator==(const SegmentStats&) const = default;
};

// The result of one garbage-collection step that reclaimed a segment.
struct GcReport {
  uint64_t copied = 0;   // live records copied and switched to the new segment
  uint32_t segment = 0;  // the reclaimed segment
  uint64_t dropped = 0;  // its records that were not carried over
  bool operator==(const GcReport&) const = default;
};

struct VlogFileStats {
  uint64_t segment_files = 0;
  uint64_t total_bytes = 0;
  bool operator==(const VlogFileStats&) const = default;
};

// Garbage-collection settings.
struct VlogGcSettings {
  bool enabled = true;
  double dead_ratio = 0.3;  // within [0.01, 1.0]

  // QUORVANE_VLOG_GC (default on; off only for "0", "off", "false" in any
  // letter case) and QUORVANE_VLOG_GC_DEAD_RATIO (decimal, default 0.3,
  // clamped to [0.01, 1.0]), read now.
  static VlogGcSettings from_env();
  // from_env() read once, on first use, for the process.
  static const VlogGcSettings& process();
};

// Parses a default-on switch: absent -> on; off only for "0", "off" or
// "false" in any letter case; any other text -> on.
bool parse_default_on_switch(const std::optional<std::string>& text);
// QUORVANE_VECTOR_VLOG, read once: whether the write path and compaction put
// vector payloads into value logs.
bool vector_vlog_enabled();
// QUORVANE_VLOG_SEGMENT_BYTES, read now: the rotation threshold, default
// 134217728 (128 MiB); 0 is accepted (every append rotates).
uint64_t vlog_segment_bytes_from_env();

// Reads exactly `length` bytes at `offset` into `buffer`. Fails with the
// file's error, or VlogErrc::unexpected_eof ("failed to fill whole buffer in
// positioned read") when the file ends first.
[[nodiscard]] util::IoStatus read_exact_at(const util::RandomAccessFile& file, char* buffer, size_t length,
                                           uint64_t offset);

class Vlog {
 public:
  struct Key {
    uint64_t id = 0;
    uint64_t generation = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  // Opens (creating when missing) the log in `dir`: deletes leftover GC
  // copies, scans every segment, cuts a torn tail off the highest one and
  // makes it active. A record that fails its checks ends the scan of its
  // segment (later bytes are ignored; only the highest segment is cut).
  // segment_bytes defaults to QUORVANE_VLOG_SEGMENT_BYTES.
  // Errors: creating or listing the directory, opening or reading a
  // segment, cutting or reopening the highest one.
  [[nodiscard]] static util::IoResult<std::shared_ptr<Vlog>> open(
      std::string dir, std::shared_ptr<util::FileSystem> fs = util::default_file_system(),
      std::optional<uint64_t> segment_bytes = std::nullopt);

  Vlog(const Vlog&) = delete;
  Vlog& operator=(const Vlog&) = delete;

  // Appends the record (id, generation, payload) and returns the handle's
  // fields. An (id, generation) already in the log writes nothing and
  // returns the fields of this payload. A payload that is not whole floats
  // or is above 262,140 bytes is refused (VlogErrc): the caller keeps such a
  // value inline. A failed write changes nothing: the next append writes at
  // the same offset. A failed rotation flush writes nothing and leaves the
  // active segment active.
  [[nodiscard]] util::IoResult<VlogHandle> append(uint64_t id, uint64_t generation, std::string_view payload);

  // The payload of (id, generation) as floats, checked against `crc` (the
  // handle's value). Every failure reads as absent; a crc mismatch is also
  // logged.
  std::optional<std::vector<float>> read(uint64_t id, uint64_t generation, uint32_t crc);

  // Flushes the active segment to disk, and the directory entries of
  // segments and directories created since the last sync; then nothing is
  // unsynced. On error the counters stay as they were.
  [[nodiscard]] util::IoStatus sync();

  // Marks the id's latest record dead (a delete of the node's row).
  void mark_latest_dead(uint64_t id);
  // Marks (id, generation) dead; nothing when the log does not hold it.
  void mark_dead(uint64_t id, uint64_t generation);

  // The lowest generation appended since the last sync, if any.
  std::optional<uint64_t> oldest_unsynced_generation() const;
  uint64_t unsynced_bytes() const;
  // Sealed segments plus the active one when it is open, and their bytes.
  VlogFileStats file_stats() const;

  // One garbage-collection step: reclaims the lowest-numbered sealed segment
  // whose dead / records reaches the ratio, copying its live records into a
  // new segment (written as ".vlog.tmp", synced, renamed, directory
  // synced) before switching the index and deleting it. Nullopt when GC is
  // off, another GC of this log is running, or nothing qualifies. On error
  // the index still points where the data is; a leftover copy is cleaned up
  // or taken over by the next open (the higher segment wins).
  [[nodiscard]] util::IoResult<std::optional<GcReport>> gc_segment();
  [[nodiscard]] util::IoResult<std::optional<GcReport>> gc_segment(const VlogGcSettings& settings);

  // The log's directory, and its rotation threshold in bytes (a segment may
  // end up to one record larger).
  const std::string dir;
  const uint64_t segment_bytes;

  // Read-only views for statistics, upkeep and tests (copies taken under the lock).
  uint32_t active_segment() const;
  std::map<uint32_t, SegmentStats> segment_stats() const;
  std::optional<uint64_t> latest_generation(uint64_t id) const;
  // True when the log holds (id, generation) and it is not dead.
  bool is_live(uint64_t id, uint64_t generation) const;
  std::optional<VlogLocation> location(uint64_t id, uint64_t generation) const;

  // ---- The registry of a database's logs (see vlog_registry.h). ----

  // The registered log of (cf, partition), or opens `dir` and registers it,
  // holding the registry lock so that a directory is never opened twice. A
  // failed open registers nothing.
  [[nodiscard]] static util::IoResult<std::shared_ptr<Vlog>> registry_open(VlogRegistry& registry, uint32_t cf,
                                                                           std::optional<uint32_t> partition,
                                                                           const std::string& dir);
  static std::shared_ptr<Vlog> registry_get(VlogRegistry& registry, uint32_t cf, std::optional<uint32_t> partition);
  // Takes the partition key as written in the directory name (0: none).
  static std::shared_ptr<Vlog> registry_get_by_dir_key(VlogRegistry& registry, uint32_t cf, uint32_t partition_key);
  // Every registered log of the family, all partitions.
  static std::vector<std::shared_ptr<Vlog>> registry_for_cf(VlogRegistry& registry, uint32_t cf);
  // Over the family's logs with unsynced appends, the minimum of (oldest
  // unsynced generation - 1, 0 staying 0); nullopt when none has any. The
  // highest sequence number the family may report as durable.
  static std::optional<uint64_t> registry_durable_generation(VlogRegistry& registry, uint32_t cf);
  // Syncs every registered log; a failure is logged and counted. Returns
  // (synced, failed).
  static std::pair<uint64_t, uint64_t> close(VlogRegistry& registry);

 private:
  Vlog(std::string dir, std::shared_ptr<util::FileSystem> fs, uint64_t segment_bytes);

  struct State {
    // The active segment, open for appends and for reads of its records.
    std::unique_ptr<util::WritableFile> writer;
    std::unique_ptr<util::RandomAccessFile> writer_reader;
    // A failed write may have left bytes past active_bytes; the next open
    // of the writer cuts them off.
    bool tail_dirty = false;
    // Directories whose new entries (segment files, the log's own
    // directories) the next sync must make durable, deepest first.
    std::vector<std::string> pending_dir_syncs;
    std::optional<uint64_t> oldest_unsynced_generation;
    std::unordered_map<Key, VlogLocation, KeyHash> index;
    std::map<uint32_t, std::unique_ptr<util::RandomAccessFile>> readers;
    std::map<uint32_t, SegmentStats> segment_stats;
    std::unordered_map<uint64_t, uint64_t> latest;
    std::unordered_set<Key, KeyHash> dead;
    std::map<uint32_t, uint64_t> sealed_sizes;
    uint64_t active_bytes = 0;
    uint64_t unsynced_bytes = 0;
    uint32_t active_segment = 0;
    uint32_t next_segment = 1;
  };

  std::string segment_path(uint32_t segment) const;
  std::string temp_segment_path(uint32_t segment) const;
  // Opens the writer of the active segment when it is closed (state lock held).
  [[nodiscard]] util::IoStatus ensure_writer(State& s);
  void drop_writer(State& s);
  static void add_pending_dir_sync(State& s, const std::string& dir);
  // Adds the pair to dead; counts it in its segment the first time.
  static void mark_dead_locked(State& s, const Key& key);

  const std::shared_ptr<util::FileSystem> fs;
  mutable std::mutex state_mutex;
  State state;
  std::mutex gc_lock;
};

}  // namespace quorvane::engine::shard
