#include "engine/sst/iterator/block_cursor.h"

#include "util/coding.h"

namespace quorvane::engine::sst::iterator {
namespace {

struct Header {
  uint32_t shared = 0;
  uint32_t non_shared = 0;
  uint32_t value_len = 0;
  size_t key_start = 0;
};

// The header of the entry at offset, checked against the entries region.
bool decode_header(std::string_view data, size_t offset, size_t limit, Header* h) {
  if (offset >= limit) return false;
  std::string_view in = data.substr(offset, limit - offset);
  const size_t before = in.size();
  if (!util::get_varint32(&in, &h->shared) || !util::get_varint32(&in, &h->non_shared) ||
      !util::get_varint32(&in, &h->value_len)) {
    return false;
  }
  h->key_start = offset + (before - in.size());
  const uint64_t rest = limit - h->key_start;
  return uint64_t{h->non_shared} + h->value_len <= rest;
}

}  // namespace

void BlockCursor::fail() {
  if (!failure) failure = DbError::corruption("bad entry in block");
  is_valid = false;
  current_key.clear();
}

bool BlockCursor::decode_next() {
  if (failure) return false;
  const size_t limit = block->entries_end();
  if (current >= limit) {
    is_valid = false;
    return false;
  }
  Header h;
  if (!decode_header(block->data(), current, limit, &h) || h.shared > current_key.size()) {
    fail();
    return false;
  }
  current_key.resize(h.shared);
  current_key.append(block->data().substr(h.key_start, h.non_shared));
  value_start = h.key_start + h.non_shared;
  value_end = value_start + h.value_len;
  current = value_end;
  is_valid = true;
  return true;
}

void BlockCursor::seek_to_first() {
  if (failure) return;
  current = 0;
  current_key.clear();
  is_valid = false;
  decode_next();
}

void BlockCursor::next() {
  if (is_valid) decode_next();
}

void BlockCursor::seek(std::string_view target) {
  if (failure) return;
  is_valid = false;
  const auto& restarts = block->restart_offsets();
  if (restarts.empty() || block->entries_end() == 0) return;
  // Last restart whose key is smaller than target; restart entries have no
  // shared prefix, so their keys read directly.
  size_t left = 0;
  size_t right = restarts.size();
  const std::string_view data = block->data();
  while (left + 1 < right) {
    const size_t mid = left + (right - left) / 2;
    Header h;
    if (!decode_header(data, restarts[mid], block->entries_end(), &h) || h.shared != 0) {
      fail();
      return;
    }
    if (compare_table_keys(data.substr(h.key_start, h.non_shared), target) < 0) {
      left = mid;
    } else {
      right = mid;
    }
  }
  current = restarts[left];
  current_key.clear();
  while (decode_next()) {
    if (compare_table_keys(current_key, target) >= 0) return;
  }
}

std::string_view BlockCursor::value() const { return block->data().substr(value_start, value_end - value_start); }

}  // namespace quorvane::engine::sst::iterator
