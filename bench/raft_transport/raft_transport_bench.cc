// A three-node Raft group on loopback gRPC, each node on its own Raft WAL
// (fsync on), driven by the production runner, transport and Raft service.
//
//   raft_transport_bench [seconds per step] [data dir]
//   raft_transport_bench --etcd host:port [seconds per step]
//
// Reports, for 1 to 256 concurrent proposers (each proposing a 128-byte
// "key=value" entry at the leader and waiting for its apply result),
// proposals per second and the p50/p99 latency; then the failover time after
// the leader is killed (until another node leads and commits a proposal); then
// the leader's traffic to a dead follower under full load (in-flight appends,
// drops) and the resident memory before and after.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_cluster.h"
#include "network/grpc/client.h"
#include "raft/wal/raft_wal.h"

using namespace quorvane::raft;
using namespace quorvane::raft::transport::testing;
using Clock = std::chrono::steady_clock;

namespace {

uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

struct Step {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t failures = 0;
};

// Runs `proposers` threads, each calling propose(thread, n) in a loop; a
// false answer counts as a failure.
using Propose = std::function<bool(int, uint64_t)>;

Step run_step(const Propose& propose, int proposers, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(proposers);
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int p = 0; p < proposers; ++p) {
    threads.emplace_back([&, p] {
      uint64_t n = 0;
      while (!stop.load()) {
        auto t0 = Clock::now();
        bool ok = propose(p, n++);
        auto t1 = Clock::now();
        if (ok) {
          latencies[p].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Step s;
  s.failures = failures;
  if (all.empty()) return s;
  s.per_second = static_cast<double>(all.size()) / elapsed;
  s.p50_us = all[all.size() / 2];
  s.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return s;
}

Propose cluster_proposer(LoopbackCluster& c) {
  return [&c](int p, uint64_t n) {
    static const std::string value(120, 'v');
    auto leader = c.leader();
    if (!leader) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    }
    return c.at(*leader).group->runner()->propose(fmt::format("p{}-{}={}", p, n, value)).get().has_value();
  };
}

void print_header() {
  std::printf("%10s %14s %12s %12s %9s\n", "proposers", "proposals/s", "p50 (us)", "p99 (us)", "failures");
}
void print_step(int proposers, const Step& s) {
  std::printf("%10d %14.0f %12.0f %12.0f %9llu\n", proposers, s.per_second, s.p50_us, s.p99_us,
              static_cast<unsigned long long>(s.failures));
  std::fflush(stdout);
}

// The same load against an etcd member: each proposal is one KV/Put of a
// 128-byte key and value (request encoded by hand: key = field 1, value =
// field 2, both length-delimited).
int run_etcd(const std::string& endpoint, double seconds) {
  quorvane::util::Runtime rt(4, 1);
  quorvane::network::grpc::GrpcClient client(endpoint, quorvane::network::grpc::cluster_message_limits());
  auto put = [&](int p, uint64_t n) {
    std::string key = fmt::format("p{}-{}", p, n);
    std::string value(120, 'v');
    std::string body;
    body.push_back(0x0a);
    body.push_back(static_cast<char>(key.size()));
    body += key;
    body.push_back(0x12);
    body.push_back(static_cast<char>(value.size()));
    body += value;
    ::grpc::Slice slice(body);
    ::grpc::ByteBuffer request(&slice, 1);
    auto reply = rt.block_on([&]() -> asio::awaitable<bool> {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      auto r = co_await client.unary_raw("/etcdserverpb.KV/Put", std::move(request), ctx);
      co_return r.has_value();
    });
    return reply;
  };
  std::printf("etcd at %s, %.1fs per step\n", endpoint.c_str(), seconds);
  print_header();
  for (int proposers : {1, 4, 16, 64, 256}) print_step(proposers, run_step(put, proposers, seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--etcd") return run_etcd(argv[2], argc > 3 ? std::atof(argv[3]) : 3.0);
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::filesystem::path dir = argc > 2 ? std::filesystem::path(argv[2])
                                       : std::filesystem::temp_directory_path() /
                                             fmt::format("qv-raft-transport-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::map<uint64_t, std::shared_ptr<wal::RaftWal>> wals;
  ClusterOptions o;
  o.root = dir;
  o.group_id = 7;
  // The production defaults of the election timing.
  o.election_min_ms = 1000;
  o.election_max_ms = 2000;
  o.heartbeat_ms = 200;
  o.storage = [&](uint64_t id, bool) -> std::pair<std::shared_ptr<node::RaftStorage>, std::optional<wal::ReplayedLog>> {
    auto& w = wals[id];
    if (w) w->shutdown();
    auto opened = wal::RaftWal::open((dir / fmt::format("node{}", id) / "raft.wal").string());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    w = *opened;
    auto replayed = w->load_shard(7);
    std::optional<wal::ReplayedLog> r;
    if (replayed) r = std::move(*replayed);
    return {std::make_shared<node::WalStorage>(w), std::move(r)};
  };
  {
    LoopbackCluster c(o);
    c.start_all();
    if (!c.wait_for_leader(std::chrono::seconds(20))) {
      std::fprintf(stderr, "no leader\n");
      return 1;
    }
    std::printf("3-node loopback group, Raft WAL with fsync, %.1fs per step, dir %s\n", seconds, dir.c_str());
    print_header();
    for (int proposers : {1, 4, 16, 64, 256}) print_step(proposers, run_step(cluster_proposer(c), proposers, seconds));

    // Failover: kill the leader, time until another node leads and commits.
    std::vector<double> failovers;
    for (int round = 0; round < 3; ++round) {
      auto leader = c.wait_for_leader(std::chrono::seconds(20));
      if (!leader) break;
      auto t0 = Clock::now();
      c.kill(*leader);
      auto r = c.propose("failover=1", std::chrono::seconds(30));
      auto t1 = Clock::now();
      if (!r) break;
      failovers.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      c.restart(*leader, false);
      c.wait_for([&] { return c.converged(); }, std::chrono::seconds(20));
    }
    std::printf("failover (leader killed -> next proposal committed), ms:");
    for (double f : failovers) std::printf(" %.0f", f);
    std::printf("\n");

    // A dead follower under full load.
    auto leader = c.wait_for_leader(std::chrono::seconds(20));
    if (leader) {
      uint64_t dead = *leader == 1 ? 2 : 1;
      c.kill(dead);
      uint64_t before = rss_kib();
      Step s = run_step(cluster_proposer(c), 256, seconds);
      uint64_t after = rss_kib();
      auto current = c.leader();
      auto traffic = current ? c.at(*current).messenger->traffic(dead) : transport::PeerTraffic{};
      std::printf("one follower dead, 256 proposers: %.0f proposals/s, p99 %.0f us; leader->dead peer: in-flight max %llu, "
                  "dropped %llu, failed calls %llu; RSS %llu -> %llu KiB\n",
                  s.per_second, s.p99_us, static_cast<unsigned long long>(traffic.max_inflight_seen),
                  static_cast<unsigned long long>(traffic.dropped_appends),
                  static_cast<unsigned long long>(traffic.failed_calls), static_cast<unsigned long long>(before),
                  static_cast<unsigned long long>(after));
    }
  }
  for (auto& [id, w] : wals) w->shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
