// RaftWal::open: find and summarise the segments, repair a torn active
// tail, load FLOORS, seed the durability floors, start the writer.
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>

#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

uint64_t segment_bytes_setting() {
  auto text = util::env_text("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
  if (!text) return kDefaultSegmentBytes;
  auto v = util::parse_unsigned_decimal(*text, UINT64_MAX);
  if (!v || *v < kMinSegmentBytes) return kDefaultSegmentBytes;
  return *v;
}

OpenOptions lane_open_options(bool no_fsync, std::shared_ptr<util::FileSystem> fs) {
  return OpenOptions{.no_fsync = no_fsync, .no_io_thread = no_fsync, .fs = std::move(fs)};
}

OpenOptions shard_wal_open_options(std::shared_ptr<util::FileSystem> fs) {
  bool no_fsync = util::env_bool("QUORVANE_SHARD_WAL_NO_FSYNC", false);
  if (no_fsync) {
    QV_LOG_WARN("quorvane::engine::shard",
                "[ShardEngine] QUORVANE_SHARD_WAL_NO_FSYNC=true — Raft WAL fsync disabled. Crash may lose recent "
                "writes. Disable for steady-state.");
  }
  return lane_open_options(no_fsync, std::move(fs));
}

RaftWal::RaftWal(Private, std::string dir, OpenOptions options)
    : wal_dir(std::move(dir)),
      fs(options.fs ? options.fs : util::default_file_system()),
      no_fsync(options.no_fsync),
      no_io_thread(options.no_io_thread) {}

RaftWal::~RaftWal() = default;

engine::DbResult<std::shared_ptr<RaftWal>> RaftWal::open(const std::string& dir, OpenOptions options) {
  QV_LOG_INFO(kWalTarget, "[raft-wal] opening WAL dir {} no_fsync={} no_io_thread={}", dir, options.no_fsync,
              options.no_io_thread);
  auto wal = std::make_shared<RaftWal>(Private{}, dir, options);
  util::FileSystem& fs = *wal->fs;
  if (options.no_fsync) {
    QV_LOG_WARN(kWalTarget,
                "[raft-wal] {} opened without fsync: writes are acknowledged before they are durable and a crash "
                "of the machine can lose acknowledged Raft state",
                dir);
  }

  // A path that exists but is not a directory: list_dir fails with ENOTDIR.
  if (auto is = fs.exists(dir); is && *is) {
    if (auto ls = fs.list_dir(dir); !ls && ls.error() == std::errc::not_a_directory) {
      return std::unexpected(DbError::other(fmt::format(
          "raft WAL path {} exists as a file; expected a directory (legacy single-file layout — clean it before "
          "upgrading)",
          dir)));
    }
  }
  if (auto st = fs.create_dirs(dir); !st) return std::unexpected(DbError::io(st.error()));

  std::vector<uint64_t> numbers;
  if (auto names = fs.list_dir(dir); names) {
    for (const auto& name : *names) {
      if (auto n = parse_segment_name(name)) numbers.push_back(*n);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  uint64_t active_seq = numbers.empty() || numbers.back() == 0 ? 1 : numbers.back();

  std::map<uint64_t, HardState> hard_states;
  std::map<uint64_t, uint64_t> floor_seeds;
  FloorMap legacy;
  wal->floors = FloorManifest::load(wal->fs, dir);

  auto merge = [&](const SegmentSummary& s) {
    for (const auto& [shard, hs] : s.hard_states) hard_states[shard] = hs;
    for (const auto& [shard, idx] : s.truncated_index) {
      floor_seeds[shard] = std::max(floor_seeds[shard], idx);
      auto term_it = s.truncated_term.find(shard);
      uint64_t term = term_it == s.truncated_term.end() ? 0 : term_it->second;
      auto it = legacy.find(shard);
      if (it == legacy.end() || idx >= it->second.index) legacy[shard] = Floor{idx, term};
    }
  };
  auto info_of = [](SegmentSummary&& s, std::string path, uint64_t seq, uint64_t size) {
    SegmentInfo info;
    info.path = std::move(path);
    info.last_index = std::move(s.last_index);
    info.last_term = std::move(s.last_term);
    info.truncated_index = std::move(s.truncated_index);
    info.truncated_term = std::move(s.truncated_term);
    info.seq = seq;
    info.size = size;
    return info;
  };

  for (uint64_t n : numbers) {
    if (n >= active_seq) continue;
    std::string path = segment_path(dir, n);
    auto summary = read_records(fs, path);
    if (!summary) return std::unexpected(summary.error());
    merge(*summary);
    uint64_t size = fs.file_size(path).value_or(0);
    wal->closed.push_back(info_of(std::move(*summary), path, n, size));
  }

  std::string active_path = segment_path(dir, active_seq);
  uint64_t length = fs.file_size(active_path).value_or(0);
  if (length > 0) {
    auto valid = scan_valid_length(fs, active_path);
    if (!valid) return std::unexpected(valid.error());
    // Cut whatever follows the last complete record, also when the reader
    // saw a clean end: a tail shorter than a record header reads as a clean
    // end, and appending after it would hide every later record at the next
    // open (synced votes and entries included).
    if (valid->valid_length < length) {
      QV_LOG_WARN(kWalTarget,
                  "[raft-wal] active segment {} has a torn tail: truncating {} -> {} bytes (dropping {} unrecoverable "
                  "trailing bytes)",
                  active_path, length, valid->valid_length, length - valid->valid_length);
      auto st = fs.truncate(active_path, valid->valid_length);
      if (st) {
        auto f = fs.new_appendable_file(active_path);
        if (!f) st = std::unexpected(f.error());
        else st = (*f)->sync();
      }
      if (!st) return std::unexpected(DbError::io(st.error()));
      sync_wal_dir(fs, dir);
      length = valid->valid_length;
    }
  }
  if (length > 0) {
    auto summary = read_records(fs, active_path);
    if (!summary) return std::unexpected(summary.error());
    merge(*summary);
    wal->active = info_of(std::move(*summary), active_path, active_seq, length);
  } else {
    wal->active = SegmentInfo{.path = active_path, .seq = active_seq};
  }

  if (auto migrated = wal->floors->migrate_legacy_floors(legacy); !migrated) {
    QV_LOG_WARN(kWalTarget,
                "[raft-wal] legacy floor migration into {} failed: {} — segments stay pinned by their in-log TRUNCATE "
                "records (safe fallback)",
                kFloorsName, migrated.error().to_string());
  } else if (*migrated > 0) {
    QV_LOG_INFO(kWalTarget, "[raft-wal] migrated {} legacy in-log TRUNCATE floor(s) into {}", *migrated, kFloorsName);
  }
  for (const auto& [shard, f] : wal->floors->snapshot()) floor_seeds[shard] = std::max(floor_seeds[shard], f.index);
  for (const auto& [shard, v] : floor_seeds) {
    wal->durability_floors[shard] = std::make_shared<std::atomic<uint64_t>>(v);
  }
  wal->hard_states = std::move(hard_states);
  wal->seg_bytes = segment_bytes_setting();
  wal->staging = engine::wal::LogBufferWriter(length);
  (void)wal->staging.exchange_buffer(wal->fresh_buffer());
  wal->write_offset = length;

  if (options.no_fsync && options.no_io_thread) {
    if (auto f = fs.new_appendable_file(active_path); f) wal->direct_file = std::move(*f);
  }
  auto file = fs.new_appendable_file(active_path);
  if (!file) return std::unexpected(DbError::io(file.error()));
  wal->active_file = std::move(*file);
  sync_wal_dir(fs, dir);

  if (!options.no_io_thread) wal->spawn_io_thread();
  if (!wal->closed.empty()) {
    // A closed segment may hold a group's only hard state (an empty active
    // segment left by a failed rotation, or a crash before the carried copies
    // were synced). Copy them forward before collection may delete it, or a
    // node could forget its vote.
    wal->carry_forward_hard_state();
    if (auto st = wal->wait_synced(wal->hand_off(/*may_rotate=*/false)); !st) {
      QV_LOG_WARN(kWalTarget, "[raft-wal] carrying hard states forward at open failed: {} — keeping every segment",
                  st.error().to_string());
      return wal;
    }
  }
  wal->gc_segments();
  return wal;
}

DiskFreeCache::DiskFreeCache(Probe probe, Clock clock) : probe(std::move(probe)), clock(std::move(clock)) {}

std::optional<uint64_t> DiskFreeCache::get(const std::string& path) {
  uint64_t now = clock();
  {
    std::lock_guard lock(mu);
    Entry& e = entries[path];
    bool due = !e.checked || (now > e.checked_ms ? now - e.checked_ms : 0) >= 1000;
    if (!due || e.refreshing) return e.value;
    // One caller per path measures; the others keep the last value meanwhile.
    e.refreshing = true;
  }
  std::optional<uint64_t> measured = probe(path);
  std::lock_guard lock(mu);
  Entry& e = entries[path];
  e.refreshing = false;
  e.checked = true;
  e.checked_ms = now;
  if (measured) e.value = measured;
  return e.value;
}

namespace {

uint64_t wall_clock_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::optional<uint64_t> statvfs_free_bytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

std::optional<uint64_t> cached_disk_free_bytes(const std::string& path) {
  static DiskFreeCache cache(statvfs_free_bytes, wall_clock_ms);
  return cache.get(path);
}

}  // namespace quorvane::raft::wal
