// start_metadata_raft: builds the metadata plane's replicated registry.
//
// With a metadata directory it opens the snapshot store ("<dir>/metadata")
// and loads the newest readable snapshot; with none found it starts from
// the initial registry at index 0. When snapshot files exist but none can be
// loaded it refuses to start (the registry they cover would be silently
// forgotten) unless QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS is on, in which
// case it logs the loss and recovers from the Raft log alone. It then
// reports the registry's invariants ("metadata-startup"), opens and replays
// the group's own Raft WAL, builds MetadataStateMachine (a snapshot file
// after every applied operation) and the group's Raft node (applying from
// the start of its log, so entries already in the snapshot are skipped by
// index), and returns the manager with the node's runner.
//
// The node begins work when the io_context runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "metadata/manager/metadata_manager.h"
#include "metadata/sm/metadata_state_machine.h"
#include "metadata/store/metadata_store.h"
#include "raft/node/config.h"
#include "raft/node/runner.h"
#include "raft/wal/raft_wal.h"
#include "util/blocking_pool.h"
#include "util/fs.h"

namespace quorvane::metadata::manager {

inline constexpr const char* kMetadataWalDirName = "metadata-raft.wal";

struct MetadataRaftOptions {
  // The group's configuration; start-up sets reapply_from_snapshot and
  // metadata_group.
  raft::node::RaftGroupConfig config;
  // The metadata plane's directory; none keeps the registry in memory only.
  std::optional<std::string> metadata_dir;
  // The group's Raft WAL directory (the role passes
  // "<metadata_dir>/metadata-raft.wal"); none runs without a log.
  std::optional<std::string> wal_path;
  // Acknowledge before the WAL is durable (tests only).
  bool wal_no_fsync = false;
  // Outbound Raft messages to the other members (the transport).
  std::function<void(raft::node::PeerMessage)> sender;
  std::shared_ptr<util::FileSystem> fs;         // default: the operating system's
  std::shared_ptr<ManagerClock> clock;          // default: the system clock
  std::shared_ptr<util::BlockingPool> pool;     // blocking work of the node
};

// Owns the running group. Destruction (or shutdown()) stops the node and the
// WAL; neither may happen on a thread that runs the io_context, and copies of
// `manager` kept elsewhere must not outlive the group's shutdown in a task
// that still proposes (they then get "raft node closed").
struct MetadataRaftGroup {
  MetadataRaftGroup(MetadataManager manager, std::shared_ptr<raft::node::RaftNodeRunner> runner,
                    std::shared_ptr<sm::MetadataStateMachine> state_machine,
                    std::shared_ptr<store::MetadataStore> store, std::shared_ptr<raft::wal::RaftWal> wal)
      : manager(std::move(manager)),
        runner(std::move(runner)),
        state_machine(std::move(state_machine)),
        store(std::move(store)),
        wal(std::move(wal)) {}
  MetadataRaftGroup(MetadataRaftGroup&&) noexcept = default;
  MetadataRaftGroup& operator=(MetadataRaftGroup&&) = delete;
  ~MetadataRaftGroup() { shutdown(); }

  MetadataManager manager;
  std::shared_ptr<raft::node::RaftNodeRunner> runner;
  std::shared_ptr<sm::MetadataStateMachine> state_machine;
  std::shared_ptr<store::MetadataStore> store;   // null without a directory
  std::shared_ptr<raft::wal::RaftWal> wal;       // null without a WAL
  // Stops the node (waiting proposals get "raft node closed") and the WAL.
  // Not from a thread that runs the io_context.
  void shutdown();
};

// Errors (fatal for the role): "failed to create metadata store: ...", the
// refusing-to-boot text, "failed to open raft WAL: ...", "failed to replay
// raft WAL: ...".
[[nodiscard]] std::expected<MetadataRaftGroup, std::string> start_metadata_raft(MetadataRaftOptions options,
                                                                                asio::io_context& io);

}  // namespace quorvane::metadata::manager
