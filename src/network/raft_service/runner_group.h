// RunnerGroup: a hosted Raft group driven by a RaftNodeRunner, as the Raft
// service sees it.
//
// Until the node takes InstallSnapshot messages in its inbox, a snapshot is
// installed here, by the host of the node: the request's term is checked
// against the node's (a stale leader is refused with the node's term), the
// state machine replaces its state (ShardSnapshotTarget), the storage records
// the snapshot point (a truncation at (index, term) and the hard state), and
// the node is rebuilt from that point: its in-memory log becomes the snapshot
// marker, its commit and applied indexes the snapshot index. Calls that reach
// the group while the node is being rebuilt get the node-gone answers, which
// senders treat as a peer that did not answer. One install runs at a time; a
// second one meanwhile is refused (installed false).
//
// Thread safety: every member may be called concurrently; never call
// shutdown() on a thread that runs the io_context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/io_context.hpp>

#include "network/raft_service/raft_group.h"
#include "network/raft_service/snapshot_target.h"
#include "raft/node/runner.h"
#include "util/blocking_pool.h"

namespace quorvane::network::raft_service {

class RunnerGroup final : public RaftGroupHandle, public std::enable_shared_from_this<RunnerGroup> {
 public:
  // Builds the group's node, from a replayed state or from scratch.
  using NodeFactory = std::function<std::unique_ptr<raft::node::RaftNode>(std::optional<raft::wal::ReplayedLog>)>;

  struct Parts {
    asio::io_context* io = nullptr;
    raft::node::RaftGroupConfig config;
    NodeFactory factory;
    std::shared_ptr<raft::node::RaftStorage> storage;  // may be null
    std::shared_ptr<ShardSnapshotTarget> target;       // null: snapshots are refused
    util::BlockingPool* blocking = nullptr;            // required
  };

  static std::shared_ptr<RunnerGroup> start(Parts parts, std::optional<raft::wal::ReplayedLog> replayed = std::nullopt);
  ~RunnerGroup() override;

  const raft::node::RaftGroupConfig& config() const override { return parts.config; }
  std::shared_ptr<raft::node::RaftNodeCells> cells() const override;
  void post(raft::node::RaftInboxMsg msg) override;
  asio::awaitable<InstallReply> install_snapshot(InstallSnapshotCall call) override;
  asio::awaitable<InstallReply> install_snapshot_spooled(InstallSnapshotCall header, std::string path) override;

  std::shared_ptr<raft::node::RaftNodeRunner> runner() const;
  // Snapshots installed so far.
  uint64_t installs() const;
  void shutdown();

 private:
  explicit RunnerGroup(Parts parts) : parts(std::move(parts)) {}
  asio::awaitable<InstallReply> install(InstallSnapshotCall header, std::function<std::expected<void, std::string>()> job);
  void rebuild_at(const InstallSnapshotCall& header);

  Parts parts;
  mutable std::mutex mutex;
  std::shared_ptr<raft::node::RaftNodeRunner> current;
  bool installing = false;
  bool stopped = false;
  uint64_t installed_count = 0;
};

}  // namespace quorvane::network::raft_service
