#include "raft/node/config.h"

#include "util/env.h"

namespace quorvane::raft::node {

RaftGroupConfig RaftGroupConfig::from_env() {
  RaftGroupConfig c;
  c.election_timeout_min_ms = util::env_u64("QUORVANE_ELECTION_TIMEOUT_MIN_MS", 1000);
  c.election_timeout_max_ms = util::env_u64("QUORVANE_ELECTION_TIMEOUT_MAX_MS", 2000);
  c.heartbeat_interval_ms = util::env_u64("QUORVANE_HEARTBEAT_INTERVAL_MS", 200);
  c.pre_vote = util::env_bool("QUORVANE_RAFT_PREVOTE", true);
  return c;
}

std::vector<uint64_t> RaftGroupConfig::other_peers() const {
  std::vector<uint64_t> out;
  for (const auto& p : peers)
    if (p.id != node_id) out.push_back(p.id);
  return out;
}

std::vector<uint64_t> RaftGroupConfig::voting_peers() const {
  std::vector<uint64_t> out;
  for (const auto& p : peers)
    if (p.id != node_id && !is_learner(p.id)) out.push_back(p.id);
  return out;
}

uint64_t RaftGroupConfig::quorum() const {
  if (peers.empty()) return 1;
  uint64_t v = 0;
  for (const auto& p : peers)
    if (!is_learner(p.id)) ++v;
  return v / 2 + 1;
}

std::optional<std::string> RaftGroupConfig::address_of(uint64_t id) const {
  if (resolver) {
    if (auto a = resolver(id)) return a;
  }
  for (const auto& p : peers)
    if (p.id == id) return p.address;
  return std::nullopt;
}

}  // namespace quorvane::raft::node
