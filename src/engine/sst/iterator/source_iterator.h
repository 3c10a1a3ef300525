// SourceIterator: one ordered stream of (internal key, stored value) entries
// that a merge reads from: a table file, a memtable, a copied list of entries.
//
// Contract shared by every implementation:
//   - key() and value() may be called only while valid(); the views they
//     return stay good until the iterator moves or is destroyed.
//   - seek(target) positions on the first entry whose key is not less than
//     target, both being internal keys (user key ++ 8-byte trailer).
//   - next() on an iterator that is not valid does nothing.
//   - Errors are never swallowed: when reading fails (a block that cannot be
//     read, a checksum mismatch, a damaged entry) the iterator keeps the
//     first error, becomes not valid and stays so; status() returns that
//     error from then on, and later seeks do not clear it. A reader that
//     meets the end of a stream must therefore check status() before taking
//     the end as the real end of the data.
//   - One thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "engine/format/db_error.h"

namespace quorvane::engine::sst::iterator {

class SourceIterator {
 public:
  virtual ~SourceIterator() = default;
  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  virtual void seek(std::string_view target) = 0;
  virtual void next() = 0;
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  [[nodiscard]] virtual DbResult<void> status() const { return {}; }
};

using SourceIteratorPtr = std::unique_ptr<SourceIterator>;

// The order merges use: compare_internal_keys (user key bytewise, then higher
// sequence first, then higher type first) when both keys parse; a key that
// does not parse (shorter than 8 bytes or a type of 4 or more) is placed by
// compare_table_keys instead, so one damaged key never aborts a merge.
int compare_merge_keys(std::string_view a, std::string_view b);

}  // namespace quorvane::engine::sst::iterator
