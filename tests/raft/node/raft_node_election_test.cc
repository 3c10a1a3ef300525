// Elections and replication at the edges found in review: the leader's
// retry point after a refusal (and healing a follower it had matched), one
// resend chain per peer, the boot-safety hold-offs as they expire, and the
// two election inbox kinds (CampaignNow, ElectionTrigger) with their gates.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;
using testing::count_of;

RaftGroupConfig group(uint64_t n, uint64_t self = 1) {
  RaftGroupConfig c = testing::numbered_group(n, self, 9);
  c.suspect_holdoff_ms = 5000;
  return c;
}

struct Node {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::unique_ptr<RaftNode> node;

  explicit Node(RaftGroupConfig c) {
    node = std::make_unique<RaftNode>(std::move(c), std::make_shared<KvStateMachine>(), storage, env);
    node->start();
  }
  void run() {
    for (int i = 0; i < 100000 && node->run_once(); ++i) {
    }
  }
  void deliver(uint64_t from, PeerBody body) { node->enqueue(PeerMsg{{from, node->config().node_id, std::move(body)}}); }
  void elect() {
    env->now += 1000;
    run();
    deliver(2, RequestVoteResponse{node->current_term(), true, false});
    run();
    ASSERT_EQ(node->role(), RaftRole::Leader);
  }
  std::vector<AppendEntriesRequest> appends_to(uint64_t peer) const {
    std::vector<AppendEntriesRequest> out;
    for (const auto& m : env->sent)
      if (auto* a = std::get_if<AppendEntriesRequest>(&m.body); a && m.to == peer) out.push_back(*a);
    return out;
  }
  size_t vote_requests() const {
    size_t n = 0;
    for (const auto& m : env->sent) n += std::holds_alternative<RequestVoteRequest>(m.body) ? 1 : 0;
    return n;
  }
  // Proposes `n` entries and lets peer 2 acknowledge all of them.
  void replicate(int n) {
    for (int i = 0; i < n; ++i) {
      node->enqueue(ProposeMsg{"\x05" + std::to_string(i), nullptr});
      run();
    }
    deliver(2, AppendEntriesResponse{node->current_term(), true, 0, 0, node->raft_log().last_index()});
    run();
  }
};

TEST(RaftNodeReplication, RefusalsMoveTheRetryPointAsTheFollowerAsks) {
  struct Case {
    const char* name;
    uint64_t conflict_index;
    uint64_t next_before;  // 0: leave the leader's own value
    uint64_t next_after;
    bool match_reset;
  };
  const Case cases[] = {
      {"conflict 0 walks back by one", 0, 0, 6, false},
      {"conflict 0 at next 1 stays at 1", 0, 1, 1, true},
      {"conflict index is taken even above the old next", 40, 10, 40, false},
      {"conflict index below the match point is taken", 3, 0, 3, false},
      {"conflict 1 (diverged or snapshot heal) restarts from 1 and forgets the match", 1, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(group(3));
    n.elect();
    n.replicate(5);  // no-op + 5 entries, all on peer 2
    uint64_t t = n.node->current_term();
    ASSERT_EQ(n.node->match_index_of(2), 6u);
    ASSERT_EQ(n.node->next_index_of(2), 7u);
    if (c.next_before != 0) {
      // Walk the leader down to the wanted next index with conflict hints.
      n.deliver(2, AppendEntriesResponse{t, false, 0, c.next_before, 0});
      n.run();
      ASSERT_EQ(n.node->next_index_of(2), c.next_before);
    }
    n.env->sent.clear();
    n.deliver(2, AppendEntriesResponse{t, false, 0, c.conflict_index, 0});
    n.run();
    EXPECT_EQ(n.node->next_index_of(2), c.next_after);
    EXPECT_EQ(n.node->match_index_of(2), c.match_reset ? 0u : 6u);
    auto sent = n.appends_to(2);
    ASSERT_FALSE(sent.empty()) << "a refusal of the newest request is answered at once";
    EXPECT_EQ(sent.back().prev_log_index, c.next_after - 1);
  }
}

// A follower the leader had matched comes back diverged (it answers
// conflict index 1 to everything but the whole log from index 1): the leader
// must go back to 1, or the replica never heals.
TEST(RaftNodeReplication, LeaderHealsADivergedFollowerItHadMatched) {
  Node leader(group(3));
  leader.elect();
  leader.replicate(5);
  RaftGroupConfig fc = group(3, 2);
  fc.boot_hole = true;  // starts state-diverged
  Node follower(fc);
  uint64_t t = leader.node->current_term();
  for (int round = 0; round < 10 && follower.node->state_diverged(); ++round) {
    leader.env->sent.clear();
    leader.env->now += 100;  // a heartbeat tick
    leader.run();
    for (auto& a : leader.appends_to(2)) {
      std::optional<PeerBody> reply;
      follower.node->enqueue(PeerMsg{{1, 2, a}, [&](PeerBody b) { reply = std::move(b); }});
      follower.run();
      ASSERT_TRUE(reply);
      leader.deliver(2, *reply);
      leader.run();
    }
  }
  EXPECT_FALSE(follower.node->state_diverged()) << "the leader never re-sent its log from index 1";
  EXPECT_EQ(follower.node->raft_log().last_index(), leader.node->raft_log().last_index());
  EXPECT_EQ(leader.node->match_index_of(2), leader.node->raft_log().last_index());
  EXPECT_EQ(leader.node->current_term(), t);
}

// Every tick starts a new request; a refusal of a request that a newer one
// has overtaken must not start a chain of its own, or the traffic to a
// refusing follower grows by one chain per heartbeat.
TEST(RaftNodeReplication, OnlyTheNewestRequestsRefusalIsResent) {
  Node n(group(3));
  n.elect();
  n.replicate(3);
  uint64_t t = n.node->current_term();
  n.env->sent.clear();
  n.env->now += 100;
  n.run();
  auto first = n.appends_to(2);
  ASSERT_EQ(first.size(), 1u);
  n.env->now += 100;
  n.run();
  auto both = n.appends_to(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].seq, both[1].seq);

  n.env->sent.clear();
  n.deliver(2, AppendEntriesResponse{t, false, 0, 0, both[0].prev_log_index, both[0].seq});
  n.run();
  EXPECT_TRUE(n.appends_to(2).empty()) << "a newer request is in flight: no resend";
  EXPECT_EQ(n.node->next_index_of(2), 4u) << "the retry point still moves";
  n.deliver(2, AppendEntriesResponse{t, false, 0, 0, both[1].prev_log_index, both[1].seq});
  n.run();
  ASSERT_EQ(n.appends_to(2).size(), 1u) << "the newest request's refusal is resent at once";

  // Over many ticks against a follower that refuses everything, the number
  // of requests per tick stays one (plus the one resend per refusal).
  n.env->sent.clear();
  for (int tick = 0; tick < 20; ++tick) {
    n.env->now += 100;
    n.run();
    auto sent = n.appends_to(2);
    n.env->sent.clear();
    for (auto& a : sent) n.deliver(2, AppendEntriesResponse{t, false, 0, 0, a.prev_log_index, a.seq});
    n.run();
    EXPECT_LE(n.appends_to(2).size(), 1u) << "tick " << tick;
    n.env->sent.clear();
  }
}

// A success answer of an overtaken request does not start a chain either.
TEST(RaftNodeReplication, OnlyTheNewestSuccessContinuesTheCatchUp) {
  Node n(group(3));
  n.elect();
  for (int i = 0; i < 300; ++i) n.node->enqueue(ProposeMsg{"\x05" + std::to_string(i), nullptr});
  n.run();
  uint64_t t = n.node->current_term();
  n.deliver(2, AppendEntriesResponse{t, false, 0, 1, 0});
  n.run();
  n.env->sent.clear();
  n.env->now += 100;
  n.run();
  n.env->now += 100;
  n.run();
  auto sent = n.appends_to(2);
  ASSERT_EQ(sent.size(), 2u);
  n.env->sent.clear();
  n.deliver(2, AppendEntriesResponse{t, true, 0, 0, sent[0].entries.back().index, sent[0].seq});
  n.run();
  EXPECT_TRUE(n.appends_to(2).empty());
  n.deliver(2, AppendEntriesResponse{t, true, 0, 0, sent[1].entries.back().index, sent[1].seq});
  n.run();
  EXPECT_EQ(n.appends_to(2).size(), 1u);
}

class CapturedLog {
 public:
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

TEST(RaftNodeHoldOff, SuspectHoldOffZeroMeansNeverAndExpiryClearsTheFlag) {
  {
    SCOPED_TRACE("hold-off 0: never");
    auto cfg = group(3);
    cfg.boot_suspect = true;
    cfg.suspect_holdoff_ms = 0;
    Node n(cfg);
    EXPECT_FALSE(n.node->may_stand_for_election());
    n.env->now += 100'000'000;
    n.run();
    EXPECT_EQ(n.vote_requests(), 0u);
    EXPECT_TRUE(n.node->state_suspect());
  }
  {
    SCOPED_TRACE("hold-off 5000: refuses, logs, then stands and clears the flag");
    auto cfg = group(3);
    cfg.boot_suspect = true;
    Node n(cfg);
    CapturedLog cap;
    n.env->now += 2500;
    n.run();
    EXPECT_EQ(n.vote_requests(), 0u);
    n.env->now += 2500;
    n.run();
    std::string log = cap.take();
    EXPECT_EQ(count_of(log, "[raft 9] election timeout while state-suspect: refusing candidacy (unverified for "), 1u)
        << log;
    EXPECT_EQ(count_of(log, "[raft 9] state-suspect hold-off expired after "), 1u) << log;
    EXPECT_EQ(count_of(log, " without a verification opportunity — standing for election UNVERIFIED"), 1u);
    EXPECT_GT(n.vote_requests(), 0u);
    EXPECT_FALSE(n.node->state_suspect());
    EXPECT_FALSE(n.node->cells()->suspect_flag.load());
  }
}

TEST(RaftNodeHoldOff, BootHoleHoldOffGrowsWithTheGapAndClearsTheFlagsOnExpiry) {
  struct Case {
    uint64_t gap;
    uint64_t extra_ms;
  };
  for (const Case& c : {Case{0, 0}, Case{250, 25'000}, Case{5000, 60'000}}) {
    SCOPED_TRACE(::testing::Message() << "gap " << c.gap);
    auto cfg = group(3);
    cfg.boot_hole = true;
    cfg.boot_hole_entries = c.gap;
    Node n(cfg);
    EXPECT_TRUE(n.node->state_diverged());
    CapturedLog cap;
    n.env->now += boot_hole_holdoff_ms() + c.extra_ms - 1;
    n.run();
    EXPECT_EQ(n.vote_requests(), 0u);
    EXPECT_TRUE(n.node->state_diverged());
    n.env->now += 1000;  // the next election timeout, past the hold-off
    n.run();
    std::string log = cap.take();
    EXPECT_GE(count_of(log, "[raft 9] election timeout while state-DIVERGED: refusing candidacy until the leader "
                            "re-installs this shard's state"),
              1u);
    EXPECT_EQ(count_of(log, fmt::format("with no leader to heal from (all replicas hole-flagged?) — standing for "
                                        "election WITH a proven hole of {} entr(ies)",
                                        c.gap)),
              1u)
        << log;
    EXPECT_FALSE(n.node->state_diverged());
    EXPECT_FALSE(n.node->cells()->diverged_flag.load());
    EXPECT_GT(n.vote_requests(), 0u);
  }
}

TEST(RaftNodeInbox, CampaignNowStartsAnElectionUnlessGated) {
  struct Case {
    const char* name;
    uint64_t members;
    bool suspect;
    bool diverged;
    bool learner;
    bool campaigns;
  };
  const Case cases[] = {
      {"follower of three", 3, false, false, false, true},
      {"state-suspect", 3, true, false, false, false},
      {"state-diverged", 3, false, true, false, false},
      {"one member (already leader)", 1, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = group(c.members);
    cfg.pre_vote = true;
    cfg.boot_suspect = c.suspect;
    cfg.boot_hole = c.diverged;
    Node n(cfg);
    n.run();
    uint64_t term = n.node->current_term();
    n.env->sent.clear();
    n.node->enqueue(CampaignNowMsg{});
    n.run();
    EXPECT_EQ(n.node->current_term(), c.campaigns ? term + 1 : term);
    if (c.campaigns) {
      EXPECT_EQ(n.node->role(), RaftRole::Candidate);
      ASSERT_EQ(n.vote_requests(), c.members - 1);
      EXPECT_FALSE(std::get<RequestVoteRequest>(n.env->sent.front().body).pre_vote) << "no pre-vote round";
    } else {
      EXPECT_EQ(n.vote_requests(), 0u);
    }
  }
  // A leader ignores it.
  Node n(group(3));
  n.elect();
  uint64_t term = n.node->current_term();
  n.node->enqueue(CampaignNowMsg{});
  n.run();
  EXPECT_EQ(n.node->current_term(), term);
  EXPECT_EQ(n.node->role(), RaftRole::Leader);
}

TEST(RaftNodeInbox, ElectionTriggerRunsTheElectionTimeoutOnlyForALeaderlessFollower) {
  {
    SCOPED_TRACE("leaderless follower: pre-vote round like a timeout");
    auto cfg = group(3);
    cfg.pre_vote = true;
    Node n(cfg);
    n.run();
    uint64_t term = n.node->current_term();
    n.node->enqueue(ElectionTriggerMsg{});
    n.run();
    EXPECT_EQ(n.node->current_term(), term) << "pre-vote leaves the term";
    ASSERT_EQ(n.vote_requests(), 2u);
    EXPECT_TRUE(std::get<RequestVoteRequest>(n.env->sent.front().body).pre_vote);
  }
  {
    SCOPED_TRACE("a follower that knows its leader does nothing");
    Node n(group(3));
    n.deliver(2, AppendEntriesRequest{3, 2, 0, 0, 0, {}});
    n.run();
    ASSERT_EQ(n.node->leader_id(), 2u);
    n.env->sent.clear();
    n.node->enqueue(ElectionTriggerMsg{});
    n.run();
    EXPECT_EQ(n.vote_requests(), 0u);
  }
  {
    SCOPED_TRACE("a learner goes through the learner gate");
    auto cfg = group(3);
    cfg.learners = {1};
    Node n(cfg);
    n.node->enqueue(ElectionTriggerMsg{});
    n.run();
    EXPECT_EQ(n.vote_requests(), 0u);
  }
  {
    SCOPED_TRACE("state-suspect does nothing");
    auto cfg = group(3);
    cfg.boot_suspect = true;
    cfg.suspect_holdoff_ms = 1;
    Node n(cfg);
    n.env->now += 10;
    n.node->enqueue(ElectionTriggerMsg{});
    n.run();
    EXPECT_EQ(n.vote_requests(), 0u);
  }
}

}  // namespace
}  // namespace quorvane::raft::node
