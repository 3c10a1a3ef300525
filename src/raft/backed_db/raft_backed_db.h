// RaftBackedDb: the Db of a Raft-replicated shard. Writes that change
// key-value data (put, put_with_ttl, del, merge, write, conditional_write)
// become proposals to the shard's Raft group and complete only after the
// shard's state machine applied them on this node; every other operation
// goes straight to the node's own database.
//
// Proposal payload: 0x00 followed by the batch's proposal form
// (WriteBatch::encode), which DbSM applies like the bare batch.
//
// Outcomes:
//   empty batch                 write: success, nothing proposed;
//                               conditional_write: InvalidArgument
//                               "conditional_write: empty batch"
//   refused before proposing    the same error the local database gives
//                               for that call (unknown column family, no
//                               merge operator, a conditional entry passed
//                               to write, a malformed entry)
//   applied                     success; conditional_write returns the
//                               outcome, ConditionFailed when the condition
//                               did not hold, Other "raft conditional_write:
//                               apply returned a plain (non-conditional)
//                               ack" for a plain acknowledgement
//   Raft refusal / node gone    Other with the node's text unchanged ("not
//                               leader, hint: ...", LSM back-pressure, "raft
//                               node closed"); "leadership lost", "raft node
//                               closed" and "WAL_PERSIST_FAILED" after
//                               acceptance mean the outcome is unknown: the
//                               caller must not repeat a non-idempotent write
//                               blindly.
//
// Waiting: the *_async forms await the answer and never block a thread. The
// synchronous Db forms block the calling thread until the node answers; they
// must be called off the runtime's workers (e.g. on its pool for blocking
// work). Called on a worker of the process runtime or on a thread that runs
// the proposer's io_context they refuse with Other instead of blocking it
// (the node could never answer a thread it blocks).
//
// No time limit: the node answers once the entry is applied here, refuses at
// once, or answers "raft node closed" when it stops. A failing apply is
// retried by the node with back-off and the caller keeps waiting.
//
// Thread safety: every operation may be called from any thread at once;
// concurrent writes are ordered as the node appends their proposals.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "db/db.h"
#include "raft/node/runner.h"
#include "raft/sm/apply_result.h"

namespace quorvane::raft::backed_db {

using db::ColumnFamilyId;
using db::DbError;
using db::DbResult;
using db::WriteBatch;

// Where a facade's proposals go.
class Proposer {
 public:
  virtual ~Proposer() = default;
  // Hands the payload to the shard's node; reply is called exactly once,
  // from any thread.
  virtual void propose(std::string payload, node::ProposalReply reply) = 0;
  // True on a thread whose blocking would keep the node from answering.
  virtual bool on_node_thread() const { return false; }
};

// A Proposer over the production runner of the shard's node.
class RunnerProposer final : public Proposer {
 public:
  // io is the context the runner's node lives on (its threads must not
  // block on a proposal).
  RunnerProposer(std::shared_ptr<node::RaftNodeRunner> runner, asio::io_context& io)
      : runner(std::move(runner)), io(io) {}
  void propose(std::string payload, node::ProposalReply reply) override;
  bool on_node_thread() const override { return io.get_executor().running_in_this_thread(); }

 private:
  std::shared_ptr<node::RaftNodeRunner> runner;
  asio::io_context& io;
};

// The proposal payload of a batch.
std::string proposal_payload(const WriteBatch& batch);

class RaftBackedDb final : public db::Db {
 public:
  RaftBackedDb(std::shared_ptr<db::Db> inner, std::shared_ptr<Proposer> proposer)
      : inner(std::move(inner)), proposer(std::move(proposer)) {}

  // ---- the awaitable writes ----
  asio::awaitable<DbResult<void>> write_async(WriteBatch batch);
  asio::awaitable<DbResult<db::ConditionalWriteOutcome>> conditional_write_async(WriteBatch batch);

  // ---- Db ----
  DbResult<db::ColumnFamilyPtr> create_column_family_default(std::string_view name,
                                                             db::MergeOperatorPtr merge) override;
  DbResult<ColumnFamilyId> create_column_family_with_id(ColumnFamilyId id, std::string_view name,
                                                        db::MergeOperatorPtr merge,
                                                        db::ColumnFamilyType type) override;
  DbResult<db::ColumnFamilyPtr> create_column_family(std::string_view name, db::MergeOperatorPtr merge,
                                                     db::ColumnFamilyType type) override {
    return inner->create_column_family(name, std::move(merge), type);
  }
  DbResult<void> drop_column_family(ColumnFamilyId cf) override { return inner->drop_column_family(cf); }
  std::optional<ColumnFamilyId> column_family_id(std::string_view name) override {
    return inner->column_family_id(name);
  }
  DbResult<void> put(ColumnFamilyId cf, std::string_view key, std::string_view value) override;
  DbResult<void> put_with_ttl(ColumnFamilyId cf, std::string_view key, std::string_view value,
                              uint64_t expire_at) override;
  DbResult<void> del(ColumnFamilyId cf, std::string_view key) override;
  DbResult<void> delete_range(const db::DeleteRangeRequest&) override {
    return std::unexpected(DbError::other(std::string(db::kDeleteRangeUnsupported)));
  }
  DbResult<void> write(WriteBatch batch) override;
  std::shared_ptr<db::Db> inner_handle() override { return inner; }
  DbResult<db::ConditionalWriteOutcome> conditional_write(WriteBatch batch) override;
  DbResult<std::pair<std::optional<std::string>, uint64_t>> get_with_seq(ColumnFamilyId cf,
                                                                         std::string_view key) override {
    return inner->get_with_seq(cf, key);
  }
  DbResult<void> merge(ColumnFamilyId cf, std::string_view key, std::string_view operand) override;
  DbResult<std::optional<std::string>> get(ColumnFamilyId cf, std::string_view key) override {
    return inner->get(cf, key);
  }
  DbResult<std::optional<std::string>> get_at_seq(ColumnFamilyId cf, std::string_view key,
                                                  uint64_t sequence) override {
    return inner->get_at_seq(cf, key, sequence);
  }
  DbResult<std::vector<std::optional<std::string>>> multi_get(ColumnFamilyId cf,
                                                              std::span<const std::string> keys) override {
    return inner->multi_get(cf, keys);
  }
  DbResult<std::unique_ptr<db::DbIterator>> new_iterator(ColumnFamilyId cf,
                                                         std::optional<uint64_t> snapshot) override {
    return inner->new_iterator(cf, snapshot);
  }
  std::unordered_set<std::string> memtable_prefix_keys(ColumnFamilyId cf, std::string_view prefix) override {
    return inner->memtable_prefix_keys(cf, prefix);
  }
  db::MemtableLookup get_from_memtables(ColumnFamilyId cf, std::string_view key) override {
    return inner->get_from_memtables(cf, key);
  }
  std::optional<uint64_t> memtable_latest_seq(ColumnFamilyId cf, std::string_view key) override {
    return inner->memtable_latest_seq(cf, key);
  }
  DbResult<std::optional<uint64_t>> sst_latest_seq(ColumnFamilyId cf, std::string_view key) override {
    return inner->sst_latest_seq(cf, key);
  }
  uint64_t latest_sequence() override { return inner->latest_sequence(); }
  DbResult<void> flush(ColumnFamilyId cf) override { return inner->flush(cf); }
  DbResult<void> compact_range(ColumnFamilyId cf, uint64_t level, std::optional<std::string_view> begin,
                               std::optional<std::string_view> end) override {
    return std::unexpected(db::compact_range_unsupported(cf, level, begin, end));
  }
  uint64_t snapshot() override { return inner->snapshot(); }
  void release_snapshot(uint64_t sequence) override { inner->release_snapshot(sequence); }
  uint64_t oldest_snapshot() override { return inner->oldest_snapshot(); }
  DbResult<void> flush_memtable(const engine::mem::MemTablePtr& memtable) override {
    return inner->flush_memtable(memtable);
  }
  db::CfRecordTablePtr cf_table_snapshot() override { return inner->cf_table_snapshot(); }
  DbResult<std::vector<std::string>> graph_sst_paths(ColumnFamilyId cf) override {
    return inner->graph_sst_paths(cf);
  }
  DbResult<std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>>> graph_sst_file_list(
      ColumnFamilyId cf) override {
    return inner->graph_sst_file_list(cf);
  }
  DbResult<std::unordered_set<uint64_t>> graph_tombstones(ColumnFamilyId cf) override {
    return inner->graph_tombstones(cf);
  }
  // Value-log pointers are resolved by the node's own database, never
  // through the facade.
  DbResult<std::optional<std::string>> vlog_get(ColumnFamilyId, std::optional<uint32_t>,
                                                std::string_view) override {
    return std::optional<std::string>();
  }
  // Every partition's tombstones: the partition is not used.
  DbResult<std::unordered_set<uint64_t>> graph_tombstones_for_partition(ColumnFamilyId cf,
                                                                        std::optional<uint32_t>) override {
    return inner->graph_tombstones(cf);
  }
  DbResult<std::optional<std::string>> graph_kv_point_get(ColumnFamilyId cf, std::string_view key) override {
    return inner->graph_kv_point_get(cf, key);
  }
  DbResult<std::vector<std::optional<std::string>>> graph_kv_multi_get(ColumnFamilyId cf,
                                                                       std::span<const std::string> keys) override {
    return inner->graph_kv_multi_get(cf, keys);
  }
  DbResult<std::vector<std::pair<std::string, std::string>>> graph_kv_scan_sorted(ColumnFamilyId cf,
                                                                                  std::string_view prefix) override {
    return inner->graph_kv_scan_sorted(cf, prefix);
  }
  DbResult<void> graph_kv_scan(ColumnFamilyId cf, std::string_view prefix, const db::KvVisitor& visitor) override {
    return inner->graph_kv_scan(cf, prefix, visitor);
  }
  DbResult<void> graph_kv_scan_all(ColumnFamilyId cf, const db::KvVisitor& visitor) override {
    return inner->graph_kv_scan_all(cf, visitor);
  }
  void register_graph_flush_config(std::string_view group, db::GraphFlushConfig config) override {
    inner->register_graph_flush_config(group, config);
  }
  void register_graph_hooks(std::string_view group, db::GraphBeforeFlushHook before,
                            db::GraphAfterFlushHook after) override {
    inner->register_graph_hooks(group, std::move(before), std::move(after));
  }
  // The inner database stays open: it belongs to the node.
  DbResult<void> close() override { return {}; }

 private:
  // The local database's refusal for this batch, checked before proposing,
  // so an entry the apply could never write is not committed to the log.
  DbResult<void> precheck(const WriteBatch& batch);
  DbResult<void> write_blocking(WriteBatch batch);
  // Proposes and waits on the calling thread.
  DbResult<sm::ApplyResult> propose_blocking(std::string payload);
  asio::awaitable<DbResult<sm::ApplyResult>> propose_async(std::string payload);

  std::shared_ptr<db::Db> inner;
  std::shared_ptr<Proposer> proposer;
};

}  // namespace quorvane::raft::backed_db
