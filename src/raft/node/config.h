// The configuration of one Raft group and the membership questions asked of
// it. Built once at node start and never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::raft::node {

struct Peer {
  uint64_t id = 0;
  std::string address;
};

struct RaftGroupConfig {
  // Every member, this node included, in a fixed order.
  std::vector<Peer> peers{{1, "127.0.0.1:7379"}};
  std::set<uint64_t> learners;
  uint64_t node_id = 1;
  uint64_t group_id = 0;
  uint64_t election_timeout_min_ms = 1000;
  uint64_t election_timeout_max_ms = 2000;
  uint64_t heartbeat_interval_ms = 200;
  bool pre_vote = true;
  // Start applying at the log's snapshot point instead of the commit index.
  bool reapply_from_snapshot = false;
  // Boot-safety inputs from the owner's own checks (ignored by a one-member
  // group): an unclean shutdown starts the node state-suspect; a proven hole
  // in the applied state, or a divergence carried over from the last close,
  // starts it state-diverged.
  bool boot_suspect = false;
  bool boot_hole = false;
  bool proven_diverged = false;
  // How long a state-suspect node waits from construction before it may
  // stand for election.
  // 0: never (only a verification or a heal releases the node).
  uint64_t suspect_holdoff_ms = 120000;
  // Entries found missing at boot (with boot_hole): the boot-hole hold-off
  // grows by 100 ms per missing entry, at most by 60 s, so the replica that
  // lost least stands first.
  uint64_t boot_hole_entries = 0;
  // High-watermark of the in-memory log's data bytes: above it the leader
  // refuses proposals; half of it wakes the backpressure daemon. 0 turns
  // both off.
  uint64_t backpressure_high_bytes = 536870912;
  // Log compaction: the in-memory log is compacted once last_applied is
  // this many entries past its snapshot point (0 turns the whole flush,
  // truncation and compaction pass off), keeping snapshot_trailing entries
  // behind last_applied for followers that are a little behind.
  uint64_t snapshot_threshold = 10000;
  uint64_t snapshot_trailing = 100;
  // The metadata plane's group rather than a shard: its leader mints an
  // op-digest anchor at every cooldown whatever its state machine reports
  // (the metadata state machine keeps no digests of its own).
  bool metadata_group = false;
  // Asked first for a peer's address (leader hints); the peers list otherwise.
  std::function<std::optional<std::string>(uint64_t)> resolver;

  // Defaults from QUORVANE_ELECTION_TIMEOUT_MIN_MS (1000),
  // QUORVANE_ELECTION_TIMEOUT_MAX_MS (2000), QUORVANE_HEARTBEAT_INTERVAL_MS
  // (200) and QUORVANE_RAFT_PREVOTE (on); 0 gives the default.
  static RaftGroupConfig from_env();

  // Ids of the other members, learners included, in list order.
  std::vector<uint64_t> other_peers() const;
  // other_peers without the learners.
  std::vector<uint64_t> voting_peers() const;
  // floor(v / 2) + 1 over the voting members (this node included); 1 when
  // there are no peers.
  uint64_t quorum() const;
  bool self_is_learner() const { return is_learner(node_id); }
  bool is_learner(uint64_t id) const { return !learners.empty() && learners.count(id) > 0; }
  bool single_member() const { return peers.size() == 1; }
  std::optional<std::string> address_of(uint64_t id) const;
};

}  // namespace quorvane::raft::node
