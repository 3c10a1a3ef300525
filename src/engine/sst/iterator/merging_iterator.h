// MergingIterator: the union of several SourceIterators in merge order
// (compare_merge_keys: user key, then newest first). Every entry of every
// child appears once, including several versions of one key.
//
// Tie-break: equal keys go to the earliest child in the list, so callers put
// newer sources first (memtables newest first, then level 0 in the version's
// order, then levels 1 to 6).
//
// Errors: after every positioning step the children moved are checked; when
// one of them reports an error the merge keeps the first one, becomes not
// valid and stays so, and status() returns it (a merge that silently went on
// without a damaged child would show older versions of keys, or drop them
// from a compaction's output).
//
// Ownership: owns its children. One thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/sst/iterator/source_iterator.h"

namespace quorvane::engine::sst::iterator {

class MergingIterator final : public SourceIterator {
 public:
  explicit MergingIterator(std::vector<SourceIteratorPtr> children);

  bool valid() const override { return is_valid; }
  // Every child seek_to_first / seek, then find_smallest.
  void seek_to_first() override;
  void seek(std::string_view target) override;
  // Advances the child holding the current entry, then find_smallest.
  void next() override;
  // key() and value() require valid(); value() on an invalid merge is a
  // broken invariant ("invalid MergingIterator.value()").
  std::string_view key() const override;
  std::string_view value() const override;
  [[nodiscard]] DbResult<void> status() const override;

  // Picks the child with the smallest key among the valid ones (the earliest
  // on ties). Callers that position the children themselves call it after;
  // it rebuilds the heap of valid children from scratch.
  void find_smallest();
  // The child that holds the current entry (meaningful while valid).
  size_t current_child() const { return current; }
  size_t child_count() const { return children.size(); }

 private:
  // Records the first child error; true when the merge has failed.
  bool check_child(size_t i);
  bool check_all_children();
  // Heap order: smaller key first, the earlier child on equal keys.
  bool before(size_t a, size_t b) const;
  void sift_down(size_t pos);

  bool is_valid = false;
  size_t current = 0;
  std::vector<SourceIteratorPtr> children;
  // Min-heap of the valid children's indices; heap[0] == current while valid.
  // next() moves only the current child, so it costs one sift of the root
  // (about 2 log2(n) key comparisons) instead of a scan of every child.
  std::vector<size_t> heap;
  std::optional<DbError> failure;
};

}  // namespace quorvane::engine::sst::iterator
