#include "raft/node/runner.h"

#include <chrono>

#include "raft/wal/raft_wal.h"
#include "util/log.h"

namespace quorvane::raft::node {

SystemEnvironment::SystemEnvironment(std::function<void(PeerMessage)> sender, std::string wal_dir)
    : sender(std::move(sender)), wal_dir(std::move(wal_dir)) {}

uint64_t SystemEnvironment::now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::optional<uint64_t> SystemEnvironment::disk_free_bytes() {
  if (wal_dir.empty()) return std::nullopt;
  return wal::cached_disk_free_bytes(wal_dir);
}

RaftNodeRunner::RaftNodeRunner(std::unique_ptr<RaftNode> n) : node(std::move(n)), shared(node->cells()) {
  thread = std::thread([this] { loop(); });
}

RaftNodeRunner::~RaftNodeRunner() { shutdown(); }

void RaftNodeRunner::post(RaftInboxMsg msg) {
  {
    std::lock_guard lock(mu);
    if (!stopped) {
      queue.push_back(std::move(msg));
      wake.notify_one();
      return;
    }
  }
  if (auto* p = std::get_if<ProposeMsg>(&msg)) {
    if (p->reply) p->reply(std::unexpected(std::string("raft node closed")));
  } else if (auto* t = std::get_if<TransferLeadershipMsg>(&msg)) {
    if (t->reply) t->reply(std::unexpected(std::string("raft node closed")));
  }
}

std::future<ProposalResult> RaftNodeRunner::propose(std::string data) {
  auto promise = std::make_shared<std::promise<ProposalResult>>();
  auto fut = promise->get_future();
  post(ProposeMsg{std::move(data), [promise](ProposalResult r) { promise->set_value(std::move(r)); }});
  return fut;
}

std::future<std::expected<void, std::string>> RaftNodeRunner::transfer_leadership(uint64_t target) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto fut = promise->get_future();
  post(TransferLeadershipMsg{target, [promise](std::expected<void, std::string> r) { promise->set_value(r); }});
  return fut;
}

std::future<CommittedEntries> RaftNodeRunner::read_committed(uint64_t from, uint64_t max) {
  auto promise = std::make_shared<std::promise<CommittedEntries>>();
  auto fut = promise->get_future();
  post(ReadCommittedMsg{from, max, [promise](CommittedEntries c) { promise->set_value(std::move(c)); }});
  return fut;
}

void RaftNodeRunner::shutdown() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    wake.notify_one();
  }
  if (thread.joinable()) thread.join();
}

std::optional<std::string> RaftNodeRunner::fatal_error() const {
  std::lock_guard lock(mu);
  return fatal;
}

void RaftNodeRunner::loop() {
  try {
    node->start();
    while (true) {
      {
        std::unique_lock lock(mu);
        while (!queue.empty()) {
          node->enqueue(std::move(queue.front()));
          queue.pop_front();
        }
        if (stopping) break;
      }
      if (node->run_once()) {
        if (node->closed()) break;
        continue;
      }
      std::unique_lock lock(mu);
      uint64_t wake_at = node->next_wakeup_ms();
      auto now = std::chrono::steady_clock::now();
      uint64_t now_ms =
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
      auto delay = std::chrono::milliseconds(wake_at > now_ms ? wake_at - now_ms : 0);
      wake.wait_for(lock, delay, [&] { return stopping || !queue.empty(); });
    }
  } catch (const RaftFatal& e) {
    QV_LOG_ERROR("quorvane::raft::node", "{}", e.what());
    std::lock_guard lock(mu);
    fatal = e.what();
  }
  std::deque<RaftInboxMsg> left;
  {
    std::lock_guard lock(mu);
    stopped = true;
    left.swap(queue);
  }
  for (auto& m : left) node->enqueue(std::move(m));
  node->close();
}

}  // namespace quorvane::raft::node
