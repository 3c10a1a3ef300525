// The leader's heartbeat-tick watchdogs: op-digest anchors (when one is
// minted, its cooldown, its roll-back) and the commit-stall warning (when it
// is logged, what it says, and what restarts it).
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::MemStorage;

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) previous = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous) ::setenv(name, previous->c_str(), 1);
    else ::unsetenv(name);
  }

 private:
  const char* name;
  std::optional<std::string> previous;
};

// A state machine that records what it applies and reports digest support
// and an op-stream digest as the test sets them.
class DigestSm final : public StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t, std::string_view data) override {
    applied.emplace_back(index, std::string(data));
    return std::string("ok");
  }
  bool digest_support() const override { return support; }
  std::optional<OpStreamDigest> op_stream_digest() override { return digest; }

  bool support = true;
  std::optional<OpStreamDigest> digest;
  std::vector<std::pair<uint64_t, std::string>> applied;
};

OpStreamDigest some_digest() { return OpStreamDigest{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 7, 40}; }

struct Group {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<DigestSm> sm = std::make_shared<DigestSm>();
  std::unique_ptr<RaftNode> node;

  // Members 1..members; node 1 leads (a multi-member group after winning
  // the votes of 2 and 3). Election timeouts are far beyond any test's
  // span, so a leader that hears from nobody keeps leading.
  explicit Group(uint64_t members, bool metadata = false, std::optional<wal::ReplayedLog> replayed = std::nullopt,
                 bool digest_support = true) {
    sm->support = digest_support;
    RaftGroupConfig c;
    c.peers.clear();
    for (uint64_t id = 1; id <= members; ++id) c.peers.push_back({id, fmt::format("10.0.0.{}:7379", id)});
    c.group_id = 9;
    c.metadata_group = metadata;
    c.election_timeout_min_ms = 100'000'000;
    c.election_timeout_max_ms = 100'000'000;
    node = std::make_unique<RaftNode>(c, sm, storage, env, std::move(replayed));
    node->start();
    if (members > 1) {
      env->now += 100'000'001;
      run();
      for (bool pre : {true, false}) {
        for (uint64_t voter : {2, 3}) {
          node->enqueue(PeerMsg{{voter, 1, RequestVoteResponse{node->current_term(), true, pre}}});
        }
        run();
      }
    }
    EXPECT_EQ(node->role(), RaftRole::Leader);
  }
  void run() {
    for (int i = 0; i < 100000 && node->run_once(); ++i) {
    }
  }
  // Advances the clock and runs whatever became due (at most one tick).
  void step(uint64_t ms) {
    env->now += ms;
    run();
  }
  std::vector<uint64_t> anchors() const {
    std::vector<uint64_t> out;
    const auto& log = node->raft_log();
    for (const auto& e : log.entries_from(log.snapshot_index() + 1, UINT64_MAX)) {
      if (e.data == OP_DIGEST_ANCHOR_KEY) out.push_back(e.index);
    }
    return out;
  }
};

TEST(OpDigestAnchor, KeyBytes) {
  const char expected[] = {'z', 'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', ':', 'o', 'p', '-', 'd', 'i',
                           'g', 'e', 's', 't', '-', 'a', 'n', 'c', 'h', 'o', 'r', ':', 'v', '1'};
  EXPECT_EQ(OP_DIGEST_ANCHOR_KEY, std::string_view(expected, sizeof expected));
  EXPECT_EQ(OP_DIGEST_ANCHOR_KEY.size(), 29u);
}

// A one-member leader's first tick, under each condition that decides
// whether an anchor is minted.
TEST(OpDigestAnchor, WhenTheFirstLeaderTickMints) {
  struct Case {
    const char* name;
    const char* switch_value;  // nullptr: unset
    bool metadata;
    bool support;
    bool has_digest;
    bool exhausted;
    bool minted;
  };
  const Case cases[] = {
      {"on by default", nullptr, false, true, false, false, true},
      {"switch 0", "0", false, true, false, false, false},
      {"switch off", "off", false, true, false, false, false},
      {"switch false", "false", false, true, false, false, false},
      {"switch TRUE in capitals", "TRUE", false, true, false, false, true},
      {"switch yes", "yes", false, true, false, false, true},
      {"switch with another word", "enabled", false, true, false, false, false},
      {"shard without digest support", nullptr, false, false, false, false, false},
      {"shard whose machine already keeps a digest", nullptr, false, true, true, false, false},
      {"metadata group without digest support", nullptr, true, false, false, false, true},
      {"metadata group, machine reporting a digest", nullptr, true, false, true, false, true},
      {"log index space exhausted", nullptr, false, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv sw("QUORVANE_OPSTREAM_DIGEST", c.switch_value);
    std::optional<wal::ReplayedLog> replayed;
    if (c.exhausted) {
      replayed.emplace();
      replayed->snapshot_index = log::kMaxLogIndex;
      replayed->snapshot_term = 1;
      replayed->current_term = 1;
    }
    ::testing::internal::CaptureStderr();
    Group g(1, c.metadata, std::move(replayed));
    g.sm->support = c.support;
    if (c.has_digest) g.sm->digest = some_digest();
    g.run();
    std::string out = ::testing::internal::GetCapturedStderr();
    if (!c.minted) {
      EXPECT_TRUE(g.anchors().empty());
      EXPECT_EQ(out.find("op-digest anchor"), std::string::npos) << out;
      continue;
    }
    // The no-op is entry 1, the anchor entry 2, committed and applied at once.
    ASSERT_EQ(g.anchors(), std::vector<uint64_t>{2});
    EXPECT_EQ(g.node->commit_index(), 2u);
    EXPECT_EQ(g.node->last_applied(), 2u);
    ASSERT_FALSE(g.sm->applied.empty());
    EXPECT_EQ(g.sm->applied.back(), (std::pair<uint64_t, std::string>{2, std::string(OP_DIGEST_ANCHOR_KEY)}));
    ASSERT_EQ(g.storage->durable.size(), 2u);
    EXPECT_EQ(g.storage->durable[1].data, OP_DIGEST_ANCHOR_KEY);
    EXPECT_NE(out.find(fmt::format("[INFO] quorvane::raft::node: [raft 9] minted op-digest anchor entry at index 2 "
                                   "(term {})\n",
                                   g.node->current_term())),
              std::string::npos)
        << out;
  }
}

// Ticks keep coming every 200 ms; attempts are 600 s apart.
TEST(OpDigestAnchor, AtMostOneAttemptPerCooldown) {
  ScopedEnv sw("QUORVANE_OPSTREAM_DIGEST", nullptr);
  Group g(1);
  g.run();
  ASSERT_EQ(g.anchors().size(), 1u);
  for (int i = 0; i < 50; ++i) g.step(200);
  EXPECT_EQ(g.anchors().size(), 1u);
  // A tick 1 ms short of the cooldown, then the next tick.
  g.step(kOpDigestAnchorCooldownMs - 50 * 200 - 1);
  EXPECT_EQ(g.anchors().size(), 1u) << "minted before the cooldown ended";
  g.step(200);
  EXPECT_EQ(g.anchors().size(), 2u);
}

TEST(OpDigestAnchor, FailedWriteIsRolledBackAndWaitsTheWholeCooldown) {
  ScopedEnv sw("QUORVANE_OPSTREAM_DIGEST", nullptr);
  Group g(1);
  ASSERT_EQ(g.node->raft_log().last_index(), 1u);
  g.storage->fail_entries = true;
  ::testing::internal::CaptureStderr();
  g.run();
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(g.node->raft_log().last_index(), 1u) << "the anchor stayed in the log";
  EXPECT_EQ(g.node->commit_index(), 1u);
  std::string error = engine::DbError::io(std::string(wal::kIoFailedText)).to_string();
  EXPECT_NE(out.find(fmt::format("[WARN] quorvane::raft::node: [raft 9] failed to persist op-digest anchor entry "
                                 "index=2: {} — rolled back, will retry after the mint cooldown\n",
                                 error)),
            std::string::npos)
      << out;

  g.storage->fail_entries = false;
  g.step(kOpDigestAnchorCooldownMs - 1);
  EXPECT_TRUE(g.anchors().empty()) << "a failed attempt must start the cooldown too";
  g.step(200);
  EXPECT_EQ(g.anchors(), std::vector<uint64_t>{2});
  EXPECT_EQ(g.node->commit_index(), 2u);
}

// A shard whose replicas already keep a digest mints nothing on its ticks,
// but a successful snapshot transfer asks for a fresh anchor, at most once
// per cooldown; a failed one does not.
TEST(OpDigestAnchor, SnapshotTransferForcesAnAnchorOncePerCooldown) {
  ScopedEnv sw("QUORVANE_OPSTREAM_DIGEST", nullptr);
  Group g(3);
  g.sm->digest = some_digest();
  for (int i = 0; i < 25; ++i) g.step(200);
  EXPECT_TRUE(g.anchors().empty());

  uint64_t term = g.node->current_term();
  struct Step {
    uint64_t advance_ms;
    bool success;
    size_t anchors_after;
  };
  const Step steps[] = {
      {0, false, 0},                               // a failed transfer asks for nothing
      {0, true, 1},                                // forced mint
      {300'000, true, 1},                          // within the cooldown
      {kOpDigestAnchorCooldownMs - 300'000 - 1, true, 1},
      {1, true, 2},                                // the cooldown has run out
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("+{}ms success={}", s.advance_ms, s.success));
    g.env->now += s.advance_ms;
    g.node->enqueue(SnapshotResultMsg{3, term, s.success, 1});
    g.run();
    EXPECT_EQ(g.anchors().size(), s.anchors_after);
    ASSERT_EQ(g.node->role(), RaftRole::Leader);
  }
  // The anchor is shipped to the peers like any entry.
  bool shipped = false;
  for (const auto& m : g.env->sent) {
    if (auto* req = std::get_if<AppendEntriesRequest>(&m.body)) {
      for (const auto& e : req->entries) shipped = shipped || e.data == OP_DIGEST_ANCHOR_KEY;
    }
  }
  g.step(200);
  for (const auto& m : g.env->sent) {
    if (auto* req = std::get_if<AppendEntriesRequest>(&m.body)) {
      for (const auto& e : req->entries) shipped = shipped || e.data == OP_DIGEST_ANCHOR_KEY;
    }
  }
  EXPECT_TRUE(shipped);
}

TEST(OpDigestAnchor, FollowerNeverMints) {
  ScopedEnv sw("QUORVANE_OPSTREAM_DIGEST", nullptr);
  Group g(3);
  g.node->enqueue(PeerMsg{{2, 1, AppendEntriesResponse{g.node->current_term() + 1, false, 0, 0, 0}}});
  g.run();
  ASSERT_EQ(g.node->role(), RaftRole::Follower);
  size_t before = g.anchors().size();
  g.node->on_snapshot_result(3, g.node->current_term(), true, 1);
  for (int i = 0; i < 10; ++i) g.step(kOpDigestAnchorCooldownMs / 5);
  EXPECT_EQ(g.anchors().size(), before);
}

// ---- commit stall ----

struct Warning {
  uint64_t at_ms;  // since the stall began
  std::string line;
};

// A three-member leader whose commit index sits at 100 while its log reaches
// 105; node 2 acknowledged up to 100, node 3 nothing. Steps of 700 ms, one
// tick each; the stall begins at the first of them. No anchors here: the
// state machine has no digest support.
struct Stalled {
  Group g{3, false, std::nullopt, false};
  uint64_t start = 0;

  Stalled() {
    for (int i = 0; i < 104; ++i) g.node->enqueue(ProposeMsg{fmt::format("w{}", i), nullptr});
    g.run();
    g.node->enqueue(PeerMsg{{2, 1, AppendEntriesResponse{g.node->current_term(), true, 0, 0, 100}}});
    g.run();
    EXPECT_EQ(g.node->commit_index(), 100u);
    EXPECT_EQ(g.node->raft_log().last_index(), 105u);
    start = g.env->now + 700;
  }
  // Steps until `until_ms` after the stall began, collecting warnings.
  std::vector<Warning> steps_until(uint64_t until_ms) {
    std::vector<Warning> out;
    while (g.env->now + 700 <= start + until_ms) {
      ::testing::internal::CaptureStderr();
      g.step(700);
      std::string text = ::testing::internal::GetCapturedStderr();
      for (size_t pos = text.find("COMMIT STALLED"); pos != std::string::npos;
           pos = text.find("COMMIT STALLED", pos + 1)) {
        size_t begin = text.rfind('\n', pos);
        begin = begin == std::string::npos ? 0 : begin + 1;
        out.push_back({g.env->now - start, text.substr(begin, text.find('\n', pos) - begin)});
      }
    }
    return out;
  }
};

TEST(CommitStall, WarnsOnceTheThresholdHasPassedThenAtMostOncePerThreshold) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<uint64_t> warnings_at;
  };
  // First tick at or after the threshold (ticks at multiples of 700 ms), then
  // the first tick at least the threshold after that.
  const Case cases[] = {
      {nullptr, {15'400, 30'800}},
      {"abc", {15'400, 30'800}},
      {"", {15'400, 30'800}},
      {"+", {15'400, 30'800}},
      {"-5", {15'400, 30'800}},
      {"99999999999999999999", {15'400, 30'800}},
      {"+20", {20'300, 40'600}},
      {"7", {7'000, 14'000, 21'000, 28'000, 35'000}},
      {"0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? fmt::format("\"{}\"", c.value) : std::string("unset"));
    ScopedEnv threshold("QUORVANE_COMMIT_STALL_WARN_SECS", c.value);
    Stalled s;
    std::vector<uint64_t> at;
    for (const auto& w : s.steps_until(41'000)) at.push_back(w.at_ms);
    EXPECT_EQ(at, c.warnings_at);
  }
}

TEST(CommitStall, WarningTextAndRestartWhenTheCommitIndexMoves) {
  ScopedEnv threshold("QUORVANE_COMMIT_STALL_WARN_SECS", nullptr);
  Stalled s;
  auto first = s.steps_until(15'400);
  ASSERT_EQ(first.size(), 1u);
  std::string summary = fmt::format("{}", fmt::join(s.g.node->progress_summary(), ", "));
  EXPECT_NE(summary.find("peer2("), std::string::npos);
  EXPECT_NE(summary.find(", peer3("), std::string::npos);
  EXPECT_EQ(first[0].line.substr(first[0].line.find("[WARN]")),
            fmt::format("[WARN] quorvane::raft::node: [raft 9] COMMIT STALLED 15s as leader term {}: commit=100 "
                        "last_index=105 snapshot_index=0 — {}",
                        s.g.node->current_term(), summary));

  // The commit index moves to 101 just after the warning at 15.4 s: the next
  // tick (16.1 s) starts the stall over, so the next warning comes 15 s
  // after it, at 31.5 s, not at 30.8 s.
  s.g.node->enqueue(PeerMsg{{2, 1, AppendEntriesResponse{s.g.node->current_term(), true, 0, 0, 101}}});
  s.g.run();
  ASSERT_EQ(s.g.node->commit_index(), 101u);
  auto next = s.steps_until(31'500);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].at_ms, 31'500u);
  EXPECT_NE(next[0].line.find("COMMIT STALLED 15s as leader term"), std::string::npos) << next[0].line;
  EXPECT_NE(next[0].line.find("commit=101 last_index=105"), std::string::npos) << next[0].line;

  // Caught up: no stall, and no warning however long it stays so.
  s.g.node->enqueue(PeerMsg{{2, 1, AppendEntriesResponse{s.g.node->current_term(), true, 0, 0, 105}}});
  s.g.run();
  ASSERT_EQ(s.g.node->commit_index(), 105u);
  EXPECT_TRUE(s.steps_until(80'000).empty());
}

}  // namespace
}  // namespace quorvane::raft::node
