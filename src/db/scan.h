// Result types of the database's range scans and split-key proposals.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::db {

// One visible row: its user key, its value as iterators present it
// (prefixes stripped, merges folded) and the sequence that decided it.
struct ScanRow {
  std::string key;
  std::string value;
  uint64_t seq = 0;
  bool operator==(const ScanRow&) const = default;
};

// A page of rows. resume_key is empty when the page ended before the limit,
// else the last row's key; passing it back as start_after continues behind it.
struct ScanPage {
  std::vector<ScanRow> rows;
  std::string resume_key;
};

struct PairPage {
  std::vector<std::pair<std::string, std::string>> rows;
  std::string resume_key;
};

// Page size limits: a limit of 0 reads kDefaultScanLimit rows, larger limits
// are capped at kMaxScanLimit.
inline constexpr uint64_t kDefaultScanLimit = 100;
inline constexpr uint64_t kMaxScanLimit = 10000;
// Prefix deletion writes its deletes in batches of at most this many keys.
inline constexpr size_t kDeleteByPrefixBatch = 1000;
// Default number of keys split-key sampling reads (QUORVANE_SPLIT_SAMPLE_MAX).
inline constexpr uint64_t kDefaultSplitSampleMax = 200000;

// A proposed cut of a key range and the bytes of the tables it was chosen from.
struct SplitPoint {
  std::string key;
  uint64_t total_bytes = 0;
  bool operator==(const SplitPoint&) const = default;
};

}  // namespace quorvane::db
