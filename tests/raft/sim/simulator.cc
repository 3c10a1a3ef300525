#include "simulator.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/fault_fs.h"

namespace quorvane::raft::sim {

using engine::DbError;
using engine::DbResult;
using node::LogEntry;
using node::ProposalResult;
namespace lc = support::lincheck;

class SimStorage final : public node::RaftStorage {
 public:
  SimStorage(Simulator* sim, uint64_t host) : sim(sim), host(host) {}

  DbResult<void> persist_entries(uint64_t, std::span<const LogEntry> entries) override {
    maybe_slow();
    if (roll(entries_fail)) {
      if (roll(0.5)) write(entries);  // the bytes may have reached the disk anyway
      return std::unexpected(DbError::io(std::string(wal::kIoFailedText)));
    }
    write(entries);
    return {};
  }
  DbResult<void> persist_hard_state(uint64_t, const node::HardState& h) override {
    maybe_slow();
    if (roll(hs_fail)) {
      if (roll(0.5)) hs = h;
      return std::unexpected(DbError::io(std::string(wal::kIoFailedText)));
    }
    hs = h;
    return {};
  }
  // Drops the records up to index; the entries after it stay only when the
  // kept log holds index with the same term (otherwise they belong to
  // another history).
  DbResult<void> persist_truncate(uint64_t, uint64_t index, uint64_t term) override {
    maybe_slow();
    if (roll(truncate_fail)) return std::unexpected(DbError::io(std::string(wal::kIoFailedText)));
    if (index <= snap) return {};
    uint64_t k = index - snap;
    if (k <= log.size() && log[k - 1].term == term) {
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      log.clear();
    }
    snap = index;
    snap_term = term;
    return {};
  }
  void persist_commit_index(uint64_t, uint64_t c) override { commit = std::max(commit, c); }
  bool writer_dead() const override { return false; }

  wal::ReplayedLog replayed() const {
    wal::ReplayedLog r;
    r.current_term = hs.term;
    r.voted_for = hs.voted_for;
    r.entries = log;
    r.snapshot_index = snap;
    r.snapshot_term = snap_term;
    r.commit_index = std::min<uint64_t>(commit, snap + log.size());
    return r;
  }

  double hs_fail = 0;
  double entries_fail = 0;
  double truncate_fail = 0;
  double slow = 0;
  node::HardState hs;
  uint64_t snap = 0;
  uint64_t snap_term = 0;
  std::vector<LogEntry> log;  // the entries after snap
  uint64_t commit = 0;

 private:
  bool roll(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(sim->random()) < p; }
  void maybe_slow() {
    if (roll(slow)) sim->stall(host, 5 + sim->random()() % 76);
  }
  // Replay semantics: a record starting at or below the tail replaces it.
  void write(std::span<const LogEntry> entries) {
    for (const auto& e : entries) {
      if (e.index <= snap) continue;
      if (e.index > snap + log.size() + 1) return;
      log.resize(e.index - snap - 1);
      log.push_back(e);
    }
  }
  Simulator* sim;
  uint64_t host;
};

class SimEnvironment final : public node::RaftEnvironment {
 public:
  SimEnvironment(Simulator* sim, int group, uint64_t seed) : sim(sim), group(group), rng(seed) {}
  uint64_t now_ms() override { return sim->now(); }
  uint64_t random_u64() override { return rng(); }
  void send(PeerMessage m) override {
    if (auto* v = std::get_if<node::RequestVoteResponse>(&m.body); v && v->vote_granted && !v->pre_vote) {
      sim->note_vote_granted(group, m.from, v->term, m.to);
    }
    sim->network_send(group, std::move(m));
  }

 private:
  Simulator* sim;
  int group;
  std::mt19937_64 rng;
};

// Register operations: "\x05" kind '\x1f' key '\x1f' value '\x1f' expected
// '\x1f' op id ['\x1f' padding].
class SimKv final : public node::StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t term, std::string_view data) override {
    applied[index] = {term, std::string(data)};
    last = std::max(last, index);
    std::vector<std::string_view> f;
    size_t start = 1;
    while (true) {
      size_t p = data.find('\x1f', start);
      f.push_back(data.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    if (f.size() < 5) return std::string("opaque");
    std::string_view kind = f[0];
    std::string& cur = kv[std::string(f[1])];
    if (kind == "P") {
      cur = f[2];
      return std::string("ok");
    }
    if (kind == "G") return cur;
    if (cur == f[3]) {
      cur = f[2];
      return std::string("ok");
    }
    return std::string("fail");
  }
  // The sim rebuilds a restarted member's state from the committed entries
  // up to its log's snapshot point, so everything applied counts as durable.
  std::optional<uint64_t> durable_index() override { return last; }
  bool supports_snapshot() const override { return snapshots; }
  std::optional<std::string> export_snapshot() override {
    if (!snapshots) return std::nullopt;
    return encode(kv);
  }
  bool restore_snapshot(uint64_t index, uint64_t, std::string_view data) override {
    auto decoded = decode(data);
    if (!decoded) return false;
    if (on_restore) on_restore(index, *decoded);
    kv = std::move(*decoded);
    last = index;
    checked_up_to = std::max(checked_up_to, index);
    ++restores;
    return true;
  }
  static std::string encode(const std::map<std::string, std::string>& m) {
    std::string out = "kv";
    for (const auto& [k, v] : m) out += fmt::format("\x1e{}\x1f{}", k, v);
    return out;
  }
  static std::optional<std::map<std::string, std::string>> decode(std::string_view data) {
    if (data.substr(0, 2) != "kv") return std::nullopt;
    std::map<std::string, std::string> m;
    data.remove_prefix(2);
    while (!data.empty()) {
      if (data[0] != '\x1e') return std::nullopt;
      data.remove_prefix(1);
      size_t end = data.find('\x1e');
      std::string_view rec = data.substr(0, end);
      size_t sep = rec.find('\x1f');
      if (sep == std::string_view::npos) return std::nullopt;
      m[std::string(rec.substr(0, sep))] = std::string(rec.substr(sep + 1));
      data.remove_prefix(end == std::string_view::npos ? data.size() : end);
    }
    return m;
  }
  std::map<std::string, std::string> kv;
  std::map<uint64_t, std::pair<uint64_t, std::string>> applied;  // index -> (term, data)
  uint64_t checked_up_to = 0;
  uint64_t last = 0;
  uint64_t restores = 0;
  bool snapshots = false;
  std::function<void(uint64_t, const std::map<std::string, std::string>&)> on_restore;
};

struct Simulator::Host {
  uint64_t id = 0;
  bool learner = false;
  bool up = true;
  uint64_t restart_at = 0;  // 0: stays down until restarted
  uint64_t busy_until = 0;  // stalled by a slow durable write
  // WAL mode.
  std::shared_ptr<util::FaultFileSystem> fault;
  std::shared_ptr<wal::RaftWal> wal;
  // Raised by an armed fsync fault: crash the host as soon as the write that
  // hit it returns.
  std::shared_ptr<std::atomic<bool>> crash_now = std::make_shared<std::atomic<bool>>(false);
  uint64_t active_seq = 0;  // the active segment last seen, to count rotations
};

struct Simulator::Member {
  int group = 0;
  uint64_t id = 0;
  Host* host = nullptr;
  std::shared_ptr<SimStorage> storage;
  std::shared_ptr<node::RaftStorage> store;
  std::shared_ptr<SimEnvironment> env;
  std::shared_ptr<SimKv> sm;
  std::unique_ptr<RaftNode> node;
  uint64_t last_commit = 0;
  bool was_leader = false;
};

struct Simulator::Group {
  int index = 0;
  std::vector<std::unique_ptr<Member>> members;  // by node id - 1
  std::map<uint64_t, uint64_t> term_leaders;
  std::map<uint64_t, std::pair<uint64_t, std::string>> committed;  // index -> (term, data)
  // index -> the earliest term in which a node saw it committed. A leader
  // must hold every entry committed in an earlier term; a leader of a stale
  // term (elected with votes of that term while a newer term went on) need
  // not hold what the newer term committed.
  std::map<uint64_t, uint64_t> committed_in;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> votes_granted;  // (voter, term) -> candidate
  std::map<uint64_t, uint64_t> installs;                            // node id -> snapshots installed
};

struct Simulator::Client {
  int id = 0;
  bool busy = false;
  uint64_t next_at = 0;
  uint64_t count = 0;
  std::shared_ptr<std::optional<ProposalResult>> slot;
  lc::History::OpId op = 0;
  lc::OpKind kind = lc::OpKind::get;
};

Simulator::Simulator(SimOptions options) : opts(std::move(options)), rng(opts.seed) {
  int total = opts.nodes + opts.learners;
  for (int i = 1; i <= total; ++i) {
    auto h = std::make_unique<Host>();
    h->id = static_cast<uint64_t>(i);
    h->learner = i > opts.nodes;
    if (!opts.wal_root.empty()) {
      h->fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
      open_wal(*h);
    }
    hosts.push_back(std::move(h));
  }
  for (int g = 0; g < opts.groups; ++g) {
    auto group = std::make_unique<Group>();
    group->index = g;
    for (auto& h : hosts) {
      auto m = std::make_unique<Member>();
      m->group = g;
      m->id = h->id;
      m->host = h.get();
      m->storage = std::make_shared<SimStorage>(this, m->id);
      m->storage->slow = opts.slow_fsync;
      m->storage->hs_fail = opts.storage_failure;
      m->storage->entries_fail = opts.storage_failure;
      m->storage->truncate_fail = opts.storage_failure;
      m->env = std::make_shared<SimEnvironment>(this, g, rng());
      group->members.push_back(std::move(m));
    }
    groups.push_back(std::move(group));
  }
  for (auto& g : groups)
    for (auto& m : g->members) make_node(*m);
  for (int c = 0; c < opts.clients; ++c) {
    auto cl = std::make_unique<Client>();
    cl->id = c;
    clients.push_back(std::move(cl));
  }
}

Simulator::~Simulator() {
  for (auto& g : groups)
    for (auto& m : g->members)
      if (m->node) m->node->close();
  for (auto& h : hosts)
    if (h->wal) h->wal->shutdown();
}

void Simulator::open_wal(Host& h) {
  auto w = wal::RaftWal::open(fmt::format("{}/host{}", opts.wal_root, h.id), {.fs = h.fault});
  if (!w) {
    fail("cannot open WAL: " + w.error().to_string());
    return;
  }
  h.wal = *w;
}

void Simulator::make_node(Member& m) {
  Group& g = *groups.at(m.group);
  node::RaftGroupConfig cfg;
  cfg.peers.clear();
  for (auto& h : hosts) {
    cfg.peers.push_back({h->id, fmt::format("sim-{}", h->id)});
    if (h->learner) cfg.learners.insert(h->id);
  }
  cfg.node_id = m.id;
  cfg.group_id = static_cast<uint64_t>(m.group) + 1;
  cfg.election_timeout_min_ms = 150;
  cfg.election_timeout_max_ms = 300;
  cfg.heartbeat_interval_ms = 50;
  cfg.pre_vote = opts.pre_vote;
  cfg.reapply_from_snapshot = true;
  cfg.snapshot_threshold = opts.snapshot_threshold;
  cfg.snapshot_trailing = opts.snapshot_trailing;
  m.sm = std::make_shared<SimKv>();
  m.sm->snapshots = opts.snapshot_threshold != 0;
  // A snapshot advertised at index N must hold exactly the state after the
  // committed entries 1..N.
  m.sm->on_restore = [this, &g, id = m.id](uint64_t index, const std::map<std::string, std::string>& got) {
    ++g.installs[id];
    if (g.committed.empty() || g.committed.rbegin()->first < index) {
      fail(fmt::format("group {}: node {} installs a snapshot at {} above what was committed", g.index + 1, id, index));
      return;
    }
    SimKv expected;
    for (auto it = g.committed.begin(); it != g.committed.end() && it->first <= index; ++it) {
      if (!it->second.second.empty()) (void)expected.apply(it->first, it->second.first, it->second.second);
    }
    if (expected.kv != got) {
      fail(fmt::format("group {}: node {} got a snapshot at {} that differs from the committed state there",
                       g.index + 1, id, index));
    }
  };
  m.was_leader = false;
  wal::ReplayedLog replayed = m.storage->replayed();
  m.store = m.storage;
  if (m.host->wal) {
    m.store = std::make_shared<node::WalStorage>(m.host->wal);
    auto r = m.host->wal->load_shard(cfg.group_id);
    if (!r) fail("replay failed: " + r.error().to_string());
    else replayed = std::move(*r);
  }
  // A truncated log starts at a snapshot point: rebuild the state machine as
  // of that point from the group's committed entries. (An index the checker
  // never saw below the highest committed one is an election no-op that was
  // committed and compacted away within one drive.)
  uint64_t top = g.committed.empty() ? 0 : g.committed.rbegin()->first;
  if (replayed.snapshot_index > top) {
    fail(fmt::format("node {} group {} restarts from snapshot point {} above what was committed", m.id, cfg.group_id,
                     replayed.snapshot_index));
  }
  for (auto it = g.committed.begin(); it != g.committed.end() && it->first <= replayed.snapshot_index; ++it) {
    if (it->first == replayed.snapshot_index && it->second.first != replayed.snapshot_term) {
      fail(fmt::format("node {} group {} restarts from snapshot point {} with term {}, committed term {}", m.id,
                       cfg.group_id, it->first, replayed.snapshot_term, it->second.first));
    }
    if (!it->second.second.empty()) (void)m.sm->apply(it->first, it->second.first, it->second.second);
  }
  m.sm->checked_up_to = replayed.snapshot_index;
  m.node = std::make_unique<RaftNode>(cfg, m.sm, m.store, m.env, std::move(replayed));
  m.last_commit = m.node->commit_index();
}

RaftNode* Simulator::node(uint64_t id, int g) {
  auto& m = groups.at(g)->members.at(id - 1);
  return m->host->up ? m->node.get() : nullptr;
}

std::optional<uint64_t> Simulator::leader(int g) const {
  std::optional<uint64_t> best;
  uint64_t best_term = 0;
  for (const auto& m : groups.at(g)->members) {
    if (m->host->up && m->node->role() == RaftRole::Leader && m->node->current_term() >= best_term) {
      best = m->id;
      best_term = m->node->current_term();
    }
  }
  return best;
}

uint64_t Simulator::snapshot_installs(uint64_t id, int g) const {
  auto& in = groups.at(g)->installs;
  auto it = in.find(id);
  return it == in.end() ? 0 : it->second;
}

uint64_t Simulator::total_snapshot_installs() const {
  uint64_t n = 0;
  for (auto& g : groups)
    for (auto& [id, count] : g->installs) n += count;
  return n;
}

std::map<std::string, std::string> Simulator::state_of(uint64_t id, int g) const {
  return groups.at(g)->members.at(id - 1)->sm->kv;
}

uint64_t Simulator::committed_count(int g) const { return groups.at(g)->committed.size(); }

std::optional<std::pair<uint64_t, std::string>> Simulator::committed_entry(uint64_t index, int g) const {
  auto& c = groups.at(g)->committed;
  auto it = c.find(index);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

std::map<uint64_t, uint64_t> Simulator::leaders_by_term(int g) const { return groups.at(g)->term_leaders; }

uint64_t Simulator::terms_with_leader() const {
  uint64_t n = 0;
  for (const auto& g : groups) n += g->term_leaders.size();
  return n;
}

uint64_t Simulator::granted_vote_messages(uint64_t id) const {
  uint64_t n = 0;
  for (const auto& g : groups)
    for (const auto& [key, cand] : g->votes_granted) n += key.first == id ? 1 : 0;
  return n;
}

void Simulator::fail(std::string what) {
  if (!failure) failure = fmt::format("t={}ms seed={}: {}", clock, opts.seed, what);
}

bool Simulator::connected(uint64_t a, uint64_t b) const { return !blocked.count({a, b}); }

void Simulator::stall(uint64_t id, uint64_t ms) {
  auto& h = *hosts.at(id - 1);
  h.busy_until = std::max(h.busy_until, clock) + ms;
}

void Simulator::network_send(int g, PeerMessage m) {
  if (tamper && !tamper(m)) return;
  std::uniform_real_distribution<double> u(0, 1);
  if (auto* a = std::get_if<node::AppendEntriesRequest>(&m.body); a && !a->entries.empty() && u(rng) < opts.partial_batch) {
    a->entries.resize(rng() % (a->entries.size() + 1));
  }
  if (!connected(m.from, m.to) || u(rng) < opts.loss) return;
  uint64_t span = opts.max_delay_ms - opts.min_delay_ms + 1;
  // What a stalled host sends leaves when its slow write has finished.
  uint64_t departure = std::max(clock, hosts.at(m.from - 1)->busy_until);
  int copies = u(rng) < opts.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) network.emplace(std::make_pair(departure + opts.min_delay_ms + rng() % span, seq++), InFlight{g, m});
}

void Simulator::note_vote_granted(int g, uint64_t voter, uint64_t term, uint64_t candidate) {
  if (hosts.at(voter - 1)->learner) fail(fmt::format("learner {} granted a vote in term {}", voter, term));
  auto& votes = groups.at(g)->votes_granted;
  auto [it, inserted] = votes.emplace(std::make_pair(voter, term), candidate);
  if (!inserted && it->second != candidate) {
    fail(fmt::format("group {}: node {} voted for {} and {} in term {}", g + 1, voter, it->second, candidate, term));
  }
}

void Simulator::partition(const std::set<uint64_t>& s) {
  for (auto& a : hosts)
    for (auto& b : hosts)
      if (s.count(a->id) != s.count(b->id)) blocked.insert({a->id, b->id});
}

void Simulator::block(uint64_t from, uint64_t to) { blocked.insert({from, to}); }

void Simulator::heal() {
  blocked.clear();
  heal_at = 0;
}

void Simulator::crash(uint64_t id, bool stay_down) {
  auto& h = *hosts.at(id - 1);
  if (!h.up) return;
  for (auto& g : groups) {
    auto& m = *g->members.at(id - 1);
    m.node->close();
    m.node.reset();
  }
  h.up = false;
  h.crash_now->store(false);
  if (h.wal) {
    note_rotations(h);
    h.wal->shutdown(/*skip_final_sync=*/true);
    h.wal.reset();
    h.fault->clear_faults();
    uint64_t tear = rng();
    h.fault->crash(opts.torn_tails ? util::CrashOptions{.seed = tear} : util::CrashOptions{});
  }
  h.restart_at = stay_down ? 0 : clock + 50 + rng() % 750;
  ++crashes;
}

void Simulator::restart(uint64_t id) {
  auto& h = *hosts.at(id - 1);
  if (h.up) return;
  if (h.fault) {
    open_wal(h);
    h.active_seq = 0;
  }
  h.up = true;
  h.restart_at = 0;
  for (auto& g : groups) {
    auto& m = *g->members.at(id - 1);
    make_node(m);
    // No vote may be forgotten across the crash.
    for (const auto& [key, cand] : g->votes_granted) {
      if (key.first != id) continue;
      if (m.node->current_term() < key.second) {
        fail(fmt::format("group {}: node {} restarted at term {} below its vote in term {}", g->index + 1, id,
                         m.node->current_term(), key.second));
      } else if (m.node->current_term() == key.second && m.node->voted_for() != cand) {
        fail(fmt::format("group {}: node {} forgot its vote for {} in term {}", g->index + 1, id, cand, key.second));
      }
    }
  }
}

void Simulator::set_storage_failure(uint64_t id, double hard_state_rate, double entries_rate) {
  for (auto& g : groups) {
    g->members.at(id - 1)->storage->hs_fail = hard_state_rate;
    g->members.at(id - 1)->storage->entries_fail = entries_rate;
  }
}

void Simulator::propose(uint64_t id, std::string data, std::shared_ptr<std::optional<ProposalResult>> out, int g) {
  auto* n = node(id, g);
  if (n == nullptr) {
    *out = std::unexpected(std::string("raft node closed"));
    return;
  }
  n->enqueue(node::ProposeMsg{std::move(data), [out](ProposalResult r) { *out = std::move(r); }});
}

std::expected<void, std::string> Simulator::transfer(uint64_t from, uint64_t target, int g) {
  std::optional<std::expected<void, std::string>> r;
  auto* n = node(from, g);
  if (n == nullptr) return std::unexpected(std::string("raft node closed"));
  n->enqueue(node::TransferLeadershipMsg{target, [&](std::expected<void, std::string> x) { r = x; }});
  drive(*groups.at(g)->members.at(from - 1));
  return r.value_or(std::unexpected(std::string("no answer")));
}

void Simulator::campaign_now(uint64_t id, int g) {
  if (auto* n = node(id, g)) n->enqueue(node::CampaignNowMsg{});
}

void Simulator::drive(Member& m) {
  Host& h = *m.host;
  if (!h.up || h.busy_until > clock) return;
  try {
    for (int i = 0; i < 100000 && m.node->run_once(); ++i) {
      if (h.crash_now->load()) {
        // What this iteration made durable (a commit index) counts: see it
        // before the host goes down.
        check_invariants();
        crash(h.id);
        return;
      }
    }
  } catch (const node::RaftFatal& e) {
    fail(e.what());
  }
}

int Simulator::voters_down() const {
  int down = 0;
  for (const auto& h : hosts) down += !h->up && !h->learner ? 1 : 0;
  return down;
}

void Simulator::partition_fault() {
  int g = static_cast<int>(rng() % groups.size());
  auto lead = leader(g);
  uint64_t n = hosts.size();
  uint64_t victim = lead && rng() % 4 != 0 ? *lead : 1 + rng() % n;
  blocked.clear();
  switch (rng() % 10) {
    case 0:
    case 1:
      heal();
      return;
    case 2:
    case 3:  // the leader (or a node) alone, both ways
      partition({victim});
      break;
    case 4:  // it cannot send: the others elect while it still hears them
      for (auto& h : hosts)
        if (h->id != victim) block(victim, h->id);
      break;
    case 5:  // it cannot hear: its appends go out, the answers never come back
      for (auto& h : hosts)
        if (h->id != victim) block(h->id, victim);
      break;
    case 6:
    case 7: {
      std::set<uint64_t> s;
      for (auto& h : hosts)
        if (rng() % 2) s.insert(h->id);
      partition(s);
      break;
    }
    default:  // a few links, one way each
      for (int k = 0; k < 3; ++k) {
        uint64_t a = 1 + rng() % n;
        uint64_t b = 1 + rng() % n;
        if (a != b) block(a, b);
      }
      break;
  }
  // Around an election timeout (150 to 300 ms), so that elections start
  // under the partition and run into its end.
  heal_at = clock + 80 + rng() % 450;
}

void Simulator::note_rotations(Host& h) {
  uint64_t seq = h.wal->active_info().seq;
  if (h.active_seq != 0 && seq > h.active_seq) rotations += seq - h.active_seq;
  h.active_seq = seq;
}

void Simulator::wal_fault() {
  std::uniform_real_distribution<double> u(0, 1);
  auto& h = *hosts[rng() % hosts.size()];
  if (!h.up || !h.wal) return;
  if (u(rng) < opts.storage_failure) {
    util::FaultOp op = rng() % 2 ? util::FaultOp::Append : util::FaultOp::Sync;
    h.fault->inject({.op = op, .path_contains = ".log", .error = rng() % 2 ? EIO : ENOSPC, .skip = rng() % 5});
  }
  if (opts.crashes && u(rng) < 1.0 / 1500) {
    // Crash between a write and its fsync: the fsync fails, and the host
    // goes down as soon as that write returns.
    h.fault->inject({.op = util::FaultOp::Sync,
                     .path_contains = ".log",
                     .error = EIO,
                     .skip = rng() % 3,
                     .hook = [flag = h.crash_now] { flag->store(true); }});
  }
  note_rotations(h);
  if (!opts.wal_rotation) return;
  // A segment at its size limit rotates now rather than at the next write.
  if (u(rng) < 1.0 / 300) h.wal->rotate_segment();
  if (u(rng) < 1.0 / 120) {
    // Truncate one group below what every member has committed, as log
    // compaction would: the floors move and old segments are collected.
    Group& g = *groups[rng() % groups.size()];
    uint64_t floor = UINT64_MAX;
    for (auto& m : g.members) floor = std::min(floor, m->last_commit);
    if (floor < 15) return;
    floor -= 5;
    auto c = g.committed.find(floor);
    auto& m = *g.members.at(h.id - 1);
    if (c == g.committed.end() || m.node->commit_index() < floor || m.node->raft_log().term_at(floor) != c->second.first)
      return;
    if (floor <= h.wal->durability_floor(static_cast<uint64_t>(g.index) + 1)) return;
    (void)h.wal->persist_truncate(static_cast<uint64_t>(g.index) + 1, floor, c->second.first);
    ++truncations;
  }
}

void Simulator::random_fault() {
  std::uniform_real_distribution<double> u(0, 1);
  if (heal_at != 0 && clock >= heal_at) heal();
  if (opts.partitions && u(rng) < 1.0 / 150) partition_fault();
  if (!opts.wal_root.empty()) {
    wal_fault();
    // A dead writer stays dead until its process restarts.
    for (auto& h : hosts)
      if (h->up && h->wal && h->wal->writer_dead()) crash(h->id);
  }
  if (opts.crashes && u(rng) < 1.0 / 250) {
    int g = static_cast<int>(rng() % groups.size());
    auto lead = leader(g);
    uint64_t victim = lead && rng() % 2 ? *lead : 1 + rng() % hosts.size();
    int limit = opts.max_down >= 0 ? opts.max_down
                                   : (opts.nodes - 1) / 2 + (opts.nodes >= 5 && rng() % 4 == 0 ? 1 : 0);
    if (hosts.at(victim - 1)->learner || voters_down() < limit) crash(victim);
  }
  if (opts.transfers && u(rng) < 1.0 / 500) {
    int g = static_cast<int>(rng() % groups.size());
    if (auto lead = leader(g)) {
      uint64_t target = 1 + rng() % static_cast<uint64_t>(opts.nodes);
      if (target != *lead) {
        node(*lead, g)->enqueue(node::TransferLeadershipMsg{target, nullptr});
      }
    }
  }
  if (u(rng) < 1.0 / 1500) {
    uint64_t id = 1 + rng() % hosts.size();
    int g = static_cast<int>(rng() % groups.size());
    if (auto* n = node(id, g)) {
      if (rng() % 2) n->enqueue(node::CampaignNowMsg{});
      else n->enqueue(node::ElectionTriggerMsg{});
    }
  }
}

void Simulator::client_step(Client& c) {
  if (c.busy) {
    if (!c.slot->has_value()) return;
    const ProposalResult& r = **c.slot;
    c.busy = false;
    c.next_at = clock + 1 + rng() % 20;
    auto at = static_cast<lc::Time>(clock);
    if (r) {
      switch (c.kind) {
        case lc::OpKind::put: hist.complete(c.op, at, lc::Result::written()); break;
        case lc::OpKind::get:
          hist.complete(c.op, at, lc::Result::read(r->empty() ? lc::Value() : lc::Value(*r)));
          break;
        case lc::OpKind::compare_and_set:
          hist.complete(c.op, at, *r == "ok" ? lc::Result::applied_write() : lc::Result::rejected());
          break;
      }
      return;
    }
    const std::string& e = r.error();
    bool no_effect = e.starts_with("not leader") || e.starts_with("WAL_WRITER_DEAD") ||
                     e.find("BACKPRESSURE") != std::string::npos || e.starts_with("RAFT_LOG_INDEX_EXHAUSTED");
    // Anything else may still take effect later, or never: indeterminate.
    if (no_effect) hist.fail(c.op, at);
    return;
  }
  if (clock < c.next_at) return;
  int g = static_cast<int>(rng() % groups.size());
  std::vector<uint64_t> up;
  for (auto& h : hosts)
    if (h->up) up.push_back(h->id);
  if (up.empty()) return;
  uint64_t target = up[rng() % up.size()];
  if (auto l = leader(g); l && rng() % 10 < 8) target = *l;
  std::string key = fmt::format("g{}k{}", g, rng() % opts.keys);
  int k = static_cast<int>(rng() % 10);
  std::string value = fmt::format("c{}-{}", c.id, ++c.count);
  std::string expected =
      rng() % 3 == 0 ? std::string() : fmt::format("c{}-{}", rng() % opts.clients, 1 + rng() % (c.count + 1));
  lc::Call call;
  const char* kind = "G";
  if (k < 4) {
    call = lc::Call::put(key, value);
    kind = "P";
  } else if (k < 7) {
    call = lc::Call::get(key);
  } else {
    call = lc::Call::compare_and_set(key, expected.empty() ? lc::Value() : lc::Value(expected), value);
    kind = "C";
  }
  c.kind = call.kind;
  c.op = hist.invoke(static_cast<uint64_t>(c.id), std::move(call), static_cast<lc::Time>(clock));
  std::string data = fmt::format("\x05{}\x1f{}\x1f{}\x1f{}\x1f{}", kind, key, value, expected, c.op);
  if (opts.payload_padding > 0) data += '\x1f' + std::string(opts.payload_padding, 'p');
  c.slot = std::make_shared<std::optional<ProposalResult>>();
  c.busy = true;
  propose(target, std::move(data), c.slot, g);
}

void Simulator::check_group(Group& g) {
  for (auto& mp : g.members) {
    Member& m = *mp;
    if (!m.host->up) continue;
    RaftNode& n = *m.node;
    if (n.role() == RaftRole::Leader) {
      if (m.host->learner) fail(fmt::format("group {}: learner {} leads term {}", g.index + 1, m.id, n.current_term()));
      auto [it, inserted] = g.term_leaders.emplace(n.current_term(), m.id);
      if (!inserted && it->second != m.id) {
        fail(fmt::format("group {}: two leaders in term {}: {} and {}", g.index + 1, n.current_term(), it->second,
                         m.id));
      }
      if (!m.was_leader) {
        for (const auto& [i, te] : g.committed) {
          if (i <= n.raft_log().snapshot_index() || g.committed_in[i] >= n.current_term()) continue;
          const LogEntry* e = n.raft_log().entry_at(i);
          if (e == nullptr || e->term != te.first || e->data != te.second) {
            fail(fmt::format("group {}: leader {} of term {} lacks committed entry {} (term {}, committed in term "
                             "{}; the leader's log: {}..{}, entry term {})",
                             g.index + 1, m.id, n.current_term(), i, te.first, g.committed_in[i],
                             n.raft_log().snapshot_index(), n.raft_log().last_index(),
                             e == nullptr ? 0 : e->term));
            break;
          }
        }
      }
    }
    // A leader commits by counting replicas only an entry of its own term
    // (earlier ones become committed with it): its commit index only ever
    // lands on such an entry.
    if (m.was_leader && n.role() == RaftRole::Leader && n.commit_index() > m.last_commit &&
        n.raft_log().term_at(n.commit_index()) != n.current_term()) {
      fail(fmt::format("group {}: leader {} of term {} advanced its commit index to {}, an entry of term {}",
                       g.index + 1, m.id, n.current_term(), n.commit_index(),
                       n.raft_log().term_at(n.commit_index()).value_or(0)));
    }
    m.was_leader = n.role() == RaftRole::Leader;
    if (n.commit_index() < m.last_commit) {
      fail(fmt::format("group {}: node {} commit index went down {} -> {}", g.index + 1, m.id, m.last_commit,
                       n.commit_index()));
    }
    for (uint64_t i = std::max(m.last_commit, n.raft_log().snapshot_index()) + 1; i <= n.commit_index(); ++i) {
      const LogEntry* e = n.raft_log().entry_at(i);
      if (e == nullptr) {
        fail(fmt::format("group {}: node {} committed index {} it does not hold", g.index + 1, m.id, i));
        break;
      }
      auto [it, inserted] = g.committed.emplace(i, std::make_pair(e->term, e->data));
      auto [in, first] = g.committed_in.emplace(i, n.current_term());
      if (!first) in->second = std::min(in->second, n.current_term());
      if (!inserted && (it->second.first != e->term || it->second.second != e->data)) {
        fail(fmt::format("group {}: node {} committed a different entry at index {} (term {}, was term {})",
                         g.index + 1, m.id, i, e->term, it->second.first));
      }
    }
    m.last_commit = std::max(m.last_commit, n.commit_index());
    most_live = std::max(most_live, n.raft_log().live_count());
    for (auto it = m.sm->applied.upper_bound(m.sm->checked_up_to); it != m.sm->applied.end(); ++it) {
      // An entry applied and compacted away within one drive was never seen
      // in a log: its apply is the first sign that it is committed.
      auto [c, first] = g.committed.emplace(it->first, it->second);
      if (first) g.committed_in.emplace(it->first, n.current_term());
      if (c->second != it->second) {
        fail(fmt::format("group {}: node {} applied index {} that differs from the committed entry", g.index + 1,
                         m.id, it->first));
      }
      m.sm->checked_up_to = it->first;
    }
  }
  if (steps % 25 == 0) check_log_matching(g);
}

void Simulator::check_invariants() {
  for (auto& g : groups) check_group(*g);
}

void Simulator::check_log_matching(Group& g) {
  auto& ms = g.members;
  for (size_t a = 0; a < ms.size(); ++a) {
    for (size_t b = a + 1; b < ms.size(); ++b) {
      if (!ms[a]->host->up || !ms[b]->host->up) continue;
      const auto& la = ms[a]->node->raft_log();
      const auto& lb = ms[b]->node->raft_log();
      uint64_t top = std::min(la.last_index(), lb.last_index());
      uint64_t low = std::max(la.snapshot_index(), lb.snapshot_index());
      uint64_t i = top;
      while (i > low && la.term_at(i) != lb.term_at(i)) --i;
      for (uint64_t j = low + 1; j <= i; ++j) {
        const LogEntry* x = la.entry_at(j);
        const LogEntry* y = lb.entry_at(j);
        if (x == nullptr || y == nullptr || x->term != y->term || x->data != y->data) {
          fail(fmt::format("group {}: log matching broken between {} and {} at {} (agree at {})", g.index + 1, a + 1,
                           b + 1, j, i));
          return;
        }
      }
    }
  }
}

void Simulator::step(bool random_faults, bool with_clients) {
  ++clock;
  ++steps;
  for (auto& h : hosts) {
    if (!h->up && h->restart_at != 0 && clock >= h->restart_at) restart(h->id);
  }
  if (random_faults) random_fault();
  while (!network.empty() && network.begin()->first.first <= clock) {
    InFlight f = std::move(network.begin()->second);
    network.erase(network.begin());
    auto& m = *groups.at(f.group)->members.at(f.msg.to - 1);
    if (!m.host->up || !connected(f.msg.from, f.msg.to)) continue;
    m.node->enqueue(node::PeerMsg{std::move(f.msg)});
  }
  if (with_clients) {
    for (auto& c : clients) client_step(*c);
  }
  std::vector<Member*> order;
  for (auto& g : groups)
    for (auto& m : g->members) order.push_back(m.get());
  std::shuffle(order.begin(), order.end(), rng);
  for (Member* m : order) drive(*m);
  check_invariants();
}

void Simulator::run_for(uint64_t ms, bool random_faults, bool with_clients) {
  for (uint64_t i = 0; i < ms && !failure; ++i) step(random_faults, with_clients);
}

std::optional<uint64_t> Simulator::wait_for_leader(uint64_t max_ms, int g) {
  for (uint64_t i = 0; i < max_ms && !failure; ++i) {
    if (auto l = leader(g)) return l;
    step(false, false);
  }
  return leader(g);
}

void Simulator::stop_clients_and_settle(uint64_t ms) {
  heal();
  for (auto& h : hosts) {
    if (h->fault) h->fault->clear_faults();
    // A WAL writer that died stays dead until its process restarts.
    if (h->up && h->wal && h->wal->writer_dead()) crash(h->id);
  }
  for (auto& h : hosts)
    if (!h->up) restart(h->id);
  for (uint64_t i = 0; i < ms && !failure; ++i) {
    step(false, false);
    for (auto& c : clients) {
      if (c->busy && c->slot->has_value()) client_step(*c);
    }
  }
  // Operations still unanswered stay indeterminate.
  for (auto& c : clients) c->busy = false;
}

}  // namespace quorvane::raft::sim
