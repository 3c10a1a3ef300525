#include "network/grpc_service/sparse_merge.h"

#include <cmath>
#include <limits>
#include <unordered_map>

#include "network/grpc_service/sparse_rows.h"

namespace quorvane::network::grpc_service {

namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

class PostingFold {
 public:
  void add(std::optional<std::string_view> bytes) {
    if (!bytes) return;
    auto list = decode_postings(*bytes);
    if (!list) return;
    where.reserve(where.size() + list->size());
    for (const auto& p : *list) {
      auto [it, inserted] = where.try_emplace(p.doc, entries.size());
      if (inserted) {
        entries.push_back(p);
      } else {
        entries[it->second].weight = p.weight;
      }
    }
  }
  std::string finish(bool drop_tombstones) {
    if (drop_tombstones) std::erase_if(entries, [](const Posting& p) { return std::isnan(p.weight); });
    return encode_postings(entries);
  }

 private:
  std::vector<Posting> entries;
  std::unordered_map<uint64_t, size_t> where;
};

class StatsFold {
 public:
  void start(std::optional<std::string_view> base) {
    if (!base) return;
    if (auto m = decode_bm25_meta(*base)) sum = *m;
  }
  void add(std::string_view bytes) {
    auto m = decode_bm25_meta(bytes);
    if (!m) return;
    sum.n = saturating_add(sum.n, m->n);
    sum.total_dl = saturating_add(sum.total_dl, m->total_dl);
  }
  std::string finish(bool clamp) {
    if (clamp) {
      sum.n = std::max<int64_t>(sum.n, 0);
      sum.total_dl = std::max<int64_t>(sum.total_dl, 0);
    }
    return encode_bm25_meta(sum);
  }

 private:
  Bm25Meta sum;
};

}  // namespace

std::optional<std::string> SparseIndexMergeOperator::full_merge(std::string_view key,
                                                                std::optional<std::string_view> base,
                                                                const std::vector<std::string>& operands) const {
  if (key.starts_with(kSparsePostingsPrefix)) {
    PostingFold fold;
    fold.add(base);
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) fold.add(std::string_view(*it));
    return fold.finish(true);
  }
  if (key.starts_with(kSparseStatsPrefix)) {
    StatsFold fold;
    fold.start(base);
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) fold.add(*it);
    return fold.finish(true);
  }
  if (!base) return std::nullopt;
  return std::string(*base);
}

std::optional<std::string> SparseIndexMergeOperator::partial_merge(std::string_view key, std::string_view newer,
                                                                   std::string_view older) const {
  if (key.starts_with(kSparsePostingsPrefix)) {
    PostingFold fold;
    fold.add(older);
    fold.add(newer);
    return fold.finish(false);
  }
  if (key.starts_with(kSparseStatsPrefix)) {
    StatsFold fold;
    fold.add(older);
    fold.add(newer);
    return fold.finish(false);
  }
  return std::nullopt;
}

}  // namespace quorvane::network::grpc_service
