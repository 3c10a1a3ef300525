#include "raft/sm/db_sm.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "engine/version/version_edit.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::sm {

namespace {

using engine::batch::WriteBatch;
using engine::batch::WriteBatchOp;

constexpr const char* kDigestSwitch = "QUORVANE_OPSTREAM_DIGEST";

bool digest_enabled() { return util::env_bool(kDigestSwitch, true); }

bool is_conditional(WriteBatchOp op) { return op == WriteBatchOp::COND_PUT || op == WriteBatchOp::COND_DELETE; }

ApplyResult from_ack(db::ApplyAck ack) {
  switch (ack.kind) {
    case db::ApplyAck::Kind::Plain:
      return ApplyResult::applied();
    case db::ApplyAck::Kind::Conditional:
      return ApplyResult::conditional(
          {true, ack.prev_found, std::move(ack.prev_value).value_or(std::string()), ack.seq});
    case db::ApplyAck::Kind::ConditionFailed:
      return ApplyResult::conditional(
          {false, ack.prev_found, std::move(ack.prev_value).value_or(std::string()), ack.prev_seq});
  }
  return ApplyResult::applied();
}

// Starts a background job on the pool, or on a thread of its own.
void start_background(const std::shared_ptr<util::BlockingPool>& pool, std::string name, std::function<void()> job) {
  if (pool) {
    pool->spawn(std::move(name), std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
}

std::optional<std::string> backpressure(db::DbImpl& database, ShardCfSet& cfs) {
  const uint64_t stop = database.options().level0_stop_writes_trigger;
  if (stop == 0) return std::nullopt;
  std::lock_guard lock(cfs.lock);
  for (ColumnFamilyId id : cfs.ids) {
    auto rec = database.cf_by_id(id);
    if (!rec) continue;
    const uint64_t l0 = rec->level0_file_count();
    if (l0 >= stop) {
      return fmt::format("LSM_BACKPRESSURE: cf={} L0={} ≥ stop_trigger={} (compaction behind; retry with backoff)", id,
                         l0, stop);
    }
  }
  return std::nullopt;
}

void background_flush(const std::shared_ptr<db::DbImpl>& database, ShardCfSet& cfs,
                      const std::shared_ptr<std::atomic<bool>>& in_flight,
                      const std::shared_ptr<util::BlockingPool>& pool, const char* component) {
  bool expected = false;
  if (!in_flight->compare_exchange_strong(expected, true)) return;
  std::vector<ColumnFamilyId> ids;
  {
    std::lock_guard lock(cfs.lock);
    ids.assign(cfs.ids.begin(), cfs.ids.end());
  }
  start_background(pool, "shard-flush", [database, ids = std::move(ids), in_flight, component] {
    if (auto st = database->force_flush_cfs(ids); !st) {
      QV_LOG_WARN(kTarget, "[{}] force_flush failed: {}", component, st.error().to_string());
    }
    in_flight->store(false);
  });
}

}  // namespace

db::DbResult<db::ApplyAck> apply_batch_no_wal_at(db::DbImpl& database, uint64_t index, uint64_t shard_id,
                                                 WriteBatch batch) {
  std::optional<engine::mem::LogStamp> stamp;
  if (shard_id != 0) stamp = engine::mem::LogStamp{shard_id, index};
  return database.apply_batch_no_wal_at(index, std::move(batch), stamp);
}

db::DbResult<void> persist_flush_evidence(db::DbImpl& database, const std::set<ColumnFamilyId>& ids,
                                          uint64_t shard_id, uint64_t index) {
  const auto& versions = database.durable_versions();
  for (ColumnFamilyId id : ids) {
    auto cf = versions->find_column_family(id);
    if (!cf) continue;
    if (auto st = versions->record_flush_evidence(id, cf->cf_type, shard_id, index); !st) return st;
  }
  return {};
}

// ---------------------------------------------------------------- DbSM

DbSM::DbSM(std::shared_ptr<db::DbImpl> database, std::shared_ptr<util::BlockingPool> pool)
    : database(std::move(database)), pool(std::move(pool)) {}

DbSM& DbSM::with_range(ShardRangeHandle handle) {
  range = std::move(handle);
  std::shared_lock lock(range->lock);
  shard = range->range.shard_id;
  return *this;
}

DbSM& DbSM::with_cf_ids(const std::vector<ColumnFamilyId>& ids) {
  std::lock_guard lock(cfs->lock);
  cfs->ids.insert(ids.begin(), ids.end());
  return *this;
}

std::set<ColumnFamilyId> DbSM::shard_cf_ids() const {
  std::lock_guard lock(cfs->lock);
  return cfs->ids;
}

ApplyResult DbSM::apply_entry(std::string_view payload, uint64_t index) {
  if (payload == node::OP_DIGEST_ANCHOR_KEY) {
    if (digest_enabled()) anchor_op_digest(index);
    applied.store(index);
    return ApplyResult::applied();
  }
  auto batch = WriteBatch::decode(payload);
  if (!batch && !payload.empty() && payload[0] == '\0') batch = WriteBatch::decode(payload.substr(1));
  if (!batch) {
    fold_op_digest(index, std::nullopt);
    return ApplyResult::applied();
  }
  try {
    return apply_batch(payload, index, std::move(*batch));
  } catch (const std::exception& e) {
    return ApplyResult::failed(fmt::format("apply task for index={} panicked/cancelled: {}", index, e.what()));
  }
}

ApplyResult DbSM::apply_batch(std::string_view payload, uint64_t index, WriteBatch decoded) {
  const uint64_t shard_id = shard;
  bool healed = false;
  while (true) {
    std::string error;
    // The decoded batch is kept only while a heal retry may still need it.
    const bool may_retry = !healed && static_cast<bool>(heal);
    WriteBatch batch = may_retry ? decoded : std::move(decoded);
    if (batch.global_cf_ids) {
      if (!translate) {
        return ApplyResult::failed(fmt::format(
            "batch carries metadata-global CF ids {} but no translator is installed", util::debug(batch.cf_ids)));
      }
      auto local = batch.translate_cf_ids(translate);
      if (local) {
        batch = std::move(*local);
      } else {
        std::vector<ColumnFamilyId> missing;
        for (ColumnFamilyId id : batch.cf_ids) {
          if (!translate(id)) missing.push_back(id);
        }
        error = fmt::format("unknown CF {} — metadata-global id(s) with no column family on this node",
                            util::debug(missing));
      }
    }
    if (error.empty()) {
      {
        std::lock_guard lock(cfs->lock);
        cfs->ids.insert(batch.cf_ids.begin(), batch.cf_ids.end());
      }
      auto to_write = without_durable(std::move(batch), index);
      db::DbResult<db::ApplyAck> ack = db::ApplyAck{};
      if (to_write) ack = apply_batch_no_wal_at(*database, index, shard_id, std::move(*to_write));
      if (ack) {
        fold_op_digest(index, payload);
        applied.store(index);
        return from_ack(std::move(*ack));
      }
      error = fmt::format("apply_batch_no_wal_at(index={}) failed: {}", index, ack.error().to_string());
    }
    if (!may_retry || error.find("unknown CF") == std::string::npos) return ApplyResult::failed(error);
    healed = true;
    bool retry = false;
    try {
      retry = heal(decoded.cf_ids);
    } catch (const std::exception& e) {
      QV_LOG_WARN(kTarget, "[DbSM] shard {}: apply heal hook failed at index={}: {}", shard_id, index, e.what());
    }
    if (!retry) return ApplyResult::failed(error);
  }
}

uint64_t DbSM::replay_floor(ColumnFamilyId cf) {
  auto it = replay_floors.find(cf);
  if (it != replay_floors.end()) return it->second;
  uint64_t floor = 0;
  const auto& versions = database->durable_versions();
  if (shard != 0) floor = versions->flush_evidence(cf, shard).value_or(0);
  if (versions->is_graph_cf(cf)) floor = std::max(floor, versions->graph_covered_raft_index(cf));
  replay_floors.emplace(cf, floor);
  return floor;
}

std::optional<WriteBatch> DbSM::without_durable(WriteBatch batch, uint64_t index) {
  std::vector<ColumnFamilyId> durable;
  for (ColumnFamilyId cf : batch.cf_ids) {
    if (replay_floor(cf) >= index) durable.push_back(cf);
  }
  if (durable.empty()) return batch;
  if (durable.size() == batch.cf_ids.size()) return std::nullopt;
  auto is_durable = [&](ColumnFamilyId cf) {
    return std::find(durable.begin(), durable.end(), cf) != durable.end();
  };
  WriteBatch kept;
  kept.global_cf_ids = batch.global_cf_ids;
  auto it = batch.iter();
  while (auto e = it.next()) {
    if (is_conditional(e->op) && is_durable(e->cf_id)) {
      // The condition was decided when the entry was first applied and its
      // family already holds the outcome; deciding it again against the
      // newer state could contradict it, so the entry is not replayed.
      QV_LOG_WARN(kTarget,
                  "[DbSM] shard {}: replay of index={} skipped a conditional batch whose guarded family cf={} is "
                  "already flushed past it; families not yet flushed keep what table files hold",
                  shard, index, e->cf_id);
      return std::nullopt;
    }
    if (!is_durable(e->cf_id)) kept.append_entry(*e, e->cf_id);
  }
  QV_LOG_DEBUG(kTarget, "[DbSM] shard {}: replay of index={} skips flushed families {}", shard, index,
               util::debug(durable));
  return kept;
}

asio::awaitable<ApplyResult> DbSM::apply(std::string payload, uint64_t index) {
  if (!pool) co_return apply_entry(payload, index);
  try {
    co_return co_await pool->run([this, &payload, index] { return apply_entry(payload, index); });
  } catch (const std::exception& e) {
    co_return ApplyResult::failed(fmt::format("apply task for index={} panicked/cancelled: {}", index, e.what()));
  }
}

std::expected<std::string, std::string> DbSM::apply(uint64_t index, uint64_t, std::string_view data) {
  return encode_apply_result(apply_entry(data, index));
}

// ---- op-stream digest ----

void DbSM::resume_locked() {
  if (loaded) return;
  loaded = true;
  if (!digest_enabled() || shard == 0) return;
  auto cp = database->durable_versions()->op_digest_checkpoint(shard);
  if (!cp) return;
  chain = OpDigestChain{digest_from_bytes(cp->op_digest), cp->op_anchor, cp->op_covers};
  QV_LOG_INFO(kTarget, "[DbSM] shard {}: op-stream digest chain resumed from checkpoint (anchor={}, covers={})",
              shard, cp->op_anchor, cp->op_covers);
}

void DbSM::anchor_op_digest(uint64_t index) {
  {
    std::lock_guard lock(digest_lock);
    chain = OpDigestChain{0, index, index};
    loaded = true;
  }
  QV_LOG_INFO(kTarget, "[DbSM] shard {}: op-stream digest chain anchored at index {}", shard, index);
}

void DbSM::fold_op_digest(uint64_t index, std::optional<std::string_view> payload) {
  std::lock_guard lock(digest_lock);
  resume_locked();
  if (chain) fold_entry(*chain, index, payload);
}

std::optional<OpDigestChain> DbSM::op_digest_chain() {
  if (!digest_enabled()) return std::nullopt;
  std::lock_guard lock(digest_lock);
  resume_locked();
  return chain;
}

std::optional<node::OpStreamDigest> DbSM::op_stream_digest() {
  auto c = op_digest_chain();
  if (!c) return std::nullopt;
  return node::OpStreamDigest{digest_bytes(c->digest), c->anchor, c->covers};
}

void DbSM::checkpoint_op_digest(uint64_t index) {
  {
    std::lock_guard lock(digest_lock);
    resume_locked();
    if (chain && (!last_checkpoint || last_checkpoint->anchor != chain->anchor ||
                  last_checkpoint->covers != chain->covers)) {
      engine::version::VersionEdit edit;
      edit.cf_id = engine::version::kSystemCfId;
      edit.cf_type = engine::ColumnFamilyType::System;
      edit.op_stream_checkpoint = engine::version::OpStreamCheckpoint{shard, chain->anchor, chain->covers,
                                                                      digest_bytes(chain->digest)};
      if (auto st = database->durable_versions()->log_and_apply({edit}, true); st) {
        last_checkpoint = Checkpointed{chain->anchor, chain->covers};
      } else {
        QV_LOG_WARN(kTarget,
                    "[DbSM] shard {} could not checkpoint the op-stream digest (anchor={}, covers={}): {} — the chain "
                    "resumes from the previous checkpoint on the next boot",
                    shard, chain->anchor, chain->covers, st.error().to_string());
      }
    }
  }
  auto ids = shard_cf_ids();
  if (ids.empty() || index == 0) return;
  if (auto st = persist_flush_evidence(*database, ids, shard, index); !st) {
    QV_LOG_WARN(kTarget,
                "[DbSM] shard {} could not persist flush evidence at {}: {} — the next boot may re-prove a hole for "
                "this shard",
                shard, index, st.error().to_string());
  }
}

// ---- flushing ----

std::optional<uint64_t> DbSM::flushed_index() {
  std::lock_guard lock(cfs->lock);
  return sm::flushed_index(*database, cfs->ids, applied.load(), shard);
}

std::optional<uint64_t> DbSM::flushed_index_with_floor() {
  auto v = flushed_index();
  if (!v) return std::nullopt;
  return std::max(*v, flushed_floor.load());
}

void DbSM::force_flush() { background_flush(database, *cfs, flush_in_flight, pool, "DbSM"); }

std::optional<std::string> DbSM::lsm_backpressure() { return backpressure(*database, *cfs); }

std::shared_ptr<DbFlushHandle> DbSM::flush_handle() {
  return std::make_shared<DbFlushHandle>(database, cfs, flush_in_flight, shard, pool);
}

// ---- DbFlushHandle ----

DbFlushHandle::DbFlushHandle(std::shared_ptr<db::DbImpl> database, std::shared_ptr<ShardCfSet> cfs,
                             std::shared_ptr<std::atomic<bool>> flush_in_flight, uint64_t shard_id,
                             std::shared_ptr<util::BlockingPool> pool)
    : database(std::move(database)), cfs(std::move(cfs)), in_flight(std::move(flush_in_flight)), shard(shard_id),
      pool(std::move(pool)) {}

std::optional<uint64_t> DbFlushHandle::flushed_index(uint64_t applied) {
  std::lock_guard lock(cfs->lock);
  return sm::flushed_index(*database, cfs->ids, applied, shard);
}

void DbFlushHandle::force_flush() { background_flush(database, *cfs, in_flight, pool, "DbFlushHandle"); }

std::optional<std::string> DbFlushHandle::lsm_backpressure() { return backpressure(*database, *cfs); }

}  // namespace quorvane::raft::sm
