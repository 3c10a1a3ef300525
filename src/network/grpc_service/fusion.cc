#include "network/grpc_service/fusion.h"

#include <algorithm>
#include <cmath>

namespace quorvane::network::grpc_service {

namespace {

bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;  // numbers before NaN
  if (!an && a.score != b.score) return a.score > b.score;
  return a.id < b.id;
}

// The best `limit` entries in rank order. Ids are unique here, so the order
// is total and a partial sort gives what a full stable sort would.
RankedList from_map(const std::unordered_map<uint64_t, float>& scores, size_t limit) {
  RankedList out;
  out.reserve(scores.size());
  for (const auto& [id, score] : scores) out.push_back({id, score});
  if (limit < out.size()) {
    std::partial_sort(out.begin(), out.begin() + static_cast<ptrdiff_t>(limit), out.end(), ranks_before);
    out.resize(limit);
  } else {
    std::sort(out.begin(), out.end(), ranks_before);
  }
  return out;
}

void cut(RankedList& list, size_t limit) {
  if (list.size() > limit) list.resize(limit);
}

}  // namespace

FusionParams fusion_params(const std::optional<FusionSettings>& fusion) {
  FusionParams p;
  if (fusion && fusion->mode == 1) {
    p.mode = FusionParams::Mode::Weighted;
    p.alpha = std::isnan(fusion->alpha) ? 0.0f : std::clamp(fusion->alpha, 0.0f, 1.0f);
    return p;
  }
  if (fusion) {
    if (fusion->rrf_k > 0) p.k = fusion->rrf_k;
    if (fusion->dense_weight > 0) p.dense_weight = fusion->dense_weight;
    if (fusion->sparse_weight > 0) p.sparse_weight = fusion->sparse_weight;
  }
  return p;
}

void sort_ranked(RankedList& list) {
  std::stable_sort(list.begin(), list.end(), ranks_before);
}

std::unordered_map<std::string, uint32_t> count_terms(std::span<const std::string> tokens) {
  std::unordered_map<std::string, uint32_t> out;
  for (const auto& t : tokens) {
    auto& c = out[t];
    if (c != UINT32_MAX) ++c;
  }
  return out;
}

RankedList score_sparse_bm25(const std::unordered_map<std::string, float>& query,
                             const std::unordered_map<std::string, std::vector<Posting>>& postings,
                             const std::unordered_map<uint64_t, uint32_t>& doc_lengths, uint64_t n, float avgdl,
                             float k1, float b, size_t limit) {
  if (!(avgdl > 0)) avgdl = 1;
  std::unordered_map<uint64_t, float> scores;
  for (const auto& [term, w] : query) {
    auto list = postings.find(term);
    if (list == postings.end() || list->second.empty()) continue;
    const float df = static_cast<float>(list->second.size());
    float idf = 1;
    if (n > 0) {
      idf = std::log((static_cast<float>(n) - df + 0.5f) / (df + 0.5f) + 1.0f);
      if (!(idf > 0)) continue;
    }
    for (const auto& p : list->second) {
      const float tf = p.weight;
      if (!(tf > 0)) continue;
      float dl = avgdl;
      if (auto it = doc_lengths.find(p.doc); it != doc_lengths.end() && it->second > 0) {
        dl = static_cast<float>(it->second);
      }
      scores[p.doc] += w * idf * ((k1 + 1) * tf) / (k1 * (1 - b + b * dl / avgdl) + tf);
    }
  }
  return from_map(scores, limit);
}

RankedList fuse_weighted(std::span<const RankedList> lists, std::span<const float> weights) {
  std::unordered_map<uint64_t, float> totals;
  for (size_t i = 0; i < lists.size(); ++i) {
    const float weight = i < weights.size() ? weights[i] : 1.0f;
    std::optional<float> lo, hi;
    for (const auto& r : lists[i]) {
      if (std::isnan(r.score)) continue;
      lo = lo ? std::min(*lo, r.score) : r.score;
      hi = hi ? std::max(*hi, r.score) : r.score;
    }
    if (!lo) continue;
    const float range = (*hi - *lo) > 1e-7f ? (*hi - *lo) : 1e-7f;
    for (const auto& r : lists[i]) {
      if (std::isnan(r.score)) continue;
      totals[r.id] += (r.score - *lo) / range * weight;
    }
  }
  return from_map(totals, SIZE_MAX);
}

RankedList fuse_hybrid_results(const RankedList& dense, const RankedList& sparse, const FusionParams& params,
                               size_t limit) {
  RankedList out;
  if (params.mode == FusionParams::Mode::Weighted) {
    RankedList negated = dense;
    for (auto& r : negated) r.score = -r.score;
    const RankedList lists[] = {std::move(negated), sparse};
    const float weights[] = {params.alpha, 1.0f - params.alpha};
    out = fuse_weighted(lists, weights);
    cut(out, limit);
  } else {
    std::unordered_map<uint64_t, float> scores;
    auto walk = [&](const RankedList& list, float weight) {
      for (size_t r = 0; r < list.size(); ++r) {
        scores[list[r].id] += weight / (static_cast<float>(r) + params.k + 1.0f);
      }
    };
    walk(dense, params.dense_weight);
    walk(sparse, params.sparse_weight);
    out = from_map(scores, limit);
  }
  return out;
}

RankedList retain_indexed_hits(VectorIndexLookup& manager, std::string_view index, RankedList hits) {
  if (hits.empty()) return hits;
  bool filter = false;
  for (const auto& listed : manager.list()) {
    if (listed.name == index && listed.vector_count != 0) filter = true;
  }
  if (!filter) return hits;
  std::erase_if(hits, [&](const Ranked& hit) {
    auto held = manager.contains(index, hit.id);
    return !held || !*held;
  });
  return hits;
}

}  // namespace quorvane::network::grpc_service
