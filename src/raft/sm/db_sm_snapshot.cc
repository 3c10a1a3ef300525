// DbSM's snapshot hooks: state digest and export jobs, framed and verified
// installs, the full-replay reset and the resumption of an interrupted
// install.
#include <chrono>
#include <filesystem>

#include "raft/sm/db_sm.h"
#include "raft/sm/shard_snapshot.h"
#include "util/log.h"

namespace quorvane::raft::sm {

namespace {

// Keeps a database snapshot pinned while a job may still read at it.
struct SequencePin {
  std::shared_ptr<db::DbImpl> database;
  uint64_t sequence = 0;
  explicit SequencePin(std::shared_ptr<db::DbImpl> db) : database(std::move(db)), sequence(database->snapshot()) {}
  SequencePin(const SequencePin&) = delete;
  SequencePin& operator=(const SequencePin&) = delete;
  ~SequencePin() { database->release_snapshot(sequence); }
};

}  // namespace

std::optional<std::function<std::optional<StateDigest>()>> DbSM::state_digest_job() {
  if (!range) return std::nullopt;
  std::string start_key, end_key;
  {
    std::shared_lock lock(range->lock);
    start_key = range->range.start_key;
    end_key = range->range.end_key;
  }
  const uint64_t at = applied.load();
  {
    std::lock_guard lock(digest_cache->lock);
    const auto& d = digest_cache->digest;
    if (d && d->applied_index == at && d->start_key == start_key && d->end_key == end_key) {
      StateDigest ready = *d;
      return std::function<std::optional<StateDigest>()>([ready]() { return std::optional<StateDigest>(ready); });
    }
  }
  std::vector<ColumnFamilyId> ids;
  {
    std::lock_guard lock(cfs->lock);
    ids.assign(cfs->ids.begin(), cfs->ids.end());
  }
  auto pin = std::make_shared<SequencePin>(database);
  return std::function<std::optional<StateDigest>()>(
      [pin, ids = std::move(ids), start_key = std::move(start_key), end_key = std::move(end_key), at,
       shard = shard, cache = digest_cache, guard = digest_scan_guard]() -> std::optional<StateDigest> {
        std::lock_guard scan(*guard);
        {
          std::lock_guard lock(cache->lock);
          const auto& d = cache->digest;
          if (d && d->applied_index == at && d->start_key == start_key && d->end_key == end_key) {
            QV_LOG_INFO(kTarget, "[DbSM] shard {} state digest reused from a concurrent scan (applied index {})",
                        shard, at);
            return *d;
          }
        }
        auto digest = scan_state_digest(*pin->database, ids, start_key, end_key, pin->sequence, at, shard);
        if (digest) {
          std::lock_guard lock(cache->lock);
          cache->digest = *digest;
        }
        return digest;
      });
}

std::optional<StateDigest> DbSM::cached_state_digest() {
  std::lock_guard lock(digest_cache->lock);
  return digest_cache->digest;
}

std::function<node::StateDigestReply()> DbSM::state_digest_source() {
  auto job = state_digest_job();
  if (!job) return {};
  return [job = std::move(*job)]() {
    auto d = job();
    if (!d) throw std::runtime_error("state digest scan failed");
    return node::StateDigestReply{d->start_key, d->end_key, d->digest_bytes(), d->entry_count};
  };
}

std::optional<DbSM::ExportJob> DbSM::snapshot_export_job() {
  if (!range) return std::nullopt;
  std::vector<ColumnFamilyId> ids;
  {
    std::lock_guard lock(cfs->lock);
    ids.assign(cfs->ids.begin(), cfs->ids.end());  // a std::set: ascending
  }
  // Pinned before the index is read: the node creates the job between
  // applies, so the sequence holds exactly the writes up to that index.
  auto pin = std::make_shared<SequencePin>(database);
  const uint64_t index = applied.load();
  return ExportJob{index, [pin, ids = std::move(ids), cell = range](SnapFrameSink sink) {
                     ShardRange copy;
                     {
                       std::shared_lock lock(cell->lock);
                       copy = cell->range;
                     }
                     return export_shard_snapshot(*pin->database, ids, copy, pin->sequence, sink);
                   }};
}

std::optional<std::string> DbSM::snapshot_payload() {
  if (!range) return std::nullopt;
  return std::string();
}

void DbSM::complete_install(uint64_t index) {
  applied.store(index);
  flushed_floor.store(index);
  anchor_op_digest(index);
}

bool DbSM::restore_snapshot(uint64_t index, std::string payload) {
  if (payload.empty() || !range) return false;
  auto decoded = ShardSnapshotPayload::decode(payload);
  payload.clear();
  if (!decoded) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot decode failed: {}", decoded.error());
    return false;
  }
  if (!restore_payload(*database, *cfs, *decoded, shard, index)) return false;
  complete_install(index);
  const size_t count = shard_cf_ids().size();
  QV_LOG_INFO(kTarget, "[DbSM] installed shard snapshot through index {} ({} cf(s))", index, count);
  return true;
}

bool DbSM::install_framed_snapshot(const std::string& spool_path, uint64_t index) {
  if (!range) {
    std::error_code ec;
    std::filesystem::remove(spool_path, ec);
    return false;
  }
  InstallOptions options;
  options.step = install_step;
  if (!install_snapshot_from_spool(*database, *cfs, spool_path, shard, index, options)) return false;
  complete_install(index);
  const size_t count = shard_cf_ids().size();
  QV_LOG_INFO(kTarget, "[DbSM] installed framed shard snapshot through index {} ({} cf(s))", index, count);
  return true;
}

std::optional<uint64_t> DbSM::resume_interrupted_install(const std::string& spool_dir) {
  if (!range) return std::nullopt;
  auto intent = find_install_intent(spool_dir, shard);
  if (!intent) return std::nullopt;
  QV_LOG_WARN(kTarget, "[DbSM] shard {} resuming a snapshot install interrupted at index {}", shard, intent->second);
  InstallOptions options;
  options.skip_shrink_guard = true;
  options.step = install_step;
  if (!install_snapshot_from_spool(*database, *cfs, intent->first, shard, intent->second, options))
    return std::nullopt;
  complete_install(intent->second);
  QV_LOG_INFO(kTarget, "[DbSM] installed framed shard snapshot through index {} (resumed)", intent->second);
  return intent->second;
}

bool DbSM::install_verified(std::string_view echo, uint64_t index) {
  if (!range) return false;
  auto cached = cached_state_digest();
  if (!cached) {
    QV_LOG_WARN(kTarget, "[DbSM] shard {} verified install rejected: no cached digest", shard);
    return false;
  }
  const auto bytes = cached->digest_bytes();
  if (echo.size() != 16 || std::memcmp(echo.data(), bytes.data(), 16) != 0) {
    QV_LOG_WARN(kTarget, "[DbSM] shard {} verified install rejected: digest echo mismatch", shard);
    return false;
  }
  const uint64_t now = applied.load();
  if (now != cached->applied_index) {
    QV_LOG_WARN(kTarget, "[DbSM] shard {} verified install rejected: applied {} entries since digest was computed at {}",
                shard, now > cached->applied_index ? now - cached->applied_index : 0, cached->applied_index);
    return false;
  }
  {
    std::shared_lock lock(range->lock);
    if (range->range.start_key != cached->start_key || range->range.end_key != cached->end_key) {
      QV_LOG_WARN(kTarget, "[DbSM] shard {} verified install rejected: scope changed since digest", shard);
      return false;
    }
  }
  const auto ids = shard_cf_ids();
  std::vector<ColumnFamilyId> list(ids.begin(), ids.end());
  bool ok = static_cast<bool>(database->force_flush_cfs(list));
  if (ok) {
    if (auto p = persist_flush_evidence(*database, ids, shard, index); !p) {
      QV_LOG_ERROR(kTarget, "[DbSM] shard {} verified install: watermark persist failed: {}", shard,
                   p.error().to_string());
      ok = false;
    }
  }
  if (!ok) {
    QV_LOG_ERROR(kTarget, "[DbSM] shard {} verified install flush/watermark failed; refusing fast-forward", shard);
    return false;
  }
  complete_install(index);
  QV_LOG_INFO(kTarget,
              "[DbSM] shard {} digest-verified install: state identical to leader, fast-forwarded to index {} with NO "
              "data transfer",
              shard, index);
  return true;
}

bool DbSM::reset_for_full_replay() {
  if (!range) return false;
  std::string start_key, end_key;
  {
    std::shared_lock lock(range->lock);
    start_key = range->range.start_key;
    end_key = range->range.end_key;
  }
  const auto ids = shard_cf_ids();
  auto table = database->cf_table_snapshot();
  bool ok = true;
  for (auto id : ids) {
    auto e = table->find(id);
    if (e == table->end() || !e->second) continue;
    ok = clear_shard_for_restore(*database, id, e->second->graph_group.has_value(), start_key, end_key, shard, 0) && ok;
  }
  if (!ok) return false;
  {
    std::lock_guard lock(digest_cache->lock);
    digest_cache->digest.reset();
  }
  anchor_op_digest(0);
  applied.store(0);
  QV_LOG_WARN(kTarget,
              "[DbSM] shard {} state RESET for full replay — digest handshake proved the previous incarnation durably "
              "lost applied data",
              shard);
  return true;
}

}  // namespace quorvane::raft::sm
