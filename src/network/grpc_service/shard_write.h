// The one road of every data-node write into a shard.
//
// submit_write_batch either proposes the batch to the shard's Raft group
// (through the shard's RaftBackedDb, which refuses up front a batch the
// apply could never write, so one poison entry never wedges the group) or,
// for a shard without a Raft node, writes it into the node's database on the
// pool for blocking work. write_put / write_merge / write_delete wrap one
// entry; replicated_conditional_write carries a write condition and reports
// its outcome.
//
// Outcomes of the replicated path are the facade's: a Raft refusal ("not
// leader, hint: ...", "raft node closed", back-pressure texts) arrives as
// Other holding the node's text; after acceptance "leadership lost", "raft
// node closed" and "WAL_PERSIST_FAILED" mean the outcome is unknown and a
// non-idempotent write must not be repeated blindly. Nothing is retried here
// and there is no time limit: a caller that needs a bound wraps the call.
//
// Thread safety: every call may run on any task at once; the handle's
// members are shared and never changed by these calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "db/db_impl.h"
#include "raft/backed_db/raft_backed_db.h"
#include "util/blocking_pool.h"

namespace quorvane::network::grpc_service {

using db::ColumnFamilyId;
using db::DbError;
using db::DbResult;
using db::WriteBatch;

// What the handlers need of one open shard.
struct ShardHandle {
  uint64_t id = 0;                                        // the shard id
  std::shared_ptr<db::DbImpl> db;                         // the node's shared database
  std::shared_ptr<raft::backed_db::RaftBackedDb> raft;  // null: the shard has no Raft node
  util::BlockingPool* pool = nullptr;                     // the runtime's pool for blocking work; not owned
};

inline constexpr const char* kGlobalIdsWithoutTranslator =
    "metadata-global CF ids on a non-replicated write path \xE2\x80\x94 no translator here";

// Runs f (returning DbResult<T>) on the shard's blocking pool and awaits it.
// A job that throws (or a pool that is shut down) gives Other with the
// exception's text.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_db_task(util::BlockingPool& pool, F f) {
  std::string failure;
  try {
    co_return co_await pool.run(std::move(f));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "blocking task failed";
  }
  co_return std::unexpected(DbError::other(std::move(failure)));
}

// A job for run_db_task: f called with the stored arguments. Built outside
// the coroutine so that its arguments are moved into it by an ordinary
// function (GCC 12 mishandles lambda init-captures that move a coroutine's
// parameters: the moved-from parameter is destroyed as if it still owned
// its buffers).
template <typename F, typename... Args>
auto db_job(F f, Args&&... args) {
  return [f = std::move(f), ... a = std::forward<Args>(args)]() mutable { return f(a...); };
}

asio::awaitable<DbResult<void>> submit_write_batch(const ShardHandle& shard, WriteBatch batch);
asio::awaitable<DbResult<void>> write_put(const ShardHandle& shard, ColumnFamilyId cf, std::string key,
                                          std::string value);
asio::awaitable<DbResult<void>> write_merge(const ShardHandle& shard, ColumnFamilyId cf, std::string key,
                                            std::string operand);
asio::awaitable<DbResult<void>> write_delete(const ShardHandle& shard, ColumnFamilyId cf, std::string key);

// A batch holding a conditional entry. Applied: the outcome (prev_found,
// prev_value, seq = the write's sequence). Not applied: ConditionFailed.
// Without a Raft node: exactly what DbImpl::conditional_write returns.
asio::awaitable<DbResult<db::ConditionalWriteOutcome>> replicated_conditional_write(const ShardHandle& shard,
                                                                                    WriteBatch batch);

}  // namespace quorvane::network::grpc_service
