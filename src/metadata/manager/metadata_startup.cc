#include "metadata/manager/metadata_startup.h"

#include <fmt/format.h>

#include "metadata/invariants/invariants.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::metadata::manager {

namespace {
constexpr const char* kTarget = "quorvane::metadata::manager";
}  // namespace

void MetadataRaftGroup::shutdown() {
  if (runner) runner->shutdown();
  if (wal) wal->shutdown();
}

std::expected<MetadataRaftGroup, std::string> start_metadata_raft(MetadataRaftOptions options, asio::io_context& io) {
  auto fs = options.fs ? options.fs : util::default_file_system();

  // 1. The registry: the newest readable snapshot, or the initial registry.
  state::MetadataState registry = state::MetadataState::initial();
  uint64_t snapshot_index = 0;
  uint64_t snapshot_term = 0;
  std::shared_ptr<store::MetadataStore> store;
  if (options.metadata_dir) {
    auto opened = store::MetadataStore::open(*options.metadata_dir, fs);
    if (!opened) return std::unexpected(fmt::format("failed to create metadata store: {}", opened.error()));
    store = std::move(*opened);
    auto loaded = store->load_snapshot();
    if (!loaded) {
      if (!util::env_flag("QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS")) {
        return std::unexpected(fmt::format(
            "metadata snapshot load failed; refusing to boot an empty cluster that would silently forget compacted "
            "shards/CFs/graph/nodes. If you accept losing the snapshot-covered prefix and recovering from the WAL "
            "alone, restart with QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS=1 (do NOT move the snapshot files aside — "
            "that silently boots empty). Error: {}",
            loaded.error()));
      }
      QV_LOG_ERROR(kTarget,
                   "[metadata] SNAPSHOT LOAD FAILED but QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS=1 — booting with "
                   "WAL-only recovery. Any state covered ONLY by the lost snapshot (shards/CFs/graph metadata/nodes "
                   "before the compacted prefix) is GONE. Error: {}",
                   loaded.error());
    } else if (*loaded) {
      registry = std::move((*loaded)->state);
      snapshot_index = (*loaded)->index;
      snapshot_term = (*loaded)->term;
    }
  }

  // 2. Invariants are reported, never enforced.
  invariants::report_invariant_violations(invariants::collect_invariant_violations(registry), "metadata-startup",
                                          false);

  // 3. The shared registry and the event channel.
  auto shared_state = std::make_shared<state::GuardedMetadataState>();
  shared_state->state = std::move(registry);
  sm::EventSender event_tx(sm::kEventChannelCapacity);

  // 4. The group's own Raft log.
  std::shared_ptr<raft::wal::RaftWal> wal;
  std::optional<raft::wal::ReplayedLog> replayed;
  if (options.wal_path) {
    auto opened = raft::wal::RaftWal::open(*options.wal_path,
                                           raft::wal::lane_open_options(options.wal_no_fsync, fs));
    if (!opened) return std::unexpected(fmt::format("failed to open raft WAL: {}", opened.error().to_string()));
    wal = std::move(*opened);
    auto log = wal->load_shard(options.config.group_id);
    if (!log) {
      wal->shutdown();
      return std::unexpected(fmt::format("failed to replay raft WAL: {}", log.error().to_string()));
    }
    replayed = std::move(*log);
  }

  // 5. The state machine and the node.
  auto machine = std::make_shared<sm::MetadataStateMachine>(shared_state, store, snapshot_index, snapshot_term, 1,
                                                            sm::EventSender(event_tx));
  raft::node::RaftGroupConfig config = std::move(options.config);
  config.reapply_from_snapshot = true;
  config.metadata_group = true;
  std::string wal_dir = options.wal_path.value_or(std::string());
  auto env = std::make_shared<raft::node::SystemEnvironment>(options.sender, wal_dir, options.pool);
  std::shared_ptr<raft::node::RaftStorage> storage;
  if (wal) storage = std::make_shared<raft::node::WalStorage>(wal);
  auto node = std::make_unique<raft::node::RaftNode>(std::move(config), machine, storage, env, std::move(replayed));
  auto runner = std::make_shared<raft::node::RaftNodeRunner>(io, std::move(node));

  MetadataManager manager(runner_raft_handle(runner), shared_state, std::move(event_tx), options.clock);
  return MetadataRaftGroup{std::move(manager), std::move(runner), std::move(machine), std::move(store),
                           std::move(wal)};
}

}  // namespace quorvane::metadata::manager
