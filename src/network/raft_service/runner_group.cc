#include "network/raft_service/runner_group.h"

#include "network/raft_service/shard_raft_service.h"
#include "util/log.h"

namespace quorvane::network::raft_service {

namespace node = raft::node;

std::shared_ptr<RunnerGroup> RunnerGroup::start(Parts parts, std::optional<raft::wal::ReplayedLog> replayed) {
  auto group = std::shared_ptr<RunnerGroup>(new RunnerGroup(std::move(parts)));
  group->current = std::make_shared<node::RaftNodeRunner>(*group->parts.io, group->parts.factory(std::move(replayed)));
  return group;
}

RunnerGroup::~RunnerGroup() { shutdown(); }

std::shared_ptr<node::RaftNodeRunner> RunnerGroup::runner() const {
  std::lock_guard lock(mutex);
  return current;
}

std::shared_ptr<node::RaftNodeCells> RunnerGroup::cells() const { return runner()->cells(); }

uint64_t RunnerGroup::installs() const {
  std::lock_guard lock(mutex);
  return installed_count;
}

void RunnerGroup::post(node::RaftInboxMsg msg) { runner()->post(std::move(msg)); }

void RunnerGroup::shutdown() {
  std::shared_ptr<node::RaftNodeRunner> r;
  {
    std::lock_guard lock(mutex);
    stopped = true;
    r = current;
  }
  if (r) r->shutdown();
}

asio::awaitable<InstallReply> RunnerGroup::install_snapshot(InstallSnapshotCall call) {
  auto image = std::make_shared<std::string>(std::move(call.data));
  auto target = parts.target;
  InstallSnapshotCall header = call;
  std::function<std::expected<void, std::string>()> job = [target, image, header] {
    return target->install_image(header.last_included_index, header.last_included_term, *image);
  };
  co_return co_await install(header, std::move(job));
}

asio::awaitable<InstallReply> RunnerGroup::install_snapshot_spooled(InstallSnapshotCall header, std::string path) {
  auto target = parts.target;
  std::function<std::expected<void, std::string>()> job = [target, header, path] {
    return target->install_from_spool(header.last_included_index, header.last_included_term, path);
  };
  co_return co_await install(header, std::move(job));
}

asio::awaitable<InstallReply> RunnerGroup::install(InstallSnapshotCall header,
                                                   std::function<std::expected<void, std::string>()> job) {
  const uint64_t term = cells()->current_term.load();
  if (header.term < term || !parts.target) co_return InstallReply{term, false};
  {
    std::lock_guard lock(mutex);
    if (installing || stopped) co_return InstallReply{term, false};
    installing = true;
  }
  auto self = shared_from_this();
  // Named before it is awaited: GCC 12 destroys the captures of a temporary
  // lambda inside a co_await expression twice.
  auto work = [self, header, job = std::move(job)] {
    auto installed = job();
    if (!installed) {
      QV_LOG_WARN(kLogTarget, "[ShardRaftService] shard {} snapshot install at index {} failed: {}",
                  self->parts.config.group_id, header.last_included_index, installed.error());
      return false;
    }
    self->rebuild_at(header);
    return true;
  };
  bool done = co_await parts.blocking->run(std::move(work));
  {
    std::lock_guard lock(mutex);
    installing = false;
    if (done) ++installed_count;
  }
  co_return InstallReply{std::max(term, header.term), done};
}

void RunnerGroup::rebuild_at(const InstallSnapshotCall& header) {
  std::shared_ptr<node::RaftNodeRunner> old = runner();
  old->shutdown();
  raft::wal::ReplayedLog replayed;
  replayed.current_term = std::max(header.term, old->cells()->current_term.load());
  // The sender leads this term: recording it as the vote keeps this node
  // from granting another candidate of the same term.
  replayed.voted_for = header.leader_id;
  replayed.snapshot_index = header.last_included_index;
  replayed.snapshot_term = header.last_included_term;
  replayed.commit_index = header.last_included_index;
  if (parts.storage) {
    const uint64_t group = parts.config.group_id;
    if (auto hs = parts.storage->persist_hard_state(group, {replayed.current_term, replayed.voted_for}); !hs) {
      QV_LOG_WARN(kLogTarget, "[ShardRaftService] shard {} hard state after snapshot not persisted: {}", group,
                  hs.error().to_string());
    }
    if (auto tr = parts.storage->persist_truncate(group, header.last_included_index, header.last_included_term); !tr) {
      QV_LOG_WARN(kLogTarget, "[ShardRaftService] shard {} snapshot point not persisted: {}", group,
                  tr.error().to_string());
    }
  }
  auto fresh = std::make_shared<node::RaftNodeRunner>(*parts.io, parts.factory(std::move(replayed)));
  {
    std::lock_guard lock(mutex);
    if (!stopped) {
      current = fresh;
      fresh.reset();
    }
  }
  if (fresh) {
    fresh->shutdown();  // the group was shut down meanwhile
    return;
  }
  QV_LOG_INFO(kLogTarget, "[ShardRaftService] shard {} installed snapshot at index {} term {} from leader {}",
              parts.config.group_id, header.last_included_index, header.last_included_term, header.leader_id);
}

}  // namespace quorvane::network::raft_service
