// Shard snapshots over real databases: export -> spool -> install gives the
// source's state digest, the shrink guard, refused spools leave the shard as
// it was, and a crash at any step of an install ends in the old state or
// the new one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "metrics/families.h"
#include "raft/sm/db_sm.h"
#include "raft/sm/shard_snapshot.h"

namespace quorvane::raft::sm {
namespace {

using engine::batch::WriteBatch;

constexpr uint64_t kShard = 9;

// Keeps the environment of one test.
struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

class ShardSnapshotTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    spool_dir = root + "/snapshot-spool";
    std::filesystem::create_directories(spool_dir);
    open();
    sm = make_sm(db);
  }
  void TearDown() override {
    sm.reset();
    peer_sm.reset();
    if (peer) (void)peer->close();
    peer.reset();
    DbFixture::TearDown();
  }
  std::shared_ptr<DbSM> make_sm(std::shared_ptr<db::DbImpl> database, std::string start = "k", std::string end = "l") {
    auto range = std::make_shared<ShardRangeCell>();
    range->range = ShardRange{std::move(start), std::move(end), kShard};
    auto m = std::make_shared<DbSM>(std::move(database));
    m->with_range(range).with_cf_ids({1, 2});
    return m;
  }
  void open_peer() {
    auto opts = options;
    opts.path = root + "/peer";
    auto r = db::DbImpl::open(opts, fault);
    ASSERT_TRUE(r) << r.error().to_string();
    peer = std::move(*r);
    peer_sm = make_sm(peer);
  }
  // n puts of "k{prefix}{i}" into cf, applied through the state machine.
  static void fill(DbSM& m, ColumnFamilyId cf, const std::string& prefix, int n, uint64_t& index,
                   const std::string& value = "v") {
    WriteBatch b;
    for (int i = 0; i < n; ++i) b.put(cf, "k" + prefix + std::to_string(i), value + std::to_string(i));
    ASSERT_EQ(m.apply_entry(b.encode(), ++index).kind, ApplyResult::Kind::Applied);
  }
  // Deletes every key of the families 1 and 2 inside the range.
  static void clear_all(DbSM& m, db::DbImpl& d, uint64_t& index) {
    WriteBatch b;
    for (ColumnFamilyId cf : {1u, 2u}) {
      auto it = d.new_iterator(cf, std::nullopt);
      ASSERT_TRUE(it);
      for ((*it)->seek("k"); (*it)->valid() && (*it)->key() < "l"; (*it)->next()) b.del(cf, (*it)->key());
    }
    ASSERT_EQ(m.apply_entry(b.encode(), ++index).kind, ApplyResult::Kind::Applied);
  }
  static StateDigest digest(DbSM& m) {
    auto job = m.state_digest_job();
    EXPECT_TRUE(job);
    auto d = (*job)();
    EXPECT_TRUE(d);
    return d.value_or(StateDigest{});
  }
  // Runs the export job into a spool file.
  std::string export_to_spool(DbSM& m, const std::string& name = "in.snapspool") {
    auto job = m.snapshot_export_job();
    EXPECT_TRUE(job);
    const std::string path = spool_dir + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    bool ended = false;
    EXPECT_TRUE(job->run([&](std::optional<std::string> frame) {
      if (!frame) return ended = true;
      out << spool_record(*frame);
      return true;
    }));
    EXPECT_TRUE(ended);
    return path;
  }
  static void write_spool(const std::string& path, const std::vector<SnapFrame>& frames, std::string tail = "") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& f : frames) out << spool_record(encode_snap_frame(f));
    out << tail;
  }
  size_t files_in_spool_dir() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool_dir)) ++n;
    return n;
  }

  std::string spool_dir;
  std::shared_ptr<DbSM> sm;
  std::shared_ptr<db::DbImpl> peer;
  std::shared_ptr<DbSM> peer_sm;
};

TEST(StateDigestHash, LengthsSeparateTheParts) {
  EXPECT_NE(state_digest_entry_hash("ab", "c", ""), state_digest_entry_hash("a", "bc", ""));
  EXPECT_EQ(state_digest_entry_hash("a", "k", "v"), state_digest_entry_hash("a", "k", "v"));
  StateDigest d;
  d.digest = (static_cast<unsigned __int128>(0x0102030405060708ULL) << 64) | 0x1112131415161718ULL;
  const std::array<uint8_t, 16> want = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(d.digest_bytes(), want);
}

TEST_F(ShardSnapshotTest, DigestIsOrderFreeRangeBoundAndCached) {
  EXPECT_EQ(digest(*sm).entry_count, 0u);
  EXPECT_EQ(digest(*sm).digest, 0u);
  uint64_t index = 0;
  WriteBatch b;
  b.put(1, "k", "start is inside");
  b.put(1, "l", "end is outside");
  b.put(1, "j", "below");
  ASSERT_EQ(sm->apply_entry(b.encode(), ++index).kind, ApplyResult::Kind::Applied);
  fill(*sm, 2, "m", 5, index);
  const auto d = digest(*sm);
  EXPECT_EQ(d.entry_count, 6u);
  EXPECT_EQ(d.applied_index, index);
  EXPECT_EQ(sm->cached_state_digest(), d);

  open_peer();
  uint64_t peer_index = 0;
  fill(*peer_sm, 2, "m", 5, peer_index);  // other order, other index
  ASSERT_TRUE(peer->force_flush_cfs(std::vector<ColumnFamilyId>{2}));
  WriteBatch pb;
  pb.put(1, "k", "start is inside");
  ASSERT_EQ(peer_sm->apply_entry(pb.encode(), ++peer_index).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(digest(*peer_sm).digest, d.digest);

  // The same entry in another family changes the digest.
  WriteBatch moved;
  moved.del(2, "km0");
  moved.put(1, "km0", "v0");
  ASSERT_EQ(peer_sm->apply_entry(moved.encode(), ++peer_index).kind, ApplyResult::Kind::Applied);
  EXPECT_NE(digest(*peer_sm).digest, d.digest);
}

TEST_F(ShardSnapshotTest, ExportSpoolInstallGivesEqualDigests) {
  uint64_t index = 0;
  fill(*sm, 1, "a", 5000, index);  // two Entries frames
  fill(*sm, 2, "b", 10, index);
  WriteBatch outside;
  outside.put(1, "zz-outside", "kept");
  ASSERT_EQ(sm->apply_entry(outside.encode(), ++index).kind, ApplyResult::Kind::Applied);
  const auto source = digest(*sm);
  const std::string spool = export_to_spool(*sm);
  // Writes after the job was made do not enter it.
  fill(*sm, 1, "late", 3, index);

  open_peer();
  uint64_t peer_index = 0;
  fill(*peer_sm, 1, "old", 20, peer_index);      // cleared by the install
  WriteBatch keep;
  keep.put(1, "a-below-range", "untouched");
  ASSERT_EQ(peer_sm->apply_entry(keep.encode(), ++peer_index).kind, ApplyResult::Kind::Applied);

  ASSERT_TRUE(peer_sm->install_framed_snapshot(spool, 77));
  EXPECT_EQ(peer_sm->applied_index(), 77u);
  const auto installed = digest(*peer_sm);
  EXPECT_EQ(installed.digest, source.digest);
  EXPECT_EQ(installed.entry_count, 5010u);
  auto kept = peer->get(1, "a-below-range");
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_EQ(files_in_spool_dir(), 0u);  // no intent left behind

  // Durable: the peer reopened holds the same data.
  peer_sm.reset();
  ASSERT_TRUE(peer->close());
  peer.reset();
  open_peer();
  EXPECT_EQ(digest(*peer_sm).digest, source.digest);
}

TEST_F(ShardSnapshotTest, ExportBatchingAndLimit) {
  uint64_t index = 0;
  fill(*sm, 1, "a", 4097, index);
  sm->with_cf_ids({99});  // an id the database lacks: no frames
  std::vector<SnapFrame> frames;
  auto job = sm->snapshot_export_job();
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->run([&](std::optional<std::string> f) {
    if (f) frames.push_back(*decode_snap_frame(*f));
    return true;
  }));
  ASSERT_EQ(frames.size(), 8u);  // Header, CfBegin, 2 x Entries, CfEnd, CfBegin, CfEnd, End
  EXPECT_EQ(std::get<SnapHeader>(frames[0]), (SnapHeader{2, kShard, "k", "l"}));
  EXPECT_EQ(std::get<SnapEntries>(frames[2]).entries.size(), 4096u);
  EXPECT_EQ(std::get<SnapEntries>(frames[3]).entries.size(), 1u);
  EXPECT_EQ(std::get<SnapCfBegin>(frames[5]).name, "merged");
  EXPECT_EQ(std::get<SnapEnd>(frames[7]).total_entries, 4097u);

  EnvVar cap("QUORVANE_SHARD_SNAPSHOT_MAX_BYTES", "10");
  auto capped = sm->snapshot_export_job();
  size_t sent = 0;
  EXPECT_FALSE(capped->run([&](std::optional<std::string>) { return ++sent, true; }));
  EXPECT_EQ(sent, 2u);  // Header and CfBegin; no End, no end item

  auto gone = sm->snapshot_export_job();
  EXPECT_FALSE(gone->run([](std::optional<std::string>) { return false; }));
}

// A pair of 1 MiB or more closes the batch it joins.
TEST_F(ShardSnapshotTest, ExportSendsABatchAsSoonAsItReachesOneMebibyte) {
  uint64_t index = 0;
  WriteBatch b;
  b.put(2, "ka", "small");
  b.put(2, "kb", std::string(1'048'576, 'x'));
  b.put(2, "kc", "small");
  ASSERT_EQ(sm->apply_entry(b.encode(), ++index).kind, ApplyResult::Kind::Applied);
  std::vector<size_t> batches;
  auto job = sm->snapshot_export_job();
  ASSERT_TRUE(job->run([&](std::optional<std::string> f) {
    if (f) {
      auto frame = decode_snap_frame(*f);
      if (auto* e = std::get_if<SnapEntries>(&*frame)) batches.push_back(e->entries.size());
    }
    return true;
  }));
  EXPECT_EQ(batches, (std::vector<size_t>{2, 1}));
}

// The shrink guard: (local entries in range, incoming entries, settings).
TEST_F(ShardSnapshotTest, ShrinkGuardTable) {
  struct Case {
    const char* name;
    int local;
    int incoming;
    std::vector<std::pair<const char*, const char*>> env;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"5000 local vs 10 incoming is refused (T=1010)", 5000, 10, {}, false},
      {"1009 local vs 10 incoming passes", 1009, 10, {}, true},
      {"1010 local vs 10 incoming is refused", 1010, 10, {}, false},
      {"accept-shrink admits it", 5000, 10, {{"QUORVANE_SNAPSHOT_ACCEPT_SHRINK", "yes"}}, true},
      {"63 local vs empty passes (T=64)", 63, 0, {}, true},
      {"64 local vs empty is refused", 64, 0, {}, false},
      {"ratio 0 means 2: 2000 vs 1000 refused", 2000, 1000, {{"QUORVANE_SNAPSHOT_SHRINK_RATIO", "0"}}, false},
      {"huge ratio saturates", 5000, 10, {{"QUORVANE_SNAPSHOT_SHRINK_RATIO", "18446744073709551615"}}, true},
      {"min loss 10: 21 vs 10 refused", 21, 10, {{"QUORVANE_SNAPSHOT_SHRINK_MIN_LOSS", "10"}}, false},
  };
  uint64_t index = 0;
  open_peer();
  uint64_t case_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++case_no;
    index = case_no * 100000;  // above the evidence of the install before
    // Source: c.incoming entries; local: c.local entries.
    clear_all(*sm, *db, index);
    clear_all(*peer_sm, *peer, index);
    if (c.incoming) fill(*sm, 1, "s", c.incoming, index);
    if (c.local) fill(*peer_sm, 1, "p", c.local, index);
    const auto before = digest(*peer_sm);
    const auto source = digest(*sm);
    std::vector<std::unique_ptr<EnvVar>> env;
    for (auto [k, v] : c.env) env.push_back(std::make_unique<EnvVar>(k, v));
    auto& refused = metrics::raft_snapshot_shrink_refused_total().counter({"default"});
    const uint64_t refused_before = refused.value();
    const std::string spool = export_to_spool(*sm);
    EXPECT_EQ(peer_sm->install_framed_snapshot(spool, case_no * 100000 + 99999), c.installed);
    EXPECT_EQ(refused.value(), refused_before + (c.installed ? 0 : 1));
    EXPECT_EQ(digest(*peer_sm).digest, c.installed ? source.digest : before.digest);
    EXPECT_FALSE(std::filesystem::exists(spool));
  }
}

TEST_F(ShardSnapshotTest, CorruptSpoolLeavesTheShardAsItWas) {
  uint64_t index = 0;
  fill(*sm, 1, "a", 10, index);
  const auto before = digest(*sm);
  const SnapFrame header = SnapHeader{2, kShard, "k", "l"};
  const std::vector<std::pair<std::string, std::string>> one = {{"kx", "new"}};
  struct Case {
    const char* name;
    std::vector<SnapFrame> frames;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"bad frame at the end",
       {header, SnapCfBegin{"default"}, SnapEntries{one}, SnapCfEnd{}, SnapEnd{1}},
       std::string("\x03\x00\x00\x00\xc1\xc1\xc1", 7)},
      {"wrong count", {header, SnapCfBegin{"default"}, SnapEntries{one}, SnapCfEnd{}, SnapEnd{2}}, ""},
      {"unknown family after a known one",
       {header, SnapCfBegin{"default"}, SnapEntries{one}, SnapCfEnd{}, SnapCfBegin{"nope"}, SnapCfEnd{}, SnapEnd{1}},
       ""},
      {"no End", {header, SnapCfBegin{"default"}, SnapEntries{one}, SnapCfEnd{}}, ""},
      {"truncated last record", {header, SnapCfBegin{"default"}, SnapEntries{one}, SnapCfEnd{}, SnapEnd{1}},
       std::string("\x09\x00\x00\x00\x81", 5)},
      {"frame after End", {header, SnapCfBegin{"default"}, SnapCfEnd{}, SnapEnd{0}, SnapCfEnd{}}, ""},
      {"Entries outside a group", {header, SnapEntries{one}, SnapEnd{1}}, ""},
      {"CfBegin before Header", {SnapCfBegin{"default"}, SnapCfEnd{}, header, SnapEnd{0}}, ""},
      {"duplicate Header", {header, header, SnapEnd{0}}, ""},
      {"nested CfBegin", {header, SnapCfBegin{"default"}, SnapCfBegin{"merged"}, SnapCfEnd{}, SnapEnd{0}}, ""},
      {"End inside a group", {header, SnapCfBegin{"default"}, SnapEnd{0}}, ""},
      {"oversized record", {header}, std::string("\x01\x00\x00\x04", 4)},
  };
  EnvVar accept("QUORVANE_SNAPSHOT_ACCEPT_SHRINK", "1");  // refusals are not the guard's
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string spool = spool_dir + "/bad.snapspool";
    write_spool(spool, c.frames, c.tail);
    EXPECT_FALSE(sm->install_framed_snapshot(spool, 500));
    EXPECT_EQ(digest(*sm).digest, before.digest);
    EXPECT_EQ(sm->applied_index(), index);
    EXPECT_EQ(files_in_spool_dir(), 0u);
  }
  // Control: the same spool without the fault installs; stray bytes after End are fine.
  const std::string spool = spool_dir + "/good.snapspool";
  write_spool(spool, {header, SnapCfBegin{"default"}, SnapEntries{one}, SnapCfEnd{}, SnapEnd{1}}, "\x01\x02");
  EXPECT_TRUE(sm->install_framed_snapshot(spool, 500));
  EXPECT_EQ(digest(*sm).entry_count, 1u);
}

TEST_F(ShardSnapshotTest, GroupTwiceKeepsTheSecondAndUnnamedFamiliesStay) {
  uint64_t index = 0;
  fill(*sm, 2, "m", 3, index);  // "merged" is not in the stream
  const SnapFrame header = SnapHeader{2, kShard, "k", "l"};
  const std::string spool = spool_dir + "/twice.snapspool";
  write_spool(spool, {header, SnapCfBegin{"default"}, SnapEntries{{{"k1", "a"}}}, SnapCfEnd{}, SnapCfBegin{"default"},
                      SnapEntries{{{"k2", "b"}}}, SnapCfEnd{}, SnapEnd{2}});
  ASSERT_TRUE(sm->install_framed_snapshot(spool, 40));
  EXPECT_FALSE(*db->get(1, "k1"));
  EXPECT_EQ(*db->get(1, "k2"), "b");
  EXPECT_EQ(*db->get(2, "km0"), "v0");
}

TEST_F(ShardSnapshotTest, VerifiedInstallAndReset) {
  uint64_t index = 0;
  fill(*sm, 1, "a", 3, index);
  EXPECT_FALSE(sm->install_verified(std::string(16, '\0'), 50));  // no cached digest
  const auto d = digest(*sm);
  const auto bytes = d.digest_bytes();
  const std::string echo(reinterpret_cast<const char*>(bytes.data()), 16);
  EXPECT_FALSE(sm->install_verified(echo.substr(0, 15), 50));
  fill(*sm, 1, "b", 1, index);
  EXPECT_FALSE(sm->install_verified(echo, 50));  // applied since
  const auto d2 = digest(*sm);
  const auto b2 = d2.digest_bytes();
  ASSERT_TRUE(sm->install_verified(std::string(reinterpret_cast<const char*>(b2.data()), 16), 50));
  EXPECT_EQ(sm->applied_index(), 50u);

  ASSERT_TRUE(sm->reset_for_full_replay());
  EXPECT_EQ(sm->applied_index(), 0u);
  EXPECT_FALSE(sm->cached_state_digest());
  EXPECT_EQ(digest(*sm).entry_count, 0u);
  EXPECT_EQ(sm->flushed_index_with_floor().value_or(0), 50u);  // the floor stays
  EXPECT_EQ(*sm->snapshot_payload(), "");
}

TEST_F(ShardSnapshotTest, StartUpPurgesSpoolsButKeepsIntents) {
  std::ofstream(spool_dir + "/x.snapspool") << "x";
  std::ofstream(spool_dir + "/shard-9-4.snapinstall") << "x";
  EXPECT_EQ(purge_stale_spool_files(spool_dir), 1u);
  auto intent = find_install_intent(spool_dir, kShard);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->second, 4u);
  EXPECT_FALSE(find_install_intent(spool_dir, 8));
}

// A child installs and kills itself at one step; the parent reopens the
// database, finishes what an intent left, and must find the old state or
// the new one.
TEST_F(ShardSnapshotTest, CrashAtEachInstallStepLeavesOldOrNew) {
  uint64_t index = 0;
  fill(*sm, 1, "a", 3000, index);
  fill(*sm, 2, "b", 20, index);
  const auto source = digest(*sm);
  const std::string master = export_to_spool(*sm, "master.bin");
  sm.reset();
  release_db();

  // Old state of the replica: other data, durable.
  open_peer();
  uint64_t peer_index = 0;
  fill(*peer_sm, 1, "old", 1500, peer_index);
  fill(*peer_sm, 2, "old", 7, peer_index);
  const auto old_state = digest(*peer_sm);
  ASSERT_TRUE(peer->force_flush_cfs(std::vector<ColumnFamilyId>{1, 2}));
  peer_sm.reset();
  ASSERT_TRUE(peer->close());
  peer.reset();
  const std::string pristine = root + "/peer-pristine";
  std::filesystem::copy(root + "/peer", pristine, std::filesystem::copy_options::recursive);

  const std::vector<std::pair<std::string, int>> steps = {
      {"validated", 1}, {"intent", 1}, {"cleared", 1}, {"entries", 1}, {"cleared", 2},
      {"entries", 2},   {"flushed", 1}, {"evidence", 1}, {"done", 1}};
  EnvVar small_segments("QUORVANE_SNAPSHOT_RESTORE_FLUSH_BYTES", "20000");  // segment flushes happen too
  for (const auto& [step, nth] : steps) {
    SCOPED_TRACE(step + " #" + std::to_string(nth));
    std::filesystem::remove_all(root + "/peer");
    std::filesystem::copy(pristine, root + "/peer", std::filesystem::copy_options::recursive);
    const std::string spool = spool_dir + "/in.snapspool";
    std::filesystem::copy_file(master, spool, std::filesystem::copy_options::overwrite_existing);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opts = options;
      opts.path = root + "/peer";
      auto r = db::DbImpl::open(opts, fault);
      if (!r) ::_exit(3);
      auto m = make_sm(*r);
      int seen = 0;
      m->set_install_step_hook([&, want = step, nth = nth](std::string_view s) {
        if (s == want && ++seen == nth) ::raise(SIGKILL);
      });
      m->install_framed_snapshot(spool, 900);
      ::_exit(4);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    open_peer();
    const auto resumed = peer_sm->resume_interrupted_install(spool_dir);
    const auto after = digest(*peer_sm);
    if (step == "validated") {
      EXPECT_FALSE(resumed);
      EXPECT_EQ(after.digest, old_state.digest);
    } else if (step == "done") {
      EXPECT_FALSE(resumed);  // the intent was gone: the install had finished
      EXPECT_EQ(after.digest, source.digest);
    } else {
      EXPECT_EQ(resumed, std::optional<uint64_t>(900));
      EXPECT_EQ(after.digest, source.digest);
    }
    EXPECT_FALSE(find_install_intent(spool_dir, kShard));
    peer_sm.reset();
    ASSERT_TRUE(peer->close());
    peer.reset();
    purge_stale_spool_files(spool_dir);
  }
}

}  // namespace
}  // namespace quorvane::raft::sm

namespace quorvane::raft::sm {
namespace {

// The graph family's clear truncates its files after flushing it, so rows
// still in memtables when the clear starts do not survive it, also across a
// reopen; rows outside the range go too (the whole family is emptied).
TEST_F(ShardSnapshotTest, GraphClearLeavesNoUnflushedRows) {
  auto table = db->cf_table_snapshot();
  ASSERT_TRUE(table->at(3)->graph_group.has_value());
  uint64_t index = 0;
  WriteBatch pending;
  pending.put(3, "k-memtable", "c");
  pending.put(3, "z-outside", "d");
  ASSERT_EQ(sm->apply_entry(pending.encode(), ++index).kind, ApplyResult::Kind::Applied);

  // Graph rows live in memtables and graph table files.
  auto rows = [&]() {
    std::vector<std::string> keys;
    EXPECT_TRUE(db->graph_kv_scan_all(3, [&](std::string_view k, std::string_view) { keys.emplace_back(k); }));
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  ASSERT_EQ(rows(), (std::vector<std::string>{"k-memtable", "z-outside"}));
  ASSERT_TRUE(clear_shard_for_restore(*db, 3, true, "k", "l", kShard, 10));
  EXPECT_EQ(rows(), std::vector<std::string>{});
  sm.reset();
  open();
  EXPECT_EQ(rows(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane::raft::sm

namespace quorvane::raft::sm {
namespace {

// An install whose flush fails after it changed the shard keeps its intent;
// the next start finishes it, so the shard ends in the new state.
TEST_F(ShardSnapshotTest, FailedFlushKeepsTheIntentAndTheRestartFinishesIt) {
  open_peer();
  uint64_t peer_index = 0;
  fill(*peer_sm, 1, "new", 50, peer_index);
  const auto wanted = digest(*peer_sm);
  const std::string spool = export_to_spool(*peer_sm);

  uint64_t index = 0;
  fill(*sm, 1, "old", 30, index);
  ASSERT_TRUE(db->force_flush_cfs(std::vector<ColumnFamilyId>{1}));
  fault->inject(util::Fault{.op = util::FaultOp::Open, .path_contains = ".sst", .times = util::kForever});
  EXPECT_FALSE(sm->install_framed_snapshot(spool, 60));
  EXPECT_EQ(sm->applied_index(), index);
  EXPECT_FALSE(std::filesystem::exists(spool));
  auto intent = find_install_intent(spool_dir, kShard);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->second, 60u);

  fault->clear_faults();
  sm.reset();
  open();  // the restart
  sm = make_sm(db);
  EXPECT_EQ(sm->resume_interrupted_install(spool_dir), std::optional<uint64_t>(60));
  EXPECT_EQ(sm->applied_index(), 60u);
  EXPECT_EQ(digest(*sm).digest, wanted.digest);
  EXPECT_FALSE(find_install_intent(spool_dir, kShard));
  EXPECT_FALSE(sm->resume_interrupted_install(spool_dir));
}

}  // namespace
}  // namespace quorvane::raft::sm

namespace quorvane::raft::sm {
namespace {

// Which graph rows are value-log pointers to resolve. This database has no
// value log attached, so a pointer that is resolved yields none.
TEST_F(ShardSnapshotTest, ResolveVectorValueTable) {
  const std::string pointer = std::string(1, '\xfd') + std::string(14, '\x01');
  const std::string node = std::string(8, '\0');
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"vector key with a pointer", "\x02" + node, pointer, std::nullopt},
      {"partitioned vector key with a pointer", std::string("\xfe\0\0\0\x05\x02", 6) + node, pointer, std::nullopt},
      {"role 1 keeps the pointer bytes", "\x01" + node, pointer, pointer},
      {"14 bytes are no pointer", "\x02" + node, pointer.substr(0, 14), pointer.substr(0, 14)},
      {"short node id is no vector key", "\x02" + node.substr(1), pointer, pointer},
      {"plain value", "\x02" + node, "abc", std::string("abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_vector_value(*db, 3, c.key, c.value), c.want);
  }
}

}  // namespace
}  // namespace quorvane::raft::sm
