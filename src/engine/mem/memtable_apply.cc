// Turning batch entries into memtable entries: PUT -> Put (or PutWithTTL with
// the 8-byte expire_at prefix), DELETE -> Delete, MERGE -> Merge with the
// 8-byte expire_at prefix. Conditional entries never get here.
#include <fmt/format.h>

#include "engine/mem/memtable_set.h"
#include "util/coding.h"
#include "util/error.h"

namespace quorvane::engine::mem {
namespace {

using batch::WriteBatch;
using batch::WriteBatchOp;

DbError unknown_cf(ColumnFamilyId id) {
  return DbError::unknown_column_family(fmt::format("Unknown column family id: {}", id));
}

const CfMemTables* lookup(const CfTable& published, ColumnFamilyId id) {
  auto it = published.find(id);
  return it == published.end() ? nullptr : it->second.get();
}

[[noreturn]] void conditional_reached_apply() { QV_FATAL("conditional entry reached memtable apply unresolved"); }

// Reads the fields of a PUT at pos of a put-only batch (the op byte is not
// looked at).
struct PutFields {
  uint64_t expire_at;
  std::string_view key;
  std::string_view value;
};

PutFields read_put(std::string_view e, size_t* pos) {
  const size_t a = *pos;
  QV_INVARIANT(e.size() - a >= 17, "put entry header at offset {} runs past {} bytes", a, e.size());
  PutFields f;
  f.expire_at = util::decode_fixed64(e.data() + a + 5);
  const size_t key_len = util::decode_fixed32(e.data() + a + 13);
  size_t p = a + 17;
  QV_INVARIANT(e.size() - p >= key_len + 4, "put key at offset {} runs past {} bytes", p, e.size());
  f.key = e.substr(p, key_len);
  p += key_len;
  const size_t val_len = util::decode_fixed32(e.data() + p);
  p += 4;
  QV_INVARIANT(e.size() - p >= val_len, "put value at offset {} runs past {} bytes", p, e.size());
  f.value = e.substr(p, val_len);
  *pos = p + val_len;
  return f;
}

uint64_t insert_put_inline(SkipList& list, uint64_t seq, std::string_view key, std::string_view value,
                           uint64_t expire_at) {
  if (expire_at == 0) return list.insert_prefixed(seq, key, std::nullopt, value, uint8_t(ValueType::Put));
  return list.insert_prefixed(seq, key, expire_at, value, uint8_t(ValueType::PutWithTTL));
}

void note_stamp(const CfMemTables& cf, std::optional<LogStamp> stamp) {
  if (stamp && stamp->first != 0) cf.active->note_position(stamp->first, stamp->second);
}

}  // namespace

void apply_to_cf_memtables(const CfMemTables& cf, uint64_t first_sequence, const WriteBatch& b) {
  SkipList& list = cf.active->skiplist();
  uint64_t seq = first_sequence;
  uint64_t charge = 0;
  const std::string_view e = b.entries;
  if (b.put_only) {
    size_t pos = 0;
    while (pos < e.size()) {
      PutFields f = read_put(e, &pos);
      charge += insert_put_inline(list, seq++, f.key, f.value, f.expire_at);
    }
  } else {
    auto it = b.iter();
    while (auto entry = it.next()) {
      switch (entry->op) {
        case WriteBatchOp::PUT:
          charge += insert_put_inline(list, seq, entry->key, entry->value, entry->expire_at);
          break;
        case WriteBatchOp::DELETE:
          charge += list.insert_prefixed(seq, entry->key, std::nullopt, {}, uint8_t(ValueType::Delete));
          break;
        case WriteBatchOp::MERGE:
          charge += list.insert_prefixed(seq, entry->key, entry->expire_at, entry->value, uint8_t(ValueType::Merge));
          break;
        case WriteBatchOp::COND_PUT:
        case WriteBatchOp::COND_DELETE:
          conditional_reached_apply();
      }
      ++seq;
    }
  }
  list.add_charge(charge, b.count);
}

DbResult<void> apply_single_cf_batch(MemTableSet&, const CfTable& published, ColumnFamilyId id,
                                     uint64_t first_sequence, const WriteBatch& b) {
  const CfMemTables* cf = lookup(published, id);
  if (cf == nullptr) return std::unexpected(unknown_cf(id));
  apply_to_cf_memtables(*cf, first_sequence, b);
  return {};
}

DbResult<void> apply_cf_batch_noting(MemTableSet&, const CfTable& published, ColumnFamilyId id,
                                     uint64_t first_sequence, const WriteBatch& b, std::optional<LogStamp> stamp) {
  const CfMemTables* cf = lookup(published, id);
  if (cf == nullptr) return std::unexpected(unknown_cf(id));
  apply_to_cf_memtables(*cf, first_sequence, b);
  note_stamp(*cf, stamp);
  return {};
}

DbResult<void> insert_entry(const CfTable& published, ColumnFamilyId id, uint64_t sequence, std::string_view key,
                            std::string_view value, uint64_t expire_at, uint8_t kind) {
  const CfMemTables* cf = lookup(published, id);
  if (cf == nullptr) return std::unexpected(unknown_cf(id));
  SkipList& list = cf->active->skiplist();
  uint64_t charge = 0;
  if (kind == 1) {
    charge = list.insert_prefixed(sequence, key, std::nullopt, {}, uint8_t(ValueType::Delete));
  } else if (kind == 2) {
    charge = list.insert_prefixed(sequence, key, expire_at, value, uint8_t(ValueType::Merge));
  } else {
    charge = insert_put_inline(list, sequence, key, value, expire_at);
  }
  list.add_charge(charge, 1);
  return {};
}

DbResult<void> insert_put(const CfTable& published, ColumnFamilyId id, uint64_t sequence, std::string_view key,
                          std::string_view value, uint64_t expire_at) {
  return insert_entry(published, id, sequence, key, value, expire_at, 0);
}

DbResult<void> insert_plain(const CfTable& published, ColumnFamilyId id, uint64_t sequence, std::string_view key,
                            std::string_view value, ValueType type) {
  const CfMemTables* cf = lookup(published, id);
  if (cf == nullptr) return std::unexpected(unknown_cf(id));
  cf->active->insert(sequence, key, value, static_cast<uint8_t>(type));
  return {};
}

DbResult<void> MemTableSet::apply_batch(uint64_t first_sequence, const WriteBatch& b,
                                        std::optional<LogStamp> stamp) {
  const CfTablePtr t = published();
  return apply_batch_to(*this, *t, first_sequence, b, stamp);
}

DbResult<void> check_batch_families(const CfTable& published, const WriteBatch& b) {
  for (ColumnFamilyId id : b.cf_ids) {
    if (lookup(published, id) == nullptr) return std::unexpected(unknown_cf(id));
  }
  return {};
}

DbResult<void> apply_batch_to(MemTableSet&, const CfTable& published, uint64_t first_sequence, const WriteBatch& b,
                              std::optional<LogStamp> stamp) {
  const CfTable* t = &published;
  if (b.cf_ids.empty()) return {};
  if (b.cf_ids.size() == 1) {
    const CfMemTables* cf = lookup(*t, b.cf_ids[0]);
    if (cf == nullptr) return std::unexpected(unknown_cf(b.cf_ids[0]));
    apply_to_cf_memtables(*cf, first_sequence, b);
    note_stamp(*cf, stamp);
    return {};
  }
  for (ColumnFamilyId id : b.cf_ids) {
    if (lookup(*t, id) == nullptr) return std::unexpected(unknown_cf(id));
  }
  uint64_t seq = first_sequence;
  auto it = b.iter();
  while (auto e = it.next()) {
    DbResult<void> r;
    switch (e->op) {
      case WriteBatchOp::PUT:
        r = insert_entry(*t, e->cf_id, seq, e->key, e->value, e->expire_at, 0);
        break;
      case WriteBatchOp::MERGE:
        r = insert_entry(*t, e->cf_id, seq, e->key, e->value, e->expire_at, 2);
        break;
      case WriteBatchOp::DELETE:
        r = insert_plain(*t, e->cf_id, seq, e->key, {}, ValueType::Delete);
        break;
      case WriteBatchOp::COND_PUT:
      case WriteBatchOp::COND_DELETE:
        conditional_reached_apply();
    }
    if (!r) return r;
    ++seq;
  }
  if (stamp && stamp->first != 0) {
    for (ColumnFamilyId id : b.cf_ids) {
      if (const CfMemTables* cf = lookup(*t, id)) note_stamp(*cf, stamp);
    }
  }
  return {};
}

}  // namespace quorvane::engine::mem
