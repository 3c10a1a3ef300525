// Crash property of the metadata plane: a process killed with SIGKILL in the
// middle of a stream of proposals restarts with the registry of some prefix
// of what was proposed, and that prefix holds every acknowledged operation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "metadata/json/json_codec.h"
#include "metadata/manager/metadata_startup.h"
#include "util/log.h"
#include "util/runtime.h"
#include "util/test_temp_dir.h"

namespace quorvane::metadata::manager {
namespace {

using quorvane::testing::TempDir;
using state::MetadataOp;
using state::MetadataState;

MetadataOp op_number(uint64_t i) {
  switch (i % 4) {
    case 0: return state::op::RegisterNode{{i, "d" + std::to_string(i), "r"}};
    case 1: {
      state::ShardInfo s;
      s.id = 10'000 + i;
      s.cf = "cf" + std::to_string(i % 7);  // some overlap and are refused: still deterministic
      s.replicas = {1};
      return state::op::CreateShard{s};
    }
    case 2: return state::op::UpdateShardReplicas{10'000 + i - 1, {1, i}};
    default: return state::op::UnregisterNode{i - 3};
  }
}

MetadataRaftOptions options_in(const std::string& dir) {
  MetadataRaftOptions o;
  o.config.peers = {{1, "127.0.0.1:1"}};
  o.config.node_id = 1;
  o.metadata_dir = dir;
  o.wal_path = dir + "/" + kMetadataWalDirName;
  return o;
}

constexpr uint64_t kWindow = 8;
constexpr uint64_t kStreamLength = 5000;

// The child: proposes ops first, first+1, ... with up to kWindow in flight
// and writes the number of each acknowledged one to fd, in order.
[[noreturn]] void child_stream(const std::string& dir, uint64_t first, int fd) {
  util::set_log_filter("off");
  util::Runtime rt(2, 1);
  auto g = start_metadata_raft(options_in(dir), rt.context());
  if (!g) _exit(3);
  std::deque<std::pair<uint64_t, std::future<raft::node::ProposalResult>>> inflight;
  for (uint64_t i = first; i < first + kStreamLength; ++i) {
    inflight.emplace_back(i, g->runner->propose(json::serialize_op(op_number(i))));
    while (inflight.size() >= kWindow) {
      auto [n, fut] = std::move(inflight.front());
      inflight.pop_front();
      if (!fut.get()) _exit(4);
      if (::write(fd, &n, sizeof n) != sizeof n) _exit(5);
    }
  }
  _exit(6);  // the parent kills the child long before the stream ends
}

TEST(MetadataCrash, SigkillDuringProposalsKeepsAPrefixWithEveryAcknowledgedOperation) {
  TempDir dir("mcrash");
  std::vector<MetadataOp> committed;  // what the registry is known to hold, in log order
  uint64_t next_op = 1;
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t first = next_op;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_stream(dir.str(), first, fds[1]);
    }
    ::close(fds[1]);
    // Let a varying number of acknowledgements through, then kill.
    const uint64_t kill_after = 15 + (round * 53) % 90;
    uint64_t acked = 0;  // highest acknowledged op number
    uint64_t seen = 0;
    uint64_t n = 0;
    while (seen < kill_after && ::read(fds[0], &n, sizeof n) == sizeof n) {
      acked = n;
      ++seen;
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << WEXITSTATUS(status);
    // Acknowledgements already in the pipe count as acknowledged too.
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    ::close(fds[0]);
    ASSERT_GE(acked, first + kill_after - 1);

    // Restart and let the node apply its whole log, marked by one more
    // operation of our own.
    util::Runtime rt(2, 1);
    auto g = start_metadata_raft(options_in(dir.str()), rt.context());
    ASSERT_TRUE(g.has_value()) << g.error();
    const MetadataOp sentinel = state::op::RegisterNode{{1'000'000 + round, "sentinel", "r"}};
    auto r = rt.block_on([&]() { return g->manager.propose_op(sentinel); });
    ASSERT_TRUE(r.has_value()) << r.error();
    MetadataState registry;
    {
      std::shared_lock lock(g->manager.state()->lock);
      registry = g->manager.state()->state;
    }
    g->shutdown();

    // Find the prefix: every operation up to the last acknowledged one, and
    // possibly some proposed after it.
    MetadataState model = MetadataState::initial();
    for (const auto& op : committed) model.apply_op(op);
    for (uint64_t i = first; i <= acked; ++i) model.apply_op(op_number(i));
    std::optional<uint64_t> last;
    for (uint64_t k = acked;; ++k) {
      MetadataState candidate = model;
      candidate.apply_op(sentinel);
      if (candidate.encoded_equal(registry)) {
        last = k;
        break;
      }
      if (k >= acked + kWindow) break;  // no more than the window was in flight
      model.apply_op(op_number(k + 1));
    }
    ASSERT_TRUE(last.has_value()) << "the restarted registry is not the state after any prefix holding op " << acked;
    for (uint64_t i = first; i <= *last; ++i) committed.push_back(op_number(i));
    committed.push_back(sentinel);
    next_op = *last + 1;
  }
}

}  // namespace
}  // namespace quorvane::metadata::manager
