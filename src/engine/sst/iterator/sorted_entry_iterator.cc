#include "engine/sst/iterator/sorted_entry_iterator.h"

#include <algorithm>

#include "util/error.h"

namespace quorvane::engine::sst::iterator {

SortedEntryIterator::SortedEntryIterator(std::vector<Entry> entries) : entries(std::move(entries)) {
#ifndef NDEBUG
  for (size_t i = 1; i < this->entries.size(); ++i) {
    QV_INVARIANT(compare_merge_keys(this->entries[i - 1].first, this->entries[i].first) <= 0,
                 "SortedEntryIterator entries out of order at {}", i);
  }
#endif
}

void SortedEntryIterator::seek_to_first() {
  position = entries.empty() ? std::nullopt : std::optional<size_t>(0);
}

void SortedEntryIterator::seek(std::string_view target) {
  auto it = std::lower_bound(entries.begin(), entries.end(), target,
                             [](const Entry& e, std::string_view t) { return compare_merge_keys(e.first, t) < 0; });
  position = it == entries.end() ? std::nullopt : std::optional<size_t>(it - entries.begin());
}

void SortedEntryIterator::next() {
  if (!position) return;
  if (++*position >= entries.size()) position.reset();
}

std::string_view SortedEntryIterator::key() const {
  if (!valid()) QV_FATAL("SortedEntryIterator::key() while not positioned");
  return entries[*position].first;
}

std::string_view SortedEntryIterator::value() const {
  if (!valid()) QV_FATAL("SortedEntryIterator::value() while not positioned");
  return entries[*position].second;
}

}  // namespace quorvane::engine::sst::iterator
