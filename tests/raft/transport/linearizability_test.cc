// A short seeded run of clients against the loopback cluster while a fault
// layer in the transport isolates nodes: at most one leader per term, every
// node ends with the same state, and the client history is linearizable.
#include <random>

#include <gtest/gtest.h>

#include "loopback_cluster.h"
#include "support/lincheck/lincheck.h"

namespace quorvane::raft::transport::testing {
namespace {

using namespace std::chrono_literals;
namespace lc = support::lincheck;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(TransportLinearizability, SeededPartitionsKeepOneLeaderPerTermAndALinearizableHistory) {
  auto root = std::filesystem::temp_directory_path() / fmt::format("qv-raft-lin-{}", ::getpid());
  std::filesystem::remove_all(root);
  ClusterOptions o;
  o.root = root;
  LoopbackCluster c(o);
  c.start_all();
  ASSERT_TRUE(c.wait_for_leader().has_value());

  std::atomic<uint64_t> isolated{0};
  c.set_link_filter([&](uint64_t from, uint64_t to) {
    uint64_t i = isolated.load();
    return i == 0 || (from != i && to != i);
  });

  // Leaders seen per term, sampled from every node's cells.
  std::mutex seen_mutex;
  std::map<uint64_t, std::set<uint64_t>> leaders_by_term;
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    while (!stop.load()) {
      for (uint64_t id = 1; id <= 3; ++id) {
        auto cells = c.at(id).group->cells();
        // Read the term on both sides of the flag: a sample is only kept when
        // the term did not move meanwhile.
        uint64_t t1 = cells->current_term.load();
        bool leading = cells->is_leader.load();
        uint64_t t2 = cells->current_term.load();
        if (leading && t1 == t2) {
          std::lock_guard lock(seen_mutex);
          leaders_by_term[t1].insert(id);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  // Faults from a fixed seed, every 300 ms: isolate the current leader,
  // isolate a random node, or heal.
  std::thread faults([&] {
    std::mt19937_64 rng(20261218);
    while (!stop.load()) {
      std::this_thread::sleep_for(300ms);
      switch (rng() % 3) {
        case 0: isolated = 0; break;
        case 1: isolated = c.leader().value_or(0); break;
        default: isolated = 1 + rng() % 3; break;
      }
    }
    isolated = 0;
  });

  std::mutex history_mutex;
  lc::History history;
  std::vector<std::thread> clients;
  for (uint64_t client = 1; client <= 3; ++client) {
    clients.emplace_back([&, client] {
      std::mt19937_64 rng(client * 7919);
      auto until = std::chrono::steady_clock::now() + 2500ms;
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        std::this_thread::sleep_for(5ms);
        std::string key = fmt::format("k{}", rng() % 4);
        bool is_put = rng() % 2 == 0;
        std::string value = fmt::format("c{}-{}", client, n);
        lc::Call call = is_put ? lc::Call::put(key, value) : lc::Call::get(key);
        uint64_t target = 1 + rng() % 3;
        if (auto l = c.leader()) target = *l;
        lc::History::OpId id;
        {
          std::lock_guard lock(history_mutex);
          id = history.invoke(client, call, now_ns());
        }
        auto future = c.at(target).group->runner()->propose(is_put ? key + "=" + value : "?" + key);
        if (future.wait_for(1s) != std::future_status::ready) continue;  // indeterminate
        auto r = future.get();
        std::lock_guard lock(history_mutex);
        if (r) {
          if (is_put) {
            history.complete(id, now_ns(), lc::Result::written());
          } else {
            history.complete(id, now_ns(),
                             lc::Result::read(r->starts_with("=") ? lc::Value(r->substr(1)) : std::nullopt));
          }
        } else if (r.error().starts_with("not leader")) {
          history.fail(id, now_ns());  // refused before it was appended
        }  // other refusals may come after acceptance: indeterminate
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  faults.join();
  monitor.join();

  for (const auto& [term, ids] : leaders_by_term) EXPECT_EQ(ids.size(), 1u) << "term " << term;
  EXPECT_GE(leaders_by_term.size(), 2u) << "the faults moved leadership at least once";
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  auto result = lc::check(history);
  EXPECT_NE(result.verdict, lc::Verdict::not_linearizable) << result.explanation;
  size_t completed = 0;
  for (const auto& op : history.operations()) completed += op.outcome == lc::Outcome::ok;
  EXPECT_GT(completed, 30u) << "the run made progress through the faults";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvane::raft::transport::testing
