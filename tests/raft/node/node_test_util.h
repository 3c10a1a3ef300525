// Fakes for driving a RaftNode in tests: a manual clock and outbox, an
// in-memory storage with switchable failures, and a key-value state machine.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/batch/write_batch.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node::testing {

class FakeEnvironment final : public RaftEnvironment {
 public:
  uint64_t now_ms() override { return now; }
  uint64_t random_u64() override { return next_random++; }
  void send(PeerMessage m) override { sent.push_back(std::move(m)); }
  std::optional<uint64_t> disk_free_bytes() override { return disk_free; }
  uint64_t wall_ms() override { return wall; }
  // Blocking work runs at once unless deferred; deferred jobs wait in
  // `blocking` until the test runs them.
  void run_blocking(std::function<void()> job) override {
    if (defer_blocking) blocking.push_back(std::move(job));
    else job();
  }

  uint64_t now = 1'000'000;
  uint64_t wall = 1'700'000'000'000;
  bool defer_blocking = false;
  std::deque<std::function<void()>> blocking;
  uint64_t next_random = 0;
  std::optional<uint64_t> disk_free;
  std::deque<PeerMessage> sent;
};

// Keeps what was made durable, like a WAL would replay it.
class MemStorage final : public RaftStorage {
 public:
  engine::DbResult<void> persist_entries(uint64_t, std::span<const LogEntry> entries) override {
    batches.push_back(entries.size());
    if (fail_entries) return std::unexpected(engine::DbError::io(std::string(wal::kIoFailedText)));
    if (corrupt) return std::unexpected(engine::DbError::corruption("bad block"));
    for (const auto& e : entries) {
      durable.resize(e.index - 1 < durable.size() ? e.index - 1 : durable.size());
      durable.push_back(e);
    }
    return {};
  }
  engine::DbResult<void> persist_hard_state(uint64_t, const HardState& hs) override {
    ++hard_state_writes;
    if (corrupt_hard_state) return std::unexpected(engine::DbError::corruption("bad block"));
    if (fail_hard_state) return std::unexpected(engine::DbError::io(std::string(wal::kIoFailedText)));
    hard_state = hs;
    return {};
  }
  engine::DbResult<void> persist_truncate(uint64_t, uint64_t index, uint64_t) override {
    ++truncate_calls;
    if (corrupt) return std::unexpected(engine::DbError::corruption("bad block"));
    if (fail_truncate) return std::unexpected(engine::DbError::io(std::string(wal::kIoFailedText)));
    truncated_to = index;
    return {};
  }
  void persist_commit_index(uint64_t, uint64_t c) override { commit = c; }
  engine::DbResult<void> try_persist_commit_index(uint64_t group, uint64_t c) override {
    ++commit_writes;
    if (fail_commit) return std::unexpected(engine::DbError::io(std::string(wal::kIoFailedText)));
    persist_commit_index(group, c);
    return {};
  }
  bool writer_dead() const override { return dead; }

  wal::ReplayedLog replayed() const {
    wal::ReplayedLog r;
    r.current_term = hard_state.term;
    r.voted_for = hard_state.voted_for;
    r.entries = durable;
    r.commit_index = commit;
    return r;
  }

  std::vector<LogEntry> durable;
  HardState hard_state;
  uint64_t commit = 0;
  std::vector<size_t> batches;
  int hard_state_writes = 0;
  std::atomic<int> truncate_calls{0};
  uint64_t truncated_to = 0;
  bool fail_truncate = false;
  bool fail_entries = false;
  bool fail_hard_state = false;
  bool corrupt_hard_state = false;
  bool fail_commit = false;
  int commit_writes = 0;
  bool corrupt = false;
  bool dead = false;
};

// Applies 0x00 followed by a WriteBatch in proposal form to a map; other
// data is kept as an opaque record under its index.
class KvStateMachine final : public StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t, std::string_view data) override {
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(std::string("injected apply failure"));
    }
    applied.push_back(index);
    if (!data.empty() && data[0] == '\0') {
      auto batch = engine::batch::WriteBatch::decode(data.substr(1));
      if (!batch) return std::unexpected(std::string("undecodable batch"));
      auto it = batch->iter();
      while (auto e = it.next()) {
        if (e->op == engine::batch::WriteBatchOp::DELETE) kv.erase(std::string(e->key));
        else kv[std::string(e->key)] = std::string(e->value);
      }
      return fmt::format("applied {}", index);
    }
    opaque[index] = std::string(data);
    return fmt::format("applied {}", index);
  }
  std::optional<std::string> admit() override { return refusal; }

  static std::string put(std::string_view key, std::string_view value) {
    engine::batch::WriteBatch b;
    b.put(0, key, value);
    return std::string(1, '\0') + b.encode();
  }

  std::map<std::string, std::string> kv;
  std::map<uint64_t, std::string> opaque;
  std::vector<uint64_t> applied;
  int failures_left = 0;
  std::optional<std::string> refusal;
};

// A group of n members 1..n seen from `self`: fixed 1000 ms election
// timeout, 100 ms heartbeat, pre-vote off.
inline RaftGroupConfig numbered_group(uint64_t n, uint64_t self, uint64_t group_id) {
  RaftGroupConfig c;
  c.peers.clear();
  for (uint64_t id = 1; id <= n; ++id) c.peers.push_back({id, fmt::format("10.0.0.{}:7379", id)});
  c.node_id = self;
  c.group_id = group_id;
  c.election_timeout_min_ms = c.election_timeout_max_ms = 1000;
  c.heartbeat_interval_ms = 100;
  c.pre_vote = false;
  return c;
}

// How many times `what` occurs in `text` (overlaps counted); for log lines.
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace quorvane::raft::node::testing
