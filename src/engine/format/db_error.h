// DbError: the one error type of the storage engine (write path, tables,
// versions, open and recovery). Display texts are part of the protocol:
// callers and peers match on them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "engine/format/column_family.h"

namespace quorvane::engine {

enum class DbErrorKind : uint8_t {
  Io = 0,
  Config = 1,
  ColumnFamilyExists = 2,
  UnknownColumnFamily = 3,
  InvalidColumnFamily = 4,
  InvalidKeyOrder = 5,
  EmptyTable = 6,
  Corruption = 7,
  InvalidArgument = 8,
  NotFound = 9,
  Unavailable = 10,
  NoMergeOperator = 11,
  MemTableBusy = 12,
  FileNotFound = 13,
  ConditionFailed = 14,
  Other = 15,
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Other;
  // The text payload; for Io the operating-system error's message.
  std::string message;
  // Io only: the operating-system error.
  std::error_code io_code;
  // ConditionFailed only.
  bool prev_found = false;
  std::optional<std::string> prev_value;
  uint64_t prev_seq = 0;

  static DbError io(std::error_code code) { return {DbErrorKind::Io, code.message(), code}; }
  static DbError io(std::string message, std::error_code code = {}) {
    return {DbErrorKind::Io, std::move(message), code};
  }
  static DbError io_errno(int err);
  static DbError config(std::string m) { return {DbErrorKind::Config, std::move(m)}; }
  static DbError column_family_exists(std::string m) { return {DbErrorKind::ColumnFamilyExists, std::move(m)}; }
  static DbError unknown_column_family(std::string m) { return {DbErrorKind::UnknownColumnFamily, std::move(m)}; }
  static DbError invalid_column_family(std::string m) { return {DbErrorKind::InvalidColumnFamily, std::move(m)}; }
  static DbError invalid_key_order(std::string m) { return {DbErrorKind::InvalidKeyOrder, std::move(m)}; }
  static DbError empty_table(std::string m) { return {DbErrorKind::EmptyTable, std::move(m)}; }
  static DbError corruption(std::string m) { return {DbErrorKind::Corruption, std::move(m)}; }
  static DbError invalid_argument(std::string m) { return {DbErrorKind::InvalidArgument, std::move(m)}; }
  static DbError not_found(std::string m) { return {DbErrorKind::NotFound, std::move(m)}; }
  static DbError unavailable(std::string m) { return {DbErrorKind::Unavailable, std::move(m)}; }
  static DbError no_merge_operator(std::string m) { return {DbErrorKind::NoMergeOperator, std::move(m)}; }
  static DbError memtable_busy(std::string m) { return {DbErrorKind::MemTableBusy, std::move(m)}; }
  static DbError file_not_found(std::string m) { return {DbErrorKind::FileNotFound, std::move(m)}; }
  static DbError condition_failed(bool prev_found, std::optional<std::string> prev_value, uint64_t prev_seq);
  static DbError other(std::string m) { return {DbErrorKind::Other, std::move(m)}; }

  // "IO error: {}", "Corruption: {}", "Condition failed: prev_found={} prev_seq={}", ...
  std::string to_string() const;
  // The debug form: variant name and payload, e.g. Corruption("bad block").
  std::string debug_string() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

// The family type of a type byte received from the metadata plane: 0 System,
// 1 User, 2 Graph; any larger byte creates a User family.
constexpr ColumnFamilyType column_family_type_from_metadata(uint8_t type_byte) {
  return type_byte <= 2 ? static_cast<ColumnFamilyType>(type_byte) : ColumnFamilyType::User;
}

}  // namespace quorvane::engine
