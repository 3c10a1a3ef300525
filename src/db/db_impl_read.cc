// Point reads, snapshots and the memtable iterator of the local database.
// Reads load last_sequence once per call and take no lock of the write path.
#include <algorithm>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/graph_reads.h"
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
  engine::mem::for_each_memtable_newest_first(cf, 0, [&](const MemTablePtr& m) { return f(*m); });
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

}  // namespace

DbResult<std::optional<std::string>> DbImpl::read_slow(const ColumnFamily& cf, std::string_view key, uint64_t seq) {
  PointReadAccumulator acc;
  const uint64_t now = engine::now_unix_ms();
  // Memtables first, then the version: a flush installs its table before it
  // lets the memtable go, so every row is in one of the two; memtables the
  // version already holds are skipped, or merge operands would count twice.
  const auto m = mem->cf_memtables(cf.id);
  const auto version = current_version(cf.id);
  if (m) {
    engine::mem::collect_versions(
        *m, key, seq,
        [&](const SearchKey& k, std::string_view stored) {
          return acc.push(static_cast<ValueType>(k.value_type), stored, now);
        },
        version ? version->flushed_memtables_below() : 0);
  }
  if (!acc.settled() && version) {
    if (auto st = collect_table_versions(*version, key, seq, acc, now); !st) return std::unexpected(st.error());
  }
  return acc.resolve(key, cf.merge_operator.get());
}

DbResult<std::optional<std::string>> DbImpl::read_kv(const ColumnFamily& cf, const CfMemTables* m,
                                                     std::string_view key, uint64_t seq) {
  if (cf.merge_operator) return read_slow(cf, key, seq);
  if (m != nullptr) {
    std::string value;
    switch (lookup_memtables(*m, seq, key, &value)) {
      case Lookup::Found:
        return std::optional<std::string>(std::move(value));
      case Lookup::Deleted:
        return std::optional<std::string>();
      case Lookup::MergePending:
        return read_slow(cf, key, seq);
      case Lookup::Absent:
        break;
    }
  }
  auto version = current_version(cf.id);
  if (!version) return std::optional<std::string>();
  // Tables hold only writes at or below the latest visible sequence, so the
  // newest table entry is the one a read at seq sees whenever seq is that
  // sequence; older snapshots go through the fold, which filters by sequence.
  if (seq < latest_sequence()) return read_slow(cf, key, seq);
  auto entry = version->get(key);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<std::string>();
  if ((*entry)->type == ValueType::Merge) return read_slow(cf, key, seq);
  return engine::decode_value((*entry)->type, (*entry)->value);
}

DbResult<std::optional<std::string>> DbImpl::get(ColumnFamilyId cf, std::string_view key) {
  QV_LOG_DEBUG(kTraitTarget, "[DB] get cf={} key_len={}", cf, key.size());
  const uint64_t seq = latest_sequence();
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(unknown_cf(cf));
  if (rec->cf_type == ColumnFamilyType::Graph) return mem->get(cf, seq, key);
  auto m = mem->cf_memtables(cf);
  return read_kv(*rec, m.get(), key, seq);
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
    auto r = read_kv(*rec, m.get(), keys[i], seq);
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

DbResult<std::optional<uint64_t>> DbImpl::sst_latest_seq(ColumnFamilyId cf, std::string_view key) {
  if (!versions.cf_by_id(cf)) return std::unexpected(unknown_cf(cf));
  auto version = current_version(cf);
  if (!version) return std::optional<uint64_t>();
  return table_latest_seq(*version, key);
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
  // Compactions keep every row version a pinned sequence can still see.
  if (vset) vset->snapshots()->acquire(seq);
  return seq;
}

void DbImpl::release_snapshot(uint64_t sequence) {
  snapshots.release(sequence);
  if (vset) vset->snapshots()->release(sequence);
}

DbResult<std::unique_ptr<DbIterator>> DbImpl::new_iterator(ColumnFamilyId cf, std::optional<uint64_t> snapshot) {
  // Without a snapshot the iterator reads at the sequence visible now, so
  // writes made after it was created (or still being inserted) stay hidden.
  auto it = merged_iterator(cf, snapshot.value_or(latest_sequence()));
  if (!it) return std::unexpected(it.error());
  if (!*it) return std::unique_ptr<DbIterator>(new EmptyDbIterator());
  return std::unique_ptr<DbIterator>(std::move(*it));
}

DbResult<std::vector<std::pair<std::string, std::string>>> DbImpl::graph_kv_scan_sorted(ColumnFamilyId cf,
                                                                                        std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = graph_kv_scan(cf, prefix, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  if (!r) return std::unexpected(r.error());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

DbResult<std::vector<std::optional<std::string>>> DbImpl::graph_kv_multi_get(ColumnFamilyId cf,
                                                                             std::span<const std::string> keys) {
  // Table files only: the table with the highest file number holding a key
  // decides it; a Delete there means no value. Stored values are returned as
  // they are (prefixes kept, expiry not judged).
  std::vector<std::optional<std::string>> out(keys.size());
  if (keys.empty()) return out;
  auto version = current_version(cf);
  auto files = version_table_files(version.get());
  std::vector<bool> decided(keys.size(), false);
  for (auto f = files.rbegin(); f != files.rend(); ++f) {
    auto reader = version->table_cache()->find_table(*f->meta, version->cf_dir());
    if (!reader) return std::unexpected(reader.error());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (decided[i] || !f->meta->contains_user_key(keys[i])) continue;
      auto entry = (*reader)->get(keys[i]);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) continue;
      decided[i] = true;
      if ((*entry)->type != ValueType::Delete) out[i] = std::move((*entry)->value);
    }
  }
  return out;
}

DbResult<std::optional<std::string>> DbImpl::graph_kv_point_get(ColumnFamilyId cf, std::string_view key) {
  const std::string k(key);
  auto r = graph_kv_multi_get(cf, std::span<const std::string>(&k, 1));
  if (!r) return std::unexpected(r.error());
  return std::move(r->front());
}

DbResult<std::map<std::string, GraphPrefixRow>> DbImpl::graph_prefix_rows(ColumnFamilyId cf,
                                                                           std::string_view prefix) {
  // An unknown family has no memtables and no files: empty, not an error.
  auto memtables = mem->cf_memtables(cf);
  auto version = current_version(cf);
  return collect_graph_prefix(memtables.get(), latest_sequence(), version.get(), prefix);
}

DbResult<void> DbImpl::graph_kv_scan(ColumnFamilyId cf, std::string_view prefix, const KvVisitor& visitor) {
  auto rows = graph_prefix_rows(cf, prefix);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [key, row] : *rows) {
    if (!row.deleted) visitor(key, row.value);
  }
  return {};
}

DbResult<std::set<std::string>> DbImpl::graph_kv_deleted_keys(ColumnFamilyId cf, std::string_view prefix) {
  auto rows = graph_prefix_rows(cf, prefix);
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& [key, row] : *rows) {
    if (row.deleted) out.insert(key);
  }
  return out;
}

DbResult<void> DbImpl::graph_kv_scan_all(ColumnFamilyId cf, const KvVisitor& visitor) {
  return graph_kv_scan(cf, "", visitor);
}

}  // namespace quorvane::db
