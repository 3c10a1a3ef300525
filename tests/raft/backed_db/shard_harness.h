// A one-member shard for tests: a database, a Raft WAL, a DbSM and its node
// driven by the production runner on a thread of its own, and the facade.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "db/db_impl.h"
#include "raft/backed_db/raft_backed_db.h"
#include "raft/node/runner.h"
#include "raft/sm/db_sm.h"
#include "raft/wal/raft_wal.h"

namespace quorvane::raft::testing {

class OneMemberShard {
 public:
  // Starts the group on the WAL directory; the node applies again every
  // entry above its log start (the database keeps no log of its own).
  OneMemberShard(std::shared_ptr<db::DbImpl> db, const std::string& wal_dir, uint64_t shard_id,
                 std::vector<engine::ColumnFamilyId> cfs, bool fsync = true)
      : db(std::move(db)) {
    wal::OpenOptions wo;
    wo.no_fsync = !fsync;
    auto opened = wal::RaftWal::open(wal_dir, wo);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    wal = *opened;
    auto replayed = wal->load_shard(shard_id);
    if (!replayed) throw std::runtime_error(replayed.error().to_string());
    auto range = std::make_shared<sm::ShardRangeCell>();
    range->range.shard_id = shard_id;
    machine = std::make_shared<sm::DbSM>(this->db);
    machine->with_range(range).with_cf_ids(cfs);
    node::RaftGroupConfig cfg;
    cfg.group_id = shard_id;
    cfg.reapply_from_snapshot = true;
    auto n = std::make_unique<node::RaftNode>(cfg, machine, std::make_shared<node::WalStorage>(wal),
                                              std::make_shared<node::SystemEnvironment>(nullptr, wal_dir),
                                              std::move(*replayed));
    runner = std::make_shared<node::RaftNodeRunner>(io, std::move(n));
    facade = std::make_shared<backed_db::RaftBackedDb>(this->db,
                                                       std::make_shared<backed_db::RunnerProposer>(runner, io));
  }
  ~OneMemberShard() { stop(); }

  void stop() {
    if (!runner) return;
    runner->shutdown();
    runner.reset();
    wal->shutdown();
    work.reset();
    // The node's backpressure daemon sleeps on timers of this context until
    // it notices the node is gone; nothing else is left to run.
    io.stop();
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<db::DbImpl> db;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<wal::RaftWal> wal;
  std::shared_ptr<sm::DbSM> machine;
  std::shared_ptr<node::RaftNodeRunner> runner;
  std::shared_ptr<backed_db::RaftBackedDb> facade;
};

}  // namespace quorvane::raft::testing
