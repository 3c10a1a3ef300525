// The HybridSearch handler's conversions between its messages and the
// fusion helpers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/grpc_service/fusion.h"

namespace quorvane::v1 {
class HybridSearchRequest;
class HybridSearchResponse;
}  // namespace quorvane::v1

namespace quorvane::network::grpc_service {

// The fusion parameters of a request (its `fusion` field when present).
FusionParams fusion_params_of(const v1::HybridSearchRequest& request);

// One returned candidate: its id, the (term, tf) pairs of the query terms it
// holds and its length.
struct SparseDocInputs {
  uint64_t id = 0;
  std::vector<std::pair<std::string, float>> term_tfs;
  uint32_t doc_len = 0;
};

// Fills the sparse section of the response: the inputs as given, for every
// term the number of these documents that list it, and the local document
// count and length sum.
void summarize_sparse_inputs(const std::vector<SparseDocInputs>& inputs, uint64_t local_n, uint64_t local_sum_dl,
                             v1::HybridSearchResponse& response);

}  // namespace quorvane::network::grpc_service
