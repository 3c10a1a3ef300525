// SortedEntryIterator: a SourceIterator over an owned list of (internal key,
// stored value) pairs already sorted in engine order (compare_internal_keys).
// Used for copies of memtable contents and for lists built by tests.
//
// key() and value() on an iterator that is not positioned are a broken
// invariant. Never fails. One thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/sst/iterator/source_iterator.h"

namespace quorvane::engine::sst::iterator {

using Entry = std::pair<std::string, std::string>;

class SortedEntryIterator final : public SourceIterator {
 public:
  // The entries must be sorted in engine order (checked in debug builds).
  explicit SortedEntryIterator(std::vector<Entry> entries);

  bool valid() const override { return position && *position < entries.size(); }
  void seek_to_first() override;
  // Binary search for the first entry not less than target (engine order).
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override;
  std::string_view value() const override;

  size_t size() const { return entries.size(); }

 private:
  std::vector<Entry> entries;
  std::optional<size_t> position;
};

}  // namespace quorvane::engine::sst::iterator
