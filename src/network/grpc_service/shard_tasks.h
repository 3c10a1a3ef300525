// The shard handlers' database reads, each run on the pool for blocking
// work so that a read of a cold table file never stalls a runtime worker,
// and the paged prefix deletion that keeps every delete a replicated write.
//
// Every member returns the database's own result; a job that throws gives
// Other with its text (run_db_task). Reads see the state at their start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "db/scan.h"
#include "network/grpc_service/shard_write.h"

namespace quorvane::network::grpc_service {

using ValueAndSeq = std::pair<std::optional<std::string>, uint64_t>;

// Keys per page of a replicated prefix deletion: one scan and one proposal
// per page.
inline constexpr uint64_t kDeletePrefixPage = 1000;

// Newest value (or none) and the key's newest sequence (0: no version).
asio::awaitable<DbResult<ValueAndSeq>> shard_get_task(const ShardHandle& shard, ColumnFamilyId cf, std::string key);
// The value as of snapshot `seq` with the key's newest sequence, in one job;
// seq 0 is shard_get_task.
asio::awaitable<DbResult<ValueAndSeq>> shard_get_at_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                         std::string key, uint64_t seq);
asio::awaitable<DbResult<std::optional<std::string>>> shard_get_value_task(const ShardHandle& shard,
                                                                           ColumnFamilyId cf, std::string key);
// (value, expire_at in Unix milliseconds) or none.
asio::awaitable<DbResult<std::optional<std::pair<std::string, uint64_t>>>> shard_get_expiry_task(
    const ShardHandle& shard, ColumnFamilyId cf, std::string key);
// One (value, newest sequence) per key in key order; the first failing read
// fails the whole call.
asio::awaitable<DbResult<std::vector<ValueAndSeq>>> shard_batch_get_seq_task(const ShardHandle& shard,
                                                                             ColumnFamilyId cf,
                                                                             std::vector<std::string> keys);
asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> shard_multi_get_task(
    const ShardHandle& shard, ColumnFamilyId cf, std::vector<std::string> keys);
// Pages under prefix after cursor; limit 0 reads 100, larger limits are
// capped at 10000; resume_key is the last key of a full page, else empty.
asio::awaitable<DbResult<db::ScanPage>> shard_scan_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                        std::string prefix, std::string cursor, uint64_t limit);
asio::awaitable<DbResult<db::PairPage>> shard_scan_pairs_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                              std::string prefix, std::string cursor,
                                                              uint64_t limit);
// As shard_scan_pairs_task inside [lower, upper) (empty = unbounded).
asio::awaitable<DbResult<db::PairPage>> shard_scan_bounded_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                                std::string prefix, std::string cursor,
                                                                uint64_t limit, std::string lower,
                                                                std::string upper);

// Deletes every key under prefix inside [lower, upper) and returns how many
// (saturating at 2^32-1). A shard without Raft and without bounds runs the
// database's own delete_by_prefix (which refuses an empty prefix); otherwise
// pages of at most kDeletePrefixPage keys are scanned and each submitted as
// one batch through submit_write_batch. The first failing scan or write ends
// the call with its error; pages written before stay deleted.
asio::awaitable<DbResult<uint32_t>> shard_delete_prefix_task(const ShardHandle& shard, ColumnFamilyId cf,
                                                             std::string prefix, std::string lower,
                                                             std::string upper);

}  // namespace quorvane::network::grpc_service
