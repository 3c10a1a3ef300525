#include "network/grpc_service/shard_tasks.h"

#include <limits>

namespace quorvane::network::grpc_service {

asio::awaitable<DbResult<ValueAndSeq>> shard_get_task(const ShardHandle& shard, ColumnFamilyId cf, std::string key) {
  co_return co_await run_db_task(
      *shard.pool, db_job([cf](auto& db, const std::string& k) { return db->get_with_seq(cf, k); }, shard.db, std::move(key)));
}

asio::awaitable<DbResult<ValueAndSeq>> shard_get_at_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                         std::string key, uint64_t seq) {
  if (seq == 0) co_return co_await shard_get_task(shard, cf, std::move(key));
  auto job = [cf, seq](auto& db, const std::string& k) -> DbResult<ValueAndSeq> {
    auto at = db->get_at_seq(cf, k, seq);
    if (!at) return std::unexpected(std::move(at.error()));
    auto newest = db->get_with_seq(cf, k);
    if (!newest) return std::unexpected(std::move(newest.error()));
    return ValueAndSeq{std::move(*at), newest->second};
  };
  co_return co_await run_db_task(*shard.pool, db_job(job, shard.db, std::move(key)));
}

asio::awaitable<DbResult<std::optional<std::string>>> shard_get_value_task(const ShardHandle& shard,
                                                                           ColumnFamilyId cf, std::string key) {
  co_return co_await run_db_task(
      *shard.pool, db_job([cf](auto& db, const std::string& k) { return db->get(cf, k); }, shard.db, std::move(key)));
}

asio::awaitable<DbResult<std::optional<std::pair<std::string, uint64_t>>>> shard_get_expiry_task(
    const ShardHandle& shard, ColumnFamilyId cf, std::string key) {
  co_return co_await run_db_task(
      *shard.pool,
      db_job([cf](auto& db, const std::string& k) { return db->get_with_expiry(cf, k); }, shard.db, std::move(key)));
}

asio::awaitable<DbResult<std::vector<ValueAndSeq>>> shard_batch_get_seq_task(const ShardHandle& shard,
                                                                             ColumnFamilyId cf,
                                                                             std::vector<std::string> keys) {
  auto job = [cf](auto& db, const std::vector<std::string>& ks) -> DbResult<std::vector<ValueAndSeq>> {
        std::vector<ValueAndSeq> out;
        out.reserve(ks.size());
        for (const auto& k : ks) {
          auto r = db->get_with_seq(cf, k);
          if (!r) return std::unexpected(std::move(r.error()));
          out.push_back(std::move(*r));
        }
        return out;
  };
  co_return co_await run_db_task(*shard.pool, db_job(job, shard.db, std::move(keys)));
}

asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> shard_multi_get_task(
    const ShardHandle& shard, ColumnFamilyId cf, std::vector<std::string> keys) {
  co_return co_await run_db_task(
      *shard.pool,
      db_job([cf](auto& db, const std::vector<std::string>& ks) { return db->multi_get(cf, ks); }, shard.db,
             std::move(keys)));
}

asio::awaitable<DbResult<db::ScanPage>> shard_scan_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                        std::string prefix, std::string cursor, uint64_t limit) {
  auto job = [cf, limit](auto& db, const std::string& p, const std::string& c) {
    return db->scan(cf, p, c, limit, db->latest_sequence());
  };
  co_return co_await run_db_task(*shard.pool, db_job(job, shard.db, std::move(prefix), std::move(cursor)));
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
  auto job = [cf, limit](auto& db, const std::string& p, const std::string& c, const std::string& lo,
                        const std::string& up) -> DbResult<db::PairPage> {
        auto page = db->scan(cf, p, c, limit, db->latest_sequence(), lo, up);
        if (!page) return std::unexpected(std::move(page.error()));
        return to_pairs(std::move(*page));
  };
  co_return co_await run_db_task(*shard.pool, db_job(job, shard.db, std::move(prefix), std::move(cursor),
                                                     std::move(lower), std::move(upper)));
}

asio::awaitable<DbResult<uint32_t>> shard_delete_prefix_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                             std::string prefix, std::string lower,
                                                             std::string upper) {
  if (!shard.raft && lower.empty() && upper.empty()) {
    co_return co_await run_db_task(
        *shard.pool,
        db_job([cf](auto& db, const std::string& p) { return db->delete_by_prefix(cf, p); }, shard.db, std::move(prefix)));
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
