#include "engine/format/db_error.h"

#include <fmt/format.h>

#include "util/debug_format.h"

namespace quorvane::engine {
namespace {

constexpr const char* kVariantNames[] = {
    "Io",        "Config",      "ColumnFamilyExists", "UnknownColumnFamily",
    "InvalidColumnFamily", "InvalidKeyOrder", "EmptyTable", "Corruption",
    "InvalidArgument", "NotFound", "Unavailable", "NoMergeOperator",
    "MemTableBusy", "FileNotFound", "ConditionFailed", "Other",
};

constexpr const char* kDisplayPrefixes[] = {
    "IO error",        "Config error", "Column family exists", "Unknown column family",
    "Invalid column family", "Invalid key order", "Empty table", "Corruption",
    "Invalid argument", "Not found", "Unavailable", "No merge operator",
    "MemTable busy", "File not found", "Condition failed", "Other",
};

}  // namespace

DbError DbError::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

DbError DbError::condition_failed(bool prev_found, std::optional<std::string> prev_value, uint64_t prev_seq) {
  DbError e{DbErrorKind::ConditionFailed, {}};
  e.prev_found = prev_found;
  e.prev_value = std::move(prev_value);
  e.prev_seq = prev_seq;
  return e;
}

std::string DbError::to_string() const {
  auto index = static_cast<size_t>(kind);
  if (kind == DbErrorKind::ConditionFailed) {
    return fmt::format("Condition failed: prev_found={} prev_seq={}", prev_found, prev_seq);
  }
  return fmt::format("{}: {}", kDisplayPrefixes[index], message);
}

std::string DbError::debug_string() const {
  auto index = static_cast<size_t>(kind);
  if (kind == DbErrorKind::ConditionFailed) {
    std::optional<std::vector<int>> bytes;
    if (prev_value) bytes.emplace(prev_value->begin(), prev_value->end());
    return fmt::format("ConditionFailed {{ prev_found: {}, prev_value: {}, prev_seq: {} }}", prev_found,
                       util::debug(bytes), prev_seq);
  }
  return fmt::format("{}({})", kVariantNames[index], util::debug(message));
}

}  // namespace quorvane::engine
