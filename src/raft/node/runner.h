// RaftNodeRunner: drives one RaftNode on a thread of its own with the real
// clock. Other threads talk to the node only through post() and the helpers
// built on it; the node's replies run on the runner's thread.
//
// Shutdown (or destruction) stops the loop; every proposal still waiting is
// answered "raft node closed", and so is every later one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "raft/node/raft_node.h"

namespace quorvane::raft::node {

// The production environment: steady clock, a seeded generator, and a send
// callback (the transport).
class SystemEnvironment final : public RaftEnvironment {
 public:
  explicit SystemEnvironment(std::function<void(PeerMessage)> sender, std::string wal_dir = {});
  uint64_t now_ms() override;
  uint64_t random_u64() override { return rng(); }
  void send(PeerMessage message) override {
    if (sender) sender(std::move(message));
  }
  std::optional<uint64_t> disk_free_bytes() override;

 private:
  std::function<void(PeerMessage)> sender;
  std::string wal_dir;
  std::mt19937_64 rng{std::random_device{}()};
};

class RaftNodeRunner {
 public:
  explicit RaftNodeRunner(std::unique_ptr<RaftNode> node);
  ~RaftNodeRunner();

  // Queues a message for the node; after shutdown the message is answered as
  // by a closed node.
  void post(RaftInboxMsg msg);
  std::future<ProposalResult> propose(std::string data);
  std::future<std::expected<void, std::string>> transfer_leadership(uint64_t target);
  std::future<CommittedEntries> read_committed(uint64_t from, uint64_t max);
  void shutdown();

  const std::shared_ptr<RaftNodeCells>& cells() const { return shared; }
  // The fatal error that ended the node, if any.
  std::optional<std::string> fatal_error() const;

 private:
  void loop();

  std::unique_ptr<RaftNode> node;
  std::shared_ptr<RaftNodeCells> shared;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<RaftInboxMsg> queue;
  bool stopping = false;
  bool stopped = false;
  std::optional<std::string> fatal;
  std::thread thread;
};

}  // namespace quorvane::raft::node
