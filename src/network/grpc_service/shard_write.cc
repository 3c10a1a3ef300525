#include "network/grpc_service/shard_write.h"

#include <utility>

namespace quorvane::network::grpc_service {

asio::awaitable<DbResult<void>> submit_write_batch(const ShardHandle& shard, WriteBatch batch) {
  if (shard.raft) co_return co_await shard.raft->write_async(std::move(batch));
  if (batch.global_cf_ids) co_return std::unexpected(DbError::invalid_argument(kGlobalIdsWithoutTranslator));
  co_return co_await run_db_task(
      *shard.pool, db_job([](auto& db, WriteBatch& b) { return db->write(std::move(b)); }, shard.db, std::move(batch)));
}

asio::awaitable<DbResult<void>> write_put(const ShardHandle& shard, ColumnFamilyId cf, std::string key,
                                          std::string value) {
  WriteBatch batch;
  batch.put(cf, key, value, 0);
  co_return co_await submit_write_batch(shard, std::move(batch));
}

asio::awaitable<DbResult<void>> write_merge(const ShardHandle& shard, ColumnFamilyId cf, std::string key,
                                            std::string operand) {
  WriteBatch batch;
  batch.merge(cf, key, operand);
  co_return co_await submit_write_batch(shard, std::move(batch));
}

asio::awaitable<DbResult<void>> write_delete(const ShardHandle& shard, ColumnFamilyId cf, std::string key) {
  WriteBatch batch;
  batch.del(cf, key);
  co_return co_await submit_write_batch(shard, std::move(batch));
}

asio::awaitable<DbResult<db::ConditionalWriteOutcome>> replicated_conditional_write(const ShardHandle& shard,
                                                                                    WriteBatch batch) {
  if (shard.raft) co_return co_await shard.raft->conditional_write_async(std::move(batch));
  co_return co_await run_db_task(
      *shard.pool,
      db_job([](auto& db, WriteBatch& b) { return db->conditional_write(std::move(b)); }, shard.db, std::move(batch)));
}

}  // namespace quorvane::network::grpc_service
