// The rows of a sparse (BM25-style) index kept next to a vector index, in
// the column family the caller names. Byte layouts: docs/formats/sparse_index_rows.md.
//
//   "sx:st:{index}"        statistics: n i64 LE | total_dl i64 LE (16 bytes);
//                          written only as MERGE operands of signed changes
//   "sx:pl:{index}:{term}" posting list: count u64 LE, then per entry
//                          doc u64 LE | weight f32 LE; NaN weight = tombstone
//   "sx:dt:{index}:{doc}"  the document's terms: count u64 LE, then per term
//                          len u64 LE | UTF-8 bytes
//   "sx:dl:{index}:{doc}"  document length: u32 LE
//
// Decoders never trust a stored count: a value whose length does not match
// its count does not decode (nothing is allocated from the count first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::network::grpc_service {

struct Bm25Meta {
  int64_t n = 0;         // documents
  int64_t total_dl = 0;  // sum of document lengths
  bool operator==(const Bm25Meta&) const = default;
};

struct Posting {
  uint64_t doc = 0;
  float weight = 0;  // NaN: the document left this term
};

std::string sparse_stats_key(std::string_view index);
std::string sparse_postings_key(std::string_view index, std::string_view term);
std::string sparse_doc_terms_key(std::string_view index, uint64_t doc);
std::string sparse_doc_len_key(std::string_view index, uint64_t doc);

inline constexpr std::string_view kSparseStatsPrefix = "sx:st:";
inline constexpr std::string_view kSparsePostingsPrefix = "sx:pl:";

std::string encode_bm25_meta(const Bm25Meta& meta);
std::optional<Bm25Meta> decode_bm25_meta(std::string_view bytes);

std::string encode_postings(const std::vector<Posting>& postings);
std::optional<std::vector<Posting>> decode_postings(std::string_view bytes);

std::string encode_doc_terms(const std::vector<std::string>& terms);
std::optional<std::vector<std::string>> decode_doc_terms(std::string_view bytes);

std::string encode_doc_len(uint32_t len);
// The first four bytes as u32 LE; a shorter value (or none) reads as 0.
uint32_t decode_doc_len(std::optional<std::string_view> bytes);

// The stored length of a document given with weights: the sum rounded to
// the nearest integer (halves away from zero), at least 1; a NaN or negative
// sum gives 1, a sum at or above 4294967040 (the largest float below 2^32)
// gives 4294967295.
uint32_t sparse_doc_length_from_weight_sum(float sum);

}  // namespace quorvane::network::grpc_service
