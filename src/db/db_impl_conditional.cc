// Conditional writes (check and write as one step under write_gate) and the
// apply of replicated or replayed batches (resolve_conditional_entry), which
// takes sequence numbers without the gate and never appends to the local log.
#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/coding.h"

namespace quorvane::db {
namespace {

using engine::batch::BatchEntry;
using engine::batch::IfAbsent;
using engine::batch::IfAbsentAndGuardBelow;
using engine::batch::IfExists;
using engine::batch::IfReadSetUnchanged;
using engine::batch::IfSeqEquals;
using engine::batch::IfValueEquals;
using engine::batch::WriteBatchOp;

bool is_conditional(WriteBatchOp op) { return op == WriteBatchOp::COND_PUT || op == WriteBatchOp::COND_DELETE; }

}  // namespace

DbResult<std::pair<ColumnFamilyId, std::string>> conditional_target(const WriteBatch& b) {
  std::optional<std::pair<ColumnFamilyId, std::string>> target;
  auto it = b.iter();
  while (auto e = it.next()) {
    if (!is_conditional(e->op)) continue;
    if (target) {
      return std::unexpected(
          DbError::invalid_argument("conditional_write requires exactly one conditional entry"));
    }
    target.emplace(e->cf_id, std::string(e->key));
  }
  if (!target) return std::unexpected(DbError::invalid_argument("conditional_write requires a conditional entry"));
  return *target;
}

DbResult<std::pair<std::optional<std::string>, uint64_t>> DbImpl::current_state(ColumnFamilyId cf,
                                                                                std::string_view key) {
  return get_with_seq(cf, key);
}

DbResult<WriteBatch> DbImpl::check_write_condition(ColumnFamilyId target_cf, std::string_view target_key,
                                                   const WriteBatch& batch,
                                                   const std::optional<std::string>& current,
                                                   uint64_t current_seq) {
  const bool found = current.has_value();
  auto failed = [&](std::optional<std::string> prev_value) -> DbResult<WriteBatch> {
    return std::unexpected(DbError::condition_failed(found, std::move(prev_value), current_seq));
  };
  bool matched = false;
  auto it = batch.iter();
  while (auto e = it.next()) {
    if (!is_conditional(e->op) || e->cf_id != target_cf || e->key != target_key) continue;
    matched = true;
    const auto& test = e->condition->test;
    if (std::holds_alternative<IfAbsent>(test)) {
      if (found) return failed(current);
    } else if (std::holds_alternative<IfExists>(test)) {
      if (!found) return failed(std::nullopt);
    } else if (const auto* eq = std::get_if<IfValueEquals>(&test)) {
      if (!found || *current != eq->expected) return failed(current);
    } else if (const auto* seq = std::get_if<IfSeqEquals>(&test)) {
      if (!found || current_seq != seq->expected) return failed(current);
    } else if (const auto* rs = std::get_if<IfReadSetUnchanged>(&test)) {
      for (const auto& item : rs->items) {
        auto state = get_with_seq(item.cf_id, item.key);
        if (!state) return std::unexpected(state.error());
        if (state->second > item.seq) return failed(current);
      }
    } else if (const auto* guard = std::get_if<IfAbsentAndGuardBelow>(&test)) {
      if (found) return failed(current);
      auto g = get(guard->guard_cf_id, guard->guard_key);
      if (!g) return std::unexpected(g.error());
      if (*g && (*g)->size() >= 8 && util::decode_fixed64((*g)->data()) >= guard->bound) {
        return failed(std::nullopt);
      }
    }
  }
  if (!matched) return std::unexpected(DbError::invalid_argument("conditional_write requires a conditional entry"));
  return WriteBatch::strip_conditions(batch.entries);
}

DbResult<ConditionalWriteOutcome> DbImpl::conditional_write(WriteBatch batch) {
  auto target = conditional_target(batch);
  if (!target) return std::unexpected(target.error());
  spin_take_gate();
  auto result = [&]() -> DbResult<ConditionalWriteOutcome> {
    auto state = current_state(target->first, target->second);
    if (!state) return std::unexpected(state.error());
    auto plain = check_write_condition(target->first, target->second, batch, state->first, state->second);
    if (!plain) return std::unexpected(plain.error());
    if (auto r = make_room_for_batch(batch_cf_bytes(*plain)); !r) return std::unexpected(r.error());
    // A logged batch must reach the memtables, or it would come back at the
    // next open although the caller was told it failed.
    if (auto r = engine::mem::check_batch_families(*mem->published(), *plain); !r) return std::unexpected(r.error());
    if (wal_rotation) {
      if (auto r = wal_rotation->append(batch.entries, opts.write_sync); !r) return std::unexpected(r.error());
    }
    auto first = insert_logged_batch(target->first, *plain, RoomPolicy::AlreadyMade, std::nullopt);
    if (!first) return std::unexpected(first.error());
    const bool prev_found = state->first.has_value();
    return ConditionalWriteOutcome{std::move(state->first), *first, prev_found};
  }();
  release_gate_and_wake();
  return result;
}

DbResult<uint64_t> DbImpl::insert_logged_batch(ColumnFamilyId cf, const WriteBatch& plain, RoomPolicy room,
                                               std::optional<LogStamp> stamp) {
  if (plain.cf_ids.size() < 2) {
    if (room != RoomPolicy::AlreadyMade) {
      auto t = mem->published();
      auto it = t->find(cf);
      if (it != t->end() &&
          it->second->active->approximate_bytes() + plain.size_estimate >= opts.write_buffer_size) {
        if (auto r = switch_memtable_if_full(cf); !r) return std::unexpected(r.error());
      }
    }
    const uint64_t first = versions.allocated_sequence.fetch_add(plain.count) + 1;
    if (plain.count == 0) return first;
    auto t = mem->published();
    auto r = stamp ? engine::mem::apply_cf_batch_noting(*mem, *t, cf, first, plain, stamp)
                   : engine::mem::apply_single_cf_batch(*mem, *t, cf, first, plain);
    if (!r) return std::unexpected(r.error());
    versions.publish_sequence(first + plain.count - 1);
    engine::batch::publish_key_changes(key_change_channel, plain.entries);
    return first;
  }
  const CfBytes bytes = batch_cf_bytes(plain);
  // With room made before the batch was logged, nothing may fail between
  // the log and the insert.
  if (room != RoomPolicy::AlreadyMade) {
    std::vector<ColumnFamilyId> full;
    {
      auto t = mem->published();
      for (const auto& [id, total] : bytes) {
        auto it = t->find(id);
        if (it != t->end() && it->second->active->approximate_bytes() + total >= opts.write_buffer_size) {
          full.push_back(id);
        }
      }
    }
    for (ColumnFamilyId id : full) {
      if (auto r = switch_memtable_if_full(id); !r) return std::unexpected(r.error());
    }
  }
  const uint64_t first = versions.allocated_sequence.fetch_add(plain.count) + 1;
  if (auto r = mem->apply_batch(first, plain, stamp); !r) return std::unexpected(r.error());
  versions.publish_sequence(first + plain.count - 1);
  engine::batch::publish_key_changes(key_change_channel, plain.entries);
  return first;
}

DbResult<ApplyAck> DbImpl::resolve_conditional_entry(WriteBatch batch, std::optional<LogStamp> stamp) {
  if (auto r = batch.validate_for_apply(); !r) return std::unexpected(r.error());
  if (batch.count == 0) return ApplyAck{};
  if (batch.has_conditional) {
    auto target = conditional_target(batch);
    if (!target) return std::unexpected(target.error());
    auto state = current_state(target->first, target->second);
    if (!state) return std::unexpected(state.error());
    auto plain = check_write_condition(target->first, target->second, batch, state->first, state->second);
    if (!plain) {
      const DbError& e = plain.error();
      if (e.kind != DbErrorKind::ConditionFailed) return std::unexpected(e);
      ApplyAck ack;
      ack.kind = ApplyAck::Kind::ConditionFailed;
      ack.prev_found = e.prev_found;
      ack.prev_value = e.prev_value;
      ack.prev_seq = e.prev_seq;
      return ack;
    }
    auto first = insert_logged_batch(target->first, *plain, RoomPolicy::Switch, stamp);
    if (!first) return std::unexpected(first.error());
    ApplyAck ack;
    ack.kind = ApplyAck::Kind::Conditional;
    ack.prev_found = state->first.has_value();
    ack.prev_value = std::move(state->first);
    ack.seq = *first;
    return ack;
  }
  if (batch.cf_ids.size() == 1) {
    const ColumnFamilyId cf = batch.cf_ids[0];
    {
      auto t = mem->published();
      auto it = t->find(cf);
      if (it == t->end()) return std::unexpected(DbError::invalid_argument(fmt::format("unknown CF {}", cf)));
      if (it->second->active->approximate_bytes() + batch.size_estimate >= opts.write_buffer_size) {
        if (auto r = switch_memtable_if_full(cf); !r) return std::unexpected(r.error());
      }
    }
    const uint64_t first = versions.allocated_sequence.fetch_add(batch.count) + 1;
    auto t = mem->published();
    if (auto r = engine::mem::apply_cf_batch_noting(*mem, *t, cf, first, batch, stamp); !r) {
      return std::unexpected(r.error());
    }
    versions.publish_sequence(first + batch.count - 1);
    engine::batch::publish_key_changes(key_change_channel, batch.entries);
    return ApplyAck{};
  }
  auto first = insert_logged_batch(batch.cf_ids[0], batch, RoomPolicy::Switch, stamp);
  if (!first) return std::unexpected(first.error());
  return ApplyAck{};
}

}  // namespace quorvane::db
