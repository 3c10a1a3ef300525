// Strict typed decoders of four stored gateway records (JSON values in the
// key-value store): the event ledger, preference evidence, predicate
// clusters and structured attribute rows.
//
// Each decoder reads one JSON value (white space around it allowed) in one
// pass, as an object by field name or as an array by field position. Keys
// naming no field are skipped (to any depth); a field given twice, a value of
// the wrong JSON kind, a missing required field or a short array fail with a
// message ending " at line L column C" (bytes, from 1):
//   "missing field `f`", "duplicate field `f`", "invalid type: <found>,
//   expected <word>", "invalid value: integer `-1`, expected u64",
//   "invalid length <pos>, expected struct X with N elements", and the JSON
//   syntax messages ("trailing characters", "EOF while parsing a value", ...).
// A failed decode hands out nothing. Pure; any number may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::network::gateway_service {

struct RecordDecodeError {
  std::string message;
};

struct EventRecord {
  std::string ledger;
  std::string subject;
  std::string predicate;
  std::string object;
  uint64_t fact_id = 0;
  std::optional<std::string> date;
  std::optional<uint64_t> timestamp_ms;
  std::string modality;
  std::optional<uint64_t> source_node_id;

  [[nodiscard]] static std::expected<EventRecord, RecordDecodeError> from_json(std::string_view bytes);
  // A JSON array of records, each in either form.
  [[nodiscard]] static std::expected<std::vector<EventRecord>, RecordDecodeError> list_from_json(std::string_view bytes);
  bool operator==(const EventRecord&) const = default;
};

struct PreferenceEvidenceRecord {
  uint64_t record_id = 0;
  std::string domain;
  std::string slot;
  std::string bucket;
  std::string subject;
  std::string value;
  std::string normalized_value;
  std::vector<std::string> anchor_terms;
  std::string source;
  uint64_t fact_id = 0;
  uint64_t session_id = 0;
  std::optional<std::string> date;
  std::optional<uint64_t> valid_from;
  std::optional<uint64_t> valid_until;
  bool is_latest = false;
  float extraction_confidence = 0.0f;
  bool explicit_ = false;  // "explicit"

  [[nodiscard]] static std::expected<PreferenceEvidenceRecord, RecordDecodeError> from_json(std::string_view bytes);
  bool operator==(const PreferenceEvidenceRecord&) const = default;
};

struct PredicateClusterRecord {
  std::string canonical;
  std::vector<std::string> variants;
  uint64_t count = 0;
  std::string method;

  [[nodiscard]] static std::expected<PredicateClusterRecord, RecordDecodeError> from_json(std::string_view bytes);
  bool operator==(const PredicateClusterRecord&) const = default;
};

struct StructuredAttributeRecord {
  std::string subject;
  std::string predicate;
  std::string object;
  std::string object_type;
  std::optional<double> normalized_number;
  std::optional<std::string> normalized_unit;
  std::optional<std::string> normalized_date;
  std::string source;
  uint64_t fact_id = 0;
  uint64_t session_id = 0;
  std::optional<std::string> date;
  std::optional<std::string> date_source;
  std::optional<std::string> object_date_provenance;
  std::optional<std::string> date_precision;
  bool is_latest = false;

  [[nodiscard]] static std::expected<StructuredAttributeRecord, RecordDecodeError> from_json(std::string_view bytes);
  bool operator==(const StructuredAttributeRecord&) const = default;
};

}  // namespace quorvane::network::gateway_service
