// Messages between the members of a Raft group, and the messages of a node's
// inbox.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "raft/log/raft_log.h"

namespace quorvane::raft::node {

using log::LogEntry;

struct AppendEntriesRequest {
  uint64_t term = 0;
  uint64_t leader_id = 0;
  uint64_t prev_log_index = 0;
  uint64_t prev_log_term = 0;
  uint64_t leader_commit = 0;
  std::vector<LogEntry> entries;
  // The sending leader's own number for this request, never put on the wire:
  // the leg that carries the call hands it back in the response, so that the
  // leader can tell an answer to its newest request from a late one.
  uint64_t seq = 0;
};

struct AppendEntriesResponse {
  uint64_t term = 0;
  bool success = false;
  uint64_t conflict_term = 0;
  uint64_t conflict_index = 0;
  // The last index the answered request carried (prev_log_index when it had
  // no entries); lets the leader set match_index without remembering requests.
  uint64_t last_index = 0;
  // The answered request's seq (0: unknown).
  uint64_t seq = 0;
};

struct RequestVoteRequest {
  uint64_t term = 0;
  uint64_t candidate_id = 0;
  uint64_t last_log_index = 0;
  uint64_t last_log_term = 0;
  bool pre_vote = false;
};

struct RequestVoteResponse {
  uint64_t term = 0;
  bool vote_granted = false;
  bool pre_vote = false;
};

// Asks the receiver to start an election at once (leadership transfer).
struct TimeoutNowRequest {
  uint64_t term = 0;
  uint64_t leader_id = 0;
};

struct TimeoutNowResponse {
  uint64_t term = 0;
  bool accepted = false;
};

// A leader's whole state machine state at (last_included_index,
// last_included_term), for a follower whose next entry is compacted away.
// state_verified with a digest: the states were proven identical, the
// follower fast-forwards without data.
struct InstallSnapshotRequest {
  uint64_t term = 0;
  uint64_t leader_id = 0;
  uint64_t last_included_index = 0;
  uint64_t last_included_term = 0;
  std::string data;
  bool state_verified = false;
  std::string verified_digest;
};

struct InstallSnapshotResponse {
  uint64_t term = 0;
  bool installed = false;
  // The answered request's last_included_index, never put on the wire: the
  // leg that carries the call hands it back with the answer.
  uint64_t last_included_index = 0;
};

using PeerBody = std::variant<AppendEntriesRequest, AppendEntriesResponse, RequestVoteRequest, RequestVoteResponse,
                              TimeoutNowRequest, TimeoutNowResponse, InstallSnapshotRequest, InstallSnapshotResponse>;

// What an inbound call answers when the node is gone: term 0 and nothing
// granted (AppendEntries: success false, conflict 0/0).
PeerBody node_gone_reply(const PeerBody& request);

struct PeerMessage {
  uint64_t from = 0;
  uint64_t to = 0;
  PeerBody body;
};

// The answer to a proposal: the state machine's apply output, or a refusal
// text. "leadership lost", "raft node closed" (after acceptance) and
// "WAL_PERSIST_FAILED: ..." are indeterminate: the entry may still be
// committed and applied later. Callers must not treat them as "not applied".
using ProposalResult = std::expected<std::string, std::string>;
using ProposalReply = std::function<void(ProposalResult)>;

struct CommittedEntry {
  std::string data;
  uint64_t index = 0;
  uint64_t term = 0;
};

struct CommittedEntries {
  std::vector<CommittedEntry> entries;
  uint64_t snapshot_index = 0;
  uint64_t commit_index = 0;
  uint64_t last_applied = 0;
};

struct ProposeMsg {
  std::string data;
  ProposalReply reply;
};
// An inbound Raft call or reply. With `reply` set (a call handed off by a
// Raft service), the node answers through it; otherwise it sends its answer
// to message.from through the environment.
struct PeerMsg {
  PeerMessage message;
  std::function<void(PeerBody)> reply;
};
struct TransferLeadershipMsg {
  uint64_t target = 0;
  std::function<void(std::expected<void, std::string>)> reply;
};
struct ReadCommittedMsg {
  uint64_t from = 0;
  uint64_t max = 0;
  std::function<void(CommittedEntries)> reply;
};
// The end of a snapshot transfer this node started, as leader, to `peer`
// in `term`.
struct SnapshotResultMsg {
  uint64_t peer = 0;
  uint64_t term = 0;
  bool success = false;
  uint64_t snapshot_index = 0;
};
struct ShutdownMsg {};
// Start an election at once (the shard engine, when it opens a shard that
// should lead): no pre-vote; nothing happens while leading, in a one-member
// group or while state-suspect or state-diverged.
struct CampaignNowMsg {};
// A delayed election start: handled as an election timeout (gates and
// pre-vote included), only by a follower that knows no other leader.
struct ElectionTriggerMsg {};

// A full-state digest of the node's state machine: the key range it covers,
// the digest and the number of entries it covers.
struct StateDigestReply {
  std::string start_key;
  std::string end_key;
  std::array<uint8_t, 16> digest{};
  uint64_t entry_count = 0;
  bool operator==(const StateDigestReply&) const = default;
};

// The digest of the stream of applied operations, with the node's applied
// index when the reply was built.
struct OpStreamDigestReply {
  uint64_t applied_index = 0;
  std::array<uint8_t, 16> op_digest{};
  uint64_t anchor_index = 0;   // the op-digest anchor entry the chain starts at
  uint64_t covered_index = 0;  // the digest covers the op stream up to here
  bool operator==(const OpStreamDigestReply&) const = default;
};

// Absent when the state machine keeps no digest (or its digest job failed).
struct StateDigestMsg {
  std::function<void(std::optional<StateDigestReply>)> reply;
};
struct OpStreamDigestMsg {
  std::function<void(std::optional<OpStreamDigestReply>)> reply;
};
// A peer answered a heartbeat of this node's with its term.
struct PeerContactMsg {
  uint64_t peer = 0;
  uint64_t term = 0;
};

// Every request that carries a reply function is answered through it exactly
// once; a node that is gone answers as documented on each handoff.
using RaftInboxMsg = std::variant<ProposeMsg, PeerMsg, TransferLeadershipMsg, ReadCommittedMsg, SnapshotResultMsg,
                                  ShutdownMsg, StateDigestMsg, OpStreamDigestMsg, PeerContactMsg, CampaignNowMsg,
                                  ElectionTriggerMsg>;

}  // namespace quorvane::raft::node
