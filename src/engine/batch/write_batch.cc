#include "engine/batch/write_batch.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/error.h"

namespace quorvane::engine::batch {
namespace {

// Bounds-checked reader over a byte string; every read fails instead of
// running past the end.
struct Cursor {
  std::string_view data;
  size_t pos = 0;

  size_t remaining() const { return data.size() - pos; }
  bool u8(uint8_t* v) {
    if (remaining() < 1) return false;
    *v = static_cast<uint8_t>(data[pos]);
    pos += 1;
    return true;
  }
  bool u32(uint32_t* v) {
    if (remaining() < 4) return false;
    *v = util::decode_fixed32(data.data() + pos);
    pos += 4;
    return true;
  }
  bool u64(uint64_t* v) {
    if (remaining() < 8) return false;
    *v = util::decode_fixed64(data.data() + pos);
    pos += 8;
    return true;
  }
  bool bytes(size_t n, std::string_view* v) {
    if (remaining() < n) return false;
    *v = data.substr(pos, n);
    pos += n;
    return true;
  }
  bool length_prefixed(std::string_view* v) {
    uint32_t n = 0;
    return u32(&n) && bytes(n, v);
  }
  bool condition(std::optional<WriteCondition>* c) {
    auto decoded = WriteCondition::decode(data.substr(pos));
    if (!decoded) return false;
    *c = std::move(decoded->first);
    pos += decoded->second;
    return true;
  }
};

enum class Parse { Ok, BadOp, BadCondition, Short };

// Reads one entry-form entry at the cursor.
Parse parse_entry(Cursor& c, BatchEntry* e) {
  uint8_t op = 0;
  if (!c.u8(&op) || !c.u32(&e->cf_id)) return Parse::Short;
  if (op < 1 || op > 5) return Parse::BadOp;
  e->op = static_cast<WriteBatchOp>(op);
  e->expire_at = 0;
  e->condition.reset();
  e->value = {};
  switch (e->op) {
    case WriteBatchOp::PUT:
    case WriteBatchOp::MERGE:
      if (!c.u64(&e->expire_at) || !c.length_prefixed(&e->key) || !c.length_prefixed(&e->value)) {
        return Parse::Short;
      }
      return Parse::Ok;
    case WriteBatchOp::DELETE:
      return c.length_prefixed(&e->key) ? Parse::Ok : Parse::Short;
    case WriteBatchOp::COND_PUT:
      if (!c.u64(&e->expire_at)) return Parse::Short;
      if (!c.condition(&e->condition)) return Parse::BadCondition;
      if (!c.length_prefixed(&e->key) || !c.length_prefixed(&e->value)) return Parse::Short;
      return Parse::Ok;
    case WriteBatchOp::COND_DELETE:
      if (!c.condition(&e->condition)) return Parse::BadCondition;
      return c.length_prefixed(&e->key) ? Parse::Ok : Parse::Short;
  }
  return Parse::BadOp;
}

void put_bytes(std::string* out, std::string_view b) {
  util::put_fixed32(out, static_cast<uint32_t>(b.size()));
  out->append(b);
}

}  // namespace

uint64_t entry_size_estimate(WriteBatchOp op, size_t key_len, size_t value_len, size_t n) {
  switch (op) {
    case WriteBatchOp::PUT:
    case WriteBatchOp::MERGE:
      return key_len + value_len + 13;
    case WriteBatchOp::DELETE:
      return key_len + 5;
    case WriteBatchOp::COND_PUT:
      return key_len + value_len + n + 18;
    case WriteBatchOp::COND_DELETE:
      return key_len + n + 10;
  }
  return 0;
}

std::optional<BatchEntry> WriteBatchIterator::next() {
  if (pos >= data.size()) return std::nullopt;
  Cursor c{data, pos};
  BatchEntry e;
  switch (parse_entry(c, &e)) {
    case Parse::Ok:
      pos = c.pos;
      return e;
    case Parse::BadOp:
    case Parse::BadCondition:
      pos = data.size();
      return std::nullopt;
    case Parse::Short:
      break;
  }
  QV_FATAL("write batch entry at offset {} runs past the end of its {} bytes", pos, data.size());
}

WriteBatch WriteBatch::with_capacity(size_t n) {
  WriteBatch b;
  b.entries.reserve(n * 128);
  b.cf_ids.reserve(2);
  return b;
}

void WriteBatch::note_cf(ColumnFamilyId cf_id) {
  if (std::find(cf_ids.begin(), cf_ids.end(), cf_id) == cf_ids.end()) cf_ids.push_back(cf_id);
}

void WriteBatch::put(ColumnFamilyId cf_id, std::string_view key, std::string_view value, uint64_t expire_at) {
  note_cf(cf_id);
  entries.push_back(static_cast<char>(WriteBatchOp::PUT));
  util::put_fixed32(&entries, cf_id);
  util::put_fixed64(&entries, expire_at);
  put_bytes(&entries, key);
  put_bytes(&entries, value);
  count += 1;
  size_estimate += entry_size_estimate(WriteBatchOp::PUT, key.size(), value.size(), 0);
}

void WriteBatch::del(ColumnFamilyId cf_id, std::string_view key) {
  note_cf(cf_id);
  entries.push_back(static_cast<char>(WriteBatchOp::DELETE));
  util::put_fixed32(&entries, cf_id);
  put_bytes(&entries, key);
  count += 1;
  size_estimate += entry_size_estimate(WriteBatchOp::DELETE, key.size(), 0, 0);
  put_only = false;
}

void WriteBatch::merge(ColumnFamilyId cf_id, std::string_view key, std::string_view operand, uint64_t expire_at) {
  note_cf(cf_id);
  entries.push_back(static_cast<char>(WriteBatchOp::MERGE));
  util::put_fixed32(&entries, cf_id);
  util::put_fixed64(&entries, expire_at);
  put_bytes(&entries, key);
  put_bytes(&entries, operand);
  count += 1;
  size_estimate += entry_size_estimate(WriteBatchOp::MERGE, key.size(), operand.size(), 0);
  put_only = false;
}

void WriteBatch::cond_put(ColumnFamilyId cf_id, std::string_view key, std::string_view value, uint64_t expire_at,
                          const WriteCondition& condition) {
  note_cf(cf_id);
  entries.push_back(static_cast<char>(WriteBatchOp::COND_PUT));
  util::put_fixed32(&entries, cf_id);
  util::put_fixed64(&entries, expire_at);
  condition.encode(&entries);
  put_bytes(&entries, key);
  put_bytes(&entries, value);
  count += 1;
  size_estimate += entry_size_estimate(WriteBatchOp::COND_PUT, key.size(), value.size(), condition.payload_len());
  put_only = false;
  has_conditional = true;
}

void WriteBatch::cond_delete(ColumnFamilyId cf_id, std::string_view key, const WriteCondition& condition) {
  note_cf(cf_id);
  entries.push_back(static_cast<char>(WriteBatchOp::COND_DELETE));
  util::put_fixed32(&entries, cf_id);
  condition.encode(&entries);
  put_bytes(&entries, key);
  count += 1;
  size_estimate += entry_size_estimate(WriteBatchOp::COND_DELETE, key.size(), 0, condition.payload_len());
  put_only = false;
  has_conditional = true;
}

void WriteBatch::append_entry(const BatchEntry& e, ColumnFamilyId cf_id) {
  switch (e.op) {
    case WriteBatchOp::PUT:
      put(cf_id, e.key, e.value, e.expire_at);
      break;
    case WriteBatchOp::DELETE:
      del(cf_id, e.key);
      break;
    case WriteBatchOp::MERGE:
      merge(cf_id, e.key, e.value, e.expire_at);
      break;
    case WriteBatchOp::COND_PUT:
      cond_put(cf_id, e.key, e.value, e.expire_at, *e.condition);
      break;
    case WriteBatchOp::COND_DELETE:
      cond_delete(cf_id, e.key, *e.condition);
      break;
  }
}

std::string WriteBatch::encode() const {
  std::string out;
  out.reserve(entries.size() + 4);
  util::put_fixed32(&out, count);
  const uint8_t flag = global_cf_ids ? 0x80 : 0;
  auto it = iter();
  while (auto e = it.next()) {
    out.push_back(static_cast<char>((static_cast<uint8_t>(e->op) - 1) | flag));
    util::put_fixed32(&out, e->cf_id);
    switch (e->op) {
      case WriteBatchOp::PUT:
      case WriteBatchOp::MERGE:
        util::put_fixed64(&out, e->expire_at);
        put_bytes(&out, e->key);
        put_bytes(&out, e->value);
        break;
      case WriteBatchOp::DELETE:
        put_bytes(&out, e->key);
        util::put_fixed32(&out, 0);
        break;
      case WriteBatchOp::COND_PUT:
        util::put_fixed64(&out, e->expire_at);
        e->condition->encode(&out);
        put_bytes(&out, e->key);
        put_bytes(&out, e->value);
        break;
      case WriteBatchOp::COND_DELETE:
        e->condition->encode(&out);
        put_bytes(&out, e->key);
        break;
    }
  }
  return out;
}

std::optional<WriteBatch> WriteBatch::decode(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t n = util::decode_fixed32(bytes.data());
  WriteBatch b = with_capacity(std::min<uint64_t>((bytes.size() - 4) / 9, n));
  Cursor c{bytes, 4};
  bool global = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t op_byte = 0;
    uint32_t cf_id = 0;
    if (!c.u8(&op_byte) || !c.u32(&cf_id)) return std::nullopt;
    if (op_byte & 0x80) global = true;
    const uint8_t op = op_byte & 0x7f;
    uint64_t expire_at = 0;
    std::string_view key, value;
    std::optional<WriteCondition> cond;
    switch (op) {
      case 0:
      case 2:
        if (!c.u64(&expire_at) || !c.length_prefixed(&key) || !c.length_prefixed(&value)) return std::nullopt;
        if (op == 0) {
          b.put(cf_id, key, value, expire_at);
        } else {
          b.merge(cf_id, key, value, expire_at);
        }
        break;
      case 1:
        if (!c.length_prefixed(&key) || !c.length_prefixed(&value)) return std::nullopt;
        b.del(cf_id, key);
        break;
      case 3:
        if (!c.u64(&expire_at) || !c.condition(&cond) || !c.length_prefixed(&key) || !c.length_prefixed(&value)) {
          return std::nullopt;
        }
        b.cond_put(cf_id, key, value, expire_at, *cond);
        break;
      case 4:
        if (!c.condition(&cond) || !c.length_prefixed(&key)) return std::nullopt;
        b.cond_delete(cf_id, key, *cond);
        break;
      default:
        return std::nullopt;
    }
  }
  if (c.remaining() != 0) return std::nullopt;
  b.global_cf_ids = global;
  return b;
}

std::optional<WriteBatch> WriteBatch::decode_wal_entries(std::string_view bytes) {
  WriteBatch b;
  Cursor c{bytes, 0};
  while (c.remaining() > 0) {
    BatchEntry e;
    if (parse_entry(c, &e) != Parse::Ok) return std::nullopt;
    b.append_entry(e, e.cf_id);
  }
  return b;
}

DbResult<void> WriteBatch::validate_for_apply() const {
  constexpr std::string_view P = "WriteBatch::validate_for_apply: ";
  auto fail = [&](std::string text) -> DbResult<void> {
    return std::unexpected(DbError::corruption(fmt::format("{}{}", P, text)));
  };
  const std::string_view data = entries;
  const size_t len = data.size();
  size_t pos = 0;
  uint64_t walked = 0;
  while (pos < len) {
    const size_t a = pos;
    if (len - a < 5) {
      return fail(fmt::format("truncated entry header at offset {} (need op+cf=5 bytes, have {})", a, len - a));
    }
    const uint8_t op = static_cast<uint8_t>(data[a]);
    const uint32_t cf = util::decode_fixed32(data.data() + a + 1);
    pos = a + 5;
    // Named op in the texts of DELETE and COND_PUT, numeric otherwise.
    auto op_label = [&](bool named) -> std::string {
      if (named && op == 2) return "op=DELETE";
      if (named && op == 4) return "op=COND_PUT";
      return fmt::format("op={}", op);
    };
    if (op < 1 || op > 5) {
      return fail(fmt::format("cf={}: invalid op tag {} at offset {} (corrupt record)", cf, op, a));
    }
    if (op == 1 || op == 3 || op == 4) {
      if (len - pos < 8) {
        return fail(fmt::format("cf={} {}: truncated expire_at at offset {}", cf, op_label(true), a + 5));
      }
      pos += 8;
    }
    if (op == 4 || op == 5) {
      auto cond = WriteCondition::decode(data.substr(pos));
      if (!cond) {
        return fail(fmt::format("cf={} op={}: malformed write condition at offset {}", cf, op, pos));
      }
      pos += cond->second;
    }
    const bool named = op == 2;  // DELETE texts carry the op name
    if (len - pos < 4) {
      return fail(fmt::format("cf={} {}: truncated key_len at offset {}", cf, op_label(named), pos));
    }
    const uint64_t key_len = util::decode_fixed32(data.data() + pos);
    pos += 4;
    if (key_len > MAX_KEY_LEN) {
      return fail(fmt::format("cf={} {}: key_len {} exceeds MAX_KEY_LEN {} (corrupt record)", cf, op_label(named),
                              key_len, MAX_KEY_LEN));
    }
    if (len - pos < key_len) {
      return fail(fmt::format("cf={} {}: key_len {} overruns buffer (offset {}, remaining {})", cf, op_label(named),
                              key_len, pos, len - pos));
    }
    pos += key_len;
    if (op == 1 || op == 3 || op == 4) {
      const bool cond_named = op == 4;
      if (len - pos < 4) {
        return fail(fmt::format("cf={} {}: truncated val_len at offset {}", cf, op_label(cond_named), pos));
      }
      const uint64_t val_len = util::decode_fixed32(data.data() + pos);
      pos += 4;
      if (val_len > MAX_VALUE_LEN) {
        return fail(fmt::format("cf={} {}: val_len {} exceeds MAX_VALUE_LEN {} (corrupt record)", cf,
                                op_label(cond_named), val_len, MAX_VALUE_LEN));
      }
      if (len - pos < val_len) {
        return fail(fmt::format("cf={} {}: val_len {} overruns buffer (offset {}, remaining {})", cf,
                                op_label(cond_named), val_len, pos, len - pos));
      }
      pos += val_len;
    }
    walked += 1;
  }
  if (pos != len) {
    return fail(fmt::format("trailing {} unconsumed byte(s) after {} entries (corrupt record)", len - pos, walked));
  }
  if (walked != count) {
    return fail(fmt::format("count mismatch — header says {} entries, buffer holds {} (corrupt record)", count,
                            walked));
  }
  return {};
}

std::optional<WriteBatch> WriteBatch::translate_cf_ids(
    const std::function<std::optional<ColumnFamilyId>(ColumnFamilyId)>& translator) const {
  WriteBatch out = with_capacity(count);
  auto it = iter();
  while (auto e = it.next()) {
    auto id = translator(e->cf_id);
    if (!id) return std::nullopt;
    out.append_entry(*e, *id);
  }
  return out;
}

std::vector<KeyChange> WriteBatch::key_changes() const {
  std::vector<KeyChange> out;
  out.reserve(4);
  auto it = iter();
  while (auto e = it.next()) {
    out.push_back(KeyChange{std::string(e->key), e->cf_id,
                            e->op == WriteBatchOp::DELETE || e->op == WriteBatchOp::COND_DELETE});
  }
  return out;
}

WriteBatch WriteBatch::strip_conditions(std::string_view entries) {
  WriteBatch out;
  WriteBatchIterator it(entries);
  while (auto e = it.next()) {
    switch (e->op) {
      case WriteBatchOp::COND_PUT:
        out.put(e->cf_id, e->key, e->value, e->expire_at);
        break;
      case WriteBatchOp::COND_DELETE:
        out.del(e->cf_id, e->key);
        break;
      default:
        out.append_entry(*e, e->cf_id);
        break;
    }
  }
  return out;
}

}  // namespace quorvane::engine::batch
