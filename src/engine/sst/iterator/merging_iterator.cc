#include "engine/sst/iterator/merging_iterator.h"

#include "engine/format/internal_key.h"
#include "util/error.h"

namespace quorvane::engine::sst::iterator {

MergingIterator::MergingIterator(std::vector<SourceIteratorPtr> children) : children(std::move(children)) {
  for (const auto& c : this->children) QV_INVARIANT(c != nullptr, "MergingIterator child is null");
  check_all_children();
}

bool MergingIterator::check_child(size_t i) {
  if (failure) return true;
  auto st = children[i]->status();
  if (st) return false;
  failure = st.error();
  is_valid = false;
  return true;
}

bool MergingIterator::check_all_children() {
  for (size_t i = 0; i < children.size(); ++i) {
    if (check_child(i)) return true;
  }
  return failure.has_value();
}

bool MergingIterator::before(size_t a, size_t b) const {
  const std::string_view ka = children[a]->key();
  const std::string_view kb = children[b]->key();
  // Both orders compare the user-key bytes (all but the 8-byte trailer)
  // first whenever both keys are long enough to have a trailer, and nearly
  // every comparison in a merge is settled there; only equal user keys go on
  // to the trailers in the full comparison.
  if (ka.size() >= kInternalKeyTrailerSize && kb.size() >= kInternalKeyTrailerSize) {
    const int u = ka.substr(0, ka.size() - kInternalKeyTrailerSize)
                      .compare(kb.substr(0, kb.size() - kInternalKeyTrailerSize));
    if (u != 0) return u < 0;
  }
  const int c = compare_merge_keys(ka, kb);
  return c < 0 || (c == 0 && a < b);
}

void MergingIterator::sift_down(size_t pos) {
  const size_t n = heap.size();
  const size_t item = heap[pos];
  while (true) {
    size_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
    if (!before(heap[child], item)) break;
    heap[pos] = heap[child];
    pos = child;
  }
  heap[pos] = item;
}

void MergingIterator::find_smallest() {
  is_valid = false;
  heap.clear();
  if (failure) return;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i]->valid()) heap.push_back(i);
  }
  if (heap.empty()) return;
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);
  current = heap[0];
  is_valid = true;
}

void MergingIterator::seek_to_first() {
  if (failure) return;
  for (auto& c : children) c->seek_to_first();
  if (check_all_children()) return;
  find_smallest();
}

void MergingIterator::seek(std::string_view target) {
  if (failure) return;
  for (auto& c : children) c->seek(target);
  if (check_all_children()) return;
  find_smallest();
}

void MergingIterator::next() {
  if (!is_valid) return;
  children[current]->next();
  if (check_child(current)) return;
  if (!children[current]->valid()) {
    heap[0] = heap.back();
    heap.pop_back();
    if (heap.empty()) {
      is_valid = false;
      return;
    }
  }
  sift_down(0);
  current = heap[0];
}

std::string_view MergingIterator::key() const {
  if (!is_valid) QV_FATAL("invalid MergingIterator.key()");
  return children[current]->key();
}

std::string_view MergingIterator::value() const {
  if (!is_valid) QV_FATAL("invalid MergingIterator.value()");
  return children[current]->value();
}

DbResult<void> MergingIterator::status() const {
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace quorvane::engine::sst::iterator
