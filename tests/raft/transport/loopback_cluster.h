// A Raft group of several nodes in one process, talking gRPC over loopback:
// each node has its own RaftService listener (OS-chosen port), its own
// transport, messenger, storage and key-value state machine. Nodes can be
// killed (listener, node and, optionally, their disk) and restarted on a new
// port; peers find the new address through the transports' resolver.
//
// Shared by the transport tests and the transport benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "network/grpc/server.h"
#include "network/raft_service/runner_group.h"
#include "network/raft_service/shard_raft_service.h"
#include "network/raft_service/snapshot_target.h"
#include "raft/node/runner.h"
#include "raft/transport/messenger.h"
#include "raft/transport/raft_transport.h"
#include "util/runtime.h"

namespace quorvane::raft::transport::testing {

namespace rs = network::raft_service;

// Durable Raft state kept in memory: survives a node's kill unless wiped.
class MemDurable final : public node::RaftStorage {
 public:
  engine::DbResult<void> persist_entries(uint64_t, std::span<const node::LogEntry> entries) override {
    std::lock_guard lock(mutex);
    for (const auto& e : entries) {
      while (!log.empty() && log.back().index >= e.index) log.pop_back();
      if (e.index > snap_index) log.push_back(e);
    }
    return {};
  }
  engine::DbResult<void> persist_hard_state(uint64_t, const node::HardState& hs) override {
    std::lock_guard lock(mutex);
    hard = hs;
    return {};
  }
  engine::DbResult<void> persist_truncate(uint64_t, uint64_t index, uint64_t term) override {
    std::lock_guard lock(mutex);
    if (index <= snap_index) return {};
    std::erase_if(log, [&](const node::LogEntry& e) { return e.index <= index; });
    if (!log.empty() && log.front().index != index + 1) log.clear();
    snap_index = index;
    snap_term = term;
    commit = std::max(commit, index);
    return {};
  }
  void persist_commit_index(uint64_t, uint64_t c) override {
    std::lock_guard lock(mutex);
    commit = c;
  }
  bool writer_dead() const override { return false; }

  wal::ReplayedLog replayed() const {
    std::lock_guard lock(mutex);
    wal::ReplayedLog r;
    r.current_term = hard.term;
    r.voted_for = hard.voted_for;
    r.snapshot_index = snap_index;
    r.snapshot_term = snap_term;
    r.entries = log;
    uint64_t last = log.empty() ? snap_index : log.back().index;
    r.commit_index = std::clamp(commit, snap_index, last);
    return r;
  }

 private:
  mutable std::mutex mutex;
  node::HardState hard;
  uint64_t snap_index = 0;
  uint64_t snap_term = 0;
  std::vector<node::LogEntry> log;
  uint64_t commit = 0;
};

// Applies "key=value" entries to a map and answers "?key" with "=value" or
// "!" (absent), so reads go through the log; takes and installs snapshots as
// an image (every pair, length-prefixed) or as frames (one pair per frame).
class KvMachine final : public node::StateMachine, public rs::ShardSnapshotTarget {
 public:
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t term, std::string_view data) override {
    std::lock_guard lock(mutex);
    applied = index;
    applied_term = term;
    if (data.starts_with("?")) {
      auto it = kv.find(std::string(data.substr(1)));
      return it == kv.end() ? std::string("!") : "=" + it->second;
    }
    if (auto eq = data.find('='); eq != std::string_view::npos) {
      kv[std::string(data.substr(0, eq))] = std::string(data.substr(eq + 1));
    }
    return fmt::format("applied {}", index);
  }

  std::expected<void, std::string> install_image(uint64_t index, uint64_t term, std::string_view image) override {
    std::map<std::string, std::string> fresh;
    size_t at = 0;
    while (at < image.size()) {
      auto frame = next_record(image, at);
      if (!frame) return std::unexpected(std::string("truncated image"));
      add_pair(fresh, *frame);
    }
    replace(std::move(fresh), index, term);
    return {};
  }
  std::expected<void, std::string> install_from_spool(uint64_t index, uint64_t term, const std::string& path) override {
    std::map<std::string, std::string> fresh;
    auto read = rs::read_spool_frames(*util::default_file_system(), path, [&](std::string_view frame) {
      add_pair(fresh, frame);
      return std::expected<void, std::string>();
    });
    if (!read) return read;
    spool_installs.fetch_add(1);
    replace(std::move(fresh), index, term);
    return {};
  }

  struct Snapshot {
    uint64_t index = 0;
    uint64_t term = 0;
    std::vector<std::string> frames;
  };
  Snapshot snapshot() const {
    std::lock_guard lock(mutex);
    Snapshot s{applied, applied_term, {}};
    for (const auto& [k, v] : kv) s.frames.push_back(k + "=" + v);
    return s;
  }
  static std::string image_of(const Snapshot& s) {
    std::string out;
    for (const auto& f : s.frames) out += rs::spool_record(f);
    return out;
  }
  std::map<std::string, std::string> state() const {
    std::lock_guard lock(mutex);
    return kv;
  }
  uint64_t applied_index() const {
    std::lock_guard lock(mutex);
    return applied;
  }

  std::atomic<int> spool_installs{0};

 private:
  static std::optional<std::string_view> next_record(std::string_view image, size_t& at) {
    if (image.size() - at < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(image[at + i])) << (8 * i);
    if (image.size() - at - 4 < n) return std::nullopt;
    auto frame = image.substr(at + 4, n);
    at += 4 + n;
    return frame;
  }
  static void add_pair(std::map<std::string, std::string>& m, std::string_view frame) {
    auto eq = frame.find('=');
    if (eq != std::string_view::npos) m[std::string(frame.substr(0, eq))] = std::string(frame.substr(eq + 1));
  }
  void replace(std::map<std::string, std::string> fresh, uint64_t index, uint64_t term) {
    std::lock_guard lock(mutex);
    kv = std::move(fresh);
    applied = index;
    applied_term = term;
  }

  mutable std::mutex mutex;
  std::map<std::string, std::string> kv;
  uint64_t applied = 0;
  uint64_t applied_term = 0;
};

// The leader side: entries at or below `floor` count as compacted; peers that
// need them get the machine's snapshot, as an image or as frames.
class KvSnapshots final : public SnapshotSource {
 public:
  explicit KvSnapshots(std::shared_ptr<KvMachine> sm) : sm(std::move(sm)) {}
  uint64_t floor() const override { return floor_index.load(); }
  std::optional<OutboundSnapshot> snapshot() override {
    auto s = sm->snapshot();
    if (s.index == 0) return std::nullopt;
    OutboundSnapshot out{s.index, s.term, nullptr, nullptr};
    if (frames.load()) {
      out.export_frames = [s](std::shared_ptr<FrameChannel> channel) {
        for (const auto& f : s.frames) {
          if (!channel->send(f)) return channel->finish();
        }
        channel->send_end();
        channel->finish();
      };
    } else {
      out.image = std::make_shared<const std::string>(KvMachine::image_of(s));
    }
    return out;
  }
  std::atomic<uint64_t> floor_index{0};
  std::atomic<bool> frames{false};

 private:
  std::shared_ptr<KvMachine> sm;
};

struct ClusterOptions {
  int nodes = 3;
  uint64_t group_id = 7;
  std::optional<network::grpc::InternalTokenKeys> keys;
  std::optional<uint64_t> chunk_bytes;
  std::filesystem::path root;  // spool directories
  uint64_t election_min_ms = 150;
  uint64_t election_max_ms = 300;
  uint64_t heartbeat_ms = 40;
  // Storage of a node: (node id, wipe) -> storage and its replayed state.
  std::function<std::pair<std::shared_ptr<node::RaftStorage>, std::optional<wal::ReplayedLog>>(uint64_t, bool)> storage;
  MessengerOptions messenger;
};

class LoopbackCluster {
 public:
  struct Node {
    uint64_t id = 0;
    std::string address;
    std::shared_ptr<rs::ShardRaftService> service;
    std::unique_ptr<network::grpc::GrpcServer> server;
    std::shared_ptr<RaftTransport> transport;
    std::shared_ptr<RaftMessenger> messenger;
    std::shared_ptr<KvMachine> sm;
    std::shared_ptr<KvSnapshots> snapshots;
    std::shared_ptr<rs::RunnerGroup> group;
    std::shared_ptr<MemDurable> memory;
    bool up = false;
    // Leaves out InstallSnapshotStream (a peer of an older version).
    bool without_stream = false;
  };

  explicit LoopbackCluster(ClusterOptions o) : options(std::move(o)), runtime(4, 4) {
    for (int i = 1; i <= options.nodes; ++i) {
      auto n = std::make_unique<Node>();
      n->id = static_cast<uint64_t>(i);
      nodes[n->id] = std::move(n);
    }
  }
  ~LoopbackCluster() {
    for (auto& [id, n] : nodes) {
      if (n->up) kill(id);
    }
  }

  util::Runtime& rt() { return runtime; }
  Node& at(uint64_t id) { return *nodes.at(id); }

  node::RaftGroupConfig config_for(uint64_t id) {
    node::RaftGroupConfig c;
    c.peers.clear();
    for (auto& [pid, n] : nodes) c.peers.push_back({pid, n->address});
    c.node_id = id;
    c.group_id = options.group_id;
    c.election_timeout_min_ms = options.election_min_ms;
    c.election_timeout_max_ms = options.election_max_ms;
    c.heartbeat_interval_ms = options.heartbeat_ms;
    c.backpressure_high_bytes = 0;
    c.resolver = [this](uint64_t peer) -> std::optional<std::string> {
      std::lock_guard lock(address_mutex);
      auto it = addresses.find(peer);
      if (it == addresses.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }

  // Starts every node's listener, then every node.
  void start_all() {
    for (auto& [id, n] : nodes) start_listener(id);
    for (auto& [id, n] : nodes) start_node(id, false);
  }

  void start_listener(uint64_t id) {
    Node& n = at(id);
    rs::ShardRaftServiceOptions so;
    so.spool_dir = (options.root / fmt::format("node{}", id) / "snapshot-spool").string();
    so.blocking = &runtime.blocking();
    so.disk_floor = 0;
    so.limiter = util::AsyncSemaphore::create(2);
    n.service = rs::ShardRaftService::create(so);
    auto service = rs::build_raft_service(n.service, options.keys);
    if (n.without_stream) {
      service = std::make_shared<network::grpc::Service>(rs::kRaftServiceName, network::grpc::cluster_message_limits());
      for (const auto& row : rs::raft_service_table().methods) {
        if (row.kind != network::grpc::MethodKind::ClientStream) row.bind(*service, row.name, n.service);
      }
      if (auto check = network::dispatch::make_interceptor({}, rs::raft_token_check(options.keys))) {
        service->intercept(std::move(check));
      }
    }
    network::grpc::Router router;
    router.mount(service);
    auto server = network::grpc::GrpcServer::start("127.0.0.1:0", std::move(router), runtime.executor());
    if (!server) throw std::runtime_error(server.error());
    n.server = std::move(*server);
    n.address = fmt::format("127.0.0.1:{}", n.server->port());
    std::lock_guard lock(address_mutex);
    addresses[id] = n.address;
  }

  void start_node(uint64_t id, bool wipe) {
    Node& n = at(id);
    auto config = config_for(id);
    TransportOptions to;
    to.keys = options.keys;
    to.chunk_bytes = options.chunk_bytes;
    to.stream_idle = std::chrono::milliseconds(2000);
    n.transport = std::make_shared<RaftTransport>(config, to);
    n.messenger = RaftMessenger::create(n.transport, runtime.executor(), options.messenger);
    if (link_filter) n.messenger->set_link_filter(link_filter);
    if (!n.sm || wipe) n.sm = std::make_shared<KvMachine>();
    n.snapshots = std::make_shared<KvSnapshots>(n.sm);
    n.messenger->set_snapshot_source(n.snapshots);
    std::shared_ptr<node::RaftStorage> storage;
    std::optional<wal::ReplayedLog> replayed;
    if (options.storage) {
      std::tie(storage, replayed) = options.storage(id, wipe);
    } else {
      if (!n.memory || wipe) n.memory = std::make_shared<MemDurable>();
      storage = n.memory;
      replayed = n.memory->replayed();
    }
    auto messenger = n.messenger;
    auto sm = n.sm;
    rs::RunnerGroup::Parts parts;
    parts.io = &runtime.context();
    parts.config = config;
    parts.storage = storage;
    parts.target = n.sm;
    parts.blocking = &runtime.blocking();
    parts.factory = [config, sm, storage, messenger](std::optional<wal::ReplayedLog> r) {
      auto env = std::make_shared<node::SystemEnvironment>(
          [messenger](node::PeerMessage m) { messenger->send(std::move(m)); });
      return std::make_unique<node::RaftNode>(config, sm, storage, env, std::move(r));
    };
    n.group = rs::RunnerGroup::start(std::move(parts), std::move(replayed));
    std::weak_ptr<rs::RunnerGroup> weak = n.group;
    n.messenger->attach([weak](node::RaftInboxMsg msg) {
      if (auto g = weak.lock()) g->post(std::move(msg));
    });
    n.service->register_group(options.group_id, n.group);
    n.up = true;
  }

  // Stops the node and its listener; `wipe` also forgets its disk.
  void kill(uint64_t id) {
    Node& n = at(id);
    n.up = false;
    n.service->unregister_group(options.group_id);
    n.messenger->detach();
    n.group->shutdown();
    n.server->shutdown();
    n.server.reset();
    std::lock_guard lock(address_mutex);
    addresses.erase(id);
  }

  void restart(uint64_t id, bool wipe) {
    start_listener(id);
    start_node(id, wipe);
  }

  void set_link_filter(RaftMessenger::LinkFilter f) {
    link_filter = f;
    for (auto& [id, n] : nodes) {
      if (n->messenger) n->messenger->set_link_filter(f);
    }
  }

  std::optional<uint64_t> leader() {
    std::optional<uint64_t> found;
    for (auto& [id, n] : nodes) {
      if (!n->up) continue;
      if (n->group->cells()->is_leader.load()) {
        if (found) return std::nullopt;  // two claim it: wait for the older to step down
        found = id;
      }
    }
    return found;
  }

  std::optional<uint64_t> wait_for_leader(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&]() -> std::optional<uint64_t> { return leader(); }, limit);
  }

  template <class F>
  auto wait_for(F probe, std::chrono::milliseconds limit) -> decltype(probe()) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto v = probe()) return v;
      if (std::chrono::steady_clock::now() > deadline) return probe();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Proposes at the current leader, retrying through leader changes.
  node::ProposalResult propose(std::string data, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    node::ProposalResult last = std::unexpected(std::string("no leader"));
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = wait_for_leader(std::chrono::milliseconds(2000));
      if (!l) continue;
      last = at(*l).group->runner()->propose(data).get();
      if (last) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return last;
  }

  // Whether every live node applied at least up to the leader's state.
  bool converged() {
    auto l = leader();
    if (!l) return false;
    auto want = at(*l).sm->state();
    for (auto& [id, n] : nodes) {
      if (n->up && n->sm->state() != want) return false;
    }
    return true;
  }

 private:
  ClusterOptions options;
  util::Runtime runtime;
  std::map<uint64_t, std::unique_ptr<Node>> nodes;
  std::mutex address_mutex;
  std::map<uint64_t, std::string> addresses;
  RaftMessenger::LinkFilter link_filter;
};

}  // namespace quorvane::raft::transport::testing
