// Point reads, snapshots and the memtable iterator of the local database.
// Reads load last_sequence once per call and take no lock of the write path.
#include <algorithm>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/point_read.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

using engine::ValueType;
using engine::mem::CfMemTables;
using engine::mem::MemTable;
using engine::mem::MemTablePtr;
using engine::mem::SearchKey;
using engine::mem::SkipNode;

constexpr std::string_view kTraitTarget = "quorvane::db::db_impl::db_trait";

DbError unknown_cf(ColumnFamilyId id) { return DbError::unknown_column_family(fmt::format("{}", id)); }

enum class Lookup { Found, Deleted, MergePending, Absent };

// The newest entry of key visible at seq in one memtable decides.
Lookup memtable_get(const MemTable& m, uint64_t seq, std::string_view key, uint64_t now_ms, std::string* value) {
  const SkipNode* n = m.skiplist().find_greater_or_equal({key, seq, uint8_t(ValueType::PutWithTTL)});
  if (n == nullptr || n->user_key() != key || n->sequence > seq) return Lookup::Absent;
  const std::string_view stored = n->value_bytes();
  switch (static_cast<ValueType>(n->value_type)) {
    case ValueType::Put:
      value->assign(stored);
      return Lookup::Found;
    case ValueType::PutWithTTL: {
      if (stored.size() < 8) {
        value->assign(stored);
        return Lookup::Found;
      }
      auto live = engine::decode_value_at(ValueType::PutWithTTL, stored, now_ms);
      if (!live) return Lookup::Deleted;
      *value = std::move(*live);
      return Lookup::Found;
    }
    case ValueType::Delete:
      return Lookup::Deleted;
    case ValueType::Merge:
      return Lookup::MergePending;
  }
  return Lookup::Absent;
}

template <typename F>
void for_each_memtable_newest_first(const CfMemTables& cf, F&& f) {
  if (!f(*cf.active)) return;
  for (auto it = cf.frozen.rbegin(); it != cf.frozen.rend(); ++it) {
    if (!f(**it)) return;
  }
  for (auto it = cf.flushing.rbegin(); it != cf.flushing.rend(); ++it) {
    if (!f(**it)) return;
  }
}

// Memtable lookups newest first; the first memtable with a visible entry
// decides.
Lookup lookup_memtables(const CfMemTables& cf, uint64_t seq, std::string_view key, std::string* value) {
  const uint64_t now = engine::now_unix_ms();
  Lookup result = Lookup::Absent;
  for_each_memtable_newest_first(cf, [&](const MemTable& m) {
    result = memtable_get(m, seq, key, now, value);
    return result == Lookup::Absent;
  });
  return result;
}

// The live rows of one column family at one sequence, materialised when the
// iterator is created (the memtables are held only during construction).
class MemtableIterator final : public DbIterator {
 public:
  explicit MemtableIterator(std::vector<std::pair<std::string, std::string>> rows) : rows(std::move(rows)) {}
  bool valid() const override { return pos < rows.size(); }
  void seek_to_first() override { pos = 0; }
  void seek(std::string_view target) override {
    pos = std::lower_bound(rows.begin(), rows.end(), target,
                           [](const auto& row, std::string_view t) { return row.first < t; }) -
          rows.begin();
  }
  void next() override { ++pos; }
  std::string_view key() const override { return rows[pos].first; }
  std::string_view value() const override { return rows[pos].second; }

 private:
  std::vector<std::pair<std::string, std::string>> rows;
  size_t pos = 0;
};

}  // namespace

DbResult<std::optional<std::string>> DbImpl::read_slow(const ColumnFamily& cf, std::string_view key, uint64_t seq) {
  PointReadAccumulator acc;
  const uint64_t now = engine::now_unix_ms();
  if (auto m = mem->cf_memtables(cf.id)) {
    engine::mem::collect_versions(*m, key, seq, [&](const SearchKey& k, std::string_view stored) {
      return acc.push(static_cast<ValueType>(k.value_type), stored, now);
    });
  }
  // Table files join the fold here once the database has them.
  return acc.resolve(key, cf.merge_operator.get());
}

DbResult<std::optional<std::string>> DbImpl::get(ColumnFamilyId cf, std::string_view key) {
  QV_LOG_DEBUG(kTraitTarget, "[DB] get cf={} key_len={}", cf, key.size());
  const uint64_t seq = latest_sequence();
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(unknown_cf(cf));
  if (rec->cf_type == ColumnFamilyType::Graph) return mem->get(cf, seq, key);
  if (!rec->merge_operator) {
    if (auto m = mem->cf_memtables(cf)) {
      std::string value;
      switch (lookup_memtables(*m, seq, key, &value)) {
        case Lookup::Found:
          return std::optional<std::string>(std::move(value));
        case Lookup::Deleted:
          return std::optional<std::string>();
        case Lookup::MergePending:
          return read_slow(*rec, key, seq);
        case Lookup::Absent:
          break;
      }
    }
    return std::optional<std::string>();  // no table files hold the key
  }
  return read_slow(*rec, key, seq);
}

DbResult<std::optional<std::string>> DbImpl::get_at_seq(ColumnFamilyId cf, std::string_view key, uint64_t sequence) {
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(unknown_cf(cf));
  if (rec->cf_type == ColumnFamilyType::Graph) return mem->get(cf, sequence, key);
  return read_slow(*rec, key, sequence);
}

DbResult<std::vector<std::optional<std::string>>> DbImpl::multi_get(ColumnFamilyId cf,
                                                                    std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> out;
  if (keys.empty()) return out;
  const uint64_t seq = latest_sequence();
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(unknown_cf(cf));
  out.resize(keys.size());
  if (rec->cf_type == ColumnFamilyType::Graph) {
    for (size_t i = 0; i < keys.size(); ++i) out[i] = mem->get(cf, seq, keys[i]);
    return out;
  }
  auto m = mem->cf_memtables(cf);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!rec->merge_operator && m) {
      std::string value;
      const Lookup l = lookup_memtables(*m, seq, keys[i], &value);
      if (l == Lookup::Found) out[i] = std::move(value);
      if (l != Lookup::MergePending) continue;
    }
    auto r = read_slow(*rec, keys[i], seq);
    if (!r) return std::unexpected(r.error());
    out[i] = std::move(*r);
  }
  return out;
}

std::optional<uint64_t> DbImpl::memtable_latest_seq(ColumnFamilyId cf, std::string_view key) {
  auto m = mem->cf_memtables(cf);
  if (!m) return std::nullopt;
  std::optional<uint64_t> best;
  for_each_memtable_newest_first(*m, [&](const MemTable& t) {
    const SkipNode* n = t.seek_user_key(key);
    if (n && n->user_key() == key && (!best || n->sequence > *best)) best = n->sequence;
    return true;
  });
  return best;
}

DbResult<std::optional<uint64_t>> DbImpl::sst_latest_seq(ColumnFamilyId cf, std::string_view) {
  if (!versions.cf_by_id(cf)) return std::unexpected(unknown_cf(cf));
  return std::optional<uint64_t>();  // no table files yet
}

DbResult<std::pair<std::optional<std::string>, uint64_t>> DbImpl::get_with_seq(ColumnFamilyId cf,
                                                                               std::string_view key) {
  const std::optional<uint64_t> m = memtable_latest_seq(cf, key);
  auto t = sst_latest_seq(cf, key);
  if (!t) return std::unexpected(t.error());
  std::optional<uint64_t> s = m;
  if (*t && (!s || **t > *s)) s = *t;
  if (s) {
    auto v = get_at_seq(cf, key, *s);
    if (!v) return std::unexpected(v.error());
    return std::pair{std::move(*v), *s};
  }
  auto v = get(cf, key);
  if (!v) return std::unexpected(v.error());
  return std::pair{std::move(*v), uint64_t{0}};
}

MemtableLookup DbImpl::get_from_memtables(ColumnFamilyId cf, std::string_view key) {
  MemtableLookup out;
  auto m = mem->cf_memtables(cf);
  if (!m) return out;
  switch (lookup_memtables(*m, latest_sequence(), key, &out.value)) {
    case Lookup::Found:
      out.kind = MemtableLookup::Kind::Found;
      break;
    case Lookup::Deleted:
      out.kind = MemtableLookup::Kind::Deleted;
      break;
    default:
      out.value.clear();
      break;
  }
  return out;
}

std::unordered_set<std::string> DbImpl::memtable_prefix_keys(ColumnFamilyId cf, std::string_view prefix) {
  return engine::mem::memtable_prefix_keys(*mem, cf, prefix);
}

uint64_t DbImpl::snapshot() {
  const uint64_t seq = latest_sequence();
  snapshots.acquire(seq);
  return seq;
}

DbResult<std::unique_ptr<DbIterator>> DbImpl::new_iterator(ColumnFamilyId cf, std::optional<uint64_t> snapshot) {
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(unknown_cf(cf));
  const uint64_t seq = snapshot.value_or(latest_sequence());
  std::vector<std::pair<std::string, std::string>> rows;
  auto m = mem->cf_memtables(cf);
  if (m) {
    // Every visible version of every key, in engine order (key, newest first).
    std::vector<std::pair<SearchKey, std::string_view>> versions_seen;
    for_each_memtable_newest_first(*m, [&](const MemTable& t) {
      for (const SkipNode* n = t.first(); n != nullptr; n = n->next(0)) {
        if (n->sequence <= seq) versions_seen.emplace_back(n->search_key(), n->value_bytes());
      }
      return true;
    });
    std::stable_sort(versions_seen.begin(), versions_seen.end(), [](const auto& a, const auto& b) {
      return engine::mem::compare_search_keys(a.first, b.first) < 0;
    });
    const uint64_t now = engine::now_unix_ms();
    size_t i = 0;
    while (i < versions_seen.size()) {
      const std::string_view key = versions_seen[i].first.key;
      PointReadAccumulator acc;
      for (; i < versions_seen.size() && versions_seen[i].first.key == key; ++i) {
        if (!acc.settled()) {
          acc.push(static_cast<ValueType>(versions_seen[i].first.value_type), versions_seen[i].second, now);
        }
      }
      if (auto v = acc.resolve(key, rec->merge_operator.get())) rows.emplace_back(std::string(key), std::move(*v));
    }
  }
  return std::unique_ptr<DbIterator>(new MemtableIterator(std::move(rows)));
}

DbResult<std::vector<std::pair<std::string, std::string>>> DbImpl::graph_kv_scan_sorted(ColumnFamilyId cf,
                                                                                        std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = graph_kv_scan(cf, prefix, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  if (!r) return std::unexpected(r.error());
  std::sort(out.begin(), out.end());
  return out;
}

DbResult<void> DbImpl::graph_kv_scan(ColumnFamilyId cf, std::string_view prefix, const KvVisitor& visitor) {
  if (!versions.cf_by_id(cf)) return {};
  auto it = new_iterator(cf, std::nullopt);
  if (!it) return std::unexpected(it.error());
  for ((*it)->seek(prefix); (*it)->valid() && (*it)->key().starts_with(prefix); (*it)->next()) {
    visitor((*it)->key(), (*it)->value());
  }
  return {};
}

DbResult<void> DbImpl::graph_kv_scan_all(ColumnFamilyId cf, const KvVisitor& visitor) {
  return graph_kv_scan(cf, "", visitor);
}

}  // namespace quorvane::db
