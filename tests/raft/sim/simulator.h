// A deterministic simulator for Raft groups: several RaftNodes driven
// through their environment interface by a seeded scheduler in virtual time
// (1 ms steps), over a network that loses, duplicates, delays and reorders
// messages and can be partitioned, with storage that fails writes and nodes
// that crash and restart from what they made durable.
//
// After every step the group's invariants are checked; a violation is kept
// in `violation` (with the step's time) and stops the run. Clients issue
// put / get / compare-and-set operations through proposals and record a
// history for the linearizability checker.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "linearizability.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::sim {

using node::PeerMessage;
using node::RaftNode;
using node::RaftRole;

struct SimOptions {
  int nodes = 3;
  uint64_t seed = 1;
  double loss = 0.03;
  double duplicate = 0.03;
  uint64_t min_delay_ms = 1;
  uint64_t max_delay_ms = 15;
  bool partitions = true;
  bool crashes = true;
  double storage_failure = 0.01;
  // Probability that one durable write is slow (5 to 80 ms): the node is
  // stalled that long and everything it sends afterwards leaves that late.
  double slow_fsync = 0.02;
  int clients = 3;
  int keys = 3;
  bool pre_vote = true;
  // When set, every node keeps its state in a real Raft WAL under this
  // directory, through a fault-injecting file system: storage failures are
  // injected append and fsync errors, and a crash drops the unsynced bytes
  // at a random point. (The WAL's I/O thread makes such runs less exactly
  // repeatable than the in-memory storage.)
  std::string wal_root;
};

// Durable state of one node. persist calls succeed (durably) or fail; a
// failed write may or may not have reached the disk.
class SimStorage;
class SimEnvironment;
class SimKv;

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();

  // Runs for ms of virtual time with the random faults and clients of the
  // options (clients only when `with_clients`).
  void run_for(uint64_t ms, bool random_faults = true, bool with_clients = true);
  // Runs without faults until a leader exists (or the time is up).
  std::optional<uint64_t> wait_for_leader(uint64_t max_ms = 10000);

  // Scripted control.
  void partition(const std::set<uint64_t>& side);
  void heal();
  void crash(uint64_t id);
  void restart(uint64_t id);
  void set_storage_failure(uint64_t id, double hard_state_rate, double entries_rate);
  // Proposes data at node id; the result lands in *out when answered.
  void propose(uint64_t id, std::string data, std::shared_ptr<std::optional<node::ProposalResult>> out);
  std::expected<void, std::string> transfer(uint64_t from, uint64_t target);
  void stop_clients_and_settle(uint64_t ms);

  RaftNode* node(uint64_t id);
  std::optional<uint64_t> leader() const;
  uint64_t now() const { return clock; }
  const std::vector<Operation>& history() const { return ops; }
  const std::optional<std::string>& violation() const { return failure; }
  uint64_t committed_count() const { return committed.size(); }
  uint64_t granted_vote_messages(uint64_t id) const;
  std::map<uint64_t, uint64_t> leaders_by_term() const { return term_leaders; }

  // Internal: called by the environments.
  void network_send(PeerMessage m);
  // A durable write of node id took ms: stall the node.
  void stall(uint64_t id, uint64_t ms);
  void note_vote_granted(uint64_t voter, uint64_t term, uint64_t candidate);
  std::mt19937_64& random() { return rng; }

 private:
  struct Member;
  struct Client;
  struct InFlight {
    uint64_t at;
    uint64_t seq;
    PeerMessage msg;
  };

  void step(bool random_faults, bool with_clients);
  void drive(Member& m);
  void random_fault();
  void open_wal(Member& m);
  void client_step(Client& c);
  void check_invariants();
  void check_log_matching();
  void fail(std::string what);
  bool connected(uint64_t a, uint64_t b) const;
  std::unique_ptr<RaftNode> make_node(Member& m, bool from_storage);

  SimOptions opts;
  std::mt19937_64 rng;
  uint64_t clock = 0;
  uint64_t seq = 0;
  std::vector<std::unique_ptr<Member>> members;
  std::vector<InFlight> network;
  std::set<uint64_t> side;  // empty: no partition
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Operation> ops;
  std::map<uint64_t, uint64_t> term_leaders;
  std::map<uint64_t, std::pair<uint64_t, std::string>> committed;  // index -> (term, data)
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> votes_granted;  // (voter, term) -> candidate
  std::optional<std::string> failure;
  uint64_t steps = 0;
};

}  // namespace quorvane::raft::sim
