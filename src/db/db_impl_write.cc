// The write road of the local database: admission through write_gate, the
// uncontended write, write groups (at most 256 writers, one log append, one
// sequence allocation, parallel memtable inserts), the single-put fast road
// and the single-key writes.
#include <immintrin.h>

#include <thread>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/coding.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

constexpr std::string_view kTraitTarget = "quorvane::db::db_impl::db_trait";
constexpr std::string_view kGroupTarget = "quorvane::db::db_impl::write_group";
constexpr size_t kMaxGroupWriters = 256;

}  // namespace

struct DbImpl::GroupWriter {
  std::mutex batch_lock;
  std::optional<WriteBatch> batch;
  std::mutex result_lock;
  std::optional<DbResult<void>> result;
  uint64_t start_seq = 0;
  std::condition_variable wakeup;
  bool done = false;  // under queue_lock
  std::atomic<bool> apply_now{false};
  std::atomic<bool> applied{false};
  bool apply_failed = false;  // written before `applied` is set
  // The memtables the leader checked the batch against; followers insert
  // into these, so an insert cannot meet a family the check did not see.
  engine::mem::CfTablePtr table;
  // Set by the leader when the batch names a family without memtables: it is
  // neither logged nor inserted, and the writer gets this error.
  std::optional<DbError> refused;
};

CfBytes batch_cf_bytes(const WriteBatch& b) {
  CfBytes out;
  auto it = b.iter();
  while (auto e = it.next()) {
    const size_t n = e->condition ? e->condition->payload_len() : 0;
    out[e->cf_id] += engine::batch::entry_size_estimate(e->op, e->key.size(), e->value.size(), n);
  }
  return out;
}

bool DbImpl::try_take_gate() {
  bool expected = false;
  return write_gate.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
}

void DbImpl::spin_take_gate() {
  for (int attempt = 0;; ++attempt) {
    if (try_take_gate()) return;
    if (attempt < 64) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void DbImpl::release_gate_and_wake() {
  write_gate.store(false, std::memory_order_release);
  if (queued_writers.load(std::memory_order_acquire) != 0) {
    std::lock_guard guard(queue_lock);
    if (!writer_queue.empty()) writer_queue.front()->wakeup.notify_one();
  }
}

DbResult<void> DbImpl::write(WriteBatch batch) {
  if (batch.has_conditional) {
    return std::unexpected(DbError::invalid_argument("conditional batch must use conditional_write"));
  }
  if (try_take_gate()) {
    auto r = write_uncontended(batch);
    release_gate_and_wake();
    return r;
  }
  return write_queued(std::move(batch));
}

DbResult<void> DbImpl::write_uncontended(const WriteBatch& batch) {
  if (batch.count == 0) return {};
  if (batch.cf_ids.size() == 1) {
    const ColumnFamilyId id = batch.cf_ids[0];
    auto t = mem->published();
    auto it = t->find(id);
    if (it == t->end()) return std::unexpected(DbError::invalid_argument(fmt::format("unknown CF {}", id)));
    auto rec = versions.cf_by_id(id);
    const uint64_t l0 = rec ? rec->level0_file_count() : 0;
    if (l0 >= opts.level0_slowdown_writes_trigger ||
        it->second->active->approximate_bytes() + batch.size_estimate >= opts.write_buffer_size) {
      if (auto r = make_room_for_write(id, batch.size_estimate); !r) return r;
      t = mem->published();
      // Checked again before logging: a logged batch must never fail its
      // insert, or it would come back at the next open.
      if (!t->contains(id)) return std::unexpected(DbError::invalid_argument(fmt::format("unknown CF {}", id)));
    }
    if (wal_rotation) {
      if (auto r = wal_rotation->append(batch.entries, opts.write_sync); !r) return r;
    }
    const uint64_t old = versions.allocated_sequence.fetch_add(batch.count);
    if (auto r = engine::mem::apply_single_cf_batch(*mem, *t, id, old + 1, batch); !r) return r;
    versions.publish_sequence(old + batch.count);
  } else {
    if (auto r = make_room_for_batch(batch_cf_bytes(batch)); !r) return r;
    const auto t = mem->published();
    if (auto r = engine::mem::check_batch_families(*t, batch); !r) return r;
    if (wal_rotation) {
      if (auto r = wal_rotation->append(batch.entries, opts.write_sync); !r) return r;
    }
    const uint64_t old = versions.allocated_sequence.fetch_add(batch.count);
    if (auto r = engine::mem::apply_batch_to(*mem, *t, old + 1, batch); !r) return r;
    versions.publish_sequence(old + batch.count);
  }
  engine::batch::publish_key_changes(key_change_channel, batch.entries);
  return {};
}

DbResult<void> DbImpl::write_queued(WriteBatch batch) {
  auto w = std::make_shared<GroupWriter>();
  w->batch = std::move(batch);
  std::unique_lock lk(queue_lock);
  writer_queue.push_back(w);
  queued_writers.fetch_add(1, std::memory_order_acq_rel);
  while (true) {
    if (w->done) {
      lk.unlock();
      std::lock_guard guard(w->result_lock);
      return std::move(*w->result);
    }
    bool expected = true;
    if (w->apply_now.compare_exchange_strong(expected, false)) {
      lk.unlock();
      follower_insert(*w);
      lk.lock();
      continue;
    }
    if (!writer_queue.empty() && writer_queue.front() == w && try_take_gate()) {
      lk.unlock();
      return lead_group(w);
    }
    w->wakeup.wait(lk);
  }
}

void DbImpl::follower_insert(GroupWriter& w) {
  {
    std::lock_guard guard(w.batch_lock);
    if (w.batch) {
      if (auto r = engine::mem::apply_batch_to(*mem, *w.table, w.start_seq, *w.batch); !r) {
        QV_LOG_ERROR(kTraitTarget, "[DB] write group: follower memtable apply failed ({})", r.error().to_string());
        w.apply_failed = true;
      }
    }
  }
  w.applied.store(true, std::memory_order_release);
}

DbResult<void> DbImpl::lead_group(const std::shared_ptr<GroupWriter>& self) {
  std::vector<std::shared_ptr<GroupWriter>> group;
  {
    std::lock_guard guard(queue_lock);
    const size_t n = std::min(writer_queue.size(), kMaxGroupWriters);
    group.assign(writer_queue.begin(), writer_queue.begin() + n);
  }
  const size_t n = group.size();
  QV_LOG_DEBUG(kGroupTarget, "[DB] write group: collected {} writers", n);

  std::vector<WriteBatch> batches;
  batches.reserve(n);
  uint64_t total_ops = 0;
  CfBytes bytes;
  for (const auto& w : group) {
    std::lock_guard guard(w->batch_lock);
    batches.push_back(std::move(*w->batch));
    w->batch.reset();
    total_ops += batches.back().count;
    for (const auto& [id, b] : batch_cf_bytes(batches.back())) bytes[id] += b;
  }

  auto fail = [&](std::string_view what, const DbError& error, size_t count) -> DbResult<void> {
    // Only the single-writer memtable failure says "writer"; the other texts keep the plural.
    QV_LOG_ERROR(kGroupTarget, "[DB] write group: {} failed ({}); failing {} {}", what, error.to_string(), count,
                 what == "memtable apply" ? "writer" : "writers");
    fail_group(count, error);
    release_gate_and_wake();
    return std::unexpected(error);
  };

  if (auto r = make_room_for_batch(bytes); !r) return fail("make_room_for_write", r.error(), n);
  // Batches naming a family without memtables are refused here, before the
  // log: once logged, a batch must reach the memtables.
  const engine::mem::CfTablePtr table = mem->published();
  for (size_t i = 0; i < n; ++i) {
    if (auto r = engine::mem::check_batch_families(*table, batches[i]); !r) {
      group[i]->refused = r.error();
      total_ops -= batches[i].count;
      batches[i] = WriteBatch();
    }
    group[i]->table = table;
  }
  if (wal_rotation) {
    std::vector<std::string_view> records;
    records.reserve(n);
    for (const auto& b : batches) records.push_back(b.entries);
    if (auto r = wal_rotation->append_batch(records); !r) return fail("WAL append_batch", r.error(), n);
    if (opts.write_sync) {
      if (auto r = wal_rotation->sync(); !r) return fail("WAL sync", r.error(), n);
    }
  }

  const uint64_t base_seq = versions.allocated_sequence.fetch_add(total_ops) + 1;
  QV_LOG_DEBUG(kGroupTarget, "[DB] write group: base_seq={} total_ops={}", base_seq, total_ops);
  std::vector<uint64_t> starts(n);
  for (size_t i = 0; i < n; ++i) starts[i] = i == 0 ? base_seq : starts[i - 1] + batches[i - 1].count;

  if (n == 1) {
    if (auto r = engine::mem::apply_batch_to(*mem, *table, starts[0], batches[0]); !r) {
      return fail("memtable apply", r.error(), 1);
    }
    std::lock_guard guard(self->batch_lock);
    self->batch = std::move(batches[0]);
  } else {
    for (size_t i = 0; i < n; ++i) {
      std::lock_guard guard(group[i]->batch_lock);
      group[i]->batch = std::move(batches[i]);
      group[i]->start_seq = starts[i];
    }
    DbResult<void> own;
    {
      std::lock_guard guard(self->batch_lock);
      own = engine::mem::apply_batch_to(*mem, *table, starts[0], *self->batch);
    }
    if (!own) return fail("leader memtable apply", own.error(), n);
    self->applied.store(true, std::memory_order_release);
    {
      std::lock_guard guard(queue_lock);
      for (size_t i = 1; i < n; ++i) {
        group[i]->apply_now.store(true, std::memory_order_release);
        group[i]->wakeup.notify_one();
      }
    }
    for (size_t i = 1; i < n; ++i) {
      while (!group[i]->applied.load(std::memory_order_acquire)) _mm_pause();
    }
  }

  if (total_ops > 0) versions.publish_sequence(base_seq + total_ops - 1);
  for (const auto& w : group) {
    if (w->apply_failed || w->refused) continue;
    std::lock_guard guard(w->batch_lock);
    if (w->batch) engine::batch::publish_key_changes(key_change_channel, w->batch->entries);
  }
  complete_group(n);
  release_gate_and_wake();
  if (self->refused) return std::unexpected(*self->refused);
  return {};
}

void DbImpl::complete_group(size_t n) {
  std::lock_guard guard(queue_lock);
  for (size_t i = 0; i < n; ++i) {
    auto w = std::move(writer_queue.front());
    writer_queue.pop_front();
    {
      std::lock_guard result_guard(w->result_lock);
      if (w->refused) {
        w->result = std::unexpected(*w->refused);
      } else if (w->apply_failed) {
        w->result = std::unexpected(DbError::other("write group: follower memtable apply failed"));
      } else {
        w->result = DbResult<void>{};
      }
    }
    w->done = true;
    w->wakeup.notify_one();
  }
  queued_writers.fetch_sub(n, std::memory_order_acq_rel);
}

void DbImpl::fail_group(size_t n, const DbError& error) {
  const std::string text = error.to_string();
  std::lock_guard guard(queue_lock);
  for (size_t i = 0; i < n; ++i) {
    auto w = std::move(writer_queue.front());
    writer_queue.pop_front();
    {
      std::lock_guard result_guard(w->result_lock);
      w->result = std::unexpected(DbError::other(text));
    }
    w->done = true;
    w->wakeup.notify_one();
  }
  queued_writers.fetch_sub(n, std::memory_order_acq_rel);
}

DbResult<void> DbImpl::put(ColumnFamilyId cf, std::string_view key, std::string_view value) {
  QV_LOG_DEBUG(kTraitTarget, "[DB] put cf={} key_len={} value_len={}", cf, key.size(), value.size());
  if (!try_take_gate()) {
    WriteBatch b;
    b.put(cf, key, value, 0);
    return write(std::move(b));
  }
  auto r = put_fast(cf, key, value);
  release_gate_and_wake();
  return r;
}

DbResult<void> DbImpl::put_fast(ColumnFamilyId cf, std::string_view key, std::string_view value) {
  auto t = mem->published();
  auto it = t->find(cf);
  if (it == t->end()) return std::unexpected(DbError::invalid_argument("unknown CF"));
  const uint64_t size = key.size() + value.size() + 13;
  auto rec = versions.cf_by_id(cf);
  const uint64_t l0 = rec ? rec->level0_file_count() : 0;
  if (l0 >= opts.level0_slowdown_writes_trigger ||
      it->second->active->approximate_bytes() + size >= opts.write_buffer_size) {
    if (auto r = make_room_for_write(cf, size); !r) return r;
    t = mem->published();
    if (!t->contains(cf)) return std::unexpected(DbError::invalid_argument("unknown CF"));
  }
  if (wal_rotation) {
    thread_local std::string record;
    record.clear();
    record.push_back(static_cast<char>(engine::batch::WriteBatchOp::PUT));
    util::put_fixed32(&record, cf);
    util::put_fixed64(&record, 0);
    util::put_fixed32(&record, static_cast<uint32_t>(key.size()));
    record.append(key);
    util::put_fixed32(&record, static_cast<uint32_t>(value.size()));
    record.append(value);
    if (auto r = wal_rotation->append(record, opts.write_sync); !r) return r;
  }
  const uint64_t seq = versions.allocated_sequence.fetch_add(1) + 1;
  if (auto r = engine::mem::insert_put(*t, cf, seq, key, value, 0); !r) return r;
  versions.publish_sequence(seq);
  if (key_change_channel.receiver_count() > 0) {
    key_change_channel.send(std::make_shared<const std::vector<engine::batch::KeyChange>>(
        std::vector<engine::batch::KeyChange>{{std::string(key), cf, false}}));
  }
  return {};
}

DbResult<void> DbImpl::put_with_ttl(ColumnFamilyId cf, std::string_view key, std::string_view value,
                                    uint64_t expire_at) {
  QV_LOG_DEBUG(kTraitTarget, "[DB] put_with_ttl cf={} key_len={} value_len={} expire_at={}", cf, key.size(),
               value.size(), expire_at);
  WriteBatch b;
  b.put(cf, key, value, expire_at);
  return write(std::move(b));
}

DbResult<void> DbImpl::del(ColumnFamilyId cf, std::string_view key) {
  QV_LOG_DEBUG(kTraitTarget, "[DB] delete cf={} key_len={}", cf, key.size());
  WriteBatch b;
  b.del(cf, key);
  return write(std::move(b));
}

DbResult<void> DbImpl::merge(ColumnFamilyId cf, std::string_view key, std::string_view operand) {
  QV_LOG_DEBUG(kTraitTarget, "[DB] merge cf={} key_len={} value_len={}", cf, key.size(), operand.size());
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(DbError::unknown_column_family(fmt::format("{}", cf)));
  if (!rec->merge_operator) {
    return std::unexpected(DbError::no_merge_operator(fmt::format("CF id {} does not have merge operator", cf)));
  }
  WriteBatch b;
  b.merge(cf, key, operand, 0);
  return write(std::move(b));
}

DbResult<void> DbImpl::delete_range(const DeleteRangeRequest&) {
  return std::unexpected(DbError::other(std::string(kDeleteRangeUnsupported)));
}

}  // namespace quorvane::db
