// WriteBatch: an ordered list of key-value mutations over one or more column
// families, applied atomically under consecutive sequence numbers.
//
// Two byte forms, both little-endian:
//
// Entry form (the `entries` bytes; one write-ahead-log record holds one
// batch's entries, no count):
//   PUT (1), MERGE (3): op u8 | cf u32 | expire_at u64 | key_len u32 | key |
//                       val_len u32 | value
//   DELETE (2):         op u8 | cf u32 | key_len u32 | key
//   COND_PUT (4):       op u8 | cf u32 | expire_at u64 | condition |
//                       key_len u32 | key | val_len u32 | value
//   COND_DELETE (5):    op u8 | cf u32 | condition | key_len u32 | key
//
// Proposal form (replicated log entries): count u32, then the entries with
// the op byte replaced by the proposal code (PUT 0, DELETE 1, MERGE 2,
// COND_PUT 3, COND_DELETE 4), OR-ed with 0x80 on every entry when
// global_cf_ids is set, and a DELETE followed by a u32 val_len of 0.
//
// Invariants kept by the builders (put, del, merge, cond_put, cond_delete):
//  1. count is the number of entries in `entries`.
//  2. put_only is true exactly when every entry appended is a PUT; the
//     memtable apply then parses entries as PUTs without reading op bytes.
//  3. has_conditional is true exactly when a conditional entry was appended.
//  4. cf_ids lists each column family named by an entry once, in order of
//     first appearance.
// The fields are public for the write paths and tests; code that changes
// them directly must keep these invariants (only `global_cf_ids` is meant to
// be set by callers).
//
// Thread safety: a batch is a plain value owned by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/write_condition.h"
#include "engine/format/column_family.h"
#include "engine/format/db_error.h"

namespace quorvane::engine::batch {

enum class WriteBatchOp : uint8_t {
  PUT = 1,
  DELETE = 2,
  MERGE = 3,
  COND_PUT = 4,
  COND_DELETE = 5,
};

inline constexpr uint64_t MAX_KEY_LEN = 65536;
inline constexpr uint64_t MAX_VALUE_LEN = 67108864;

// One entry of the walk. key and value view the batch's bytes and live as
// long as the batch is neither changed nor destroyed.
struct BatchEntry {
  WriteBatchOp op = WriteBatchOp::PUT;
  ColumnFamilyId cf_id = 0;
  uint64_t expire_at = 0;                   // PUT, MERGE, COND_PUT
  std::optional<WriteCondition> condition;  // COND_PUT, COND_DELETE
  std::string_view key;
  std::string_view value;  // PUT, MERGE (operand), COND_PUT
};

struct KeyChange {
  std::string key;
  ColumnFamilyId cf_id = 0;
  bool deleted = false;
  bool operator==(const KeyChange&) const = default;
};

class WriteBatch;

// The entry walk over entry-form bytes written by the builders. The walk ends
// at an op byte outside 1..5 or a condition that does not decode; a length
// running past the bytes is a broken invariant (InvariantViolation).
class WriteBatchIterator {
 public:
  explicit WriteBatchIterator(std::string_view entries) : data(entries) {}
  std::optional<BatchEntry> next();

 private:
  std::string_view data;
  size_t pos = 0;
};

class WriteBatch {
 public:
  std::string entries;
  std::vector<ColumnFamilyId> cf_ids;
  uint64_t size_estimate = 0;
  uint32_t count = 0;
  bool put_only = true;
  bool has_conditional = false;
  bool global_cf_ids = false;

  WriteBatch() = default;
  // Room for n * 128 entry bytes and 2 column-family ids.
  static WriteBatch with_capacity(size_t n);

  void put(ColumnFamilyId cf_id, std::string_view key, std::string_view value, uint64_t expire_at = 0);
  // The DELETE builder (`delete` is a C++ keyword).
  void del(ColumnFamilyId cf_id, std::string_view key);
  void merge(ColumnFamilyId cf_id, std::string_view key, std::string_view operand, uint64_t expire_at = 0);
  void cond_put(ColumnFamilyId cf_id, std::string_view key, std::string_view value, uint64_t expire_at,
                const WriteCondition& condition);
  void cond_delete(ColumnFamilyId cf_id, std::string_view key, const WriteCondition& condition);

  bool empty() const { return count == 0; }

  // The proposal form.
  std::string encode() const;
  // Reads the proposal form; nothing when malformed.
  static std::optional<WriteBatch> decode(std::string_view bytes);
  // Reads the entries of one write-ahead-log record; nothing when malformed.
  // Key and value length limits are not checked here.
  static std::optional<WriteBatch> decode_wal_entries(std::string_view bytes);

  WriteBatchIterator iter() const { return WriteBatchIterator(entries); }

  // Checks every entry before a replicated or recovered batch is applied.
  // Corruption with the text of the first fault.
  [[nodiscard]] DbResult<void> validate_for_apply() const;

  // The same entries under translated column-family ids; nothing when the
  // translator has no id for one of them. Ids inside conditions are kept.
  std::optional<WriteBatch> translate_cf_ids(
      const std::function<std::optional<ColumnFamilyId>(ColumnFamilyId)>& translator) const;

  std::vector<KeyChange> key_changes() const;

  // The plain form of entries: COND_PUT becomes PUT, COND_DELETE becomes
  // DELETE, conditions dropped.
  static WriteBatch strip_conditions(std::string_view entries);

  // Appends one walked entry with its builder under the given id.
  void append_entry(const BatchEntry& entry, ColumnFamilyId cf_id);

 private:
  void note_cf(ColumnFamilyId cf_id);
};

// The size_estimate increment of one entry.
uint64_t entry_size_estimate(WriteBatchOp op, size_t key_len, size_t value_len, size_t condition_payload_len);

}  // namespace quorvane::engine::batch
