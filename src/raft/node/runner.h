// RaftNodeRunner: the thin adapter that drives one RaftNode on the process's
// Asio runtime. The node's run loop (every inbox message, timer expiry and
// iteration, one at a time, in the node's own polling order: inbox, election
// timer, tick, backlog) runs on a pool of threads for blocking work, never on
// the io_context's threads: an iteration waits for the WAL to sync, and the
// waits of many groups must not stall the timers and network of every other
// group. The io_context only carries the wake-up timer (a steady_timer at the
// node's next deadline, on a strand of its own).
//
// The runner also starts the node's backpressure daemon on the same
// io_context when the node offers one (RaftNode::make_backpressure_daemon).
//
// Other threads talk to the node only through post() and the helpers built
// on it; replies run on the loop's thread.
//
// Lifetime: the io_context must outlive the runner; it need not run any more
// when the runner goes. shutdown() (or destruction) stops the node, at once
// when called from the loop itself (a reply that shuts the runner down),
// otherwise after at most the iteration under way; every proposal still
// waiting is answered "raft node closed", and so is every later one.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "raft/node/raft_node.h"

namespace quorvane::raft::node {

// The production environment: steady clock, a seeded generator, and a send
// callback (the transport).
class SystemEnvironment final : public RaftEnvironment {
 public:
  // pool runs blocking work (state digests); without one it runs on the
  // node's loop thread.
  explicit SystemEnvironment(std::function<void(PeerMessage)> sender, std::string wal_dir = {},
                             std::shared_ptr<util::BlockingPool> pool = nullptr);
  uint64_t now_ms() override;
  uint64_t random_u64() override { return rng(); }
  void send(PeerMessage message) override {
    if (sender) sender(std::move(message));
  }
  std::optional<uint64_t> disk_free_bytes() override;
  void run_blocking(std::function<void()> job) override;

 private:
  std::function<void(PeerMessage)> sender;
  std::string wal_dir;
  std::shared_ptr<util::BlockingPool> pool;
  std::mt19937_64 rng{std::random_device{}()};
};

// The process-wide pool that runs the loops of every RaftNodeRunner built
// without a pool of its own: max(16, 4 x hardware threads) threads named
// "raft-loop-N", started on first use.
std::shared_ptr<util::BlockingPool> raft_loop_pool();

class RaftNodeRunner {
 public:
  // loop_pool runs the node's loop; null: the process-wide raft_loop_pool().
  RaftNodeRunner(asio::io_context& io, std::unique_ptr<RaftNode> node,
                 std::shared_ptr<util::BlockingPool> loop_pool = nullptr);
  ~RaftNodeRunner();

  RaftNodeRunner(const RaftNodeRunner&) = delete;
  RaftNodeRunner& operator=(const RaftNodeRunner&) = delete;

  // Queues a message for the node; after shutdown the message is answered as
  // by a closed node.
  void post(RaftInboxMsg msg);
  std::future<ProposalResult> propose(std::string data);
  std::future<std::expected<void, std::string>> transfer_leadership(uint64_t target);
  // A gone node answers an empty list with every index 0.
  std::future<CommittedEntries> read_committed(uint64_t from, uint64_t max);
  // The state machine's digests; absent when it keeps none or the node is
  // gone. The full-state digest is computed off the node's strand
  // (SystemEnvironment's pool).
  std::future<std::optional<StateDigestReply>> state_digest();
  std::future<std::optional<OpStreamDigestReply>> op_stream_digest();
  // Every handoff is answered exactly once: a proposal or transfer the node
  // is gone for, or drops unanswered, gets "raft node closed".
  // Inbound calls handed off by a Raft service; a gone node answers with
  // term 0 and nothing granted.
  std::future<AppendEntriesResponse> append_entries(uint64_t from, AppendEntriesRequest request);
  std::future<RequestVoteResponse> request_vote(uint64_t from, RequestVoteRequest request);
  std::future<TimeoutNowResponse> timeout_now(uint64_t from, TimeoutNowRequest request);
  void shutdown();

  // A receiver of the node's committed-entry feed
  // (RaftNode::subscribe_committed); may be called from any thread.
  util::BroadcastReceiver<AppliedEntry> subscribe_committed();

  const std::shared_ptr<RaftNodeCells>& cells() const { return shared; }
  // The fatal error that ended the node, if any.
  std::optional<std::string> fatal_error() const;

 private:
  template <typename Response>
  std::future<Response> call(uint64_t from, PeerBody request);

  struct Core;
  std::shared_ptr<Core> core;
  std::shared_ptr<RaftNodeCells> shared;
};

}  // namespace quorvane::raft::node
