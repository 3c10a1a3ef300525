// MergedDbIterator: the user-visible rows of one column family at one
// sequence, read from a MergingIterator over its memtables and table files.
// One row per user key: the newest version at or below the snapshot decides;
// Deletes and expired PutWithTTL values hide the key with all its older
// versions; Merge operands are folded (see find_next_visible).
//
// Positioning: not positioned until seek_to_first or seek; after the last
// row valid() stays false until the next seek. There is no backward
// movement.
//
// Errors: a source that fails (unreadable or damaged table block) ends the
// iteration; status() returns the error and valid() is false from then on.
// A row is never shown from a fold that lost some of its versions.
//
// Ownership: owns the merge and through it the memtable and table handles,
// so flushes and compactions that run meanwhile change nothing it shows.
// One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/db_types.h"
#include "engine/sst/iterator/merging_iterator.h"

namespace quorvane::db {

// Wall-clock Unix milliseconds, for expiry tests.
using ClockFn = std::function<uint64_t()>;

class MergedDbIterator final : public DbIterator {
 public:
  // snapshot: highest visible sequence. clock: defaults to the system clock.
  MergedDbIterator(std::unique_ptr<engine::sst::iterator::MergingIterator> merging, uint64_t snapshot,
                   MergeOperatorPtr merge_operator, ClockFn clock = {});

  bool valid() const override { return is_valid; }
  void seek_to_first() override;
  // First visible row whose key is not less than user_key.
  void seek(std::string_view user_key) override;
  void next() override;
  std::string_view key() const override { return row_key; }
  std::string_view value() const override { return row_value; }
  [[nodiscard]] DbResult<void> status() const override { return merging->status(); }

  // Sequence of the row (of the newest visible operand for a folded merge).
  uint64_t current_seq() const { return row_seq; }

 private:
  // Moves to the next visible row; rows of user key `skip` are passed over.
  // skip may be null (nothing to pass over); it must not be row_key.
  void find_next_visible(const std::string* skip);
  // Advances past the remaining entries of user_key.
  void skip_user_key(std::string_view user_key);
  // Folds the Merge run starting at the current entry; true with a row.
  bool fold_merge(std::string_view user_key, uint64_t now_ms);

  std::unique_ptr<engine::sst::iterator::MergingIterator> merging;
  std::string row_key;
  std::string row_value;
  std::string key_scratch;  // the user key being resolved
  std::string passed_key;   // the previous row's key while next() moves on
  uint64_t snapshot;
  MergeOperatorPtr merge_operator;
  uint64_t row_seq = 0;
  bool is_valid = false;
  ClockFn clock;
};

// An iterator with no rows (a column family with no sources).
class EmptyDbIterator final : public DbIterator {
 public:
  bool valid() const override { return false; }
  void seek_to_first() override {}
  void seek(std::string_view) override {}
  void next() override {}
  std::string_view key() const override { return {}; }
  std::string_view value() const override { return {}; }
};

}  // namespace quorvane::db
