#include "engine/sst/filter.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/hash.h"

namespace quorvane::engine::sst {

namespace {

constexpr uint8_t kFilterBaseLg = 11;

uint32_t bloom_hash(std::string_view key) { return static_cast<uint32_t>(util::xxh3_64(key)); }

}  // namespace

FilterPolicyPtr BloomFilterPolicy::default_policy() {
  static const FilterPolicyPtr policy = std::make_shared<BloomFilterPolicy>(10);
  return policy;
}

std::string BloomFilterPolicy::debug_string() const {
  return fmt::format("BloomFilterPolicy {{ bits_per_key: {}, k: {} }}", bits_per_key, k);
}

uint8_t BloomFilterPolicy::probe_count(uint64_t bits_per_key) {
  double r = std::round(static_cast<double>(bits_per_key) * 0.69);  // halves away from zero
  int64_t v;
  if (std::isnan(r)) {
    v = 0;
  } else if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    v = std::numeric_limits<int32_t>::max();
  } else {
    v = static_cast<int64_t>(r);
  }
  if (v < 1) v = 1;
  if (v > 30) v = 30;
  return static_cast<uint8_t>(v);
}

std::string BloomFilterPolicy::create_filter(const std::vector<std::string_view>& keys) const {
  uint8_t k_probes = probe_count(bits_per_key);
  uint64_t n = std::max<uint64_t>(keys.size(), 1);
  uint64_t bits = bits_per_key * n;  // wrapping
  if (bits < 65) bits = 64;
  uint64_t bytes = (bits + 7) / 8;
  bits = bytes * 8;
  std::string filter(bytes, '\0');
  for (std::string_view key : keys) {
    uint32_t h = bloom_hash(key);
    uint32_t delta = std::rotl(h, 15);
    for (uint8_t j = 0; j < k_probes; ++j) {
      uint64_t pos = h % bits;
      filter[pos / 8] = static_cast<char>(static_cast<uint8_t>(filter[pos / 8]) | (1u << (pos % 8)));
      h += delta;
    }
  }
  filter.push_back(static_cast<char>(k_probes));
  return filter;
}

bool BloomFilterPolicy::key_may_match(std::string_view key, std::string_view filter) const {
  if (filter.size() < 2) return true;
  uint8_t k_probes = static_cast<uint8_t>(filter.back());
  if (k_probes > 30 || k_probes == 0) return true;
  uint64_t bits = (filter.size() - 1) * 8;
  uint32_t h = bloom_hash(key);
  uint32_t delta = std::rotl(h, 15);
  // h is 32 bits, so for every filter under 512 MiB the 32-bit remainder is
  // the same number, at a fraction of a 64-bit division's cost.
  if (bits <= std::numeric_limits<uint32_t>::max()) {
    const auto bits32 = static_cast<uint32_t>(bits);
    for (uint8_t j = 0; j < k_probes; ++j) {
      uint32_t pos = h % bits32;
      if ((static_cast<uint8_t>(filter[pos / 8]) & (1u << (pos % 8))) == 0) return false;
      h += delta;
    }
    return true;
  }
  for (uint8_t j = 0; j < k_probes; ++j) {
    uint64_t pos = h % bits;
    if ((static_cast<uint8_t>(filter[pos / 8]) & (1u << (pos % 8))) == 0) return false;
    h += delta;
  }
  return true;
}

// ---- FilterBlockBuilder ----

FilterBlockBuilder::FilterBlockBuilder(FilterPolicyPtr policy) : policy(std::move(policy)) {
  keys.reserve(4096);
  start.reserve(64);
}

void FilterBlockBuilder::start_block(uint64_t block_offset) {
  uint64_t index = block_offset >> kFilterBaseLg;
  while (filter_offsets.size() < index) generate_filter();
}

void FilterBlockBuilder::add_key(std::string_view user_key) {
  start.push_back(static_cast<uint32_t>(keys.size()));
  keys.append(user_key);
}

void FilterBlockBuilder::generate_filter() {
  filter_offsets.push_back(static_cast<uint32_t>(result.size()));
  if (start.empty()) return;
  std::vector<std::string_view> pending;
  pending.reserve(start.size());
  std::string_view all = keys;
  for (size_t i = 0; i < start.size(); ++i) {
    size_t end = i + 1 < start.size() ? start[i + 1] : keys.size();
    pending.push_back(all.substr(start[i], end - start[i]));
  }
  result.append(policy->create_filter(pending));
  keys.clear();
  start.clear();
}

std::string FilterBlockBuilder::finish() {
  if (!start.empty()) generate_filter();
  uint32_t array_start = static_cast<uint32_t>(result.size());
  for (uint32_t off : filter_offsets) util::put_fixed32(&result, off);
  util::put_fixed32(&result, array_start);
  result.push_back(static_cast<char>(kFilterBaseLg));
  return std::move(result);
}

// ---- FilterBlockReader ----

DbResult<FilterBlockReader> FilterBlockReader::create(std::string contents) {
  size_t n = contents.size();
  if (n < 5) return std::unexpected(DbError::corruption("filter block too small"));
  uint8_t base_lg = static_cast<uint8_t>(contents[n - 1]);
  uint32_t a = util::decode_fixed32(contents.data() + n - 5);
  if (a > n - 5) return std::unexpected(DbError::corruption("filter block offset array start out of range"));
  std::vector<uint32_t> offsets;
  for (size_t pos = a; pos + 4 <= n - 1; pos += 4) offsets.push_back(util::decode_fixed32(contents.data() + pos));
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > a) return std::unexpected(DbError::corruption("filter block offset out of range"));
    if (i > 0 && offsets[i] < offsets[i - 1]) {
      return std::unexpected(DbError::corruption("filter block offsets not monotonic"));
    }
  }
  return FilterBlockReader(std::move(contents), std::move(offsets), base_lg);
}

bool FilterBlockReader::key_may_match(uint64_t block_offset, std::string_view user_key,
                                      const FilterPolicy& policy) const {
  uint64_t index = block_offset >> (base_lg % 64);
  if (index + 1 >= offsets.size()) return true;
  uint32_t start = offsets[index];
  uint32_t limit = offsets[index + 1];
  if (start > limit || limit > data.size()) return true;
  // The probes land anywhere in this block's filter, which is a few cache
  // lines and usually cold: ask for all of them at once before hashing.
  for (uint32_t line = start; line < limit; line += 64) __builtin_prefetch(data.data() + line);
  return policy.key_may_match(user_key, std::string_view(data).substr(start, limit - start));
}

}  // namespace quorvane::engine::sst
