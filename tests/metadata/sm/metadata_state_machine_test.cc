#include <filesystem>

#include <gtest/gtest.h>

#include "metadata/json/json_codec.h"
#include "metadata/sm/metadata_state_machine.h"
#include "util/fault_fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::metadata::sm {
namespace {

using quorvane::testing::TempDir;
using state::MetadataOp;
using state::MetadataState;
using Bytes = std::vector<uint8_t>;

std::string register_node(uint64_t id) {
  return json::serialize_op(MetadataOp(state::op::RegisterNode{{id, "d", "r"}}));
}

struct Fixture {
  explicit Fixture(std::shared_ptr<store::MetadataSnapshotStore> store = nullptr, uint64_t applied = 0,
                   uint64_t snapshot_every = 1) {
    shared->state = MetadataState::initial();
    events.emplace(tx.subscribe());
    machine = std::make_unique<MetadataStateMachine>(shared, std::move(store), applied, applied == 0 ? 0 : 1,
                                                     snapshot_every, EventSender(tx));
  }
  std::vector<ShardEvent> drain() {
    std::vector<ShardEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  MetadataState copy() {
    std::shared_lock lock(shared->lock);
    return shared->state;
  }

  state::SharedMetadataState shared = std::make_shared<state::GuardedMetadataState>();
  EventSender tx{kEventChannelCapacity};
  std::optional<util::BroadcastReceiver<ShardEvent>> events;
  std::unique_ptr<MetadataStateMachine> machine;
};

std::vector<uint64_t> listed(const store::MetadataStore& s) {
  std::vector<uint64_t> out;
  for (const auto& e : s.list_snapshots()) out.push_back(e.index);
  return out;
}

TEST(MetadataStateMachine, SkipsEntriesAtOrBelowTheSnapshotPoint) {
  TempDir dir("msm_skip");
  auto store = *store::MetadataStore::open(dir.str());
  Fixture f(store, 7);
  for (uint64_t i = 1; i <= 10; ++i) {
    auto r = f.machine->apply(i, 1, register_node(i));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "") << "the plain applied outcome";
  }
  MetadataState s = f.copy();
  std::vector<uint64_t> nodes;
  for (const auto& [id, n] : s.nodes) nodes.push_back(id);
  EXPECT_EQ(nodes, (std::vector<uint64_t>{8, 9, 10}));
  EXPECT_EQ(s.registry_epoch, 3u);
  EXPECT_EQ(f.machine->applied_index(), 10u);
  EXPECT_EQ(f.machine->applied_count(), 3u);
  EXPECT_EQ(f.machine->snapshot_index(), 10u);
  EXPECT_EQ(f.drain().size(), 3u);
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{9, 10}));
  auto loaded = store->load_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->index, 10u);
  EXPECT_TRUE((*loaded)->state.encoded_equal(s));
}

TEST(MetadataStateMachine, EveryAppliedOperationIsPublishedWithItsEpoch) {
  // A refused operation: the registry's content stays, the epoch rises, it is
  // still published and saved.
  TempDir dir("msm_refused");
  auto store = *store::MetadataStore::open(dir.str());
  Fixture g(store);
  ASSERT_TRUE(g.machine->apply(1, 1, register_node(5)).has_value());
  MetadataState before = g.copy();
  const MetadataOp bad = state::op::DeleteShard{12345};  // no such shard
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(g.machine->apply(2, 1, json::serialize_op(bad)).has_value());
  (void)::testing::internal::GetCapturedStderr();
  MetadataState after = g.copy();
  EXPECT_EQ(after.registry_epoch, before.registry_epoch + 1);
  after.registry_epoch = before.registry_epoch;
  EXPECT_TRUE(after.encoded_equal(before));
  auto events = g.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, 1u);
  EXPECT_EQ(events[1].first, 2u);
  EXPECT_EQ(events[1].second, bad);
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{1, 2}));
}

TEST(MetadataStateMachine, UndecodableEntryIsConsumedQuietlyForTheRegistry) {
  TempDir dir("msm_undecodable");
  auto store = *store::MetadataStore::open(dir.str());
  Fixture f(store);
  ASSERT_TRUE(f.machine->apply(1, 1, register_node(1)).has_value());
  MetadataState before = f.copy();
  (void)f.drain();
  ::testing::internal::CaptureStderr();
  auto r = f.machine->apply(2, 4, "{\"NoSuchOp\":1}");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << "never an error: the node must not retry it";
  EXPECT_NE(log.find("[metadata] UNDECODABLE MetadataOp at index=2 term=4 — skipping it."), std::string::npos) << log;
  EXPECT_EQ(f.machine->applied_index(), 2u);
  EXPECT_EQ(f.machine->applied_term(), 4u);
  EXPECT_EQ(f.machine->applied_count(), 1u);
  EXPECT_TRUE(f.copy().encoded_equal(before));
  EXPECT_TRUE(f.drain().empty());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{1}));
  // The next applied operation's file covers it.
  ASSERT_TRUE(f.machine->apply(3, 4, register_node(2)).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{1, 3}));
}

TEST(MetadataStateMachine, OpDigestAnchorIsNotAnOperation) {
  Fixture f;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(f.machine->apply(4, 2, raft::node::OP_DIGEST_ANCHOR_KEY).has_value());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("UNDECODABLE"), std::string::npos) << log;
  EXPECT_EQ(f.machine->applied_index(), 4u);
  EXPECT_EQ(f.copy().registry_epoch, 0u);
  EXPECT_TRUE(f.drain().empty());
}

TEST(MetadataStateMachine, SnapshotEveryNth) {
  TempDir dir("msm_every");
  auto store = *store::MetadataStore::open(dir.str());
  Fixture f(store, 0, 3);
  for (uint64_t i = 1; i <= 7; ++i) ASSERT_TRUE(f.machine->apply(i, 1, register_node(i)).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{3, 6}));
  EXPECT_EQ(f.machine->snapshot_index(), 6u);
  Fixture none(store, 0, 0);  // 0 disables periodic files
  ASSERT_TRUE(none.machine->apply(8, 1, register_node(8)).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{3, 6}));
}

TEST(MetadataStateMachine, WithoutStoreNothingIsWrittenAndSnapshotStillEncodes) {
  Fixture f;
  ASSERT_TRUE(f.machine->apply(1, 1, register_node(3)).has_value());
  auto bytes = f.machine->snapshot();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, store::serialize_state(f.copy()));
  EXPECT_EQ(f.machine->snapshot_index(), 0u);
}

TEST(MetadataStateMachine, SnapshotSavesAtTheAppliedPoint) {
  TempDir dir("msm_snapshot");
  auto fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
  auto store = *store::MetadataStore::open(dir.str(), fault);
  Fixture f(store, 0, 0);
  ASSERT_TRUE(f.machine->apply(5, 2, register_node(3)).has_value());
  EXPECT_TRUE(listed(*store).empty());
  auto bytes = f.machine->snapshot();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{5}));
  EXPECT_EQ(f.machine->snapshot_index(), 5u);

  fault->inject({.op = util::FaultOp::Sync, .path_contains = ".tmp"});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(f.machine->snapshot().has_value());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[metadata] failed to save snapshot: "), std::string::npos) << log;
}

TEST(MetadataStateMachine, RestoreInstallsEitherPayloadForm) {
  TempDir dir("msm_restore");
  auto store = *store::MetadataStore::open(dir.str());
  Fixture f(store, 50);
  ASSERT_TRUE(f.machine->apply(51, 1, register_node(1)).has_value());

  // Version 2, at an index lower than the applied one: installed, and the
  // applied point moves back.
  MetadataState incoming = MetadataState::initial();
  state::ShardInfo shard;
  shard.id = 9;
  shard.cf = "cf_user";
  incoming.apply_op(state::op::CreateShard{shard});
  ASSERT_TRUE(f.machine->restore(20, 3, store::serialize_state(incoming)));
  EXPECT_TRUE(f.copy().encoded_equal(incoming));
  EXPECT_EQ(f.copy().shard_range_index.size(), 1u);
  EXPECT_EQ(f.machine->applied_index(), 20u);
  EXPECT_EQ(f.machine->applied_term(), 3u);
  EXPECT_EQ(f.machine->snapshot_index(), 51u);
  auto latest = store->read_latest_snapshot();
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->index, 51u);  // the files of 20 and 51 are the newest two
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{20, 51}));
  EXPECT_TRUE(f.drain().size() == 1u) << "an install publishes nothing";

  // Version 1 (140 bytes of an empty registry with next_shard_id 77).
  Bytes v1(140, 0);
  v1[32] = 77;
  ASSERT_TRUE(f.machine->restore(60, 4, v1));
  EXPECT_EQ(f.copy().next_shard_id, 77u);
  EXPECT_EQ(f.machine->applied_index(), 60u);

  // Neither form: refused, nothing changes.
  MetadataState before = f.copy();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(f.machine->restore(70, 5, Bytes{0xc1, 1, 2}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[metadata] failed to decode snapshot in restore: "), std::string::npos) << log;
  EXPECT_TRUE(f.copy().encoded_equal(before));
  EXPECT_EQ(f.machine->applied_index(), 60u);
}

TEST(MetadataStateMachine, RestoreRefusedWhenItCannotBePersisted) {
  TempDir dir("msm_restore_fault");
  auto fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
  auto store = *store::MetadataStore::open(dir.str(), fault);
  Fixture f(store);
  ASSERT_TRUE(f.machine->apply(1, 1, register_node(1)).has_value());
  MetadataState before = f.copy();
  fault->inject({.op = util::FaultOp::Sync, .path_contains = ".tmp"});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(f.machine->restore(40, 2, store::serialize_state(MetadataState::initial())));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[metadata] failed to persist InstallSnapshot state at index 40: "), std::string::npos) << log;
  EXPECT_TRUE(f.copy().encoded_equal(before));
  EXPECT_EQ(f.machine->applied_index(), 1u);
}

}  // namespace
}  // namespace quorvane::metadata::sm
