#include "db/graph_reads.h"

#include <unordered_set>

#include "db/table_reads.h"
#include "engine/format/internal_key.h"
#include "engine/sst/iterator/table_iterator.h"

namespace quorvane::db {

using engine::ValueType;

engine::DbResult<std::map<std::string, GraphPrefixRow>> collect_graph_prefix(
    const engine::mem::CfMemTables* memtables, uint64_t visible_sequence, const engine::version::Version* version,
    std::string_view prefix) {
  std::map<std::string, GraphPrefixRow> rows;
  if (memtables != nullptr) {
    auto scan = [&](const engine::mem::MemTablePtr& m) {
      if (!m) return;
      for (const auto* n = m->seek_user_key(prefix); n != nullptr && n->user_key().starts_with(prefix);
           n = n->next(0)) {
        if (n->sequence > visible_sequence) continue;
        auto [it, fresh] = rows.try_emplace(std::string(n->user_key()));
        if (!fresh) continue;
        const auto type = static_cast<ValueType>(n->value_type);
        it->second.deleted = type == ValueType::Delete || type == ValueType::Merge;
        if (!it->second.deleted) it->second.value = std::string(n->value_bytes());
      }
    };
    // Newest first: the first memtable holding a key decides it.
    engine::mem::for_each_memtable_newest_first(*memtables, 0, [&](const engine::mem::MemTablePtr& m) {
      scan(m);
      return true;
    });
  }
  if (version == nullptr) return rows;

  std::unordered_set<std::string> memtable_decided;
  memtable_decided.reserve(rows.size());
  for (const auto& [key, row] : rows) memtable_decided.insert(key);
  std::string target(prefix);
  target.append(engine::kInternalKeyTrailerSize, '\0');
  for (const auto& file : version_table_files(version)) {
    auto reader = version->table_cache()->find_table(*file.meta, version->cf_dir());
    if (!reader) return std::unexpected(reader.error());
    engine::sst::iterator::TableIterator it(std::move(*reader));
    std::string last_key;
    bool any = false;
    for (it.seek(target); it.valid(); it.next()) {
      auto parsed = engine::parse_internal_key(it.key());
      if (!parsed) break;
      if (!parsed->user_key.starts_with(prefix)) break;
      // Only the newest entry of a key in this file counts.
      if (any && parsed->user_key == last_key) continue;
      any = true;
      last_key.assign(parsed->user_key);
      if (memtable_decided.contains(last_key)) continue;
      GraphPrefixRow& row = rows[last_key];
      row.deleted = parsed->type == ValueType::Delete;
      row.value = row.deleted ? std::string() : std::string(it.value());
    }
    if (auto st = it.status(); !st) return std::unexpected(st.error());
  }
  return rows;
}

}  // namespace quorvane::db
