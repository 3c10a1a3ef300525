// The production runner's lifetime and threads: destroying it after its
// io_context stopped, shutting it down from a reply its own loop runs, and a
// group blocked in a durable write that must not hold up the others.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/runner.h"

namespace quorvane::raft::node {
namespace {

using testing::KvStateMachine;
using testing::MemStorage;

// Runs `what` on a thread of its own and reports whether it ended within
// the bound. A stuck thread is left behind (detached): the failure is the
// finding.
bool finishes_within(std::chrono::milliseconds bound, std::function<void()> what) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done, what = std::move(what)] {
    what();
    done->set_value();
  }).detach();
  return fut.wait_for(bound) == std::future_status::ready;
}

RaftGroupConfig three_quiet() {
  RaftGroupConfig cfg;
  cfg.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  cfg.election_timeout_min_ms = cfg.election_timeout_max_ms = 60'000;
  return cfg;
}

TEST(RaftNodeRunnerLifetime, DestroyedAfterItsIoContextStoppedDoesNotBlock) {
  // Leaked on purpose when the destruction hangs: a stuck thread still
  // uses them.
  auto* io = new asio::io_context;
  auto runner = std::make_unique<RaftNodeRunner>(
      *io, std::make_unique<RaftNode>(three_quiet(), std::make_shared<KvStateMachine>(), std::make_shared<MemStorage>(),
                                      std::make_shared<SystemEnvironment>(nullptr)));
  auto proposal = runner->propose("\x05" "x");
  io->run_for(std::chrono::milliseconds(20));
  io->stop();
  auto* r = runner.release();
  ASSERT_TRUE(finishes_within(std::chrono::seconds(10), [r] { delete r; }))
      << "the runner's destruction waits for an io_context that no longer runs";
  ASSERT_EQ(proposal.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto answer = proposal.get();
  ASSERT_FALSE(answer);
  // Refused by the follower, or answered by the closing node.
  EXPECT_TRUE(answer.error().starts_with("not leader") || answer.error() == "raft node closed") << answer.error();
  delete io;
}

TEST(RaftNodeRunnerLifetime, ShutdownFromAReplyOnTheLoopItself) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto runner = std::make_shared<RaftNodeRunner>(
      io, std::make_unique<RaftNode>(RaftGroupConfig{}, std::make_shared<KvStateMachine>(),
                                     std::make_shared<MemStorage>(), std::make_shared<SystemEnvironment>(nullptr)));
  auto after = std::make_shared<std::promise<ProposalResult>>();
  auto answered = std::make_shared<std::promise<void>>();
  std::weak_ptr<RaftNodeRunner> weak = runner;
  runner->post(ProposeMsg{"\x05" "a", [weak, after, answered](ProposalResult r) {
                            EXPECT_TRUE(r);
                            if (auto self = weak.lock()) {
                              self->shutdown();
                              after->set_value(self->propose("\x05" "b").get());
                            }
                            answered->set_value();
                          }});
  auto done = answered->get_future();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "shutdown from the loop's own reply deadlocks";
  if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    EXPECT_EQ(after->get_future().get(), std::unexpected(std::string("raft node closed")));
    runner.reset();
    work.reset();
    io_thread.join();
  } else {
    io_thread.detach();
    (void)new std::shared_ptr<RaftNodeRunner>(runner);  // a stuck thread still uses it
  }
}

// A storage whose entry writes block until released.
class GatedStorage final : public RaftStorage {
 public:
  engine::DbResult<void> persist_entries(uint64_t, std::span<const LogEntry>) override {
    std::unique_lock lock(mu);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return {};
  }
  engine::DbResult<void> persist_hard_state(uint64_t, const HardState&) override { return {}; }
  engine::DbResult<void> persist_truncate(uint64_t, uint64_t, uint64_t) override { return {}; }
  void persist_commit_index(uint64_t, uint64_t) override {}
  bool writer_dead() const override { return false; }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  bool wait_blocked(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, bound, [&] { return waiting > 0; });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
};

TEST(RaftNodeRunnerThreads, AGroupBlockedInItsWalDoesNotStallTheOthers) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });  // one io thread for both groups
  auto gated = std::make_shared<GatedStorage>();
  RaftGroupConfig a;
  a.group_id = 1;
  RaftGroupConfig b;
  b.group_id = 2;
  auto blocked = std::make_unique<RaftNodeRunner>(
      io, std::make_unique<RaftNode>(a, std::make_shared<KvStateMachine>(), gated,
                                     std::make_shared<SystemEnvironment>(nullptr)));
  ASSERT_TRUE(gated->wait_blocked(std::chrono::seconds(10))) << "the election no-op write";
  auto free_runner = std::make_unique<RaftNodeRunner>(
      io, std::make_unique<RaftNode>(b, std::make_shared<KvStateMachine>(), std::make_shared<MemStorage>(),
                                     std::make_shared<SystemEnvironment>(nullptr)));
  auto answer = free_runner->propose("\x05" "b");
  bool in_time = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gated->release();
  EXPECT_TRUE(in_time) << "group 2 waited for group 1's durable write";
  if (in_time) {
    EXPECT_TRUE(answer.get());
  }
  free_runner.reset();
  blocked.reset();
  work.reset();
  io_thread.join();
}

}  // namespace
}  // namespace quorvane::raft::node
