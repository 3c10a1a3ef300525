#include "engine/sst/iterator/merging_iterator.h"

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

void MergingIterator::find_smallest() {
  is_valid = false;
  if (failure) return;
  for (size_t i = 0; i < children.size(); ++i) {
    const auto& c = children[i];
    if (!c->valid()) continue;
    if (!is_valid || compare_merge_keys(c->key(), children[current]->key()) < 0) {
      current = i;
      is_valid = true;
    }
  }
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
  find_smallest();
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
