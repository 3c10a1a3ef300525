#include "engine/mem/memtable_set.h"

#include <limits>

#include <fmt/format.h>

#include "engine/mem/mem_metrics.h"
#include "util/coding.h"
#include "util/log.h"

namespace quorvane::engine::mem {
namespace {

constexpr std::string_view kTarget = "quorvane::engine::mem::memtable_set";

DbError unknown_cf(ColumnFamilyId id) {
  return DbError::unknown_column_family(fmt::format("Unknown column family id: {}", id));
}

CfMemTablesPtr fresh_cf(ColumnFamilyId id, uint64_t sequence, uint64_t log_number) {
  auto cf = std::make_shared<CfMemTables>();
  cf->active = std::make_shared<MemTable>(id, sequence);
  cf->active->set_log_number(log_number);
  return cf;
}

bool holds_data(const CfMemTables& cf) {
  return cf.active->approximate_bytes() > 0 || !cf.frozen.empty() || !cf.flushing.empty();
}

}  // namespace

MemMetrics& mem_metrics() {
  static MemMetrics metrics;
  return metrics;
}

MemTableSet::MemTableSet(uint64_t start_sequence, std::span<const ColumnFamilyId> cf_ids, uint64_t log_number) {
  QV_LOG_DEBUG(kTarget, "[MemTableSet] creating with {} column families at seq={}", cf_ids.size(), start_sequence);
  for (ColumnFamilyId id : cf_ids) cf_tables[id] = fresh_cf(id, start_sequence, log_number);
  table.store(std::make_shared<const CfTable>(cf_tables.begin(), cf_tables.end()), std::memory_order_release);
  min_log.store(log_number, std::memory_order_release);
}

void MemTableSet::publish_locked() {
  uint64_t minimum = std::numeric_limits<uint64_t>::max();
  bool any = false;
  for (const auto& [id, cf] : cf_tables) {
    if (!holds_data(*cf)) continue;
    any = true;
    minimum = std::min(minimum, cf->active->log_number());
    for (const auto& m : cf->frozen) minimum = std::min(minimum, m->log_number());
    for (const auto& m : cf->flushing) minimum = std::min(minimum, m->log_number());
  }
  min_log.store(any ? minimum : 0, std::memory_order_release);
  table.store(std::make_shared<const CfTable>(cf_tables.begin(), cf_tables.end()), std::memory_order_release);
}

CfMemTablesPtr MemTableSet::cf_memtables(ColumnFamilyId id) const {
  auto t = published();
  auto it = t->find(id);
  return it == t->end() ? nullptr : it->second;
}

uint64_t MemTableSet::applied_or_zero(ColumnFamilyId id) const {
  std::lock_guard guard(applied_lock);
  auto it = applied.find(id);
  return it == applied.end() ? 0 : it->second;
}

void MemTableSet::insert_cf(ColumnFamilyId id, uint64_t sequence) {
  QV_LOG_DEBUG(kTarget, "[MemTableSet] inserting CF id={} at seq={}", id, sequence);
  std::lock_guard guard(cf_lock);
  cf_tables[id] = fresh_cf(id, sequence, applied_or_zero(id));
  publish_locked();
}

void MemTableSet::remove_cf(ColumnFamilyId id) {
  QV_LOG_DEBUG(kTarget, "[MemTableSet] deleting CF id={}", id);
  std::lock_guard guard(cf_lock);
  cf_tables.erase(id);
  publish_locked();
}

DbResult<MemTablePtr> MemTableSet::freeze_locked(ColumnFamilyId id, uint64_t new_sequence, uint64_t log_number,
                                                 bool pick) {
  auto it = cf_tables.find(id);
  if (it == cf_tables.end()) return std::unexpected(unknown_cf(id));
  auto next = std::make_shared<CfMemTables>(*it->second);
  MemTablePtr old = next->active;
  if (pick) {
    next->flushing.push_back(old);
  } else {
    next->frozen.push_back(old);
  }
  next->active = std::make_shared<MemTable>(id, new_sequence);
  next->active->set_log_number(std::max(log_number, applied_or_zero(id)));
  it->second = std::move(next);
  publish_locked();
  mem_metrics().memtable_freeze_total.fetch_add(1, std::memory_order_relaxed);
  return old;
}

DbResult<MemTablePtr> MemTableSet::freeze_active(ColumnFamilyId id, uint64_t new_sequence, uint64_t log_number) {
  QV_LOG_DEBUG(kTarget, "[MemTableSet] freezing active memtable cf={} new_seq={}", id, new_sequence);
  std::lock_guard guard(cf_lock);
  return freeze_locked(id, new_sequence, log_number, false);
}

DbResult<MemTablePtr> MemTableSet::freeze_and_pick(ColumnFamilyId id, uint64_t new_sequence, uint64_t log_number) {
  QV_LOG_DEBUG(kTarget, "[MemTableSet] freeze+pick cf={} new_seq={}", id, new_sequence);
  std::lock_guard guard(cf_lock);
  return freeze_locked(id, new_sequence, log_number, true);
}

MemTablePtr MemTableSet::pick_flush_candidate(ColumnFamilyId id) {
  QV_LOG_DEBUG(kTarget, "[MemTableSet] picking flush candidate cf={}", id);
  std::lock_guard guard(cf_lock);
  auto it = cf_tables.find(id);
  if (it == cf_tables.end() || it->second->frozen.empty()) return nullptr;
  auto next = std::make_shared<CfMemTables>(*it->second);
  MemTablePtr picked = next->frozen.front();
  next->frozen.pop_front();
  next->flushing.push_back(picked);
  it->second = std::move(next);
  publish_locked();
  QV_LOG_DEBUG(kTarget, "[MemTableSet] flush candidate picked for cf={}", id);
  return picked;
}

DbResult<void> MemTableSet::finish_flush(ColumnFamilyId id, const MemTablePtr& flushed) {
  QV_LOG_INFO(kTarget, "[MemTableSet] finish_flush cf={}", id);
  std::lock_guard guard(cf_lock);
  auto it = cf_tables.find(id);
  if (it == cf_tables.end()) {
    return std::unexpected(DbError::unknown_column_family(fmt::format("Unknown CF id: {}", id)));
  }
  auto next = std::make_shared<CfMemTables>(*it->second);
  std::erase(next->flushing, flushed);
  std::erase(next->frozen, flushed);
  it->second = std::move(next);
  publish_locked();
  mem_metrics().memtable_flush_total.fetch_add(1, std::memory_order_relaxed);
  return {};
}

uint64_t MemTableSet::min_log_in_use(std::span<const MemTablePtr> exclude) const {
  auto excluded = [&](const MemTablePtr& m) {
    return std::find(exclude.begin(), exclude.end(), m) != exclude.end();
  };
  std::lock_guard guard(cf_lock);
  uint64_t minimum = std::numeric_limits<uint64_t>::max();
  bool any = false;
  for (const auto& [id, cf] : cf_tables) {
    std::vector<const MemTable*> rest;
    for (const auto& m : cf->frozen) {
      if (!excluded(m)) rest.push_back(m.get());
    }
    for (const auto& m : cf->flushing) {
      if (!excluded(m)) rest.push_back(m.get());
    }
    if (cf->active->approximate_bytes() == 0 && rest.empty()) continue;
    any = true;
    minimum = std::min(minimum, cf->active->log_number());
    for (const MemTable* m : rest) minimum = std::min(minimum, m->log_number());
  }
  return any ? minimum : 0;
}

uint64_t MemTableSet::frozen_count(ColumnFamilyId id) const {
  auto cf = cf_memtables(id);
  return cf ? cf->frozen.size() : 0;
}

uint64_t MemTableSet::total_memory() const {
  uint64_t total = 0;
  // Held for the loop: a range-for over *published() would let the table go
  // while it is walked.
  const CfTablePtr t = published();
  for (const auto& [id, cf] : *t) {
    total += cf->active->approximate_bytes();
    for (const auto& m : cf->frozen) total += m->approximate_bytes();
    for (const auto& m : cf->flushing) total += m->approximate_bytes();
  }
  return total;
}

std::optional<std::pair<ColumnFamilyId, uint64_t>> MemTableSet::largest_active() const {
  std::optional<std::pair<ColumnFamilyId, uint64_t>> best;
  const CfTablePtr t = published();
  for (const auto& [id, cf] : *t) {
    const uint64_t bytes = cf->active->approximate_bytes();
    if (!best || bytes >= best->second) best = {id, bytes};
  }
  return best;
}

std::vector<ColumnFamilyId> MemTableSet::graph_cfs_due_for_flush(std::span<const ColumnFamilyId> graph_ids,
                                                                 uint64_t min_bytes,
                                                                 std::chrono::nanoseconds max_delay) {
  auto t = published();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(graph_timer_lock);
  std::unordered_set<ColumnFamilyId> seen;
  std::vector<ColumnFamilyId> due;
  for (ColumnFamilyId id : graph_ids) {
    auto it = t->find(id);
    if (it == t->end() || it->second->active->entry_count() == 0) continue;
    seen.insert(id);
    auto [first, inserted] = graph_first_seen.try_emplace(id, now);
    if (it->second->active->approximate_bytes() >= min_bytes || now - first->second >= max_delay) {
      due.push_back(id);
    }
  }
  std::erase_if(graph_first_seen, [&](const auto& kv) { return !seen.contains(kv.first); });
  return due;
}

void MemTableSet::forget_graph_timer(ColumnFamilyId id) {
  std::lock_guard guard(graph_timer_lock);
  graph_first_seen.erase(id);
}

void MemTableSet::note_applied(ColumnFamilyId id, uint64_t index) {
  std::lock_guard guard(applied_lock);
  auto& v = applied[id];
  v = std::max(v, index);
}

uint64_t MemTableSet::last_applied(ColumnFamilyId id) const { return applied_or_zero(id); }

uint64_t MemTableSet::log_number_for(ColumnFamilyId id, uint64_t log_number) const {
  return std::max(log_number, applied_or_zero(id));
}

std::optional<std::string> MemTableSet::get(ColumnFamilyId id, uint64_t read_sequence, std::string_view key) const {
  auto cf = cf_memtables(id);
  if (!cf) return std::nullopt;
  const SkipNode* newest = nullptr;
  auto consider = [&](const MemTablePtr& m) {
    const SkipNode* n = m->skiplist().find_greater_or_equal(
        {key, read_sequence, static_cast<uint8_t>(ValueType::PutWithTTL)});
    if (n && n->user_key() == key && n->sequence <= read_sequence &&
        (newest == nullptr || n->sequence > newest->sequence)) {
      newest = n;
    }
  };
  consider(cf->active);
  for (const auto& m : cf->frozen) consider(m);
  for (const auto& m : cf->flushing) consider(m);
  if (newest == nullptr) return std::nullopt;
  const auto type = static_cast<ValueType>(newest->value_type);
  if (type == ValueType::Delete) return std::nullopt;
  const std::string_view stored = newest->value_bytes();
  if (type == ValueType::Put || stored.size() < 8) return std::string(stored);
  const uint64_t expire_at = util::decode_fixed64(stored.data());
  if (expire_at != 0 && now_unix_ms() >= expire_at) return std::nullopt;
  return std::string(stored.substr(8));
}

void collect_versions(const CfMemTables& cf, std::string_view key, uint64_t read_sequence,
                      const std::function<bool(const SearchKey&, std::string_view)>& push,
                      uint64_t flushed_below) {
  // Returns whether to go on with older memtables.
  for_each_memtable_newest_first(cf, flushed_below, [&](const MemTablePtr& m) {
    for (const SkipNode* n = m->seek_user_key(key); n != nullptr && n->user_key() == key; n = n->next(0)) {
      if (n->sequence > read_sequence) continue;
      if (push(n->search_key(), n->value_bytes())) return false;
    }
    return true;
  });
}

std::unordered_set<std::string> memtable_prefix_keys(const MemTableSet& set, ColumnFamilyId id,
                                                     std::string_view prefix) {
  std::unordered_set<std::string> out;
  auto cf = set.cf_memtables(id);
  if (!cf) return out;
  auto scan = [&](const MemTablePtr& m) {
    for (const SkipNode* n = m->seek_user_key(prefix); n != nullptr && n->user_key().starts_with(prefix);
         n = n->next(0)) {
      out.emplace(n->user_key());
    }
  };
  scan(cf->active);
  for (const auto& m : cf->frozen) scan(m);
  for (const auto& m : cf->flushing) scan(m);
  return out;
}

}  // namespace quorvane::engine::mem
