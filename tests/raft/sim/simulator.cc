#include "simulator.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/fault_fs.h"

namespace quorvane::raft::sim {

using engine::DbError;
using engine::DbResult;
using node::LogEntry;
using node::ProposalResult;

class SimStorage final : public node::RaftStorage {
 public:
  SimStorage(Simulator* sim, uint64_t id) : sim(sim), id(id) {}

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
  DbResult<void> persist_truncate(uint64_t, uint64_t, uint64_t) override { return {}; }
  void persist_commit_index(uint64_t, uint64_t c) override { commit = std::max(commit, c); }
  bool writer_dead() const override { return false; }

  wal::ReplayedLog replayed() const {
    wal::ReplayedLog r;
    r.current_term = hs.term;
    r.voted_for = hs.voted_for;
    r.entries = log;
    r.commit_index = std::min<uint64_t>(commit, log.size());
    return r;
  }

  double hs_fail = 0;
  double entries_fail = 0;
  double slow = 0;
  node::HardState hs;
  std::vector<LogEntry> log;
  uint64_t commit = 0;

 private:
  bool roll(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(sim->random()) < p; }
  void maybe_slow() {
    if (roll(slow)) sim->stall(id, 5 + sim->random()() % 76);
  }
  // Replay semantics: a record starting at or below the tail replaces it.
  void write(std::span<const LogEntry> entries) {
    for (const auto& e : entries) {
      if (e.index == 0 || e.index > log.size() + 1) return;
      log.resize(e.index - 1);
      log.push_back(e);
    }
  }
  Simulator* sim;
  uint64_t id;
};

class SimEnvironment final : public node::RaftEnvironment {
 public:
  SimEnvironment(Simulator* sim, uint64_t seed) : sim(sim), rng(seed) {}
  uint64_t now_ms() override { return sim->now(); }
  uint64_t random_u64() override { return rng(); }
  void send(PeerMessage m) override {
    if (auto* v = std::get_if<node::RequestVoteResponse>(&m.body); v && v->vote_granted && !v->pre_vote) {
      sim->note_vote_granted(m.from, v->term, m.to);
    }
    sim->network_send(std::move(m));
  }

 private:
  Simulator* sim;
  std::mt19937_64 rng;
};

// Register operations: "\x05" kind '\x1f' key '\x1f' value '\x1f' expected '\x1f' op id.
class SimKv final : public node::StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t, std::string_view data) override {
    applied[index] = std::string(data);
    std::vector<std::string> f;
    size_t start = 1;
    while (true) {
      size_t p = data.find('\x1f', start);
      f.emplace_back(data.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
      if (p == std::string_view::npos) break;
      start = p + 1;
    }
    if (f.size() < 5) return std::string("opaque");
    const std::string& kind = f[0];
    std::string& cur = kv[f[1]];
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
  std::map<std::string, std::string> kv;
  std::map<uint64_t, std::string> applied;
  uint64_t checked_up_to = 0;
};

struct Simulator::Member {
  uint64_t id = 0;
  std::shared_ptr<SimStorage> storage;
  // WAL mode.
  std::shared_ptr<util::FaultFileSystem> fault;
  std::shared_ptr<wal::RaftWal> wal;
  std::shared_ptr<node::RaftStorage> store;
  std::shared_ptr<SimEnvironment> env;
  std::shared_ptr<SimKv> sm;
  std::unique_ptr<RaftNode> node;
  bool up = true;
  uint64_t restart_at = 0;
  uint64_t last_commit = 0;
  bool was_leader = false;
  uint64_t busy_until = 0;  // stalled by a slow durable write
};

struct Simulator::Client {
  int id = 0;
  bool busy = false;
  uint64_t next_at = 0;
  uint64_t count = 0;
  std::shared_ptr<std::optional<ProposalResult>> slot;
  Operation op;
};

Simulator::Simulator(SimOptions options) : opts(options), rng(options.seed) {
  for (int i = 1; i <= opts.nodes; ++i) {
    auto m = std::make_unique<Member>();
    m->id = static_cast<uint64_t>(i);
    m->storage = std::make_shared<SimStorage>(this, m->id);
    m->storage->slow = opts.slow_fsync;
    m->storage->hs_fail = opts.storage_failure;
    m->storage->entries_fail = opts.storage_failure;
    m->store = m->storage;
    if (!opts.wal_root.empty()) {
      m->fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
      open_wal(*m);
    }
    m->env = std::make_shared<SimEnvironment>(this, rng());
    m->node = make_node(*m, false);
    members.push_back(std::move(m));
  }
  for (int c = 0; c < opts.clients; ++c) {
    auto cl = std::make_unique<Client>();
    cl->id = c;
    clients.push_back(std::move(cl));
  }
}

Simulator::~Simulator() {
  for (auto& m : members) {
    if (m->node) m->node->close();
    if (m->wal) m->wal->shutdown();
  }
}

void Simulator::open_wal(Member& m) {
  auto w = wal::RaftWal::open(fmt::format("{}/node{}", opts.wal_root, m.id), {.fs = m.fault});
  if (!w) {
    fail("cannot open WAL: " + w.error().to_string());
    return;
  }
  m.wal = *w;
  m.store = std::make_shared<node::WalStorage>(m.wal);
}

std::unique_ptr<RaftNode> Simulator::make_node(Member& m, bool) {
  node::RaftGroupConfig cfg;
  cfg.peers.clear();
  for (int i = 1; i <= opts.nodes; ++i) cfg.peers.push_back({static_cast<uint64_t>(i), fmt::format("sim-{}", i)});
  cfg.node_id = m.id;
  cfg.group_id = 1;
  cfg.election_timeout_min_ms = 150;
  cfg.election_timeout_max_ms = 300;
  cfg.heartbeat_interval_ms = 50;
  cfg.pre_vote = opts.pre_vote;
  cfg.reapply_from_snapshot = true;
  m.sm = std::make_shared<SimKv>();
  m.last_commit = 0;
  m.was_leader = false;
  wal::ReplayedLog replayed = m.storage->replayed();
  if (m.wal) {
    auto r = m.wal->load_shard(1);
    if (!r) fail("replay failed: " + r.error().to_string());
    else replayed = std::move(*r);
  }
  auto n = std::make_unique<RaftNode>(cfg, m.sm, m.store, m.env, std::move(replayed));
  m.last_commit = n->commit_index();
  return n;
}

RaftNode* Simulator::node(uint64_t id) {
  auto& m = members.at(id - 1);
  return m->up ? m->node.get() : nullptr;
}

std::optional<uint64_t> Simulator::leader() const {
  std::optional<uint64_t> best;
  uint64_t best_term = 0;
  for (const auto& m : members) {
    if (m->up && m->node->role() == RaftRole::Leader && m->node->current_term() >= best_term) {
      best = m->id;
      best_term = m->node->current_term();
    }
  }
  return best;
}

uint64_t Simulator::granted_vote_messages(uint64_t id) const {
  uint64_t n = 0;
  for (const auto& [key, cand] : votes_granted) n += key.first == id ? 1 : 0;
  return n;
}

void Simulator::fail(std::string what) {
  if (!failure) failure = fmt::format("t={}ms seed={}: {}", clock, opts.seed, what);
}

bool Simulator::connected(uint64_t a, uint64_t b) const {
  if (side.empty()) return true;
  return side.count(a) == side.count(b);
}

void Simulator::stall(uint64_t id, uint64_t ms) {
  auto& m = *members.at(id - 1);
  m.busy_until = std::max(m.busy_until, clock) + ms;
}

void Simulator::network_send(PeerMessage m) {
  std::uniform_real_distribution<double> u(0, 1);
  if (!connected(m.from, m.to) || u(rng) < opts.loss) return;
  uint64_t span = opts.max_delay_ms - opts.min_delay_ms + 1;
  // What a stalled node sends leaves when its slow write has finished.
  uint64_t busy = members.at(m.from - 1)->busy_until;
  uint64_t departure = std::max(clock, busy);
  int copies = u(rng) < opts.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    network.push_back({departure + opts.min_delay_ms + rng() % span, seq++, m});
  }
}

void Simulator::note_vote_granted(uint64_t voter, uint64_t term, uint64_t candidate) {
  auto [it, inserted] = votes_granted.emplace(std::make_pair(voter, term), candidate);
  if (!inserted && it->second != candidate) {
    fail(fmt::format("node {} voted for {} and {} in term {}", voter, it->second, candidate, term));
  }
}

void Simulator::partition(const std::set<uint64_t>& s) { side = s; }
void Simulator::heal() { side.clear(); }

void Simulator::crash(uint64_t id) {
  auto& m = *members.at(id - 1);
  if (!m.up) return;
  m.node->close();
  m.node.reset();
  m.up = false;
  if (m.wal) {
    m.wal->shutdown(/*skip_final_sync=*/true);
    m.wal.reset();
    m.fault->clear_faults();
    m.fault->crash({.seed = rng()});
  }
  m.restart_at = clock + 100 + rng() % 900;
}

void Simulator::restart(uint64_t id) {
  auto& m = *members.at(id - 1);
  if (m.up) return;
  if (m.fault) open_wal(m);
  m.node = make_node(m, true);
  m.up = true;
  // No vote may be forgotten across the crash.
  for (const auto& [key, cand] : votes_granted) {
    if (key.first != id) continue;
    if (m.node->current_term() < key.second) {
      fail(fmt::format("node {} restarted at term {} below its vote in term {}", id, m.node->current_term(),
                       key.second));
    } else if (m.node->current_term() == key.second && m.node->voted_for() != cand) {
      fail(fmt::format("node {} forgot its vote for {} in term {}", id, cand, key.second));
    }
  }
}

void Simulator::set_storage_failure(uint64_t id, double hard_state_rate, double entries_rate) {
  members.at(id - 1)->storage->hs_fail = hard_state_rate;
  members.at(id - 1)->storage->entries_fail = entries_rate;
}

void Simulator::propose(uint64_t id, std::string data, std::shared_ptr<std::optional<ProposalResult>> out) {
  auto* n = node(id);
  if (n == nullptr) {
    *out = std::unexpected(std::string("raft node closed"));
    return;
  }
  n->enqueue(node::ProposeMsg{std::move(data), [out](ProposalResult r) { *out = std::move(r); }});
}

std::expected<void, std::string> Simulator::transfer(uint64_t from, uint64_t target) {
  std::optional<std::expected<void, std::string>> r;
  auto* n = node(from);
  if (n == nullptr) return std::unexpected(std::string("raft node closed"));
  n->enqueue(node::TransferLeadershipMsg{target, [&](std::expected<void, std::string> x) { r = x; }});
  drive(*members.at(from - 1));
  return r.value_or(std::unexpected(std::string("no answer")));
}

void Simulator::drive(Member& m) {
  if (!m.up || m.busy_until > clock) return;
  try {
    for (int i = 0; i < 100000 && m.node->run_once(); ++i) {
    }
  } catch (const node::RaftFatal& e) {
    fail(e.what());
  }
}

void Simulator::random_fault() {
  std::uniform_real_distribution<double> u(0, 1);
  if (opts.partitions && u(rng) < 1.0 / 500) {
    if (!side.empty() || u(rng) < 0.3) {
      heal();
    } else {
      std::set<uint64_t> s;
      for (auto& m : members)
        if (u(rng) < 0.5) s.insert(m->id);
      partition(s);
    }
  }
  if (!opts.wal_root.empty() && u(rng) < opts.storage_failure) {
    auto& m = *members[rng() % members.size()];
    util::FaultOp op = rng() % 2 ? util::FaultOp::Append : util::FaultOp::Sync;
    m.fault->inject({.op = op, .path_contains = ".log", .error = rng() % 2 ? EIO : ENOSPC, .skip = rng() % 5});
  }
  if (opts.crashes && u(rng) < 1.0 / 600) {
    int down = 0;
    for (auto& m : members) down += m->up ? 0 : 1;
    if (down < (opts.nodes - 1) / 2) crash(1 + rng() % opts.nodes);
  }
}

void Simulator::client_step(Client& c) {
  if (c.busy) {
    if (!c.slot->has_value()) return;
    const ProposalResult& r = **c.slot;
    c.busy = false;
    c.next_at = clock + 1 + rng() % 20;
    if (r) {
      c.op.response = clock;
      c.op.output = *r;
      ops.push_back(c.op);
      return;
    }
    const std::string& e = r.error();
    bool no_effect = e.starts_with("not leader") || e.starts_with("WAL_WRITER_DEAD") ||
                     e.find("BACKPRESSURE") != std::string::npos || e.starts_with("RAFT_LOG_INDEX_EXHAUSTED");
    if (!no_effect) {
      c.op.response.reset();  // indeterminate: may take effect later or never
      ops.push_back(c.op);
    }
    return;
  }
  if (clock < c.next_at) return;
  std::vector<uint64_t> up;
  for (auto& m : members)
    if (m->up) up.push_back(m->id);
  if (up.empty()) return;
  uint64_t target = up[rng() % up.size()];
  if (auto l = leader(); l && rng() % 10 < 8) target = *l;
  Operation op;
  op.key = fmt::format("k{}", rng() % opts.keys);
  int k = static_cast<int>(rng() % 10);
  op.kind = k < 4 ? OpKind::Put : (k < 7 ? OpKind::Get : OpKind::Cas);
  op.value = fmt::format("c{}-{}", c.id, ++c.count);
  op.expected = rng() % 3 == 0 ? std::string() : fmt::format("c{}-{}", rng() % opts.clients, 1 + rng() % (c.count + 1));
  op.invoke = clock;
  const char* kind = op.kind == OpKind::Put ? "P" : (op.kind == OpKind::Get ? "G" : "C");
  std::string data = fmt::format("\x05{}\x1f{}\x1f{}\x1f{}\x1f{}", kind, op.key, op.value, op.expected, ops.size() * 100 + c.id);
  c.op = op;
  c.slot = std::make_shared<std::optional<ProposalResult>>();
  c.busy = true;
  propose(target, std::move(data), c.slot);
}

void Simulator::check_invariants() {
  for (auto& mp : members) {
    Member& m = *mp;
    if (!m.up) continue;
    RaftNode& n = *m.node;
    if (n.role() == RaftRole::Leader) {
      auto [it, inserted] = term_leaders.emplace(n.current_term(), m.id);
      if (!inserted && it->second != m.id) {
        fail(fmt::format("two leaders in term {}: {} and {}", n.current_term(), it->second, m.id));
      }
      if (!m.was_leader) {
        for (const auto& [i, te] : committed) {
          const LogEntry* e = n.raft_log().entry_at(i);
          if (e == nullptr || e->term != te.first || e->data != te.second) {
            fail(fmt::format("leader {} of term {} lacks committed entry {}", m.id, n.current_term(), i));
            break;
          }
        }
      }
    }
    m.was_leader = n.role() == RaftRole::Leader;
    if (n.commit_index() < m.last_commit) {
      fail(fmt::format("node {} commit index went down {} -> {}", m.id, m.last_commit, n.commit_index()));
    }
    for (uint64_t i = m.last_commit + 1; i <= n.commit_index(); ++i) {
      const LogEntry* e = n.raft_log().entry_at(i);
      if (e == nullptr) {
        fail(fmt::format("node {} committed index {} it does not hold", m.id, i));
        break;
      }
      auto [it, inserted] = committed.emplace(i, std::make_pair(e->term, e->data));
      if (!inserted && (it->second.first != e->term || it->second.second != e->data)) {
        fail(fmt::format("node {} committed a different entry at index {}", m.id, i));
      }
    }
    m.last_commit = std::max(m.last_commit, n.commit_index());
    for (auto it = m.sm->applied.upper_bound(m.sm->checked_up_to); it != m.sm->applied.end(); ++it) {
      auto c = committed.find(it->first);
      if (c == committed.end() || c->second.second != it->second) {
        fail(fmt::format("node {} applied index {} that differs from the committed entry", m.id, it->first));
      }
      m.sm->checked_up_to = it->first;
    }
  }
  if (steps % 25 == 0) check_log_matching();
}

void Simulator::check_log_matching() {
  for (size_t a = 0; a < members.size(); ++a) {
    for (size_t b = a + 1; b < members.size(); ++b) {
      if (!members[a]->up || !members[b]->up) continue;
      const auto& la = members[a]->node->raft_log();
      const auto& lb = members[b]->node->raft_log();
      uint64_t top = std::min(la.last_index(), lb.last_index());
      uint64_t i = top;
      while (i > 0 && la.term_at(i) != lb.term_at(i)) --i;
      for (uint64_t j = 1; j <= i; ++j) {
        const LogEntry* x = la.entry_at(j);
        const LogEntry* y = lb.entry_at(j);
        if (x == nullptr || y == nullptr || x->term != y->term || x->data != y->data) {
          fail(fmt::format("log matching broken between {} and {} at {} (agree at {})", a + 1, b + 1, j, i));
          return;
        }
      }
    }
  }
}

void Simulator::step(bool random_faults, bool with_clients) {
  ++clock;
  ++steps;
  for (auto& m : members) {
    if (!m->up && m->restart_at != 0 && clock >= m->restart_at) restart(m->id);
  }
  if (random_faults) random_fault();
  std::vector<InFlight> due;
  auto split = std::partition(network.begin(), network.end(), [&](const InFlight& f) { return f.at > clock; });
  due.assign(std::make_move_iterator(split), std::make_move_iterator(network.end()));
  network.erase(split, network.end());
  std::sort(due.begin(), due.end(), [](const InFlight& x, const InFlight& y) {
    return x.at != y.at ? x.at < y.at : x.seq < y.seq;
  });
  for (auto& f : due) {
    auto& m = *members.at(f.msg.to - 1);
    if (!m.up || !connected(f.msg.from, f.msg.to)) continue;
    m.node->enqueue(node::PeerMsg{std::move(f.msg)});
  }
  if (with_clients) {
    for (auto& c : clients) client_step(*c);
  }
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i : order) drive(*members[i]);
  check_invariants();
}

void Simulator::run_for(uint64_t ms, bool random_faults, bool with_clients) {
  for (uint64_t i = 0; i < ms && !failure; ++i) step(random_faults, with_clients);
}

std::optional<uint64_t> Simulator::wait_for_leader(uint64_t max_ms) {
  for (uint64_t i = 0; i < max_ms && !failure; ++i) {
    if (auto l = leader()) return l;
    step(false, false);
  }
  return leader();
}

void Simulator::stop_clients_and_settle(uint64_t ms) {
  heal();
  for (auto& m : members) {
    if (m->fault) m->fault->clear_faults();
    // A WAL writer that died stays dead until its process restarts.
    if (m->up && m->wal && m->wal->writer_dead()) crash(m->id);
  }
  for (auto& m : members)
    if (!m->up) restart(m->id);
  for (uint64_t i = 0; i < ms && !failure; ++i) {
    step(false, false);
    for (auto& c : clients) {
      if (c->busy && c->slot->has_value()) client_step(*c);
    }
  }
  for (auto& c : clients) {
    if (c->busy) {
      c->busy = false;
      c->op.response.reset();
      ops.push_back(c->op);
    }
  }
}

}  // namespace quorvane::raft::sim
