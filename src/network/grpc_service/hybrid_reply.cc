#include "network/grpc_service/hybrid_reply.h"

#include <unordered_map>
#include <unordered_set>

#include "proto/vector.pb.h"

namespace quorvane::network::grpc_service {

FusionParams fusion_params_of(const v1::HybridSearchRequest& request) {
  if (!request.has_fusion()) return fusion_params(std::nullopt);
  const auto& f = request.fusion();
  return fusion_params(FusionSettings{f.mode(), f.rrf_k(), f.dense_weight(), f.sparse_weight(), f.alpha()});
}

void summarize_sparse_inputs(const std::vector<SparseDocInputs>& inputs, uint64_t local_n, uint64_t local_sum_dl,
                             v1::HybridSearchResponse& response) {
  std::unordered_map<std::string, uint64_t> df;
  for (const auto& doc : inputs) {
    auto* out = response.add_sparse_doc_inputs();
    out->set_id(doc.id);
    out->set_doc_len(doc.doc_len);
    for (const auto& [term, tf] : doc.term_tfs) {
      auto* t = out->add_term_tfs();
      t->set_term(term);
      t->set_tf(tf);
    }
    std::unordered_set<std::string_view> listed;
    for (const auto& tf : doc.term_tfs) {
      if (listed.insert(tf.first).second) ++df[tf.first];
    }
  }
  for (const auto& [term, count] : df) {
    auto* d = response.add_sparse_term_df();
    d->set_term(term);
    d->set_df(count);
  }
  response.set_sparse_local_n(local_n);
  response.set_sparse_local_sum_dl(local_sum_dl);
}

}  // namespace quorvane::network::grpc_service
