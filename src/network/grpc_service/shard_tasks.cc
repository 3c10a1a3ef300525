#include "network/grpc_service/shard_tasks.h"

#include <limits>

namespace quorvane::network::grpc_service {

asio::awaitable<DbResult<ValueAndSeq>> shard_get_task(const ShardHandle& shard, ColumnFamilyId cf, std::string key) {
  co_return co_await run_db_task(*shard.pool, [db = shard.db, cf, k = std::move(key)] { return db->get_with_seq(cf, k); });
}

asio::awaitable<DbResult<ValueAndSeq>> shard_get_at_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                         std::string key, uint64_t seq) {
  if (seq == 0) co_return co_await shard_get_task(shard, cf, std::move(key));
  co_return co_await run_db_task(*shard.pool, [db = shard.db, cf, k = std::move(key), seq]() -> DbResult<ValueAndSeq> {
    auto at = db->get_at_seq(cf, k, seq);
    if (!at) return std::unexpected(std::move(at.error()));
    auto newest = db->get_with_seq(cf, k);
    if (!newest) return std::unexpected(std::move(newest.error()));
    return ValueAndSeq{std::move(*at), newest->second};
  });
}

asio::awaitable<DbResult<std::optional<std::string>>> shard_get_value_task(const ShardHandle& shard,
                                                                           ColumnFamilyId cf, std::string key) {
  co_return co_await run_db_task(*shard.pool, [db = shard.db, cf, k = std::move(key)] { return db->get(cf, k); });
}

asio::awaitable<DbResult<std::optional<std::pair<std::string, uint64_t>>>> shard_get_expiry_task(
    const ShardHandle& shard, ColumnFamilyId cf, std::string key) {
  co_return co_await run_db_task(*shard.pool,
                                 [db = shard.db, cf, k = std::move(key)] { return db->get_with_expiry(cf, k); });
}

asio::awaitable<DbResult<std::vector<ValueAndSeq>>> shard_batch_get_seq_task(const ShardHandle& shard,
                                                                             ColumnFamilyId cf,
                                                                             std::vector<std::string> keys) {
  co_return co_await run_db_task(
      *shard.pool, [db = shard.db, cf, ks = std::move(keys)]() -> DbResult<std::vector<ValueAndSeq>> {
        std::vector<ValueAndSeq> out;
        out.reserve(ks.size());
        for (const auto& k : ks) {
          auto r = db->get_with_seq(cf, k);
          if (!r) return std::unexpected(std::move(r.error()));
          out.push_back(std::move(*r));
        }
        return out;
      });
}

asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> shard_multi_get_task(
    const ShardHandle& shard, ColumnFamilyId cf, std::vector<std::string> keys) {
  co_return co_await run_db_task(*shard.pool,
                                 [db = shard.db, cf, ks = std::move(keys)] { return db->multi_get(cf, ks); });
}

asio::awaitable<DbResult<db::ScanPage>> shard_scan_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                        std::string prefix, std::string cursor, uint64_t limit) {
  co_return co_await run_db_task(*shard.pool, [db = shard.db, cf, p = std::move(prefix), c = std::move(cursor), limit] {
    return db->scan(cf, p, c, limit, db->latest_sequence());
  });
}

namespace {
db::PairPage to_pairs(db::ScanPage page) {
  db::PairPage out;
  out.rows.reserve(page.rows.size());
  for (auto& row : page.rows) out.rows.emplace_back(std::move(row.key), std::move(row.value));
  out.resume_key = std::move(page.resume_key);
  return out;
}
}  // namespace

asio::awaitable<DbResult<db::PairPage>> shard_scan_pairs_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                              std::string prefix, std::string cursor,
                                                              uint64_t limit) {
  co_return co_await shard_scan_bounded_task(shard, cf, std::move(prefix), std::move(cursor), limit, {}, {});
}

asio::awaitable<DbResult<db::PairPage>> shard_scan_bounded_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                                std::string prefix, std::string cursor,
                                                                uint64_t limit, std::string lower,
                                                                std::string upper) {
  co_return co_await run_db_task(
      *shard.pool, [db = shard.db, cf, p = std::move(prefix), c = std::move(cursor), limit, lo = std::move(lower),
                    up = std::move(upper)]() -> DbResult<db::PairPage> {
        auto page = db->scan(cf, p, c, limit, db->latest_sequence(), lo, up);
        if (!page) return std::unexpected(std::move(page.error()));
        return to_pairs(std::move(*page));
      });
}

asio::awaitable<DbResult<uint32_t>> shard_delete_prefix_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                             std::string prefix, std::string lower,
                                                             std::string upper) {
  if (!shard.raft && lower.empty() && upper.empty()) {
    co_return co_await run_db_task(*shard.pool,
                                   [db = shard.db, cf, p = std::move(prefix)] { return db->delete_by_prefix(cf, p); });
  }
  uint64_t count = 0;
  std::string cursor;
  while (true) {
    auto page = co_await shard_scan_bounded_task(shard, cf, prefix, cursor, kDeletePrefixPage, lower, upper);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->rows.empty()) break;
    WriteBatch batch;
    for (const auto& row : page->rows) batch.del(cf, row.first);
    count += page->rows.size();
    auto written = co_await submit_write_batch(shard, std::move(batch));
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (page->resume_key.empty()) break;
    cursor = std::move(page->resume_key);
  }
  co_return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace quorvane::network::grpc_service
