#include "engine/sst/block.h"

#include <algorithm>

#include "util/coding.h"

namespace quorvane::engine::sst {

namespace {

struct EntryHeader {
  uint32_t shared = 0;
  uint32_t non_shared = 0;
  uint32_t value_len = 0;
  size_t key_start = 0;  // offset of the key bytes
};

enum class HeaderStatus { Ok, BadVarint, Overflow };

// Decodes the entry header at offset; the entry must end at or before limit.
HeaderStatus decode_header(std::string_view data, size_t offset, size_t limit, EntryHeader* h) {
  if (offset >= limit) return HeaderStatus::BadVarint;
  std::string_view in = data.substr(offset, limit - offset);
  size_t before = in.size();
  if (!util::get_varint32(&in, &h->shared) || !util::get_varint32(&in, &h->non_shared) ||
      !util::get_varint32(&in, &h->value_len)) {
    return HeaderStatus::BadVarint;
  }
  h->key_start = offset + (before - in.size());
  if (uint64_t{h->non_shared} + h->value_len > in.size()) return HeaderStatus::Overflow;
  return HeaderStatus::Ok;
}

// The whole key stored at a restart point (shared is 0 there), or nothing.
std::optional<std::string_view> restart_key(const Block& block, size_t index) {
  EntryHeader h;
  if (decode_header(block.data(), block.restart_offsets()[index], block.entries_end(), &h) != HeaderStatus::Ok) {
    return std::nullopt;
  }
  return block.data().substr(h.key_start, h.non_shared);
}

// Lower bound over the restart points: the first restart whose key, mapped by
// project and compared bytewise, is not smaller than target. Stops at the
// first malformed restart entry with nothing.
template <typename Project>
std::optional<size_t> restart_lower_bound(const Block& block, std::string_view target, Project project) {
  size_t lo = 0;
  size_t hi = block.restart_offsets().size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto key = restart_key(block, mid);
    if (!key) return std::nullopt;
    if (project(*key) < target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Walks the entries from a restart point, rebuilding keys; calls visit(key,
// value) until it returns false. Stops silently at a malformed entry.
template <typename Visit>
void scan_from(const Block& block, size_t restart_index, Visit visit) {
  std::string key;
  size_t offset = block.restart_offsets()[restart_index];
  std::string_view data = block.data();
  while (offset < block.entries_end()) {
    EntryHeader h;
    if (decode_header(data, offset, block.entries_end(), &h) != HeaderStatus::Ok) return;
    if (key.size() > h.shared) key.resize(h.shared);
    key.append(data.substr(h.key_start, h.non_shared));
    std::string_view value = data.substr(h.key_start + h.non_shared, h.value_len);
    offset = h.key_start + h.non_shared + h.value_len;
    if (!visit(std::string_view(key), value)) return;
  }
}

std::string_view identity(std::string_view k) { return k; }

// Lookup by plain keys: equal_only selects get_plain over seek_plain.
std::optional<std::string> plain_lookup(const Block& block, std::string_view target, bool equal_only) {
  if (block.restart_offsets().empty() || block.entries_end() == 0) return std::nullopt;
  auto lb = restart_lower_bound(block, target, identity);
  if (!lb) return std::nullopt;
  size_t start = *lb > 0 ? *lb - 1 : 0;
  std::optional<std::string> found;
  scan_from(block, start, [&](std::string_view key, std::string_view value) {
    if (key < target) return true;
    if (!equal_only || key == target) found = std::string(value);
    return false;
  });
  return found;
}

}  // namespace

// ---- BlockBuilder ----

BlockBuilder::BlockBuilder(uint32_t restart_interval) : restart_interval(restart_interval) {
  buffer.reserve(17408);
  last_key.reserve(64);
  restarts.push_back(0);
}

void BlockBuilder::add(std::string_view key, std::string_view value) {
  size_t shared = 0;
  if (counter < restart_interval) {
    size_t limit = std::min(last_key.size(), key.size());
    while (shared < limit && last_key[shared] == key[shared]) ++shared;
  } else {
    restarts.push_back(static_cast<uint32_t>(buffer.size()));
    counter = 0;
  }
  util::put_varint64(&buffer, shared);
  util::put_varint64(&buffer, key.size() - shared);
  util::put_varint64(&buffer, value.size());
  buffer.append(key.substr(shared));
  buffer.append(value);
  last_key.assign(key);
  ++counter;
  ++num_entries;
}

std::string BlockBuilder::finish() {
  for (uint32_t r : restarts) util::put_fixed32(&buffer, r);
  util::put_fixed32(&buffer, static_cast<uint32_t>(restarts.size()));
  std::string out;
  out.reserve(buffer.capacity());
  out.swap(buffer);  // buffer keeps a reserved, empty allocation
  restarts.assign(1, 0);
  last_key.clear();
  counter = 0;
  num_entries = 0;
  return out;
}

// ---- Block ----

DbResult<Block> Block::parse(std::string contents) {
  size_t n = contents.size();
  if (n < 4) return std::unexpected(DbError::corruption("block too small"));
  uint32_t num_restarts = util::decode_fixed32(contents.data() + n - 4);
  if (num_restarts == 0) return std::unexpected(DbError::corruption("block has zero restart points"));
  if (static_cast<uint64_t>(n) < uint64_t{4} * num_restarts + 4) {
    return std::unexpected(DbError::corruption("bad restart array"));
  }
  size_t entries_end = n - 4 - 4 * static_cast<size_t>(num_restarts);
  std::vector<uint32_t> restarts(num_restarts);
  for (uint32_t i = 0; i < num_restarts; ++i) {
    restarts[i] = util::decode_fixed32(contents.data() + entries_end + 4 * static_cast<size_t>(i));
    if (restarts[i] > entries_end || (i == 0 && restarts[i] != 0)) {
      return std::unexpected(DbError::corruption("restart offset out of range"));
    }
  }
  for (uint32_t off : restarts) {
    if (off == entries_end) continue;
    EntryHeader h;
    switch (decode_header(contents, off, entries_end, &h)) {
      case HeaderStatus::BadVarint:
        return std::unexpected(DbError::corruption("bad varint32 in restart entry header"));
      case HeaderStatus::Overflow:
        if (h.shared != 0) return std::unexpected(DbError::corruption("restart entry has non-zero shared prefix"));
        return std::unexpected(DbError::corruption("restart entry overflows entries region"));
      case HeaderStatus::Ok:
        break;
    }
    if (h.shared != 0) return std::unexpected(DbError::corruption("restart entry has non-zero shared prefix"));
  }
  return Block(std::move(contents), std::move(restarts), entries_end);
}

// ---- DataBlockIter ----

void DataBlockIter::decode_next() {
  std::string_view data = block->data();
  EntryHeader h;
  if (current >= block->entries_end() ||
      decode_header(data, current, block->entries_end(), &h) != HeaderStatus::Ok) {
    is_valid = false;
    current = block->entries_end();
    return;
  }
  if (current_key.size() > h.shared) current_key.resize(h.shared);
  current_key.append(data.substr(h.key_start, h.non_shared));
  value_start = h.key_start + h.non_shared;
  value_end = value_start + h.value_len;
  current = value_end;
  is_valid = true;
}

void DataBlockIter::seek_to_first() {
  current_key.clear();
  current = 0;
  is_valid = false;
  decode_next();
}

void DataBlockIter::next() {
  if (is_valid) decode_next();
}

void DataBlockIter::seek(std::string_view target) {
  if (block->data().empty()) {
    is_valid = false;
    return;
  }
  const auto& restarts = block->restart_offsets();
  size_t left = 0;
  size_t right = restarts.size();
  while (left + 1 < right) {
    size_t mid = (left + right) / 2;
    auto key = restart_key(*block, mid);
    if (key && compare_table_keys(*key, target) < 0) {
      left = mid;
    } else {
      right = mid;
    }
  }
  current = restarts[left];
  current_key.clear();
  is_valid = false;
  decode_next();
  while (is_valid && compare_table_keys(current_key, target) < 0) decode_next();
}

std::string_view DataBlockIter::value() const {
  return block->data().substr(value_start, value_end - value_start);
}

// ---- lookups ----

DbResult<std::optional<BlockHandle>> IndexBlock::find(const Block& block, std::string_view user_key) {
  const auto& restarts = block.restart_offsets();
  if (restarts.empty() || block.entries_end() == 0) return std::optional<BlockHandle>{};
  std::string_view data = block.data();
  auto entry_at = [&](size_t i, std::string_view* key, std::string_view* value) -> DbResult<void> {
    size_t off = restarts[i];
    std::string_view in = off < block.entries_end() ? data.substr(off, block.entries_end() - off) : std::string_view{};
    uint32_t shared, non_shared, value_len;
    size_t before = in.size();
    if (!util::get_varint32(&in, &shared) || !util::get_varint32(&in, &non_shared) ||
        !util::get_varint32(&in, &value_len)) {
      return std::unexpected(DbError::corruption("bad varint32 in index block restart entry"));
    }
    size_t key_start = off + (before - in.size());
    if (non_shared > in.size()) return std::unexpected(DbError::corruption("index block entry key overflow"));
    if (value_len > in.size() - non_shared) return std::unexpected(DbError::corruption("index block entry overflow"));
    *key = data.substr(key_start, non_shared);
    *value = data.substr(key_start + non_shared, value_len);
    return {};
  };
  size_t lo = 0;
  size_t hi = restarts.size();
  std::string_view key, value;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (auto st = entry_at(mid, &key, &value); !st) return std::unexpected(st.error());
    if (extract_user_key(key) < user_key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == restarts.size()) return std::optional<BlockHandle>{};
  if (auto st = entry_at(lo, &key, &value); !st) return std::unexpected(st.error());
  auto handle = BlockHandle::decode(value);
  if (!handle) return std::unexpected(handle.error());
  return std::optional<BlockHandle>(*handle);
}

std::optional<TableEntry> DataBlock::get_user_key(const Block& block, std::string_view user_key) {
  if (block.restart_offsets().empty() || block.entries_end() == 0) return std::nullopt;
  auto lb = restart_lower_bound(block, user_key, extract_user_key);
  if (!lb) return std::nullopt;
  size_t start = *lb > 0 ? *lb - 1 : 0;
  std::optional<TableEntry> found;
  scan_from(block, start, [&](std::string_view key, std::string_view value) {
    std::string_view uk = extract_user_key(key);
    if (uk < user_key) return true;
    if (uk == user_key) {
      ValueType type = ValueType::Put;
      if (key.size() >= kInternalKeyTrailerSize && static_cast<uint8_t>(key.back()) < 4) {
        type = static_cast<ValueType>(key.back());
      }
      found = TableEntry{type, std::string(value)};
    }
    return false;
  });
  return found;
}

std::optional<std::string> DataBlock::seek_plain(const Block& block, std::string_view key) {
  return plain_lookup(block, key, false);
}

std::optional<std::string> DataBlock::get_plain(const Block& block, std::string_view key) {
  return plain_lookup(block, key, true);
}

DbResult<std::optional<BlockHandle>> find_filter_handle(const BlockPtr& metaindex, std::string_view policy_name) {
  std::string target = "filter.";
  target.append(policy_name);
  DataBlockIter it(metaindex);
  it.seek(target);
  if (!it.valid() || it.key() != target) return std::optional<BlockHandle>{};
  auto handle = BlockHandle::decode(it.value());
  if (!handle) return std::unexpected(DbError::corruption("bad filter block handle"));
  return std::optional<BlockHandle>(*handle);
}

}  // namespace quorvane::engine::sst
