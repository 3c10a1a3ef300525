#include "network/grpc_service/sparse_delete.h"

#include <cmath>
#include <map>

#include "network/grpc_service/sparse_rows.h"

namespace quorvane::network::grpc_service {

asio::awaitable<DbResult<std::optional<std::string>>> sparse_read_key(SparseShardAccess& engine, ColumnFamilyId cf,
                                                                      std::string key) {
  auto r = co_await engine.gated_read(cf, std::move(key));
  if (!r && r.error().kind == db::DbErrorKind::InvalidArgument) co_return std::optional<std::string>();
  co_return r;
}

asio::awaitable<DbResult<void>> sparse_delete_docs(SparseShardAccess& engine, ColumnFamilyId cf,
                                                   std::string_view index, std::vector<uint64_t> docs) {
  int64_t count_change = 0;
  int64_t len_change = 0;
  std::vector<std::string> term_order;  // cached terms in order of first use
  std::map<std::string, std::vector<Posting>> cache;
  std::vector<std::string> doomed;

  for (uint64_t doc : docs) {
    auto terms_row = co_await sparse_read_key(engine, cf, sparse_doc_terms_key(index, doc));
    if (!terms_row) co_return std::unexpected(std::move(terms_row.error()));
    if (!*terms_row) continue;
    auto terms = decode_doc_terms(**terms_row).value_or(std::vector<std::string>{});
    for (const auto& term : terms) {
      auto it = cache.find(term);
      if (it == cache.end()) {
        auto row = co_await sparse_read_key(engine, cf, sparse_postings_key(index, term));
        if (!row) co_return std::unexpected(std::move(row.error()));
        std::vector<Posting> list;
        if (*row) list = decode_postings(**row).value_or(std::vector<Posting>{});
        std::erase_if(list, [](const Posting& p) { return std::isnan(p.weight); });
        it = cache.emplace(term, std::move(list)).first;
        term_order.push_back(term);
      }
      std::erase_if(it->second, [doc](const Posting& p) { return p.doc == doc; });
    }
    auto len_row = co_await sparse_read_key(engine, cf, sparse_doc_len_key(index, doc));
    if (!len_row) co_return std::unexpected(std::move(len_row.error()));
    const uint32_t len = decode_doc_len(*len_row ? std::optional<std::string_view>(**len_row) : std::nullopt);
    count_change -= 1;
    len_change -= static_cast<int64_t>(len);
    doomed.push_back(sparse_doc_terms_key(index, doc));
    doomed.push_back(sparse_doc_len_key(index, doc));
  }
  if (count_change == 0) co_return DbResult<void>{};

  struct Op {
    enum Kind : uint8_t { Put, Delete, Merge } kind;
    std::string key;
    std::string value;
  };
  std::vector<Op> ops;
  for (const auto& term : term_order) {
    const auto& list = cache[term];
    if (list.empty()) {
      ops.push_back({Op::Delete, sparse_postings_key(index, term), {}});
    } else {
      ops.push_back({Op::Put, sparse_postings_key(index, term), encode_postings(list)});
    }
  }
  for (auto& key : doomed) ops.push_back({Op::Delete, std::move(key), {}});
  const std::string stats_key = sparse_stats_key(index);
  // The statistics row is read through the gate before it is changed, so a
  // quarantined owner refuses the deletion instead of taking the change.
  if (auto probe = co_await sparse_read_key(engine, cf, stats_key); !probe) {
    co_return std::unexpected(std::move(probe.error()));
  }
  ops.push_back({Op::Merge, stats_key, encode_bm25_meta({count_change, len_change})});

  std::vector<std::pair<ShardHandle, WriteBatch>> batches;
  for (const auto& op : ops) {
    auto shard = engine.shard_for_cf_id(cf, op.key);
    if (!shard) co_return std::unexpected(std::move(shard.error()));
    auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first.id == shard->id; });
    if (it == batches.end()) {
      batches.emplace_back(std::move(*shard), WriteBatch{});
      it = std::prev(batches.end());
    }
    switch (op.kind) {
      case Op::Put: it->second.put(cf, op.key, op.value, 0); break;
      case Op::Delete: it->second.del(cf, op.key); break;
      case Op::Merge: it->second.merge(cf, op.key, op.value); break;
    }
  }
  for (auto& [shard, batch] : batches) {
    auto written = co_await submit_write_batch(shard, std::move(batch));
    if (!written) co_return written;
  }
  co_return DbResult<void>{};
}

}  // namespace quorvane::network::grpc_service
