// Block contents shared by data, index and metaindex blocks, their builder,
// parser, iterator and the lookups readers run inside one block.
//
// Layout:  entries | restart offsets (u32 LE each) | num_restarts (u32 LE)
// Entry:   varint(shared) varint(non_shared) varint(value_len)
//          key[shared..] (non_shared bytes) value (value_len bytes)
// An entry's key is the first `shared` bytes of the previous key followed by
// its own bytes; an entry at a restart offset has shared 0; the first restart
// offset is 0. Keys ascend by compare_table_keys in data and index blocks and
// bytewise in the metaindex block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/format/internal_key.h"
#include "engine/sst/block_handle.h"

namespace quorvane::engine::sst {

// Writes block contents. The caller guarantees key order. Not thread safe.
class BlockBuilder {
 public:
  // Data blocks use the table's restart interval; index and metaindex blocks
  // use 1 (every entry a restart with shared 0).
  explicit BlockBuilder(uint32_t restart_interval);

  void add(std::string_view key, std::string_view value);
  // Entry bytes + 4 per restart: the table builder cuts data blocks by it.
  size_t estimated_size() const { return buffer.size() + 4 * restarts.size(); }
  // Appends the restart array and count, hands the contents over and resets
  // the builder (its buffer keeps its capacity).
  std::string finish();

  bool empty() const { return num_entries == 0; }
  uint64_t entry_count() const { return num_entries; }

 private:
  std::string buffer;
  std::vector<uint32_t> restarts;
  std::string last_key;
  uint32_t restart_interval;
  uint32_t counter = 0;
  uint64_t num_entries = 0;
};

// A parsed, validated block. Immutable and shared between threads.
class Block {
 public:
  // Validates the restart array and the entry header at every restart point.
  // Corruption: "block too small", "block has zero restart points",
  // "bad restart array", "restart offset out of range",
  // "bad varint32 in restart entry header",
  // "restart entry has non-zero shared prefix",
  // "restart entry overflows entries region".
  [[nodiscard]] static DbResult<Block> parse(std::string contents);

  std::string_view data() const { return contents; }
  // Offset where the restart array begins (the end of the entries).
  size_t entries_end() const { return entries_limit; }
  const std::vector<uint32_t>& restart_offsets() const { return restarts; }
  // Length of the decompressed contents (the block cache charge).
  size_t size() const { return contents.size(); }

 private:
  Block(std::string contents, std::vector<uint32_t> restarts, size_t entries_limit)
      : contents(std::move(contents)), restarts(std::move(restarts)), entries_limit(entries_limit) {}

  std::string contents;
  std::vector<uint32_t> restarts;
  size_t entries_limit;
};

using BlockPtr = std::shared_ptr<const Block>;

// The iterator interface of blocks and tables. key() and value() are
// meaningful only while valid(); their views stay valid until the next move.
class EntryIterator {
 public:
  virtual ~EntryIterator() = default;
  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  virtual void seek(std::string_view target) = 0;
  virtual void next() = 0;
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
};

// Iterates one block in table-key order. Damage inside a validated block ends
// the iteration silently (the iterator becomes invalid). Holds a share of the
// block; one thread at a time.
class DataBlockIter final : public EntryIterator {
 public:
  explicit DataBlockIter(BlockPtr block) : block(std::move(block)) {}

  bool valid() const override { return is_valid; }
  void seek_to_first() override;
  // First entry whose key is not smaller than target (compare_table_keys).
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return current_key; }
  std::string_view value() const override;

 private:
  void decode_next();

  std::string current_key;
  BlockPtr block;
  size_t current = 0;
  size_t value_start = 0;
  size_t value_end = 0;
  bool is_valid = false;
};

// A table entry as a point lookup returns it.
struct TableEntry {
  ValueType type = ValueType::Put;
  std::string value;  // the stored value (see internal_key.h)
  bool operator==(const TableEntry&) const = default;
};

struct IndexBlock {
  // The handle of the first block whose last user key is not smaller than
  // user_key; nothing when every block ends before it. Corruption:
  // "bad varint32 in index block restart entry", "index block entry key
  // overflow", "index block entry overflow", or the block handle texts.
  [[nodiscard]] static DbResult<std::optional<BlockHandle>> find(const Block& block, std::string_view user_key);
};

struct DataBlock {
  // The first (newest) entry of user_key in the block. The type is the key's
  // last byte when it has 8 or more bytes and the byte is below 4, else Put.
  // A malformed entry ends the lookup with nothing.
  static std::optional<TableEntry> get_user_key(const Block& block, std::string_view user_key);
  // Plain bytewise lookups (metaindex): the value of the first key >= target,
  // and the value of the key == target.
  static std::optional<std::string> seek_plain(const Block& block, std::string_view key);
  static std::optional<std::string> get_plain(const Block& block, std::string_view key);
};

// The filter block's handle named by "filter." + policy name in the metaindex
// block; Corruption("bad filter block handle") for a malformed value.
[[nodiscard]] DbResult<std::optional<BlockHandle>> find_filter_handle(const BlockPtr& metaindex,
                                                                      std::string_view policy_name);

}  // namespace quorvane::engine::sst
