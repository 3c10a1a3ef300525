// Bloom filters of table files.
//
// A table stores one filter per 2 KiB window of data-block start offsets
// (filter i covers blocks whose offset >> 11 == i), built from user keys
// only, so a filter answers "may this user key be in the block" whatever its
// sequence numbers.
//
// Filter bytes: bit array (bit b = bit b%8 of byte b/8) ++ probe count k'.
// Filter block: filter 0 .. filter N-1 | N x u32 LE offsets | u32 LE start of
// the offsets array | base_lg byte (11).
//
// Thread safety: policies and readers are immutable and shared by any number
// of threads; a builder belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"

namespace quorvane::engine::sst {

class FilterPolicy {
 public:
  virtual ~FilterPolicy() = default;
  virtual std::string debug_string() const = 0;
  virtual std::string_view name() const = 0;
  virtual std::string create_filter(const std::vector<std::string_view>& keys) const = 0;
  // False only when the key is certainly not in the filter's set.
  virtual bool key_may_match(std::string_view key, std::string_view filter) const = 0;
};

using FilterPolicyPtr = std::shared_ptr<const FilterPolicy>;

class BloomFilterPolicy final : public FilterPolicy {
 public:
  static constexpr std::string_view kName = "custom.BloomFilter";

  explicit BloomFilterPolicy(uint64_t bits_per_key) : bits_per_key(bits_per_key) {}

  // 10 bits per key: the policy every default-built option set uses.
  static FilterPolicyPtr default_policy();

  std::string debug_string() const override;
  std::string_view name() const override { return kName; }
  std::string create_filter(const std::vector<std::string_view>& keys) const override;
  bool key_may_match(std::string_view key, std::string_view filter) const override;

  // round(bits_per_key * 0.69) clamped to 1..30 (10 -> 7).
  static uint8_t probe_count(uint64_t bits_per_key);

  const uint64_t bits_per_key;
  // Carried for the debug form only; the probe count used is stored in each filter.
  const uint8_t k = 6;
};

class FilterBlockBuilder {
 public:
  explicit FilterBlockBuilder(FilterPolicyPtr policy);

  // Called with the offset where a new data block begins: closes filters
  // until one exists for every 2 KiB window before it.
  void start_block(uint64_t block_offset);
  void add_key(std::string_view user_key);
  void generate_filter();
  std::string finish();

  const FilterPolicy& filter_policy() const { return *policy; }

 private:
  std::string keys;
  std::vector<uint32_t> start;
  std::string result;
  std::vector<uint32_t> filter_offsets;
  FilterPolicyPtr policy;
};

class FilterBlockReader {
 public:
  // Corruption: "filter block too small", "filter block offset array start
  // out of range", "filter block offset out of range", "filter block offsets
  // not monotonic".
  [[nodiscard]] static DbResult<FilterBlockReader> create(std::string contents);

  // Answers true whenever no sound filter covers the block: a damaged filter
  // costs a block read and never hides a key.
  bool key_may_match(uint64_t block_offset, std::string_view user_key, const FilterPolicy& policy) const;

  size_t filter_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }

 private:
  FilterBlockReader(std::string data, std::vector<uint32_t> offsets, uint8_t base_lg)
      : data(std::move(data)), offsets(std::move(offsets)), base_lg(base_lg) {}

  std::string data;
  std::vector<uint32_t> offsets;  // N filter offsets, then the array start
  uint8_t base_lg;
};

}  // namespace quorvane::engine::sst
