// Scoring of a sparse query (BM25) and fusion of the dense and sparse
// rankings of a hybrid search. Pure functions; all arithmetic in float32.
//
// Orders: results are sorted by score descending, ties by id ascending; a
// NaN score sorts after every number (it never reaches a comparison that
// could break the sort's ordering).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/grpc_service/sparse_rows.h"

namespace quorvane::network::grpc_service {

struct Ranked {
  uint64_t id = 0;
  float score = 0;
  bool operator==(const Ranked&) const = default;
};
using RankedList = std::vector<Ranked>;

// The fusion settings of a hybrid-search request.
struct FusionSettings {
  int32_t mode = 0;
  float rrf_k = 0;
  float dense_weight = 0;
  float sparse_weight = 0;
  float alpha = 0;
};

struct FusionParams {
  enum class Mode : uint8_t { ReciprocalRank, Weighted };
  Mode mode = Mode::ReciprocalRank;
  float alpha = 0;          // Weighted: the dense share, in [0, 1]
  float k = 60;             // ReciprocalRank
  float dense_weight = 1;   // ReciprocalRank
  float sparse_weight = 1;  // ReciprocalRank
  bool operator==(const FusionParams&) const = default;
};

// Weighted when the settings are present with mode 1 (alpha clamped
// into [0, 1]; a NaN alpha counts as 0); reciprocal rank otherwise, with
// k = rrf_k when above 0 else 60 and each weight when above 0 else 1.
FusionParams fusion_params(const std::optional<FusionSettings>& fusion);

// Sorts by score descending, ties by id ascending, NaN last; stable.
void sort_ranked(RankedList& list);

// term -> number of occurrences, over already tokenized text.
std::unordered_map<std::string, uint32_t> count_terms(std::span<const std::string> tokens);

// BM25 of the query terms over their posting lists. avgdl <= 0 counts as 1.
// A term with no or an empty list is skipped; with N > 0 its idf is
// ln((N - df + 0.5) / (df + 0.5) + 1) and a term whose idf is not above 0 is
// skipped, with N = 0 the idf is 1. Postings with weight <= 0 (or NaN) add
// nothing; a document of unknown or zero length is taken at avgdl.
RankedList score_sparse_bm25(const std::unordered_map<std::string, float>& query,
                             const std::unordered_map<std::string, std::vector<Posting>>& postings,
                             const std::unordered_map<uint64_t, uint32_t>& doc_lengths, uint64_t n, float avgdl,
                             float k1, float b, size_t limit);

// Min-max normalised weighted sum: list i (weight weights[i], or 1 when
// missing) adds (score - min) / max(max - min, 1e-7) * weight to each id.
// NaN scores are left out. Sorted as above.
RankedList fuse_weighted(std::span<const RankedList> lists, std::span<const float> weights);

// Weighted: dense scores (distances) negated, then fuse_weighted with
// [alpha, 1 - alpha]. Reciprocal rank: the item at position r of a list adds
// weight / (r + k + 1). Sorted as above and cut to limit.
RankedList fuse_hybrid_results(const RankedList& dense, const RankedList& sparse, const FusionParams& params,
                               size_t limit);

// What the membership filter needs of the vector index manager.
class VectorIndexLookup {
 public:
  struct Index {
    std::string name;
    std::string kind;  // "MULTIVECTOR", "TENANTED", "AGENT_GRAPH"
    uint64_t vector_count = 0;
  };
  virtual ~VectorIndexLookup() = default;
  virtual std::vector<Index> list() = 0;
  // Whether the index holds the id; an error when the index is unknown.
  virtual std::expected<bool, std::string> contains(std::string_view index, uint64_t id) = 0;
};

// Sparse hits of documents the named vector index no longer holds are
// dropped (an error of contains counts as not held). Hits pass unchanged
// when there are none, when the index is not listed or when it is empty.
RankedList retain_indexed_hits(VectorIndexLookup& manager, std::string_view index, RankedList hits);

}  // namespace quorvane::network::grpc_service
