// BlockCursor: walks the entries of one parsed data or index block in table
// order (compare_table_keys), reporting damage instead of ending silently.
//
// Entry layout (see engine/sst/block.h): varint32 shared, varint32
// non_shared, varint32 value_len, key delta, value. An entry whose header
// does not decode, whose shared prefix is longer than the previous key or
// whose bytes run past the entries region is Corruption("bad entry in
// block"); the cursor then keeps that error, is not valid and stays so.
//
// Holds a share of the block; one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/format/db_error.h"
#include "engine/sst/block.h"

namespace quorvane::engine::sst::iterator {

class BlockCursor {
 public:
  explicit BlockCursor(BlockPtr block) : block(std::move(block)) {}

  bool valid() const { return is_valid; }
  void seek_to_first();
  // First entry whose key is not smaller than target (compare_table_keys).
  void seek(std::string_view target);
  void next();
  std::string_view key() const { return current_key; }
  std::string_view value() const;
  const std::optional<DbError>& error() const { return failure; }

 private:
  // Decodes the entry at offset `current`; false at the end or on damage.
  bool decode_next();
  void fail();

  BlockPtr block;
  std::string current_key;
  size_t current = 0;  // offset of the next entry to decode
  size_t value_start = 0;
  size_t value_end = 0;
  bool is_valid = false;
  std::optional<DbError> failure;
};

}  // namespace quorvane::engine::sst::iterator
