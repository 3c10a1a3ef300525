#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "metadata/manager/manager_test_util.h"
#include "metadata/invariants/invariants.h"
#include "metadata/manager/metadata_startup.h"
#include "util/runtime.h"
#include "util/test_temp_dir.h"

namespace quorvane::metadata::manager {
namespace {

using quorvane::testing::TempDir;
using state::MetadataOp;
using state::MetadataState;
using test::ScopedEnv;
using namespace std::chrono_literals;

// Operations whose effect does not depend on the applying node's clock, so
// states built from them compare byte for byte.
MetadataOp op_number(uint64_t i) {
  switch (i % 3) {
    case 0: return state::op::RegisterNode{{i, "d" + std::to_string(i), "r"}};
    case 1: {
      state::ShardInfo s;
      s.id = 1000 + i;
      s.cf = "cf" + std::to_string(i);
      s.replicas = {1};
      return state::op::CreateShard{s};
    }
    default: return state::op::UpdateShardReplicas{1000 + i - 1, {1, 2, i}};
  }
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

raft::node::RaftGroupConfig single_member() {
  raft::node::RaftGroupConfig c;
  c.peers = {{1, "127.0.0.1:1"}};
  c.node_id = 1;
  return c;
}

MetadataRaftOptions options_in(const std::string& dir) {
  MetadataRaftOptions o;
  o.config = single_member();
  o.metadata_dir = dir;
  o.wal_path = dir + "/" + kMetadataWalDirName;
  return o;
}

MetadataState registry_of(const MetadataRaftGroup& g) {
  std::shared_lock lock(g.manager.state()->lock);
  return g.manager.state()->state;
}

std::expected<void, std::string> propose(util::Runtime& rt, const MetadataManager& m, MetadataOp op) {
  return rt.block_on([&]() { return m.propose_op(std::move(op)); });
}

MetadataState replayed(const std::vector<MetadataOp>& ops) {
  MetadataState s = MetadataState::initial();
  for (const auto& op : ops) s.apply_op(op);
  return s;
}

// Every file under dir with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

void corrupt(const std::string& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(40);
  f.put('\x7f');
}

// Runs a single-member group in dir through operations 1..n, then stops
// it; returns the operations.
std::vector<MetadataOp> populate(const std::string& dir, uint64_t n) {
  std::vector<MetadataOp> ops;
  util::Runtime rt(2, 1);
  auto g = start_metadata_raft(options_in(dir), rt.context());
  EXPECT_TRUE(g.has_value()) << g.error();
  if (!g) return ops;
  for (uint64_t i = 1; i <= n; ++i) {
    ops.push_back(op_number(i));
    EXPECT_TRUE(propose(rt, g->manager, ops.back()).has_value());
  }
  EXPECT_EQ(g->state_machine->applied_count(), n);
  g->shutdown();
  return ops;
}

// ------------------------------------------------------------- start-up

TEST(MetadataStartup, InMemoryGroupStartsEmptyAndApplies) {
  util::Runtime rt(2, 1);
  MetadataRaftOptions o;
  o.config = single_member();
  auto g = start_metadata_raft(std::move(o), rt.context());
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->store, nullptr);
  EXPECT_EQ(g->wal, nullptr);
  EXPECT_TRUE(registry_of(*g).encoded_equal(MetadataState::initial()));
  auto events = g->manager.subscribe_events();
  ASSERT_TRUE(propose(rt, g->manager, op_number(3)).has_value());
  EXPECT_TRUE(registry_of(*g).nodes.contains(3));
  auto e = events.try_recv();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->first, 1u);
  EXPECT_EQ(e->second, op_number(3));
  g->shutdown();
  auto after = propose(rt, g->manager, op_number(6));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "raft node closed");
}

TEST(MetadataStartup, RestartSkipsEntriesAlreadyInTheSnapshot) {
  TempDir dir("mstart_restart");
  std::vector<MetadataOp> ops = populate(dir.str(), 12);
  ASSERT_EQ(ops.size(), 12u);
  const MetadataState expected = replayed(ops);
  util::Runtime rt(2, 1);
  auto g = start_metadata_raft(options_in(dir.str()), rt.context());
  ASSERT_TRUE(g.has_value()) << g.error();
  const uint64_t snapshot_point = g->state_machine->applied_index();
  EXPECT_GE(snapshot_point, 12u) << "12 operations plus the election entry";
  EXPECT_TRUE(registry_of(*g).encoded_equal(expected));
  // The node replays its whole log into the state machine; nothing at or
  // below the snapshot point is applied again.
  ASSERT_TRUE(wait_until([&] { return g->runner->cells()->applied_index.load() >= snapshot_point; }));
  EXPECT_EQ(g->state_machine->applied_count(), 0u);
  EXPECT_TRUE(registry_of(*g).encoded_equal(expected));
  ASSERT_TRUE(propose(rt, g->manager, op_number(13)).has_value());
  EXPECT_EQ(g->state_machine->applied_count(), 1u);
  ops.push_back(op_number(13));
  EXPECT_TRUE(registry_of(*g).encoded_equal(replayed(ops)));
  g->shutdown();
}

TEST(MetadataStartup, DamagedSnapshotsRefuseOrFallBack) {
  struct Case {
    const char* name;
    bool damage_newest, damage_older;
    const char* accept_loss;
    bool starts;
  } cases[] = {
      {"newest bad, older good", true, false, nullptr, true},
      {"both bad", true, true, nullptr, false},
      {"both bad, switch 0", true, true, "0", false},
      {"both bad, switch on", true, true, "ON", true},
      {"both bad, switch 1", true, true, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("mstart_damaged");
    const std::vector<MetadataOp> ops = populate(dir.str(), 5);
    ASSERT_EQ(ops.size(), 5u);
    auto store = *store::MetadataStore::open(dir.str());
    auto listing = store->list_snapshots();
    ASSERT_EQ(listing.size(), 2u);
    if (c.damage_newest) corrupt(listing[1].path);
    if (c.damage_older) corrupt(listing[0].path);
    const auto before = tree(dir.str());

    ScopedEnv loss("QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS", c.accept_loss);
    util::Runtime rt(2, 1);
    ::testing::internal::CaptureStderr();
    auto g = start_metadata_raft(options_in(dir.str()), rt.context());
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!c.starts) {
      ASSERT_FALSE(g.has_value());
      EXPECT_TRUE(g.error().starts_with(
          "metadata snapshot load failed; refusing to boot an empty cluster that would silently forget compacted "
          "shards/CFs/graph/nodes. If you accept losing the snapshot-covered prefix and recovering from the WAL "
          "alone, restart with QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS=1 (do NOT move the snapshot files aside — "
          "that silently boots empty). Error: all 2 persisted metadata snapshot(s) failed to load"))
          << g.error();
      EXPECT_EQ(tree(dir.str()), before) << "neither the store nor the WAL is touched";
      continue;
    }
    ASSERT_TRUE(g.has_value()) << g.error();
    if (c.damage_older) {
      EXPECT_NE(log.find("[metadata] SNAPSHOT LOAD FAILED but QUORVANE_METADATA_ACCEPT_SNAPSHOT_LOSS=1 — booting "
                         "with WAL-only recovery."),
                std::string::npos)
          << log;
      EXPECT_EQ(g->state_machine->applied_index(), 0u);
    } else {
      EXPECT_EQ(g->state_machine->applied_index(), listing[0].index);
    }
    // Whatever the starting point, replaying the log rebuilds the registry.
    const MetadataState expected = replayed(ops);
    ASSERT_TRUE(wait_until([&] { return registry_of(*g).encoded_equal(expected); })) << c.name;
    g->shutdown();
  }
}

TEST(MetadataStartup, StoreAndWalFailuresAreFatal) {
  TempDir dir("mstart_fatal");
  util::Runtime rt(1, 1);
  {
    std::ofstream(dir.file("plain_file")) << "x";
    MetadataRaftOptions o;
    o.config = single_member();
    o.metadata_dir = dir.file("plain_file");
    auto g = start_metadata_raft(std::move(o), rt.context());
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().starts_with("failed to create metadata store: ")) << g.error();
  }
  {
    MetadataRaftOptions o;
    o.config = single_member();
    o.wal_path = dir.file("plain_file");
    auto g = start_metadata_raft(std::move(o), rt.context());
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().starts_with("failed to open raft WAL: ")) << g.error();
  }
}

TEST(MetadataStartup, WalWithoutRecordsOfTheGroupStartsLikeAnEmptyOne) {
  TempDir dir("mstart_other_group");
  {
    auto wal = raft::wal::RaftWal::open(dir.str() + "/" + kMetadataWalDirName);
    ASSERT_TRUE(wal.has_value());
    ASSERT_TRUE((*wal)->persist_hard_state(5, 9, 2).has_value());
    (*wal)->shutdown();
  }
  util::Runtime rt(2, 1);
  auto g = start_metadata_raft(options_in(dir.str()), rt.context());
  ASSERT_TRUE(g.has_value()) << g.error();
  ASSERT_TRUE(propose(rt, g->manager, op_number(3)).has_value());
  EXPECT_EQ(g->runner->cells()->current_term.load(), 1u) << "group 0 started at term 0 and elected itself";
  EXPECT_TRUE(registry_of(*g).encoded_equal(replayed({op_number(3)})));
}

TEST(MetadataStartup, InvariantsOfTheLoadedRegistryAreReported) {
  TempDir dir("mstart_invariants");
  {
    auto store = *store::MetadataStore::open(dir.str());
    MetadataState s = MetadataState::initial();
    state::ShardInfo orphan;
    orphan.id = 4;
    orphan.cf = "cf_nowhere";  // inv3 (and inv5 does not mind: one unbounded shard)
    s.shards[4] = orphan;
    ASSERT_TRUE(store->save_snapshot(3, 1, s).has_value());
  }
  util::Runtime rt(2, 1);
  ::testing::internal::CaptureStderr();
  auto g = start_metadata_raft(options_in(dir.str()), rt.context());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g.has_value()) << g.error() << "violations are reported, never fatal";
  EXPECT_EQ(invariants::invariant_gauge_value(invariants::InvariantId::Inv3), 1);
  EXPECT_NE(log.find("[metadata][invariant] inv3 VIOLATED (metadata-startup): cf_nowhere"), std::string::npos) << log;
  EXPECT_EQ(g->state_machine->applied_index(), 3u);
  EXPECT_TRUE(registry_of(*g).shards.contains(4));
}

// --------------------------------------------------- three-member group

// Routes every Raft message between the members of one process; a member
// that is down neither sends nor receives.
class Router {
 public:
  void attach(uint64_t id, std::shared_ptr<raft::node::RaftNodeRunner> runner) {
    std::lock_guard lock(mu);
    runners[id] = std::move(runner);
    down.erase(id);
  }
  void detach(uint64_t id) {
    std::lock_guard lock(mu);
    runners.erase(id);
    down.insert(id);
  }
  void send(raft::node::PeerMessage m) {
    std::shared_ptr<raft::node::RaftNodeRunner> target;
    {
      std::lock_guard lock(mu);
      if (down.contains(m.from) || down.contains(m.to)) return;
      auto it = runners.find(m.to);
      if (it == runners.end()) return;
      target = it->second;
    }
    target->post(raft::node::PeerMsg{std::move(m), {}});
  }

 private:
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<raft::node::RaftNodeRunner>> runners;
  std::set<uint64_t> down;
};

TEST(MetadataGroup, ThreeMembersElectApplySurviveLeaderLossAndAgree) {
  TempDir dir("mgroup");
  util::Runtime rt(4, 2);
  auto router = std::make_shared<Router>();
  std::map<uint64_t, std::optional<MetadataRaftGroup>> members;

  auto start = [&](uint64_t id) {
    MetadataRaftOptions o;
    o.config.peers = {{1, "m1"}, {2, "m2"}, {3, "m3"}};
    o.config.node_id = id;
    o.config.election_timeout_min_ms = 150;
    o.config.election_timeout_max_ms = 300;
    o.config.heartbeat_interval_ms = 20;
    o.metadata_dir = dir.file("m" + std::to_string(id));
    o.wal_path = *o.metadata_dir + "/" + kMetadataWalDirName;
    o.sender = [router](raft::node::PeerMessage m) { router->send(std::move(m)); };
    auto g = start_metadata_raft(std::move(o), rt.context());
    ASSERT_TRUE(g.has_value()) << g.error();
    router->attach(id, g->runner);
    members[id].emplace(std::move(*g));
  };
  auto leader = [&]() -> std::optional<uint64_t> {
    for (auto& [id, g] : members) {
      if (g && g->runner->cells()->is_leader.load()) return id;
    }
    return std::nullopt;
  };
  // Proposes through whichever member leads until one accepts. A "not
  // leader" refusal is definite; after an indeterminate answer (leadership
  // lost under load) the operation may end up applied twice, which these
  // operations survive with the same content and a higher epoch.
  bool indeterminate = false;
  auto propose_on_leader = [&](const MetadataOp& op) {
    for (int attempt = 0; attempt < 400; ++attempt) {
      auto id = leader();
      if (!id) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      auto r = propose(rt, members[*id]->manager, op);
      if (r) return true;
      if (!r.error().starts_with("not leader")) indeterminate = true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  auto stop = [&](uint64_t id) {
    router->detach(id);
    members[id]->shutdown();
    members[id].reset();
  };

  for (uint64_t id : {1, 2, 3}) start(id);
  ASSERT_TRUE(wait_until([&] { return leader().has_value(); })) << "no leader elected";
  std::vector<MetadataOp> ops;
  for (uint64_t i = 1; i <= 10; ++i) {
    ops.push_back(op_number(i));
    ASSERT_TRUE(propose_on_leader(ops.back()));
  }

  const uint64_t first_leader = *leader();
  stop(first_leader);
  ASSERT_TRUE(wait_until([&] { auto l = leader(); return l && *l != first_leader; })) << "no new leader";
  for (uint64_t i = 11; i <= 20; ++i) {
    ops.push_back(op_number(i));
    ASSERT_TRUE(propose_on_leader(ops.back()));
  }

  // The old leader comes back from its own directory and catches up.
  start(first_leader);
  const MetadataState expected = replayed(ops);
  auto all_agree = [&] {
    std::optional<std::vector<uint8_t>> first;
    for (auto& [id, g] : members) {
      auto bytes = registry_of(*g).serialize();
      if (!first) first = bytes;
      else if (bytes != *first) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(all_agree)) << "the three registries never agreed";
  for (auto& [id, g] : members) {
    MetadataState got = registry_of(*g);
    if (indeterminate) got.registry_epoch = expected.registry_epoch;
    EXPECT_TRUE(got.encoded_equal(expected)) << "member " << id;
    EXPECT_EQ(got.serialize(), expected.serialize()) << "member " << id;
  }
  for (uint64_t id : {1, 2, 3}) stop(id);
}

}  // namespace
}  // namespace quorvane::metadata::manager
