#include "raft/backed_db/raft_backed_db.h"

#include <future>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/oneshot.h"
#include "util/thread_name.h"

namespace quorvane::raft::backed_db {

namespace {

constexpr std::string_view kClosed = "raft node closed";
constexpr std::string_view kPlainAck = "raft conditional_write: apply returned a plain (non-conditional) ack";
constexpr std::string_view kEmptyConditional = "conditional_write: empty batch";
constexpr std::string_view kOnNodeThread =
    "RaftBackedDb: a synchronous write on a thread of the shard's Raft runtime would block the node that must "
    "answer it; await the write instead";
constexpr std::string_view kOnRuntimeWorker =
    "RaftBackedDb: a synchronous write would block a worker of the asynchronous runtime; await the write or run it "
    "on the pool for blocking work";

// The process runtime names its worker threads "qv-worker-{i}"
// (util::Runtime); a synchronous wait on one would stall every task queued
// behind it, and Asio has no way to hand those tasks to another thread.
bool on_runtime_worker() { return util::current_thread_name().starts_with("qv-worker-"); }

DbResult<sm::ApplyResult> to_apply_result(node::ProposalResult r) {
  if (!r) return std::unexpected(DbError::other(std::move(r.error())));
  return sm::decode_apply_output(*r);
}

DbResult<db::ConditionalWriteOutcome> conditional_outcome(DbResult<sm::ApplyResult> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->kind != sm::ApplyResult::Kind::Conditional) return std::unexpected(DbError::other(std::string(kPlainAck)));
  auto& o = r->outcome;
  if (!o.applied) {
    return std::unexpected(
        DbError::condition_failed(o.found, o.found ? std::optional<std::string>(o.value) : std::nullopt, o.seq));
  }
  return db::ConditionalWriteOutcome{o.found ? std::optional<std::string>(std::move(o.value)) : std::nullopt, o.seq,
                                     o.found};
}

}  // namespace

void RunnerProposer::propose(std::string payload, node::ProposalReply reply) {
  runner->post(node::ProposeMsg{std::move(payload), std::move(reply)});
}

std::string proposal_payload(const WriteBatch& batch) {
  std::string encoded = batch.encode();
  std::string payload;
  payload.reserve(encoded.size() + 1);
  payload.push_back('\0');
  payload.append(encoded);
  return payload;
}

DbResult<void> RaftBackedDb::precheck(const WriteBatch& batch) {
  if (auto st = batch.validate_for_apply(); !st) return st;
  auto table = inner->cf_table_snapshot();
  for (ColumnFamilyId cf : batch.cf_ids) {
    if (!table || !table->contains(cf)) {
      return std::unexpected(DbError::invalid_argument(fmt::format("unknown CF {}", cf)));
    }
  }
  return {};
}

DbResult<sm::ApplyResult> RaftBackedDb::propose_blocking(std::string payload) {
  if (proposer->on_node_thread()) return std::unexpected(DbError::other(std::string(kOnNodeThread)));
  if (on_runtime_worker()) return std::unexpected(DbError::other(std::string(kOnRuntimeWorker)));
  auto promise = std::make_shared<std::promise<node::ProposalResult>>();
  auto answer = promise->get_future();
  // Only the reply holds the promise, so a reply dropped unanswered breaks it.
  proposer->propose(std::move(payload),
                    [promise = std::move(promise)](node::ProposalResult r) { promise->set_value(std::move(r)); });
  try {
    return to_apply_result(answer.get());
  } catch (const std::future_error&) {
    // The reply was dropped unanswered: the node is gone.
    return std::unexpected(DbError::other(std::string(kClosed)));
  }
}

asio::awaitable<DbResult<sm::ApplyResult>> RaftBackedDb::propose_async(std::string payload) {
  auto [tx, rx] = util::make_oneshot<node::ProposalResult>();
  // Only the reply holds the sender: a reply dropped unanswered closes the
  // channel, and the caller hears "raft node closed" instead of waiting for
  // ever. (A copy kept in this frame would keep the channel open.)
  proposer->propose(std::move(payload),
                    [sender = std::make_shared<util::OneshotSender<node::ProposalResult>>(std::move(tx))](
                        node::ProposalResult r) { sender->send(std::move(r)); });
  auto r = co_await rx.receive();
  if (!r) co_return std::unexpected(DbError::other(std::string(kClosed)));
  co_return to_apply_result(std::move(*r));
}

// ---- writes ----

DbResult<void> RaftBackedDb::write_blocking(WriteBatch batch) {
  if (batch.empty()) return {};
  if (auto st = precheck(batch); !st) return st;
  auto r = propose_blocking(proposal_payload(batch));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

DbResult<void> RaftBackedDb::write(WriteBatch batch) {
  // The local database refuses a conditional entry in a plain write; so does
  // the facade, so a failed condition is never reported as success.
  if (batch.has_conditional) {
    return std::unexpected(DbError::invalid_argument("conditional batch must use conditional_write"));
  }
  return write_blocking(std::move(batch));
}

asio::awaitable<DbResult<void>> RaftBackedDb::write_async(WriteBatch batch) {
  if (batch.has_conditional) {
    co_return std::unexpected(DbError::invalid_argument("conditional batch must use conditional_write"));
  }
  if (batch.empty()) co_return DbResult<void>{};
  if (auto st = precheck(batch); !st) co_return st;
  auto r = co_await propose_async(proposal_payload(batch));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return DbResult<void>{};
}

DbResult<void> RaftBackedDb::put(ColumnFamilyId cf, std::string_view key, std::string_view value) {
  WriteBatch b;
  b.put(cf, key, value, 0);
  return write_blocking(std::move(b));
}

DbResult<void> RaftBackedDb::put_with_ttl(ColumnFamilyId cf, std::string_view key, std::string_view value,
                                          uint64_t expire_at) {
  WriteBatch b;
  b.put(cf, key, value, expire_at);
  return write_blocking(std::move(b));
}

DbResult<void> RaftBackedDb::del(ColumnFamilyId cf, std::string_view key) {
  WriteBatch b;
  b.del(cf, key);
  return write_blocking(std::move(b));
}

DbResult<void> RaftBackedDb::merge(ColumnFamilyId cf, std::string_view key, std::string_view operand) {
  auto table = inner->cf_table_snapshot();
  auto it = table ? table->find(cf) : db::CfRecordTable::const_iterator{};
  if (!table || it == table->end()) return std::unexpected(DbError::unknown_column_family(fmt::format("{}", cf)));
  if (!it->second->merge_operator) {
    return std::unexpected(DbError::no_merge_operator(fmt::format("CF id {} does not have merge operator", cf)));
  }
  WriteBatch b;
  b.merge(cf, key, operand, 0);
  return write_blocking(std::move(b));
}

DbResult<db::ConditionalWriteOutcome> RaftBackedDb::conditional_write(WriteBatch batch) {
  if (batch.empty()) return std::unexpected(DbError::invalid_argument(std::string(kEmptyConditional)));
  if (auto target = db::conditional_target(batch); !target) return std::unexpected(target.error());
  if (auto st = precheck(batch); !st) return std::unexpected(st.error());
  return conditional_outcome(propose_blocking(proposal_payload(batch)));
}

asio::awaitable<DbResult<db::ConditionalWriteOutcome>> RaftBackedDb::conditional_write_async(WriteBatch batch) {
  if (batch.empty()) co_return std::unexpected(DbError::invalid_argument(std::string(kEmptyConditional)));
  if (auto target = db::conditional_target(batch); !target) co_return std::unexpected(target.error());
  if (auto st = precheck(batch); !st) co_return std::unexpected(st.error());
  co_return conditional_outcome(co_await propose_async(proposal_payload(batch)));
}

// ---- column families ----

DbResult<db::ColumnFamilyPtr> RaftBackedDb::create_column_family_default(std::string_view name,
                                                                         db::MergeOperatorPtr merge) {
  return inner->create_column_family(name, std::move(merge), db::ColumnFamilyType::User);
}

DbResult<ColumnFamilyId> RaftBackedDb::create_column_family_with_id(ColumnFamilyId, std::string_view name,
                                                                    db::MergeOperatorPtr merge,
                                                                    db::ColumnFamilyType type) {
  auto created = inner->create_column_family(name, std::move(merge), type);
  if (!created) return std::unexpected(created.error());
  return (*created)->id;
}

}  // namespace quorvane::raft::backed_db
