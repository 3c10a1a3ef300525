#include "db/merged_db_iterator.h"

#include <vector>

#include "engine/format/internal_key.h"
#include "util/coding.h"

namespace quorvane::db {
namespace {

using engine::ValueType;

// Splits a stored PutWithTTL or Merge value into (expire_at, payload); values
// shorter than the prefix never expire and keep all their bytes.
std::pair<uint64_t, std::string_view> split_expiry(std::string_view stored) {
  if (stored.size() < 8) return {0, stored};
  return {util::decode_fixed64(stored.data()), stored.substr(8)};
}

bool expired(uint64_t expire_at, uint64_t now_ms) { return expire_at != 0 && now_ms >= expire_at; }

}  // namespace

MergedDbIterator::MergedDbIterator(std::unique_ptr<engine::sst::iterator::MergingIterator> merging,
                                   uint64_t snapshot, MergeOperatorPtr merge_operator, ClockFn clock)
    : merging(std::move(merging)),
      snapshot(snapshot),
      merge_operator(std::move(merge_operator)),
      clock(clock ? std::move(clock) : ClockFn(engine::now_unix_ms)) {}

void MergedDbIterator::seek_to_first() {
  merging->seek_to_first();
  find_next_visible(nullptr);
}

void MergedDbIterator::seek(std::string_view user_key) {
  // Eight zero bytes sort before every version of the key.
  std::string target(user_key);
  target.append(engine::kInternalKeyTrailerSize, '\0');
  merging->seek(target);
  find_next_visible(nullptr);
}

void MergedDbIterator::next() {
  if (!is_valid) return;
  // The row's key moves aside (a swap, no copy) to say which key to pass.
  passed_key.swap(row_key);
  find_next_visible(&passed_key);
}

void MergedDbIterator::skip_user_key(std::string_view user_key) {
  while (merging->valid()) {
    auto parsed = engine::parse_internal_key(merging->key());
    if (!parsed || parsed->user_key != user_key) return;
    merging->next();
  }
}

bool MergedDbIterator::fold_merge(std::string_view user_key, uint64_t now_ms) {
  std::vector<std::string> operands;  // newest first
  std::optional<std::string> base;
  std::optional<uint64_t> first_seq;
  while (merging->valid()) {
    auto parsed = engine::parse_internal_key(merging->key());
    if (!parsed) {
      merging->next();
      continue;
    }
    if (parsed->user_key != user_key) break;
    if (parsed->sequence > snapshot) {
      merging->next();
      continue;
    }
    if (!first_seq) first_seq = parsed->sequence;
    const std::string_view stored = merging->value();
    if (parsed->type == ValueType::Merge) {
      auto [expire_at, payload] = split_expiry(stored);
      if (!expired(expire_at, now_ms)) operands.emplace_back(payload);
      merging->next();
      continue;
    }
    if (parsed->type == ValueType::Put) {
      base.emplace(stored);
    } else if (parsed->type == ValueType::PutWithTTL) {
      auto [expire_at, payload] = split_expiry(stored);
      if (!expired(expire_at, now_ms)) base.emplace(payload);
    }
    merging->next();
    skip_user_key(user_key);
    break;
  }

  std::optional<std::string> result;
  if (operands.empty()) {
    result = std::move(base);
  } else if (merge_operator) {
    if (base) {
      result = merge_operator->full_merge(user_key, *base, operands);
    } else {
      result = operands.front();
      for (size_t i = 1; i < operands.size() && result; ++i) {
        result = merge_operator->partial_merge(user_key, *result, operands[i]);
      }
    }
  } else {
    result = operands.front();  // without an operator the newest operand shows
  }
  if (!result) return false;
  row_key.assign(user_key);
  row_value = std::move(*result);
  row_seq = *first_seq;
  is_valid = true;
  return true;
}

void MergedDbIterator::find_next_visible(const std::string* skip) {
  row_key.clear();
  row_value.clear();
  row_seq = 0;
  is_valid = false;
  // The clock is read only when an entry that can expire shows up: most rows
  // are plain puts, and a clock read per row is a measurable share of a scan.
  std::optional<uint64_t> now;
  auto now_ms = [&] {
    if (!now) now = clock();
    return *now;
  };
  while (merging->valid() && !is_valid) {
    auto parsed = engine::parse_internal_key(merging->key());
    if (!parsed) {
      merging->next();  // a damaged key hides nothing and shows nothing
      continue;
    }
    if (parsed->sequence > snapshot) {
      merging->next();
      continue;
    }
    if (skip) {
      if (parsed->user_key == *skip) {
        merging->next();
        continue;
      }
      skip = nullptr;
    }
    // The entry's key view dies with the next step of the merge.
    key_scratch.assign(parsed->user_key);
    const std::string_view user_key = key_scratch;
    const std::string_view stored = merging->value();
    switch (parsed->type) {
      case ValueType::Put:
        row_key = user_key;
        row_value.assign(stored);
        row_seq = parsed->sequence;
        is_valid = true;
        merging->next();
        break;
      case ValueType::Delete:
        skip_user_key(user_key);
        break;
      case ValueType::PutWithTTL: {
        auto [expire_at, payload] = split_expiry(stored);
        if (expired(expire_at, now_ms())) {
          skip_user_key(user_key);
          break;
        }
        row_key = user_key;
        row_value.assign(payload);
        row_seq = parsed->sequence;
        is_valid = true;
        merging->next();
        break;
      }
      case ValueType::Merge:
        fold_merge(user_key, now_ms());
        break;
    }
  }
  if (!merging->status()) {
    // Some versions may be missing: show nothing rather than a wrong row.
    row_key.clear();
    row_value.clear();
    row_seq = 0;
    is_valid = false;
  }
}

}  // namespace quorvane::db
