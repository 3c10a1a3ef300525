// A deterministic simulator for Raft groups: RaftNodes driven through their
// environment interface by a seeded scheduler in virtual time (1 ms steps),
// over a network that loses, duplicates, delays and reorders messages.
//
// The world is a set of hosts (node ids 1..N); every host runs one member of
// each of the simulated groups, and in WAL mode all of them log into the
// host's one Raft WAL, as the groups of a data node do. Faults aim at the
// schedules where Raft goes wrong: symmetric and one-way partitions (often
// around the current leader, for about an election timeout), crashes of the
// leader and of several hosts at once (a 5-host world may lose its
// majority for a while), leadership transfers, immediate and delayed
// campaigns, storage that fails or stalls, and in WAL mode crashes in the
// middle of a durable write, segment rotations and collection.
//
// After every step the invariants are checked (one leader per term, a new
// leader holds every committed entry, committed entries never change,
// commit indexes never go down, applied = committed, log matching, one vote
// per voter and term, no vote forgotten across a restart, learners never
// vote or lead); the first violation is kept in `violation` and stops the
// run. Clients run put / get / compare-and-set operations through proposals
// and record a history for the linearizability checker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "raft/node/raft_node.h"
#include "support/lincheck/lincheck.h"

namespace quorvane::raft::sim {

using node::PeerMessage;
using node::RaftNode;
using node::RaftRole;

struct SimOptions {
  int nodes = 3;     // voting members (hosts 1..nodes)
  int learners = 0;  // further hosts whose members are learners
  int groups = 1;
  uint64_t seed = 1;
  double loss = 0.03;
  double duplicate = 0.03;
  uint64_t min_delay_ms = 1;
  uint64_t max_delay_ms = 15;
  // Share of AppendEntries whose entries are cut to a random prefix on the
  // way, as if the leader had sent a smaller batch: followers then hold
  // every length of a leader's log, which is where commit rules go wrong.
  double partial_batch = 0.3;
  bool partitions = true;
  bool crashes = true;
  bool transfers = true;
  // Most voting hosts down at once; -1: a minority (nodes - 1) / 2, or for 5
  // or more voters now and then one more (the group stalls until a restart).
  int max_down = -1;
  double storage_failure = 0.01;
  // Probability that one durable write is slow (5 to 80 ms): the host is
  // stalled that long and everything it sends afterwards leaves that late.
  double slow_fsync = 0.02;
  int clients = 3;
  int keys = 3;
  bool pre_vote = true;
  // When set, every host keeps its groups in one real Raft WAL under this
  // directory, through a fault-injecting file system: storage failures are
  // injected append and fsync errors; a crash drops the unsynced bytes at a
  // random point, sometimes right after a write whose fsync failed. (The
  // WAL's I/O thread makes such runs less exactly repeatable.)
  std::string wal_root;
  // WAL mode: random segment rotations and log truncations (which collect
  // segments), and this much padding in every client proposal so that
  // segments fill up.
  bool wal_rotation = false;
  size_t payload_padding = 0;
  // WAL mode: a crash keeps a random prefix of each file's unsynced bytes
  // (torn writes) rather than none of them.
  bool torn_tails = true;
  // Log compaction (0: off): the members compact their logs this many
  // entries past the snapshot point, keeping snapshot_trailing entries, and
  // catch a follower up by snapshot when its next entry is gone.
  uint64_t snapshot_threshold = 0;
  uint64_t snapshot_trailing = 0;
};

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
  // Runs without faults until group g has a leader (or the time is up).
  std::optional<uint64_t> wait_for_leader(uint64_t max_ms = 10000, int g = 0);

  // Scripted control. Links are directed: block(a, b) drops what a sends
  // to b.
  void partition(const std::set<uint64_t>& side);
  void block(uint64_t from, uint64_t to);
  void heal();
  // A crashed host restarts by itself after a while unless `stay_down`.
  void crash(uint64_t id, bool stay_down = false);
  void restart(uint64_t id);
  void set_storage_failure(uint64_t id, double hard_state_rate, double entries_rate);
  // Rewrites or drops (false) a message as it is sent.
  void set_tamper(std::function<bool(PeerMessage&)> f) { tamper = std::move(f); }
  // Proposes data at node id; the result lands in *out when answered.
  void propose(uint64_t id, std::string data, std::shared_ptr<std::optional<node::ProposalResult>> out, int g = 0);
  std::expected<void, std::string> transfer(uint64_t from, uint64_t target, int g = 0);
  // Posts a CampaignNow into node id's inbox.
  void campaign_now(uint64_t id, int g = 0);
  void stop_clients_and_settle(uint64_t ms);

  RaftNode* node(uint64_t id, int g = 0);
  std::optional<uint64_t> leader(int g = 0) const;
  uint64_t now() const { return clock; }
  const support::lincheck::History& history() const { return hist; }
  const std::optional<std::string>& violation() const { return failure; }
  uint64_t committed_count(int g = 0) const;
  // The committed entry at index, if known.
  std::optional<std::pair<uint64_t, std::string>> committed_entry(uint64_t index, int g = 0) const;
  uint64_t granted_vote_messages(uint64_t id) const;
  // Terms that had a leader, over all groups (per group: leaders_by_term).
  uint64_t terms_with_leader() const;
  std::map<uint64_t, uint64_t> leaders_by_term(int g = 0) const;
  // Host crashes, segment rotations and truncations so far.
  uint64_t crash_count() const { return crashes; }
  uint64_t rotation_count() const { return rotations; }
  uint64_t truncation_count() const { return truncations; }
  // Snapshots installed by member id of group g so far.
  uint64_t snapshot_installs(uint64_t id, int g = 0) const;
  // Over every member of every group.
  uint64_t total_snapshot_installs() const;
  // The most entries any member's in-memory log held at once so far.
  uint64_t most_live_entries() const { return most_live; }
  // The key-value state member id of group g has applied.
  std::map<std::string, std::string> state_of(uint64_t id, int g = 0) const;

  // Internal: called by the environments.
  void network_send(int g, PeerMessage m);
  // A durable write of host id took ms: stall the host.
  void stall(uint64_t id, uint64_t ms);
  void note_vote_granted(int g, uint64_t voter, uint64_t term, uint64_t candidate);
  std::mt19937_64& random() { return rng; }

 private:
  struct Host;
  struct Member;
  struct Group;
  struct Client;
  struct InFlight {
    int group;
    PeerMessage msg;
  };

  void step(bool random_faults, bool with_clients);
  void drive(Member& m);
  void random_fault();
  void partition_fault();
  void wal_fault();
  void note_rotations(Host& h);
  void open_wal(Host& h);
  void client_step(Client& c);
  void check_invariants();
  void check_group(Group& g);
  void check_log_matching(Group& g);
  void fail(std::string what);
  bool connected(uint64_t a, uint64_t b) const;
  void make_node(Member& m);
  int voters_down() const;

  SimOptions opts;
  std::mt19937_64 rng;
  uint64_t clock = 0;
  uint64_t seq = 0;
  std::vector<std::unique_ptr<Host>> hosts;
  std::vector<std::unique_ptr<Group>> groups;
  std::map<std::pair<uint64_t, uint64_t>, InFlight> network;  // by (arrival, send order)
  std::set<std::pair<uint64_t, uint64_t>> blocked;  // directed links that drop everything
  uint64_t heal_at = 0;                              // 0: partitions stay until healed
  std::function<bool(PeerMessage&)> tamper;
  std::vector<std::unique_ptr<Client>> clients;
  support::lincheck::History hist;
  std::optional<std::string> failure;
  uint64_t steps = 0;
  uint64_t crashes = 0;
  uint64_t rotations = 0;
  uint64_t truncations = 0;
  uint64_t most_live = 0;
};

}  // namespace quorvane::raft::sim
